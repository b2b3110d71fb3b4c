#pragma once
// The few places where the program reaches the local machine directly: the user's folders and the
// SSH agent's socket.

#include <filesystem>

#include "util/failure.h"
#include "util/fd.h"

namespace orvanta::platform {

// The user's home folder: $HOME, else the account's entry in the user database.
util::Result<std::filesystem::path> HomeDir();

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config (on macOS ~/Library/Application Support).
util::Result<std::filesystem::path> UserConfigDir();

// ~/.ssh/known_hosts; empty when the home folder cannot be determined. Neither opened nor created.
std::filesystem::path UserKnownHosts();

// A connected stream socket to the agent named by SSH_AUTH_SOCK; the caller owns it. Fails with
// "SSH_AUTH_SOCK is not set" or, when no agent answers within 2 seconds, "SSH agent is not
// available".
util::Result<util::UniqueFd> DialSSHAgent();

}  // namespace orvanta::platform
