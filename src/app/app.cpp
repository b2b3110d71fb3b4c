/*
 * Ties the window shell, the connection state, the SSH services and the bound operations into one
 * object. The shell pointer is set by startup() and read atomically; until then events are
 * dropped, dialogs return nothing and the clipboard call fails. A saved connection can be restored
 * on a background thread whose future sits in ahead_ under aheadMu_, and whoever moves it out owns
 * the result. Shutdown cancels the shared lifetime context before it waits for a restore nobody
 * took.
 */
#include "app/app.h"

#include <chrono>

#include "api/redact.h"
#include "app/features.h"

namespace orvanta::app {

App::App(std::shared_ptr<creds::Store> cred)
    : lifetime_(util::Context::background().withCancel()),
      cred_(std::move(cred)),
      transfers_([this](const nlohmann::json& event) {
          if (Shell* shell = ctx_.load()) shell->emitEvent(std::string(kTransferEvent), nlohmann::json::array({event}));
      }) {}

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
    // A restore the page never took ends with the lifetime; its tunnel, if it made one, too.
    std::future<util::Result<Session>> ahead;
    {
        std::lock_guard lock(aheadMu_);
        ahead = std::move(ahead_);
    }
    if (ahead.valid()) {
        ahead.wait();
        // The restore may have opened a tunnel after the first stop above, so tunnels are stopped
        // again once it has ended.
        stopAllTunnels();
    }
}

void App::restoreAhead() {
    std::lock_guard lock(aheadMu_);
    // The future stays valid until somebody takes it, so a second call while a restore is running
    // or finished but untaken starts nothing.
    if (ahead_.valid()) return;
    ahead_ = std::async(std::launch::async, [this] { return restoreSavedSession(*this); });
}

std::optional<util::Result<Session>> App::takeRestoredAhead() {
    std::future<util::Result<Session>> ahead;
    {
        std::lock_guard lock(aheadMu_);
        ahead = std::move(ahead_);
    }
    if (!ahead.valid()) return std::nullopt;
    // Blocks until the restore ends, outside the lock so that other users of ahead_ are not held
    // up.
    return ahead.get();
}

std::optional<Session> App::takeRestoredAheadIfDone() {
    std::lock_guard lock(aheadMu_);
    // A zero wait only polls, and the get() below cannot block once the status is ready.
    if (!ahead_.valid() || ahead_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    auto result = ahead_.get();
    if (result) return std::move(*result);
    // get() empties the future, so a failure is put into a new one that is ready from the start;
    // the next takeRestoredAhead() then returns it without waiting.
    std::promise<util::Result<Session>> kept;
    kept.set_value(std::move(result));
    ahead_ = kept.get_future();
    return std::nullopt;
}

void App::stopAllTunnels() {
    if (ssh_.tunnels) ssh_.tunnels->StopAll();
}

void App::initConnect() { ssh_ = app::initConnect(cred_); }

void App::initConnectIn(const std::filesystem::path& dir, const std::filesystem::path& userKnownHosts) {
    ssh_ = app::initConnectIn(dir, userKnownHosts, cred_);
}

void App::emitStatus(std::string_view message) const {
    Shell* shell = ctx_.load();
    if (shell == nullptr || message.empty()) return;
    shell->emitEvent(std::string(kStatusEvent), nlohmann::json::array({api::Redact(message)}));
}

util::Result<api::ClientPtr> App::requireClient() const { return connection_.requireClient(); }

std::optional<std::string> App::askSavePath(const DialogOptions& options) const {
    Shell* shell = ctx_.load();
    if (shell == nullptr) return std::nullopt;
    return shell->saveFileDialog(options);
}

std::optional<std::string> App::askOpenPath(const DialogOptions& options) const {
    Shell* shell = ctx_.load();
    if (shell == nullptr) return std::nullopt;
    return shell->openFileDialog(options);
}

util::Status App::copyToClipboard(const std::string& text) const {
    Shell* shell = ctx_.load();
    if (shell == nullptr) return util::fail("the window is not ready");
    shell->setClipboardText(text);
    return {};
}

void App::registerOperations(Dispatcher& d) {
    registerSessionOperations(d, *this);
    registerWorkspaceOperations(d, *this);
    registerResourceOperations(d, *this);
    registerJobOperations(d, *this);
    registerAssistantOperations(d, *this);
    registerSSHOperations(d, *this);
    registerKeyOperations(d, *this);
    registerLaunchOperations(d, opened_);
    registerTransferOperations(d, *this);
}

}  // namespace orvanta::app
