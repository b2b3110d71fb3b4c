#include "platform/platform.h"

#include "platform/net.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::platform {

namespace fs = std::filesystem;

namespace {

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

util::Result<fs::path> HomeDir() {
    if (std::string home = envText("HOME"); !home.empty()) return fs::path(home);
    // Services and some launchers start programs without HOME; the user database still knows.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return fs::path(found->pw_dir);
    }
    return util::fail("the home folder could not be determined");
}

util::Result<fs::path> UserConfigDir() {
#ifdef __APPLE__
    auto home = HomeDir();
    if (!home) return home;
    return *home / "Library" / "Application Support";
#else
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
    if (fs::path xdg = envText("XDG_CONFIG_HOME"); !xdg.empty() && xdg.is_absolute()) return xdg;
    auto home = HomeDir();
    if (!home) return util::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return *home / ".config";
#endif
}

fs::path UserKnownHosts() {
    auto home = HomeDir();
    if (!home) return {};
    return *home / ".ssh" / "known_hosts";
}

util::Result<util::UniqueFd> DialSSHAgent() {
    const std::string path = envText("SSH_AUTH_SOCK");
    if (path.empty()) return util::fail("SSH_AUTH_SOCK is not set");
    // The cause is not passed on: it would only repeat the socket path in a message for the user.
    auto unavailable = [] { return util::fail("SSH agent is not available"); };

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return unavailable();
    std::memcpy(addr.sun_path, path.data(), path.size());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        util::UniqueFd fd = openSocket(AF_UNIX, SOCK_STREAM, true);
        if (!fd) return unavailable();
        int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno == EINPROGRESS) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd.get(), POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return unavailable();
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return unavailable();
            rc = 0;
        }
        if (rc == 0) {
            // The agent protocol is spoken with blocking reads and writes.
            int flags = ::fcntl(fd.get(), F_GETFL);
            if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unavailable();
            return fd;
        }
        // A busy agent with a full accept queue refuses with EAGAIN: retry until the time is up.
        if ((errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return unavailable();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace orvanta::platform
