#include "connect/health.h"

#include <gtest/gtest.h>

#include "test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_server.h"

using namespace orvanta;
using namespace std::chrono_literals;
namespace fixture = orvanta::testing;
using fixture::CannedReply;
using fixture::RequestMatch;
using fixture::TestServer;

namespace {

const RequestMatch kHealth{"GET", "/healthz"};

// A loopback port with nothing listening on it.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A server that answers one connection with fixed bytes and then keeps it open without sending
// more, until the client closes it or 10 seconds pass. It records whether the client closed.
class StallingServer {
public:
    explicit StallingServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StallingServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits for the connection to end; true when the client closed it.
    bool clientClosed() {
        if (thread_.joinable()) thread_.join();
        return clientClosed_;
    }

private:
    void serve() {
        pollfd lp{listener_, POLLIN, 0};
        if (::poll(&lp, 1, 10'000) <= 0) return;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        for (auto until = std::chrono::steady_clock::now() + 10s; !stopping_ && std::chrono::steady_clock::now() < until;) {
            if (::poll(&p, 1, 100) > 0) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    clientClosed_ = true;
                    break;
                }
            }
        }
        ::close(fd);
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    bool clientClosed_ = false;
    std::atomic<bool> stopping_{false};
};

using orvanta::testing::EnvVar;

struct Health : ::testing::Test {
    TestServer server;
    std::string address;
    void SetUp() override {
        ASSERT_TRUE(server.start());
        address = "127.0.0.1:" + std::to_string(server.port());
    }
};

}  // namespace

TEST_F(Health, HealthyServerPasses) {
    auto st = connect::Healthz(util::Context::background(), address);
    ASSERT_TRUE(st) << st.error().text();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/healthz");
    EXPECT_EQ(requests[0].header("Accept"), "text/plain");
    EXPECT_EQ(requests[0].header("User-Agent"), "orvanta-desktop/0.1.0");
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
}

