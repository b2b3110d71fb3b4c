// Saved sources and destinations. Each operation forwards to one server call, reports progress
// in the status line and turns a refusal that names a token scope into a sentence naming the
// action and the missing scope.

#include "api/resources.h"
#include "app/features.h"
#include "app/operation.h"
#include "util/text.h"

namespace orvanta::app {

namespace {

using nlohmann::json;

// Discovery lists schemas; with a schema name it lists that schema's tables as well.
std::vector<std::string_view> discoverStatuses(const std::string& schema) {
    // The views point at string literals, so they stay valid after the vector is copied into an
    // Op. serverCall emits all of them before its one request, so with a schema the line already
    // reads "Listing PostGIS tables…" while the server works.
    if (util::text::isBlank(schema)) return {"Listing PostGIS schemas…"};
    return {"Listing PostGIS schemas…", "Listing PostGIS tables…"};
}

// Whether a value holds the bullet that masking leaves in place of a secret, at any depth.
bool holdsMask(const json& value) {
    // One bullet anywhere in the text is enough; the value need not consist of bullets alone.
    if (value.is_string()) return value.get_ref<const std::string&>().find("\u2022") != std::string::npos;
    // Objects and arrays are both walked. Looping over an object yields its values, so a bullet in
    // a key does not count.
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (holdsMask(item)) return true;
        }
    }
    // Numbers, booleans and null end here: they cannot carry the mask.
    return false;
}

// A configuration the page sends on an update may carry back a value that reached it masked;
// such a value is left out, so the server keeps the stored one instead of the bullets.
json withoutMaskedValues(const json& configuration) {
    // Anything but an object goes on unchanged, since there are no members to leave out.
    if (!configuration.is_object()) return configuration;
    json out = json::object();
    for (auto it = configuration.begin(); it != configuration.end(); ++it) {
        // The test looks into nested values, but the cut is made at the top level: {"host": "db",
        // "auth": {"user": "a", "password": "••••"}} becomes {"host": "db"}, with "auth" left out
        // whole, its user included.
        if (!holdsMask(it.value())) out[it.key()] = it.value();
    }
    return out;
}

// The three empty members mean that no status text is shown: emitStatus drops empty texts, so
// listing and reading leave the status line as it is. The scope and phrase still shape the error.
const Op kReadSources{"sources:read", "read saved Sources", {}, {}, {}};
const Op kReadDestinations{"destinations:read", "read saved Destinations", {}, {}, {}};

}  // namespace

