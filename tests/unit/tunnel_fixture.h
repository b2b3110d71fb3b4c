#pragma once
// What the tunnel tests share: a real sshd on loopback with a key for the account, the test
// Orvanta Server behind it, tunnel configurations pointing through them, and loopback socket
// helpers that never wait without a limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "connect/health.h"
#include "sshclient/known_hosts.h"
#include "sshd.h"
#include "test_server.h"
#include "tunnel/tunnel.h"

namespace orvanta::tunnel::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orvanta::testing::eventually;

inline util::Context background() { return util::Context::background(); }

inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A loopback client socket whose reads and writes give up after 30 seconds, so that a tunnel
// that stops carrying bytes fails the test instead of hanging it. -1 when nothing answers.
inline int connectLocal(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a new listener could take the port now.
inline bool canListen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

inline bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until end of stream, an error or the socket's time limit.
inline std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Sends `data`, half-closes, and returns everything that comes back.
inline std::string roundTrip(int fd, const std::string& data) {
    std::thread writer([&] {
        writeAll(fd, data);
        ::shutdown(fd, SHUT_WR);
    });
    std::string back = readAll(fd);
    writer.join();
    return back;
}

// One GET on a connection of its own; the status line, or empty when nothing came back.
inline std::string httpGet(int port, const std::string& path) {
    int fd = connectLocal(port);
    if (fd < 0) return {};
    // No half-close here: the server drops a request whose sender has closed its side.
    std::string reply;
    if (writeAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) reply = readAll(fd);
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

// An sshd that logs in the account with a fresh key and accepts only its own host key, and the
// test Orvanta Server on another loopback port.
class SshTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        auto d = orvanta::testing::Sshd::Start();
        ASSERT_TRUE(d) << d.error().text();
        sshd_ = std::move(*d);
        const auto key = keys_.path() / "id_ed25519";
        ASSERT_TRUE(orvanta::testing::generateKey(key, "ed25519"));
        ASSERT_TRUE(sshd_->authorize(orvanta::testing::publicKeyLine(key.string() + ".pub")));
        keyPath_ = key.string();
        ASSERT_TRUE(server_.start());
    }

    void TearDown() override {
        // Processes frozen by a test are thawed, so the fixture can end them.
        if (sshd_) {
            for (pid_t p : sshd_->connectionPids()) ::kill(p, SIGCONT);
        }
    }

    sshclient::Config sshConfig() const {
        sshclient::Config c;
        c.host = "127.0.0.1";
        c.port = sshd_->port();
        c.user = sshd_->user();
        c.authMethod = "privatekey";
        c.privateKeyPath = keyPath_;
        c.timeout = 10s;
        const std::string line = sshd_->hostPublicKey("ed25519");
        const auto space = line.find(' ');
        auto trusted = sshclient::parsePublicKeyFields(line.substr(0, space), line.substr(space + 1));
        EXPECT_TRUE(trusted);
        c.hostKeyCallback = [trusted = trusted.value_or(sshclient::PublicKey{})](
                                std::string_view, std::string_view, const sshclient::PublicKey& key) -> util::Status {
            if (key == trusted) return {};
            return util::fail("host key refused");
        };
        return c;
    }

    // A tunnel to the test server with its health check, on a free local port.
    Config serverConfig(std::string id = "p1") const {
        Config c;
        c.id = std::move(id);
        c.ssh = sshConfig();
        c.remoteHost = "127.0.0.1";
        c.remotePort = server_.port();
        c.localPort = orvanta::testing::unusedPort();
        c.probeTimeout = 5s;
        c.reconnectBase = 100ms;
        c.readyCheck = [](const util::Context& ctx, std::string_view address) { return connect::Healthz(ctx, address); };
        return c;
    }

    int healthChecks() const {
        int n = 0;
        for (const auto& r : server_.requests()) n += r.path == "/healthz" ? 1 : 0;
        return n;
    }

    // Freezes the processes serving current SSH connections, as a hung server would be. The
    // listener stays up, so a new connection is served by a fresh process.
    void freezeConnections() {
        std::set<pid_t> stopped;
        for (bool more = true; more;) {
            more = false;
            for (pid_t p : sshd_->connectionPids()) {
                if (stopped.insert(p).second) {
                    ::kill(p, SIGSTOP);
                    more = true;
                }
            }
        }
    }

    orvanta::testing::TempDir keys_;
    std::string keyPath_;
    std::unique_ptr<orvanta::testing::Sshd> sshd_;
    orvanta::testing::TestServer server_;
};

}  // namespace orvanta::tunnel::test
