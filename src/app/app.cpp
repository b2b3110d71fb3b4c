#include "app/app.h"

#include "api/redact.h"
#include "util/build_config.h"

namespace orvanta::app {

App::App(std::shared_ptr<creds::Store> cred)
    : lifetime_(util::Context::background().withCancel()), cred_(std::move(cred)) {}

App::~App() { lifetime_.cancel(); }

void App::startup(Shell* ctx) {
    ctx_.store(ctx);
    ctx->onFileDrop([this](int, int, const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        if (Shell* shell = ctx_.load()) shell->emitEvent(std::string(kFilesDroppedEvent), nlohmann::json::array({paths}));
    });
}

void App::shutdown(Shell*) {
    stopAllTunnels();
    // Calls still running are told to end; the shell waits for them.
    lifetime_.cancel();
}

void App::stopAllTunnels() {
    // The tunnel manager joins here once SSH connections exist.
}

void App::emitStatus(std::string_view message) const {
    Shell* shell = ctx_.load();
    if (shell == nullptr || message.empty()) return;
    shell->emitEvent(std::string(kStatusEvent), nlohmann::json::array({api::Redact(message)}));
}

std::string App::Version() const { return build::kVersion; }

std::string App::DefaultServerURL() const { return build::kDefaultServerURL; }

void App::registerOperations(Dispatcher& d) {
    using util::Result;
    d.add("Version", [this]() -> Result<std::string> { return Version(); });
    d.add("DefaultServerURL", [this]() -> Result<std::string> { return DefaultServerURL(); });
    d.add("GetSession", [this]() -> Result<Session> { return GetSession(); });
    d.add("RestoreSession", [this]() -> Result<Session> { return RestoreSession(); });
    d.add("TestConnection", [this](std::string url, std::string token) { return TestConnection(url, token); });
    d.add("Connect", [this](std::string url, std::string token) { return Connect(url, token); });
    d.add("ChangeConnection", [this]() -> Result<Session> { return ChangeConnection(); });
    d.add("Disconnect", [this]() -> Result<Session> { return Disconnect(); });
    d.add("NewWorkspace", [this]() -> Result<Session> { return NewWorkspace(); });
    registerWorkspaceOperations(d);
    registerResourceOperations(d);
}

}  // namespace orvanta::app
