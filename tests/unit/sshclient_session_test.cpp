// Operations on an open connection (forwarded streams, probes, keepalives, remote commands),
// through a real OpenSSH sshd on loopback to loopback servers.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshclient/client.h"
#include "sshd.h"

namespace orvanta::sshclient {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

util::Context background() { return util::Context::background(); }

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until end of stream.
std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Sends `data`, half-closes, and returns everything that comes back.
std::string roundTrip(int fd, const std::string& data) {
    std::thread writer([&] {
        writeAll(fd, data);
        ::shutdown(fd, SHUT_WR);
    });
    std::string back = readAll(fd);
    writer.join();
    return back;
}

template <class Pred>
bool eventually(Pred pred, Clock::duration limit = 10s) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override { connect({}); }

    // A fresh server with these options, and a client logged in to it.
    void connect(testing::SshdOptions options) {
        client_.reset();
        sshd_.reset();
        auto d = testing::Sshd::Start(std::move(options));
        ASSERT_TRUE(d) << d.error().text();
        sshd_ = std::move(*d);
        const fs::path key = keys_.path() / "id_ed25519";
        ASSERT_TRUE(testing::generateKey(key, "ed25519"));
        ASSERT_TRUE(sshd_->authorize(testing::publicKeyLine(key.string() + ".pub")));
        cfg_.host = "127.0.0.1";
        cfg_.port = sshd_->port();
        cfg_.user = sshd_->user();
        cfg_.authMethod = "privatekey";
        cfg_.privateKeyPath = key.string();
        cfg_.timeout = 10s;
        cfg_.hostKeyCallback = [](std::string_view, std::string_view, const PublicKey&) -> util::Status { return {}; };
        auto c = Dial(background(), cfg_);
        ASSERT_TRUE(c) << c.error().text() << "\n" << sshd_->log();
        client_ = *c;
    }

    // Freezes or thaws the processes serving the connection, as a hung server would be.
    void freezeServer(bool frozen) {
        if (!frozen) {
            for (pid_t p : sshd_->connectionPids()) ::kill(p, SIGCONT);
            return;
        }
        // sshd hands a connection to a process of the account after login; an answered request
        // shows that it has taken over. Stop until no new process appears.
        ASSERT_TRUE(client_->KeepAlive());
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

    testing::TempDir keys_;
    std::unique_ptr<testing::Sshd> sshd_;
    Config cfg_;
    std::shared_ptr<Client> client_;
};

TEST_F(Session, DialTCPCarriesBytesIntactAndPassesEndOfStream) {
    testing::EchoServer echo;
    auto stream = client_->DialTCP(background(), "127.0.0.1", echo.port());
    ASSERT_TRUE(stream) << stream.error().text();
    // Our half-close reaches the echo server, whose half-close comes back as our end of stream.
    const std::string data = randomBytes(3 << 20, 1);
    EXPECT_TRUE(roundTrip(stream->get(), data) == data);
    EXPECT_TRUE(eventually([&] { return echo.finished() == 1; }));
}

TEST_F(Session, StreamsCarryOnThroughKeyReexchanges) {
    // While keys are re-exchanged libssh takes no channel data; nothing may be lost meanwhile.
    connect({.extraConfig = {"RekeyLimit 256K"}});
    testing::EchoServer echo;
    auto stream = client_->DialTCP(background(), "127.0.0.1", echo.port());
    ASSERT_TRUE(stream) << stream.error().text();
    const std::string data = randomBytes(16 << 20, 4);
    EXPECT_TRUE(roundTrip(stream->get(), data) == data);
    EXPECT_TRUE(client_->ExecStdin("test \"$(wc -c)\" -eq 16384", std::vector<std::uint8_t>(kMaxCommandInput, 'x')));
}

TEST_F(Session, RemoteHalfCloseLeavesTheOtherDirectionOpen) {
    // A server that greets, closes its sending side at once, then counts what it still receives.
    int port = 0;
    int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ln, 1), 0);
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    std::atomic<std::size_t> received{0};
    std::thread server([&] {
        int fd = ::accept(ln, nullptr, nullptr);
        writeAll(fd, "hello");
        ::shutdown(fd, SHUT_WR);
        received = readAll(fd).size();
        ::close(fd);
    });

    auto stream = client_->DialTCP(background(), "127.0.0.1", port);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(readAll(stream->get()), "hello");
    EXPECT_TRUE(writeAll(stream->get(), randomBytes(200000, 2)));
    ::shutdown(stream->get(), SHUT_WR);
    server.join();
    ::close(ln);
    EXPECT_EQ(received.load(), 200000u);
}

TEST_F(Session, ForwardCarriesAnAcceptedSocket) {
    testing::EchoServer echo;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    util::UniqueFd mine(pair[0]);
    auto fwd = client_->Forward(background(), "127.0.0.1", echo.port(), util::UniqueFd(pair[1]));
    ASSERT_TRUE(fwd) << fwd.error().text();
    const std::string data = randomBytes(100000, 3);
    EXPECT_TRUE(roundTrip(mine.get(), data) == data);
    EXPECT_TRUE((*fwd)->wait(background().withTimeout(10s)));

    // close() ends a stream that would otherwise stay open.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    mine.reset(pair[0]);
    fwd = client_->Forward(background(), "127.0.0.1", echo.port(), util::UniqueFd(pair[1]));
    ASSERT_TRUE(fwd) << fwd.error().text();
    (*fwd)->close();
    EXPECT_TRUE((*fwd)->wait(background().withTimeout(10s)));
    EXPECT_EQ(readAll(mine.get()), "");
}