TEST_F(Health, OnlyTheLoopbackTunnelAddressIsChecked) {
    const std::string port = std::to_string(server.port());
    for (const std::string& refused : std::vector<std::string>{
             "localhost:" + port,
             "127.0.0.2:" + port,
             "[::1]:" + port,
             "0x7f.0.0.1:" + port,
             " 127.0.0.1:" + port,
             "127.0.0.1",
             "127.0.0.1:",
             "127.0.0.1:0",
             "127.0.0.1:65536",
             "127.0.0.1:" + port + " ",
             "127.0.0.1:" + port + "/other",
             "127.0.0.1:" + port + "@localhost:" + port,
             "127.0.0.1:" + port + "#",
         }) {
        auto st = connect::Healthz(util::Context::background(), refused);
        ASSERT_FALSE(st) << refused;
        EXPECT_EQ(st.error().text(), "Orvanta health check must use the loopback tunnel") << refused;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Health, AnyStatusButOKFailsAndRedirectsAreNotFollowed) {
    const std::string healthy = server.url() + "/healthz";
    for (auto [status, reply] : {
             std::pair{204, CannedReply::text(204, "")},
             std::pair{301, CannedReply::redirect(healthy, 301)},
             std::pair{302, CannedReply::redirect(healthy, 302)},
             std::pair{307, CannedReply::redirect(healthy, 307)},
             std::pair{404, CannedReply::error(404, "not_found", "Not found.")},
             std::pair{503, CannedReply::text(503, "starting")},
         }) {
        server.clearRequests();
        server.respondNext(kHealth, reply);
        auto st = connect::Healthz(util::Context::background(), address);
        ASSERT_FALSE(st) << status;
        EXPECT_EQ(st.error().text(), "GET /healthz returned HTTP " + std::to_string(status));
        EXPECT_EQ(server.requests().size(), 1u) << status;  // the redirect target was not asked
    }
}

TEST_F(Health, LongBodiesAreAcceptedAndReadOnlyInPart) {
    server.respondNext(kHealth, CannedReply::text(200, std::string(4 << 20, 'k')));
    auto st = connect::Healthz(util::Context::background(), address);
    EXPECT_TRUE(st) << st.error().text();

    // The body keeps coming (it is announced longer than sent): the check stops reading at the
    // limit and closes, instead of waiting for the rest. The cancellation only bounds a failure.
    StallingServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(8192, 'b'));
    auto ctx = util::Context::background().withCancel();
    std::jthread bound([ctx](std::stop_token stop) {
        for (int i = 0; i < 50 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    st = connect::Healthz(ctx, stalling.address());
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_TRUE(stalling.clientClosed());
}

TEST_F(Health, StatusDecidesOnceTheHeadersAreIn) {
    // 200 arrived, then the body stalls below the read limit: the answer is already known.
    StallingServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nok");
    auto st = connect::Healthz(util::Context::background().withTimeout(500ms), stalling.address());
    EXPECT_TRUE(st) << st.error().text();

    // Headers cut short: no answer.
    StallingServer partial("HTTP/1.1 200 OK\r\nContent-Le");
    st = connect::Healthz(util::Context::background().withTimeout(500ms), partial.address());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("GET /healthz failed: ")) << st.error().text();
}

// curl reads some broken status lines as 200 ("HTTP/ OK" among them); the check does not.
TEST_F(Health, OnlyAWellFormedStatusLineOf200Passes) {
    struct Case {
        std::string statusLine;
        std::string error;  // empty: passes; "*": fails, with whatever curl says
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", ""},
        {"HTTP/1.0 200", ""},
        {"HTTP/2 200 ", ""},
        {"HTTP/ OK", "GET /healthz returned a reply that is not HTTP"},
        {"HTTP/1.1 2000 OK", "*"},  // curl refuses these itself
        {"HTTP/1.1 20 OK", "*"},
        {"HTTP/x.1 200 OK", "GET /healthz returned a reply that is not HTTP"},
        {"http/1.1 200 OK", "GET /healthz returned a reply that is not HTTP"},  // the name is case-sensitive
        {"HTtP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", "GET /healthz returned a reply that is not HTTP"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", ""},
        // A header line that looks like a status line is a header all the same, as curl reads it:
        // here the interim head takes it in, and curl refuses the final head (a NUL in it) after
        // reading its status 200 (found by the fuzzer).
        {std::string("HTTP/1.1 100  u\x9b\nHTTP/1.1 200 t-Type: text/plain\r\n\r\nHTTP/1.1 200 t-Ty\0", 70), "*"},
    };
    for (const Case& c : cases) {
        StallingServer stalling(c.statusLine + "\r\nContent-Length: 2\r\n\r\nok");
        auto st = connect::Healthz(util::Context::background().withTimeout(1500ms), stalling.address());
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.statusLine << ": " << st.error().text();
        } else {
            ASSERT_FALSE(st) << c.statusLine;
            if (c.error != "*") {
                EXPECT_EQ(st.error().text(), c.error) << c.statusLine;
            }
        }
    }
}

TEST_F(Health, ServerThatNeverAnswersFailsWithinTheLimit) {
    // The test server holds each of these requests until it stops.
    server.respondNext(kHealth, CannedReply::slow(60s), 4);

    auto deadline = connect::Healthz(util::Context::background().withTimeout(300ms), address);
    ASSERT_FALSE(deadline);
    EXPECT_TRUE(deadline.error().text().starts_with("GET /healthz failed: ")) << deadline.error().text();
    EXPECT_TRUE(deadline.error().is<util::DeadlineExceeded>()) << deadline.error().text();

    auto own = connect::healthzWithin(util::Context::background(), address, 300ms);
    ASSERT_FALSE(own);
    EXPECT_TRUE(own.error().text().starts_with("GET /healthz failed: ")) << own.error().text();
    EXPECT_FALSE(own.error().is<util::DeadlineExceeded>());  // the context did not end

    auto ctx = util::Context::background().withCancel();
    std::jthread canceller([ctx] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    auto canceled = connect::Healthz(ctx, address);
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().text(), "GET /healthz failed: context canceled");
    EXPECT_TRUE(canceled.error().is<util::Canceled>());

    server.clearRequests();
    auto already = connect::Healthz(ctx, address);
    ASSERT_FALSE(already);
    EXPECT_EQ(already.error().text(), "GET /healthz failed: context canceled");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Health, TransportFailuresAreWrapped) {
    auto st = connect::Healthz(util::Context::background(), "127.0.0.1:" + std::to_string(closedPort()));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("GET /healthz failed: ")) << st.error().text();
    ASSERT_TRUE(st.error().cause());

    server.respondNext(kHealth, CannedReply::close());
    st = connect::Healthz(util::Context::background(), address);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("GET /healthz failed: ")) << st.error().text();
}

TEST_F(Health, ProxySettingsAreIgnored) {
    // Every proxy variable points at a port where nothing listens: using any of them would fail.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
    std::vector<EnvVar> env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.emplace_back(name, proxy);
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.emplace_back(name, std::nullopt);

    auto st = connect::Healthz(util::Context::background(), address);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_EQ(server.requests().size(), 1u);
}