// Each handler keeps a reference to `app`, which must therefore outlive the dispatcher's use of
// it. The inner lambdas may capture the handler's arguments by reference because serverCall runs
// them before it returns. Handlers without a return type take serverCall's: a Status for a call
// without a value, otherwise ordered JSON.
void registerResourceOperations(Dispatcher& d, Services& app) {
    using S = const std::string&;
    using J = const json&;
    using C = const api::Client&;
    using X = const util::Context&;

    // ---- saved sources ----
    d.add("ListSources", [&app]() { return serverCall(app, kReadSources, [](C c, X ctx) { return api::ListSources(c, ctx); }); });
    d.add("GetSource", [&app](S id) {
        return serverCall(app, kReadSources, [&](C c, X ctx) { return api::GetSource(c, ctx, id); });
    });
    // The configuration goes out as the page sent it. The mask filter belongs to updates, where a
    // stored value exists that can stand in for one left out.
    d.add("CreateSource", [&app](S name, S type, J configuration) {
        const Op op{"sources:write", "create saved Sources", {"Saving Source…"}, "Could not save Source", "Source saved"};
        return serverCall(app, op, [&](C c, X ctx) { return api::CreateSource(c, ctx, name, type, configuration); });
    });
    d.add("UpdateSource", [&app](S id, S name, S type, J configuration) {
        const Op op{"sources:write", "change saved Sources", {"Saving Source…"}, "Could not save Source", "Source saved"};
        // The filtered copy lives in this frame and is passed by reference, which is enough
        // because the call has finished when the handler returns.
        const json clean = withoutMaskedValues(configuration);
        return serverCall(app, op, [&](C c, X ctx) { return api::UpdateSource(c, ctx, id, name, type, clean); });
    });
    d.add("DeleteSource", [&app](S id) {
        const Op op{"sources:write", "delete saved Sources", {"Deleting Source…"}, "Could not delete Source",
                    "Source deleted"};
        return serverCall(app, op, [&](C c, X ctx) { return api::DeleteSource(c, ctx, id); });
    });
    // Tests a draft: type and configuration come from the page and no id is involved, so masked
    // values are not filtered here. A success sets the line to "Ready", and the outcome itself
    // travels in the returned record.
    d.add("TestSource", [&app](S type, J configuration) {
        const Op op{"sources:write", "test Sources", {"Testing Source…"}, "Source test failed", "Ready"};
        return serverCall(app, op, [&](C c, X ctx) { return api::TestSourceDraft(c, ctx, type, configuration); });
    });
    // Only the id is sent, so this test needs no configuration from the page. The status texts are
    // those of the draft test.
    d.add("TestSavedSource", [&app](S id) {
        const Op op{"sources:write", "test Sources", {"Testing Source…"}, "Source test failed", "Ready"};
        return serverCall(app, op, [&](C c, X ctx) { return api::TestSource(c, ctx, id); });
    });
    d.add("ListSourceProjects", [&app](S id) {
        const Op op{"sources:read", "list remote projects", {"Listing projects…"}, "Could not list projects", "Ready"};
        return serverCall(app, op, [&](C c, X ctx) { return api::ListSourceProjects(c, ctx, id); });
    });
    // `project` is handed on as the JSON the page sent; its form is not checked here.
    d.add("InspectSourceProject", [&app](S id, J project) {
        const Op op{"sources:read", "inspect remote projects", {"Inspecting project…"}, "Could not inspect project",
                    "Ready"};
        return serverCall(app, op, [&](C c, X ctx) { return api::InspectSourceProject(c, ctx, id, project); });
    });
    d.add("DiscoverSource", [&app](S id, S schema) {
        // A blank schema gives one status text, a schema such as "public" gives two; the schema
        // itself is passed on untouched in both cases.
        const Op op{"sources:read", "discover PostGIS schemas and tables", discoverStatuses(schema),
                    "Could not list PostGIS", "Ready"};
        return serverCall(app, op, [&](C c, X ctx) { return api::DiscoverSource(c, ctx, id, schema); });
    });

    // ---- saved destinations ----
    d.add("ListDestinations", [&app]() {
        return serverCall(app, kReadDestinations, [](C c, X ctx) { return api::ListDestinations(c, ctx); });
    });
    d.add("GetDestination", [&app](S id) {
        // Uses its own phrase instead of kReadDestinations, so a refusal here words the action
        // differently from the one for the list. The scope is the same.
        const Op op{"destinations:read", "read this resource", {}, {}, {}};
        return serverCall(app, op, [&](C c, X ctx) { return api::GetDestination(c, ctx, id); });
    });
    d.add("CreateDestination", [&app](S name, S type, J configuration) {
        const Op op{"destinations:write", "create saved Destinations", {"Saving Destination…"},
                    "Could not save Destination", "Destination saved"};
        return serverCall(app, op, [&](C c, X ctx) { return api::CreateDestination(c, ctx, name, type, configuration); });
    });
    d.add("UpdateDestination", [&app](S id, S name, S type, J configuration) {
        const Op op{"destinations:write", "change saved Destinations", {"Saving Destination…"},
                    "Could not save Destination", "Destination saved"};
        // Same rule as for sources: members that still hold bullets are dropped before the update
        // is sent.
        const json clean = withoutMaskedValues(configuration);
        return serverCall(app, op, [&](C c, X ctx) { return api::UpdateDestination(c, ctx, id, name, type, clean); });
    });
    d.add("DeleteDestination", [&app](S id) {
        const Op op{"destinations:write", "delete saved Destinations", {"Deleting Destination…"},
                    "Could not delete Destination", "Destination deleted"};
        return serverCall(app, op, [&](C c, X ctx) { return api::DeleteDestination(c, ctx, id); });
    });
    // As with a source draft, the page supplies the whole configuration and nothing is looked up
    // by id.
    d.add("TestDestination", [&app](S type, J configuration) {
        const Op op{"destinations:write", "test Destinations", {"Testing Destination…"}, "Destination test failed",
                    "Ready"};
        return serverCall(app, op, [&](C c, X ctx) { return api::TestDestinationDraft(c, ctx, type, configuration); });
    });
    d.add("TestSavedDestination", [&app](S id) {
        const Op op{"destinations:write", "test Destinations", {"Testing Destination…"}, "Destination test failed",
                    "Ready"};
        return serverCall(app, op, [&](C c, X ctx) { return api::TestDestination(c, ctx, id); });
    });
    d.add("DiscoverDestination", [&app](S id, S schema) {
        // Shares discoverStatuses with the source side, so both show the same progress for the
        // same schema argument.
        const Op op{"destinations:read", "discover PostGIS schemas and tables", discoverStatuses(schema),
                    "Could not list PostGIS", "Ready"};
        return serverCall(app, op, [&](C c, X ctx) { return api::DiscoverDestination(c, ctx, id, schema); });
    });
}

}  // namespace orvanta::app
