#pragma once
// The current server connection and the workspace that belongs to it, under one lock.
//
// There is exactly one way for a connection to become current: install() with a client that the
// server has verified. The direct connect and the SSH connect (whose service in connect/ dials,
// checks the host key, opens the tunnel, waits for health and verifies) both end there; the SSH
// side only adds the link that describes its tunnel.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "api/client.h"
#include "api/types.h"
#include "app/session.h"
#include "util/failure.h"

namespace orvanta::app {

// How an SSH connection reaches the server: the profile it was made from and its tunnel.
struct SSHLink {
    std::string profileID;
    std::string profileName;
    std::string sshHost;
    std::int64_t sshPort = 0;
    std::string authMethod;  // the profile's SSH method
    std::int64_t localPort = 0;
    std::string remoteTarget;  // the server as seen from the SSH server, "host:port"
    std::string tunnelID;      // the tunnel manager's id of the tunnel carrying the connection
};

// A connection the server has verified, ready to become the current one.
struct VerifiedConnection {
    api::ClientPtr client;
    api::Connection record;
    std::optional<SSHLink> ssh;  // none for a direct connection
};

// The workspace of the current connection.
struct WorkspaceState {
    nlohmann::json record;  // the server's Workspace record; null when there is none
    bool converted = false;
    std::string convertedFilename;
    std::string importedSourceID;
    std::string importedResource;  // what the workspace was imported from, as compact JSON
    // Counts replacements of the workspace (new upload or import, a new workspace, a connection
    // change): a late result is applied only to the workspace it was started on.
    std::uint64_t gen = 0;

    // The record's id; empty when there is no workspace.
    std::string id() const;
    // Empties every field and starts a new generation.
    void drop();
};

// What a connection change must remember to bring the current connection back.
struct CurrentConnection {
    std::string mode;  // "direct" or "ssh"
    api::ClientPtr client;
    std::optional<api::Connection> record;
    std::optional<SSHLink> ssh;
};

enum class WorkspaceRule { reset, keep };

class Connection {
public:
    // Makes `verified` the current connection. `reset` empties the workspace (every change of
    // connection does; bringing a previous connection back keeps it).
    void install(VerifiedConnection verified, WorkspaceRule rule = WorkspaceRule::reset);
    // No connection, no workspace, mode "direct".
    void clear();

    // The snapshot the page reads. Reads config.json for the saved server URL.
    Session session() const;
    CurrentConnection current() const;
    // An authenticated connection is current.
    bool live() const;
    // The current client; fails with the sentence the page shows when there is none.
    util::Result<api::ClientPtr> requireClient() const;
    // Keeps the identity the server just reported, so that the next session shows it.
    void updateIdentity(const api::Identity& identity);

    // Runs `fn(client, workspace)` under the lock: the current client (null when none) and the
    // workspace fields. Keep `fn` short: no network, file or credential calls.
    template <class Fn>
    auto withWorkspace(Fn&& fn) {
        std::lock_guard lock(mu_);
        return std::forward<Fn>(fn)(std::as_const(client_), workspace_);
    }

private:
    void clearLocked();

    mutable std::mutex mu_;
    api::ClientPtr client_;
    std::optional<api::Connection> record_;
    std::string mode_;  // empty at start, which reads as "direct"
    std::optional<SSHLink> ssh_;
    WorkspaceState workspace_;
};

// The server URL of config.json, or the default one when none is saved.
std::string savedURL();

// The failures of the guards with which server operations begin.
util::Failure connectFirst();
util::Failure workspaceFirst();

}  // namespace orvanta::app
