#include "api/workspaces.h"
#include "app/session.h"

namespace orvanta::app {

namespace {

template <class Json>
void encodeSession(Json& j, const Session& s) {
    util::wire::encodeRecord(j, s);
    if (!s.workspace.is_object()) return;
    try {
        j["workspace"] = Json(s.workspace.get<api::Workspace>());
    } catch (const std::exception&) {
        // Not a workspace record after all: it stays as it was.
    }
}

}  // namespace

void to_json(nlohmann::json& j, const Session& s) { encodeSession(j, s); }
void to_json(nlohmann::ordered_json& j, const Session& s) { encodeSession(j, s); }

}  // namespace orvanta::app