TEST_F(Session, ManyConcurrentStreamsFromManyThreads) {
    testing::EchoServer echo;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5;
    std::atomic<int> intact{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::thread> conns;
            for (int i = 0; i < kPerThread; ++i) {
                conns.emplace_back([&, t, i] {
                    auto stream = client_->DialTCP(background().withTimeout(30s), "127.0.0.1", echo.port());
                    if (!stream) {
                        failures[t] = stream.error().text();
                        return;
                    }
                    const std::string data = randomBytes(256 * 1024 + 17 * i, static_cast<unsigned>(t * 100 + i));
                    if (roundTrip(stream->get(), data) == data) ++intact;
                });
            }
            for (auto& c : conns) c.join();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(intact.load(), kThreads * kPerThread);
}

TEST_F(Session, CancelledDialTCPReturnsAtOnceAndTheLateStreamIsClosed) {
    testing::EchoServer echo;
    util::Context cancelled = background().withCancel();
    cancelled.cancel();
    auto r = client_->DialTCP(cancelled, "127.0.0.1", echo.port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");

    // The server is stuck: the caller's deadline ends the wait, and when the server wakes up
    // and opens the channel, that stream is closed at once.
    freezeServer(true);
    const auto start = Clock::now();
    r = client_->DialTCP(background().withTimeout(300ms), "127.0.0.1", echo.port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 5s);
    freezeServer(false);
    EXPECT_TRUE(eventually([&] { return echo.accepted() == 1 && echo.finished() == 1; }))
        << echo.accepted() << " accepted, " << echo.finished() << " finished";

    // The connection carries on.
    auto again = client_->DialTCP(background(), "127.0.0.1", echo.port());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(roundTrip(again->get(), "still here"), "still here");
}

TEST_F(Session, Probe) {
    testing::EchoServer echo;
    EXPECT_TRUE(client_->Probe(background(), "127.0.0.1", echo.port()));
    EXPECT_TRUE(eventually([&] { return echo.finished() == 1; }));

    const int closed = testing::unusedPort();
    auto r = client_->Probe(background(), "127.0.0.1", closed);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith("forward to 127.0.0.1:" + std::to_string(closed) + ": "));
    EXPECT_THAT(r.error().text(), HasSubstr("connect failed"));
    EXPECT_TRUE(r.error().cause().has_value());
}

TEST_F(Session, KeepAlive) {
    EXPECT_TRUE(client_->KeepAlive());
    EXPECT_TRUE(client_->KeepAlive());  // an earlier answer does not stop the next request

    freezeServer(true);
    const auto start = Clock::now();
    auto r = client_->KeepAlive();
    freezeServer(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SSH keepalive timed out");
    EXPECT_GE(Clock::now() - start, 9s);
    EXPECT_TRUE(client_->KeepAlive());
}

TEST_F(Session, ExecStdin) {
    std::vector<std::uint8_t> full(kMaxCommandInput, 'x');
    // The command checks that all the input arrived.
    EXPECT_TRUE(client_->ExecStdin("test \"$(wc -c)\" -eq 16384", full));
    EXPECT_EQ(client_->ExecStdin("cat >/dev/null; exit 1", full).error().text(),
              "the server did not authorize the key (status 1)");
    EXPECT_EQ(client_->ExecStdin(" \t ", full).error().text(), "SSH command is required");
    full.push_back('x');
    EXPECT_EQ(client_->ExecStdin("cat >/dev/null", full).error().text(), "SSH command input is too large");
    EXPECT_TRUE(client_->ExecStdin("true", {}));
}

TEST_F(Session, EveryOperationOnAClosedClientSaysSo) {
    testing::EchoServer echo;
    EXPECT_TRUE(client_->Close());
    const std::string closed = "SSH connection is closed";
    EXPECT_EQ(client_->DialTCP(background(), "127.0.0.1", echo.port()).error().text(), closed);
    EXPECT_EQ(client_->Probe(background(), "127.0.0.1", echo.port()).error().text(), closed);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    util::UniqueFd keep(pair[0]);
    EXPECT_EQ(client_->Forward(background(), "127.0.0.1", echo.port(), util::UniqueFd(pair[1])).error().text(), closed);
    EXPECT_EQ(client_->KeepAlive().error().text(), closed);
    // The closed check comes before the command checks.
    EXPECT_EQ(client_->ExecStdin("", {}).error().text(), closed);
    EXPECT_EQ(client_->Wait().text(), closed);
    EXPECT_TRUE(client_->Close());
    EXPECT_EQ(echo.accepted(), 0);
}

TEST_F(Session, WaitReturnsWhenTheServerGoesAway) {
    testing::EchoServer echo;
    auto stream = client_->DialTCP(background(), "127.0.0.1", echo.port());
    ASSERT_TRUE(stream) << stream.error().text();
    std::atomic<bool> ended{false};
    std::string reason;
    std::thread waiter([&] {
        reason = client_->Wait().text();
        ended = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.load());
    ASSERT_TRUE(sshd_->stop());
    waiter.join();
    EXPECT_FALSE(reason.empty());
    // Open streams end with the connection, and nothing new can start.
    EXPECT_EQ(readAll(stream->get()), "");
    EXPECT_EQ(client_->KeepAlive().error().text(), "SSH connection is closed");
}

}  // namespace
}  // namespace orvanta::sshclient
