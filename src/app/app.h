#pragma once
// The one long-lived application object: the shell hooks, the services feature files use, and
// the table of bound operations, which each feature file fills with its own (app/features.h).

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection.h"
#include "app/dispatcher.h"
#include "app/launch.h"
#include "app/services.h"
#include "app/shell.h"
#include "creds/store.h"
#include "util/context.h"

namespace orvanta::app {

inline constexpr std::string_view kStatusEvent = "status";
inline constexpr std::string_view kFilesDroppedEvent = "files-dropped";
inline constexpr std::string_view kTransferEvent = "transfer";

class App final : public Services {
public:
    explicit App(std::shared_ptr<creds::Store> cred);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App() override;

    // Shell hooks.
    void startup(Shell* ctx);
    void shutdown(Shell* ctx);

    // Adds every bound operation to the table.
    void registerOperations(Dispatcher& dispatcher);

    // Wires in the SSH machinery (profile store, host keys, tunnels, connect service) before the
    // window opens. A failure is kept: SSH operations report it, direct connections still work.
    void initConnect();
    // The same with the files in `dir` and `userKnownHosts` as the read-only extra file.
    void initConnectIn(const std::filesystem::path& dir, const std::filesystem::path& userKnownHosts);

    // Starts restoring the saved connection now, while the window and its page load; the page's
    // first RestoreSession then waits for this one instead of starting over. Statuses it sends
    // before startup() are dropped: the page reads the outcome from the session it gets.
    void restoreAhead();
    // The restored session when that restore has ended and connected or found nothing to
    // restore, taken so that no RestoreSession waits for it again; nothing while it runs or when
    // it failed (the page's RestoreSession then reports the failure).
    std::optional<Session> takeRestoredAheadIfDone();

    // The file the program was started with, kept until the page takes it.
    void openAtStart(OpenedFile file) { opened_.set(std::move(file)); }

    // Services.
    util::Result<api::ClientPtr> requireClient() const override;
    void emitStatus(std::string_view message) const override;
    const util::Context& lifetime() const override { return lifetime_; }
    std::optional<std::string> askSavePath(const DialogOptions& options) const override;
    std::optional<std::string> askOpenPath(const DialogOptions& options) const override;
    util::Status copyToClipboard(const std::string& text) const override;
    Connection& connection() override { return connection_; }
    const Connection& connection() const { return connection_; }
    creds::Store& credentials() const override { return *cred_; }
    void stopAllTunnels() override;
    const SSHWiring& ssh() const override { return ssh_; }
    ConnectGate& connectGate() override { return gate_; }
    Transfers& transfers() override { return transfers_; }
    std::optional<util::Result<Session>> takeRestoredAhead() override;

private:
    std::atomic<Shell*> ctx_{nullptr};
    util::Context lifetime_;
    const std::shared_ptr<creds::Store> cred_;
    Connection connection_;
    SSHWiring ssh_;
    ConnectGate gate_;
    OpenedFiles opened_;
    Transfers transfers_;
    std::mutex aheadMu_;
    // Last, so that it is waited for before anything it uses goes away.
    std::future<util::Result<Session>> ahead_;
};

}  // namespace orvanta::app
