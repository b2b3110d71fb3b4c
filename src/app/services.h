#pragma once
// What a feature file needs from the application: the current connection, the status line, the
// program's lifetime, the native dialogs, the credential store. Feature files see App only
// through this interface, so adding an operation never touches app/app.h.

#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "app/connection.h"
#include "app/shell.h"
#include "app/ssh_wiring.h"
#include "app/transfers.h"
#include "creds/store.h"
#include "util/context.h"
#include "util/failure.h"

namespace orvanta::app {

class Services {
public:
    virtual ~Services() = default;

    // The current client; fails with "Connect to an Orvanta Server first." when there is none.
    virtual util::Result<api::ClientPtr> requireClient() const = 0;
    // Sends one redacted progress text to the page; dropped before start-up and when empty.
    virtual void emitStatus(std::string_view message) const = 0;
    // Ends when the program is closing; operations derive their contexts from it so that nothing
    // outlives the window by more than a moment.
    virtual const util::Context& lifetime() const = 0;
    // The shell's dialogs: nullopt when no window can show one, an empty text when cancelled.
    virtual std::optional<std::string> askSavePath(const DialogOptions& options) const = 0;
    virtual std::optional<std::string> askOpenPath(const DialogOptions& options) const = 0;
    // Puts text on the system clipboard; fails with "the window is not ready" before start-up.
    virtual util::Status copyToClipboard(const std::string& text) const = 0;

    virtual Connection& connection() = 0;
    virtual creds::Store& credentials() const = 0;
    // Stops every SSH tunnel and waits for them (a connection change or the window closing).
    virtual void stopAllTunnels() = 0;
    // The SSH machinery; without a successful start-up wiring its service is absent.
    virtual const SSHWiring& ssh() const = 0;
    // Held by every connection change, so that they run one after the other.
    virtual ConnectGate& connectGate() = 0;
    // The running file transfers, which report progress to the page and can be cancelled.
    virtual Transfers& transfers() = 0;
    // The restore started before the page loaded (App::restoreAhead), waited for; nullopt when
    // none was started or it was taken already.
    virtual std::optional<util::Result<Session>> takeRestoredAhead() = 0;
};

}  // namespace orvanta::app
