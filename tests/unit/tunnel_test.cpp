// The tunnel through a real OpenSSH sshd on loopback: configuration rules, the first outcome of
// Start, forwarding with half-close and many connections at once, keepalive, reconnecting with
// back-off, and stopping from every state.

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sshclient/errors.h"
#include "tunnel_fixture.h"

namespace orvanta::tunnel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fills in just enough SSH settings for Tunnel::New to accept them. The callback returns an empty
// Status, which accepts whatever host key is shown; it has to be set because a null callback is
// itself refused, as the "no verifier" case shows.
sshclient::Config anySSH() {
    sshclient::Config c;
    c.host = "127.0.0.1";
    c.port = 22;
    c.user = "nobody";
    c.hostKeyCallback = [](std::string_view, std::string_view, const sshclient::PublicKey&) -> util::Status { return {}; };
    return c;
}

// The baseline that passes every rule, so a test can break one field and know which rule answered.
// Port 18080 is never bound through it: the tests that call Start on this config put their own
// port in localPort first.
Config validConfig() {
    Config c;
    c.id = "p1";
    c.ssh = anySSH();
    c.remoteHost = "127.0.0.1";
    c.remotePort = 8080;
    c.localPort = 18080;
    return c;
}

TEST(TunnelConfig, RulesInOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because these lambdas capture nothing. A case that
        // needs a local variable would have to change this to std::function, as the table of
        // connect failures does.
        void (*edit)(Config&);
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"defaults", [](Config&) {}, nullptr},
        {"localhost name", [](Config& c) { c.localHost = "localhost"; }, "local listener must bind to 127.0.0.1"},
        {"other loopback", [](Config& c) { c.localHost = "127.0.0.2"; }, "local listener must bind to 127.0.0.1"},
        {"explicit loopback", [](Config& c) { c.localHost = "127.0.0.1"; }, nullptr},
        {"port 1023", [](Config& c) { c.localPort = 1023; }, "local port must be between 1024 and 65535"},
        {"port 1024", [](Config& c) { c.localPort = 1024; }, nullptr},
        {"port 65535", [](Config& c) { c.localPort = 65535; }, nullptr},
        {"port 65536", [](Config& c) { c.localPort = 65536; }, "local port must be between 1024 and 65535"},
        {"no remote host", [](Config& c) { c.remoteHost = ""; }, "remote host is required"},
        {"remote port 0", [](Config& c) { c.remotePort = 0; }, "remote port 0 is invalid"},
        {"remote port 65536", [](Config& c) { c.remotePort = 65536; }, "remote port 65536 is invalid"},
        {"no SSH host", [](Config& c) { c.ssh.host = ""; }, "SSH host is required"},
        {"no verifier", [](Config& c) { c.ssh.hostKeyCallback = nullptr; }, "SSH host key verification is not configured"},
        // The first broken rule wins.
        {"two faults", [](Config& c) { c.localHost = "localhost"; c.remotePort = 0; }, "local listener must bind to 127.0.0.1"},
    };
    // Each case starts from a fresh validConfig, so an edit can't leak into the next one. The
    // ASSERTs return from the whole test, so one case that is wrongly accepted or refused also
    // hides the cases after it.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Config c = validConfig();
        tc.edit(c);
        auto t = Tunnel::New(std::move(c));
        if (tc.error == nullptr) {
            ASSERT_TRUE(t) << t.error().text();
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().text(), tc.error);
        }
    }

    // Status is compared as a whole, so the fields not set here are checked too: the three flags
    // must be false, localAddress and lastError empty, and reconnectAttempt 0. The endpoint is
    // already filled in before any Start, while localAddress is reserved for a listener that is
    // really open.
    auto t = Tunnel::New(validConfig());
    ASSERT_TRUE(t);
    Status want;
    want.profileId = "p1";
    want.state = "disconnected";
    want.message = "Disconnected.";
    want.endpointHost = "127.0.0.1";
    want.endpointPort = 18080;
    EXPECT_EQ((*t)->Status(), want);
    EXPECT_FALSE((*t)->Active());
    (*t)->Stop();  // never started: only marked stopped
    EXPECT_EQ((*t)->Status(), want);
}

