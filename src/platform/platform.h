#pragma once
// The few places where the program reaches the local machine directly: the user's folders and the
// SSH agent's socket.

#include <filesystem>

#include "util/failure.h"

namespace orvanta::platform {

// An open file descriptor with one owner; closed exactly once, when the owner lets go of it.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership (for a library that closes the descriptor itself).
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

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
util::Result<UniqueFd> DialSSHAgent();

}  // namespace orvanta::platform
