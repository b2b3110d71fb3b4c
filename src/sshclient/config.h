#pragma once
// How to dial and log in: the settings of one SSH connection, apart from the connection itself so
// that the login code and the connection code can both read them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sshclient/hostkey.h"
#include "util/failure.h"
#include "util/fd.h"
#include "util/secret.h"

namespace orvanta::sshclient {

inline constexpr std::chrono::seconds kDefaultDialTimeout{20};

// Opens a connection to the SSH agent (a connected stream socket).
using AgentDialer = std::function<util::Result<util::UniqueFd>()>;

// How to dial and log in.
struct Config {
    std::string host;                       // used as given; "required" ignores surrounding blanks
    int port = 0;                           // 0 means 22
    std::string user;
    std::string authMethod;                 // "password", "privatekey" or "agent"
    std::string privateKeyPath;             // "privatekey"
    util::Secret passphrase;                // of an encrypted private key; may be empty
    util::Secret password;                  // "password"
    std::chrono::steady_clock::duration timeout{};  // connect, then handshake and login; 0 or less: 20 s
    HostKeyCallback hostKeyCallback;        // required
    // Absent: libssh's default list. Present: offer exactly these; empty refuses before any traffic.
    std::optional<std::vector<std::string>> hostKeyAlgorithms;
    AgentDialer agentDial;                  // "agent"
    // A jump host to go through: dialled first (with its own login and host-key check), then the
    // target is reached over a forwarded stream to host:port as seen from the jump host.
    std::shared_ptr<const Config> jump;
};

}  // namespace orvanta::sshclient