// The wait is attempt times base, cut off at 15 seconds: 4 x 5 s would be 20 s and gives 15 s. A
// product that doesn't fit in Duration gives zero, not the 15-second ceiling, so the overflow has
// to be noticed before the cut-off is applied.
TEST(TunnelConfig, ReconnectWaitGrowsLinearlyUpTo15Seconds) {
    using std::chrono::seconds;
    struct Case {
        int attempt;
        Duration base;
        Duration want;
    };
    const Case cases[] = {
        {1, seconds(1), seconds(1)},
        {2, seconds(1), seconds(2)},
        {3, seconds(1), seconds(3)},
        {15, seconds(1), seconds(15)},
        {16, seconds(1), seconds(15)},  // the wait before attempt 17
        {2, std::chrono::milliseconds(100), std::chrono::milliseconds(200)},
        {4, seconds(5), seconds(15)},
        {INT_MAX, std::chrono::hours(1000), Duration::zero()},  // overflows
        {2, Duration::max(), Duration::zero()},                // overflows
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(reconnectWait(tc.attempt, tc.base), tc.want) << tc.attempt << " x " << tc.base.count();
    }
}

// Fixes the JSON form of Status exactly, including key order and the fact that false flags and an
// empty lastError are written out and not left off. Renaming or reordering a key breaks this test
// on purpose.
TEST(TunnelConfig, StatusWireKeysAndPortInUseText) {
    Status s;
    s.profileId = "p1";
    s.state = "reconnecting";
    s.message = "SSH connection lost. Reconnecting (attempt 2 of 5).";
    s.listenerActive = true;
    s.localAddress = "127.0.0.1:18080";
    s.endpointHost = "127.0.0.1";
    s.endpointPort = 18080;
    s.reconnectAttempt = 2;
    // ordered_json keeps keys in the order they were inserted, which makes a comparison with a
    // literal string meaningful; the plain json type would sort them by name.
    nlohmann::ordered_json j = s;
    EXPECT_EQ(j.dump(),
              R"({"profileId":"p1","state":"reconnecting","message":"SSH connection lost. Reconnecting (attempt 2 of 5).",)"
              R"("sshConnected":false,"listenerActive":true,"remoteReachable":false,"localAddress":"127.0.0.1:18080",)"
              R"("endpointHost":"127.0.0.1","endpointPort":18080,"lastError":"","reconnectAttempt":2})");
    // Reads the text back through the plain json type, whose keys are sorted, so parsing must go
    // by key name and lose no field.
    EXPECT_EQ(nlohmann::json::parse(j.dump()).get<Status>(), s);

    // With no address, the text closes up around the gap and leaves no double space.
    EXPECT_EQ(PortInUseError{"127.0.0.1:18080"}.text(), "local port 127.0.0.1:18080 is already in use");
    EXPECT_EQ(PortInUseError{}.text(), "local port is already in use");
    // The typed error must still be found after another layer has added its own context. Callers
    // can then recognise a taken port by type, without searching the message text.
    auto f = util::Failure::wrap("start", toFailure(PortInUseError{"127.0.0.1:1"}));
    ASSERT_NE(f.find<PortInUseError>(), nullptr);
    EXPECT_EQ(f.find<PortInUseError>()->address, "127.0.0.1:1");
}

