#include "app/app.h"

#include "api/redact.h"
#include "util/build_config.h"

namespace orvanta::app {

App::App() : lifetime_(util::Context::background().withCancel()) {}

App::~App() { lifetime_.cancel(); }

void App::startup(Shell* ctx) {
    ctx_.store(ctx);
    ctx->onFileDrop([this](int, int, const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        if (Shell* shell = ctx_.load()) shell->emitEvent(std::string(kFilesDroppedEvent), nlohmann::json::array({paths}));
    });
}

void App::shutdown(Shell*) {
    // Tunnels are stopped here once they exist; in-flight calls are told to end.
    lifetime_.cancel();
}

void App::emitStatus(std::string_view message) const {
    Shell* shell = ctx_.load();
    if (shell == nullptr || message.empty()) return;
    shell->emitEvent(std::string(kStatusEvent), nlohmann::json::array({api::Redact(message)}));
}

std::string App::Version() const { return build::kVersion; }

std::string App::DefaultServerURL() const { return build::kDefaultServerURL; }

void App::registerOperations(Dispatcher& d) {
    d.add("Version", [this]() -> util::Result<std::string> { return Version(); });
    d.add("DefaultServerURL", [this]() -> util::Result<std::string> { return DefaultServerURL(); });
}

}  // namespace orvanta::app
