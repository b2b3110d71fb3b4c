#pragma once
// The feature files of the application core. Each registers its own bound operations with the
// dispatcher; the handlers are local to the file and reach the application through Services.

#include <optional>

#include "app/dispatcher.h"
#include "app/launch.h"
#include "app/session.h"
#include "config/config.h"
#include "app/services.h"

namespace orvanta::app {

void registerSessionOperations(Dispatcher& dispatcher, Services& services);    // session.cpp
// Restores the saved connection, one connection change at a time (RestoreSession's work).
util::Result<Session> restoreSavedSession(Services& services);                 // session.cpp
void registerWorkspaceOperations(Dispatcher& dispatcher, Services& services);  // workspace.cpp
void registerResourceOperations(Dispatcher& dispatcher, Services& services);   // resources.cpp
void registerJobOperations(Dispatcher& dispatcher, Services& services);        // jobs.cpp
void registerAssistantOperations(Dispatcher& dispatcher, Services& services);  // assistant.cpp
void registerSSHOperations(Dispatcher& dispatcher, Services& services);        // ssh.cpp
void registerKeyOperations(Dispatcher& dispatcher, Services& services);        // keys.cpp
// The file given on the command line (launch.cpp); it needs only the waiting file, not Services.
void registerLaunchOperations(Dispatcher& dispatcher, OpenedFiles& opened);
void registerTransferOperations(Dispatcher& dispatcher, Services& services);   // transfers.cpp

// The start-up restore of a saved SSH connection (ssh.cpp); nullopt when `file` is not in SSH mode
// or there is no profile store, so that the direct restore applies.
std::optional<Session> restoreSSHSession(Services& services, const config::File& file);

}  // namespace orvanta::app