TEST(TunnelStart, PortHeldByAnotherProgram) {
    // Another program listens on the port; nothing is dialled.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks a free port at bind. getsockname then reports which
    // one it was, and the tunnel is pointed at that port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    Config c = validConfig();
    c.localPort = port;
    auto t = Tunnel::New(c);
    ASSERT_TRUE(t);
    auto started = (*t)->Start(background());
    ::close(other);
    // The other socket is closed before the first check on the result, so an assertion that fails
    // from here on doesn't leave the port held for the rest of the run.
    ASSERT_FALSE(started);
    const auto* rec = started.error().find<PortInUseError>();
    ASSERT_NE(rec, nullptr) << started.error().text();
    EXPECT_EQ(rec->address, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(started.error().text(), "local port 127.0.0.1:" + std::to_string(port) + " is already in use");
    // A taken port leaves the state at "disconnected", unlike the failures after the listener is
    // open, which end in "error".
    EXPECT_EQ((*t)->Status().state, "disconnected");
    EXPECT_FALSE((*t)->Status().listenerActive);
    EXPECT_FALSE((*t)->Active());
}

TEST(TunnelStart, CancellingTheStartContextStopsTheTunnel) {
    // An SSH port that accepts and never answers: the dial waits until the context ends.
    orvanta::testing::SilentServer silent;
    // The timeout of 60 s is far longer than the test should take, so it is the cancelled context
    // that ends the dial and not the timeout. The password is never sent, since the server doesn't
    // get as far as authentication.
    Config c = validConfig();
    c.ssh.port = silent.port();
    c.ssh.timeout = 60s;
    c.ssh.authMethod = "password";
    c.ssh.password = util::Secret(std::string_view("not used"));
    c.localPort = orvanta::testing::unusedPort();
    auto t = Tunnel::New(c);
    ASSERT_TRUE(t);
    util::Context ctx = background().withCancel();
    // Start blocks, so the cancel has to come from a second thread. It waits for "connecting" and
    // then 200 ms more, so that the dial is really under way. The result of eventually is ignored
    // on purpose: the cancel must follow in either case, or Start would sit out its full timeout.
    std::thread canceller([&] {
        eventually([&] { return (*t)->Status().state == "connecting"; });
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    auto started = (*t)->Start(ctx);
    // Joined before any assertion, because an ASSERT that returned with the thread still joinable
    // would end the whole process in std::terminate.
    canceller.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "context canceled");
    // A cancelled start counts as a wanted stop: the tunnel ends in "disconnected" with the usual
    // message, not in "error", and the local port is free again.
    EXPECT_EQ((*t)->Status().state, "disconnected");
    EXPECT_EQ((*t)->Status().message, "Disconnected.");
    EXPECT_TRUE(canListen(c.localPort));
}

// Adds nothing to SshTest; it only gives these tests their own suite name. The sshd, the HTTP
// server and serverConfig come from the base.
class TunnelTest : public SshTest {};

TEST_F(TunnelTest, ConnectsThroughTheHealthCheckAndStopsCleanly) {
    Config c = serverConfig();
    auto t = Tunnel::New(c);
    ASSERT_TRUE(t);
    auto started = (*t)->Start(background());
    ASSERT_TRUE(started) << started.error().text() << "\n" << sshd_->log();

    const std::string local = "127.0.0.1:" + std::to_string(c.localPort);
    Status s = (*t)->Status();
    EXPECT_EQ(s.state, "connected");
    EXPECT_EQ(s.message, "Connected.");
    EXPECT_TRUE(s.sshConnected && s.listenerActive && s.remoteReachable);
    EXPECT_EQ(s.localAddress, local);
    EXPECT_EQ(s.endpointPort, c.localPort);
    EXPECT_TRUE((*t)->Active());
    // The readiness check went through the tunnel itself.
    EXPECT_EQ(healthChecks(), 1);
    // A second health request, this time from the test through the forwarded port. The count above
    // is taken first, so it covers only what Start did.
    EXPECT_EQ(httpGet(c.localPort, "/healthz"), "HTTP/1.1 200 OK");

    // Starting a running tunnel is refused with its own text, which differs from the one given
    // after a stop. The first run carries on undisturbed, as the request below shows.
    auto again = (*t)->Start(background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "tunnel is already running");

    // A connection still open when the tunnel stops is closed with it.
    int open = connectLocal(c.localPort);
    ASSERT_GE(open, 0);
    ASSERT_TRUE(writeAll(open, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Keep-alive: the server keeps the connection open after its whole answer.
    std::string reply;
    char buf[4096];
    // Reading to end of stream would block here, so the loop works out where the answer ends. The
    // body starts 4 bytes after the blank line is found, and the length follows the 16 characters
    // of "Content-Length: ". With the blank line at 100 and 140 bytes read, 36 bytes of body are
    // in, enough for any length up to 36. The answer must be read completely, or its rest would
    // turn up in the readAll after Stop.
    for (ssize_t n; (n = ::read(open, buf, sizeof buf)) > 0;) {
        reply.append(buf, static_cast<std::size_t>(n));
        const auto head = reply.find("\r\n\r\n");
        const auto length = reply.find("Content-Length: ");
        if (head != std::string::npos && length != std::string::npos &&
            reply.size() - head - 4 >= std::stoul(reply.substr(length + 16))) {
            break;
        }
    }
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 200"));
    (*t)->Stop();
    // An empty result means the socket reached its end with no stray bytes, so Stop closed a
    // connection that was idle but still open.
    EXPECT_EQ(readAll(open), "");
    ::close(open);

    s = (*t)->Status();
    EXPECT_EQ(s.state, "disconnected");
    EXPECT_EQ(s.message, "Disconnected.");
    EXPECT_FALSE(s.sshConnected || s.listenerActive || s.remoteReachable);
    EXPECT_EQ(s.localAddress, "");
    EXPECT_FALSE((*t)->Active());
    EXPECT_TRUE(canListen(c.localPort));
    (*t)->Stop();  // again: nothing left to do

    // A tunnel runs once. After Stop it can't be started again; a new connection needs a new
    // Tunnel.
    again = (*t)->Start(background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "tunnel has already been started");
}

// Four ways for the first connect to fail, at different stages: the forwarded port, the health
// check, authentication and the host key. Each must give its own error and then the same end
// state, checked once in the loop.
TEST_F(TunnelTest, FirstConnectFailuresAreReturnedAfterWindingDown) {
    orvanta::testing::TempDir other;
    // A freshly made key that the test server has not been told about, kept in its own temporary
    // folder.
    const auto strangerKey = other.path() / "id_ed25519";
    ASSERT_TRUE(orvanta::testing::generateKey(strangerKey, "ed25519"));
    const int closed = orvanta::testing::unusedPort();
    struct Case {
        const char* name;
        std::function<void(Config&)> edit;
        // The checks return void because ASSERT macros do a bare return. Inside a lambda that
        // leaves only the lambda, so the common checks after it still run.
        std::function<void(const util::Failure&)> check;
    };
    const Case cases[] = {
        {"remote port closed", [&](Config& c) { c.remotePort = closed; },
         [&](const util::Failure& f) {
             EXPECT_THAT(f.text(), StartsWith("Orvanta at 127.0.0.1:" + std::to_string(closed) +
                                              " is not reachable from the SSH server: "));
             ASSERT_TRUE(f.cause());
         }},
        {"health check refused",
         [&](Config&) {
             // This case changes the server and leaves the config alone: the SSH connection and
             // the forwarding work, and only the answer to the health check is bad.
             server_.respondNext({"GET", "/healthz"}, orvanta::testing::CannedReply::text(503, "starting"));
         },
         [](const util::Failure& f) { EXPECT_EQ(f.text(), "Orvanta health check failed: GET /healthz returned HTTP 503"); }},
        {"key not authorized", [&](Config& c) { c.ssh.privateKeyPath = strangerKey.string(); },
         [](const util::Failure& f) { EXPECT_NE(f.find<sshclient::AuthError>(), nullptr) << f.text(); }},
        {"host key refused",
         [](Config& c) {
             // Refuses the key with a typed error. The check then looks for that type and its kind
             // in the result of Start, so the callback's error must come through the SSH layer and
             // the tunnel intact.
             c.ssh.hostKeyCallback = [](std::string_view, std::string_view, const sshclient::PublicKey&) -> util::Status {
                 return sshclient::fail(sshclient::HostKeyError{.kind = "changed", .address = "[127.0.0.1]:1"});
             };
         },
         [](const util::Failure& f) {
             const auto* hk = f.find<sshclient::HostKeyError>();
             ASSERT_NE(hk, nullptr) << f.text();
             EXPECT_EQ(hk->kind, "changed");
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Config c = serverConfig();
        tc.edit(c);
        auto t = Tunnel::New(c);
        ASSERT_TRUE(t);
        auto started = (*t)->Start(background());
        ASSERT_FALSE(started);
        tc.check(started.error());
        // The tunnel has wound down before Start returned: no retry, listener closed.
        Status s = (*t)->Status();
        // Unlike a taken port or a cancelled start, a failed connect ends in "error". The returned
        // text, message and lastError must all be the same string.
        EXPECT_EQ(s.state, "error");
        EXPECT_EQ(s.message, started.error().text());
        EXPECT_EQ(s.lastError, started.error().text());
        EXPECT_FALSE(s.listenerActive || s.sshConnected);
        EXPECT_FALSE((*t)->Active());
        EXPECT_TRUE(canListen(c.localPort));
        auto again = (*t)->Start(background());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "tunnel has already been started");
    }
}

TEST_F(TunnelTest, ManyConcurrentConnectionsArriveIntactWithHalfCloseBothWays) {
    orvanta::testing::EchoServer echo;
    Config c = serverConfig();
    c.remotePort = echo.port();
    // The echo server doesn't speak HTTP, so the health check is switched off. Only the probe that
    // the remote port can be reached is left, and it shows up as one extra connection in the
    // counts below.
    c.readyCheck = nullptr;
    auto t = Tunnel::New(c);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start(background()));

    // Our half-close reaches the echo server, and its half-close comes back as end of stream.
    constexpr int kConns = 48;
    std::atomic<int> intact{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kConns; ++i) {
        clients.emplace_back([&, i] {
            int fd = connectLocal(c.localPort);
            if (fd < 0) return;
            // Both length and content depend on i, so bytes that end up in the wrong stream or a
            // cut-off tail can't go unnoticed. Sizes run from 524288 bytes for i = 0 to 716941 for
            // i = 47.
            const std::string data = randomBytes(512 * 1024 + 4099 * static_cast<std::size_t>(i), static_cast<unsigned>(i));
            if (roundTrip(fd, data) == data) ++intact;
            ::close(fd);
        });
    }
    for (auto& th : clients) th.join();
    EXPECT_EQ(intact.load(), kConns);
    // One more: the reachability probe of the connect.
    EXPECT_TRUE(eventually([&] { return echo.finished() == kConns + 1; }))
        << echo.accepted() << " accepted, " << echo.finished() << " finished";

    // The other way round: the remote side half-closes first and still receives everything.
    int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ln, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    std::string received;
    // Plays the remote side. The first accept takes the probe made during Start, the second the
    // test's own connection, which is opened only after Start has returned. It sends its greeting,
    // closes its sending half and then reads until the client does the same.
    std::thread greeter([&] {
        ::close(::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC));  // the tunnel's reachability probe
        int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
        // Without a limit on reads, a half-close lost on the way would leave this thread in
        // readAll, and the join below would never return.
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        writeAll(fd, "hello");
        ::shutdown(fd, SHUT_WR);
        received = readAll(fd);
        ::close(fd);
    });
    Config g = serverConfig("greeter");
    g.remotePort = ntohs(a.sin_port);
    g.readyCheck = nullptr;
    auto gt = Tunnel::New(g);
    ASSERT_TRUE(gt);
    ASSERT_TRUE((*gt)->Start(background()));
    int fd = connectLocal(g.localPort);
    ASSERT_GE(fd, 0);
    // readAll returns at end of stream, so this shows the remote side's half-close arriving while
    // the other direction is still open. The 300000 bytes sent next must get through after it.
    EXPECT_EQ(readAll(fd), "hello");
    const std::string late = randomBytes(300000, 99);
    EXPECT_TRUE(writeAll(fd, late));
    ::shutdown(fd, SHUT_WR);
    // Joining first makes it proper to read received, which the thread writes without a lock, and
    // keeps the listening socket open for as long as the thread needs it.
    greeter.join();
    ::close(fd);
    ::close(ln);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 300000 random bytes.
    EXPECT_TRUE(received == late) << received.size() << " of " << late.size() << " bytes";
}

// Two Stop calls at once: neither returns before every forwarded stream has finished and its
// local socket is closed.
TEST_F(TunnelTest, ConcurrentStopsBothWaitForTheStreams) {
    orvanta::testing::EchoServer echo;
    // Repeated because the overlap of the two Stop calls depends on timing. Each round builds a
    // new tunnel, since a stopped one can't be started again; the echo server is shared.
    for (int round = 0; round < 4; ++round) {
        Config c = serverConfig("stop-" + std::to_string(round));
        c.remotePort = echo.port();
        c.readyCheck = nullptr;
        auto t = Tunnel::New(c);
        ASSERT_TRUE(t);
        ASSERT_TRUE((*t)->Start(background()));
        std::vector<int> conns;
        for (int i = 0; i < 8; ++i) {
            int fd = connectLocal(c.localPort);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(writeAll(fd, "x"));
            char b = 0;
            ASSERT_EQ(::read(fd, &b, 1), 1);  // the stream is open end to end
            conns.push_back(fd);
        }
        // True when every local socket reads as ended right now.
        auto allEnded = [&] {
            for (int fd : conns) {
                pollfd p{fd, POLLIN, 0};
                char b;
                if (::poll(&p, 1, 0) != 1 || ::recv(fd, &b, 1, MSG_DONTWAIT) != 0) return false;
            }
            return true;
        };
        std::atomic<int> endedAtReturn{0};
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 2; ++i) {
            stoppers.emplace_back([&] {
                (*t)->Stop();
                if (allEnded()) ++endedAtReturn;
            });
        }
        for (auto& th : stoppers) th.join();
        EXPECT_EQ(endedAtReturn.load(), 2) << "round " << round;
        // The client ends stay open until now, because closing them earlier would end the streams
        // from this side and prove nothing about Stop.
        for (int fd : conns) ::close(fd);
    }
}

// Restores the descriptor limit when it goes.
class DescriptorLimit {
public:
    // Lowers only the soft limit and keeps the hard one, so the destructor can raise it again
    // without privileges. Descriptors already open keep working; opening new ones fails, in every
    // thread of the process.
    explicit DescriptorLimit(rlim_t n) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lim = saved_;
        lim.rlim_cur = n;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // A copy would put the old limit back when it went, while the first object was still meant to
    // hold it down.
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// A poll that fails in the accept loop (here: more descriptors polled than the limit allows)
// gives the port up instead of leaving a listener that nobody serves.
TEST_F(TunnelTest, FailedPollInTheAcceptLoopClosesTheListener) {
#if defined(__SANITIZE_ADDRESS__)
    // A process-wide limit of one descriptor also starves the sanitizer runtime's own checks.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    orvanta::testing::EchoServer echo;
    Config c = serverConfig();
    c.remotePort = echo.port();
    c.readyCheck = nullptr;
    auto t = Tunnel::New(c);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start(background()));
    // Created before the limit drops, because afterwards socket would fail. The connect further
    // down needs no new descriptor on this side.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(c.localPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool gone;
    {
        // The connection wakes the accept loop; accepting fails for want of a descriptor, and the
        // next poll of two descriptors fails against a limit of one.
        DescriptorLimit limit(1);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Kept in a variable and asserted outside the braces, so the limit is lifted first:
        // canListen and most of what follows need descriptors again.
        gone = eventually([&] { return !(*t)->Status().listenerActive; }, 5s);
    }
    ::close(fd);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(canListen(c.localPort));
    (*t)->Stop();
    EXPECT_EQ((*t)->Status().state, "disconnected");
}

// Watches a tunnel's status and keeps every distinct message it shows.
class StatusLog {
public:
    // Samples the status every 2 ms, so a message shown for less than that can be missed. Only
    // neighbouring repeats are dropped: A, A, B, A is kept as A, B, A. The thread holds a
    // reference to the tunnel, so the log must be declared after it and go first.
    explicit StatusLog(const Tunnel& t)
        : thread_([this, &t] {
              while (!done_) {
                  std::string m = t.Status().message;
                  {
                      std::lock_guard lock(mu_);
                      if (messages_.empty() || messages_.back() != m) messages_.push_back(m);
                  }
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~StatusLog() { stop(); }
    // Can be called more than once: the second call finds the thread no longer joinable. Tests
    // call it early to freeze the log before they check it, and the destructor calls it again.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool saw(const std::string& m) const {
        std::lock_guard lock(mu_);
        return std::find(messages_.begin(), messages_.end(), m) != messages_.end();
    }
    std::string all() const {
        std::lock_guard lock(mu_);
        std::string out;
        for (const auto& m : messages_) out += m + "\n";
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> messages_;
    std::atomic<bool> done_{false};
    // Must stay the last member. Members are built in this order, and the thread uses the mutex,
    // the list and the flag as soon as it starts.
    std::thread thread_;
};

TEST_F(TunnelTest, ReconnectsWhenSshdReturnsAndRefusesConnectionsMeanwhile) {
    orvanta::testing::EchoServer echo;
    Config c = serverConfig();
    c.remotePort = echo.port();
    c.readyCheck = nullptr;
    // A hundred attempts with a short base keep the tunnel retrying for as long as the outage
    // lasts. The waits grow as 50, 100, 150 ms and so on, so the budget is not spent before sshd
    // is back.
    c.maxReconnects = 100;
    c.reconnectBase = 50ms;
    auto t = Tunnel::New(c);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start(background()));
    int fd = connectLocal(c.localPort);
    ASSERT_EQ(roundTrip(fd, "before"), "before");
    ::close(fd);
    // Waits until the probe and the "before" connection are finished, so the outage doesn't cut
    // either of them and the final count of accepted connections is exact.
    ASSERT_TRUE(eventually([&] { return echo.finished() == 2; }));  // with the connect's probe

    StatusLog log(**t);
    ASSERT_TRUE(sshd_->stop());
    // A count of 2 means the first attempt has already failed, so the tunnel is in the middle of
    // the outage and not just at its start.
    ASSERT_TRUE(eventually([&] { return (*t)->Status().reconnectAttempt >= 2; })) << log.all();
    Status s = (*t)->Status();
    EXPECT_EQ(s.state, "reconnecting");
    EXPECT_FALSE(s.sshConnected || s.remoteReachable);
    EXPECT_TRUE(s.listenerActive);
    EXPECT_TRUE((*t)->Active());

    // A connection made now is closed at once, and never carried later.
    fd = connectLocal(c.localPort);
    ASSERT_GE(fd, 0);
    char b;
    // errno is cleared before the read and saved right after it, since later calls may change it.
    errno = 0;
    const ssize_t n = ::read(fd, &b, 1);
    const int readErr = errno;
    // Both a clean end and a reset count as closed. EAGAIN or EWOULDBLOCK would mean that the read
    // only ran out of time, with the connection left hanging.
    EXPECT_TRUE(n == 0 || (n < 0 && readErr != EAGAIN && readErr != EWOULDBLOCK)) << n << " " << readErr;

    ASSERT_TRUE(sshd_->start());
    ASSERT_TRUE(eventually([&] { return (*t)->Status().state == "connected"; })) << log.all();
    log.stop();
    EXPECT_TRUE(log.saw("SSH connection lost. Reconnecting (attempt 1 of 100).")) << log.all();
    EXPECT_TRUE(log.saw("SSH connection lost. Reconnecting (attempt 2 of 100).")) << log.all();
    s = (*t)->Status();
    // A successful reconnect wipes the traces of the outage: the attempt count goes back to 0 and
    // lastError is empty.
    EXPECT_TRUE(s.sshConnected && s.remoteReachable && s.listenerActive);
    EXPECT_EQ(s.reconnectAttempt, 0);
    EXPECT_EQ(s.lastError, "");
    ::close(fd);

    fd = connectLocal(c.localPort);
    EXPECT_EQ(roundTrip(fd, "after"), "after");
    ::close(fd);
    // Two probes, "before" and "after"; the connection refused meanwhile never arrives.
    EXPECT_EQ(echo.accepted(), 4);
    (*t)->Stop();
}

TEST_F(TunnelTest, EndsInErrorOnceTheReconnectBudgetIsSpent) {
    struct Case {
        int maxReconnects;
        // The message for attempt 3 of 3 is not listed. Attempts 1 and 2 are each followed by a
        // wait that keeps their message up, but nothing follows the last one, so it can pass
        // between two samples of the log.
        std::vector<std::string> seen;  // messages on the way
        std::string error;              // the final text starts with this
    };
    const Case cases[] = {
        {0, {}, "SSH connection lost"},
        {3,
         {"SSH connection lost. Reconnecting (attempt 1 of 3).", "SSH connection lost. Reconnecting (attempt 2 of 3)."},
         "SSH connection lost and reconnection stopped after 3 attempts: connect to SSH server 127.0.0.1:"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.maxReconnects);
        // The round before left sshd stopped, and the first connect needs it running.
        ASSERT_TRUE(sshd_->start());
        Config c = serverConfig();
        c.maxReconnects = tc.maxReconnects;
        c.reconnectBase = 100ms;
        auto t = Tunnel::New(c);
        ASSERT_TRUE(t);
        ASSERT_TRUE((*t)->Start(background()));

        StatusLog log(**t);
        // Taken before sshd is stopped, so the measured time can't come out shorter than the
        // waits. With a base of 100 ms these are 100 ms and 200 ms, which gives the lower bound of
        // 300 ms below.
        const auto lost = Clock::now();
        ASSERT_TRUE(sshd_->stop());
        ASSERT_TRUE(eventually([&] { return !(*t)->Active(); })) << log.all();
        const auto elapsed = Clock::now() - lost;
        log.stop();
        Status s = (*t)->Status();
        EXPECT_EQ(s.state, "error");
        // Only the start is compared, because the text goes on with the server's port and the
        // reason the last dial failed.
        EXPECT_THAT(s.lastError, StartsWith(tc.error));
        EXPECT_EQ(s.message, s.lastError);
        EXPECT_FALSE(s.listenerActive || s.sshConnected);
        EXPECT_TRUE(canListen(c.localPort));
        for (const auto& m : tc.seen) EXPECT_TRUE(log.saw(m)) << log.all();
        if (tc.maxReconnects == 3) {
            // Attempt 1 at once, then waits of 1 and 2 steps before attempts 2 and 3.
            EXPECT_GE(elapsed, 300ms);
        }
        (*t)->Stop();
        EXPECT_EQ((*t)->Status().state, "error");  // an ended tunnel keeps its outcome
    }
}

TEST_F(TunnelTest, StopDuringTheBackOffWaitReturnsPromptly) {
    Config c = serverConfig();
    c.maxReconnects = 5;
    c.reconnectBase = 60s;
    auto t = Tunnel::New(c);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start(background()));
    ASSERT_TRUE(sshd_->stop());
    // Attempt 1 fails at once; the wait before attempt 2 is a minute.
    ASSERT_TRUE(eventually([&] {
        auto s = (*t)->Status();
        return s.state == "reconnecting" && s.reconnectAttempt == 1 && !s.sshConnected;
    }));
    // The status can show attempt 1 while that attempt is still running. The short pause lets it
    // fail, so that Stop meets the tunnel in the wait itself.
    std::this_thread::sleep_for(100ms);
    const auto before = Clock::now();
    (*t)->Stop();
    // reconnectWait never gives more than 15 seconds, so the bound of 10 is low enough to fail if
    // Stop sat out the wait.
    EXPECT_LT(Clock::now() - before, 10s);
    Status s = (*t)->Status();
    EXPECT_EQ(s.state, "disconnected");
    EXPECT_EQ(s.message, "Disconnected.");
    // Stopping during an outage clears the error and the attempt count, whereas a tunnel that has
    // already ended in "error" keeps both text and state through Stop.
    EXPECT_EQ(s.lastError, "");
    EXPECT_EQ(s.reconnectAttempt, 0);
    EXPECT_FALSE(s.listenerActive);
    EXPECT_TRUE(canListen(c.localPort));
}

TEST_F(TunnelTest, SilentServerIsDetectedByKeepalive) {
    Config c = serverConfig();
    c.keepalive = 1s;
    c.maxReconnects = 5;
    // Limits how long an attempt against the hanging server can take, so that the tunnel moves on
    // to a further attempt once the listener runs again.
    c.ssh.timeout = 3s;
    auto t = Tunnel::New(c);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Start(background()));

    // The whole server hangs, listener included, so the first reconnect attempt hangs too and
    // the state stays visible.
    const pid_t listener = sshd_->pid();
    ::kill(listener, SIGSTOP);
    // sshd serves connections in processes of their own, so stopping the listener alone would
    // leave the tunnel's connection answering. A stopped process doesn't close its sockets: the
    // tunnel sees no end of stream, only missing answers.
    freezeConnections();
    const auto frozen = Clock::now();
    // The result is kept and asserted after SIGCONT, so a failure here doesn't leave the listener
    // stopped when the fixture is taken down.
    const bool noticed = eventually([&] { return (*t)->Status().state == "reconnecting"; }, 25s);
    const auto elapsed = Clock::now() - frozen;
    ::kill(listener, SIGCONT);
    ASSERT_TRUE(noticed);
    // Keepalive interval plus the 10-second answer window, with room for a loaded machine.
    EXPECT_LT(elapsed, c.keepalive + 10s + 5s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";

    ASSERT_TRUE(eventually([&] { return (*t)->Status().state == "connected"; }, 30s)) << (*t)->Status().message;
    EXPECT_EQ(httpGet(c.localPort, "/healthz"), "HTTP/1.1 200 OK");
    (*t)->Stop();
}

}  // namespace
}  // namespace orvanta::tunnel::test
