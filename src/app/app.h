#pragma once
// The one long-lived application object. Every operation the page can call is a bound operation of
// App, registered in the dispatcher table by registerOperations.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "api/types.h"
#include "app/dispatcher.h"
#include "app/session.h"
#include "app/shell.h"
#include "creds/store.h"
#include "util/context.h"

namespace orvanta::app {

inline constexpr std::string_view kStatusEvent = "status";
inline constexpr std::string_view kFilesDroppedEvent = "files-dropped";

class App {
public:
    explicit App(std::shared_ptr<creds::Store> cred);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // Shell hooks.
    void startup(Shell* ctx);
    void shutdown(Shell* ctx);

    // Sends one redacted progress text to the page; dropped before start-up and when empty.
    void emitStatus(std::string_view message) const;

    // Adds every bound operation to the table.
    void registerOperations(Dispatcher& dispatcher);

    // Ends when the program is closing; operations derive their contexts from it so that nothing
    // outlives the window by more than a moment.
    const util::Context& lifetime() const { return lifetime_; }

    // Bound operations: entry.
    std::string Version() const;
    std::string DefaultServerURL() const;

    // Bound operations: session and direct connection.
    Session GetSession() const;
    Session RestoreSession();
    util::Result<Session> TestConnection(const std::string& serverURL, const std::string& token);
    util::Result<Session> Connect(const std::string& serverURL, const std::string& token);
    Session ChangeConnection();
    Session Disconnect();
    Session NewWorkspace();

    // Bound operations: workspace (workspace.cpp).
    // -- workspace operations are declared here --

    // Guards with which every server operation begins.
    util::Result<api::ClientPtr> requireClient() const;
    util::Result<std::pair<api::ClientPtr, nlohmann::json>> requireWorkspace() const;
    bool live() const;

private:
    void registerWorkspaceOperations(Dispatcher& dispatcher);

    struct Resolved {
        std::string url;
        util::Secret token;
    };
    std::string savedURL() const;
    util::Result<Resolved> tokenForDirect(const std::string& url, const std::string& token) const;
    util::Status persistDirect(const std::string& url) const;
    void clearSessionLocked();
    Session sessionLocked() const;
    void stopAllTunnels();

    std::atomic<Shell*> ctx_{nullptr};
    util::Context lifetime_;
    mutable std::mutex mu_;
    const std::shared_ptr<creds::Store> cred_;

    // Guarded by mu_.
    api::ClientPtr client_;
    std::optional<api::Connection> conn_;
    nlohmann::json workspace_;  // null when there is none
    std::string mode_;
    std::string profileID_, profileName_, sshHost_;
    std::int64_t sshPort_ = 0;
    std::string authMethod_;
    std::int64_t localPort_ = 0;
    std::string remoteTarget_;
    bool converted_ = false;
    std::string convertedFilename_;
    std::string importedSourceID_;
    std::string importedResource_;
    // -- workspace state is declared here --
};

}  // namespace orvanta::app
