// The tunnel manager through a real sshd: reuse of an active tunnel, one active tunnel per local
// port, replacement of ended tunnels, stopping one or all, and concurrent starts of one id.

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/manager.h"
#include "tunnel_fixture.h"

namespace orvanta::tunnel::test {
namespace {

class ManagerTest : public SshTest {};

TEST_F(ManagerTest, ReusesTheActiveTunnelAndGuardsItsPort) {
    Manager m;
    Config a = serverConfig("a");
    auto [status, err] = m.Start(background(), a);
    ASSERT_TRUE(err) << err.error().text();
    EXPECT_EQ(status.state, "connected");
    EXPECT_EQ(status.profileId, "a");
    EXPECT_EQ(healthChecks(), 1);

    // The same id again: the running tunnel is returned as it is and nothing is dialled.
    Config changed = a;
    changed.remotePort = orvanta::testing::unusedPort();
    auto [again, againErr] = m.Start(background(), changed);
    ASSERT_TRUE(againErr) << againErr.error().text();
    EXPECT_EQ(again, status);
    EXPECT_EQ(healthChecks(), 1);

    // Another id on the same port is refused before listening, leaving "a" alone.
    Config b = serverConfig("b");
    b.localPort = a.localPort;
    auto [bStatus, bErr] = m.Start(background(), b);
    ASSERT_FALSE(bErr);
    const auto* rec = bErr.error().find<PortInUseError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(bErr.error().text(), "local port 127.0.0.1:" + std::to_string(a.localPort) + " is already in use");
    EXPECT_EQ(bStatus, Status{});
    EXPECT_EQ(m.Status("a").state, "connected");
    EXPECT_EQ(m.Status("b"), defaultStatus("b"));
    EXPECT_EQ(httpGet(a.localPort, "/healthz"), "HTTP/1.1 200 OK");

    EXPECT_EQ(m.Holder(a.localPort), "a");
    EXPECT_EQ(m.Holder(0), std::nullopt);
    EXPECT_EQ(m.Holder(a.localPort + 1 == 65536 ? 1024 : a.localPort + 1), std::nullopt);
    EXPECT_TRUE(m.HasActive());

    // Stopped, the tunnel stays listed but holds nothing; starting the id again makes a new one.
    auto [stopped, stopErr] = m.Stop("a");
    EXPECT_TRUE(stopErr);
    EXPECT_EQ(stopped.state, "disconnected");
    EXPECT_EQ(m.Holder(a.localPort), std::nullopt);
    EXPECT_FALSE(m.HasActive());
    ASSERT_EQ(m.Statuses().size(), 1u);
    const int checks = healthChecks();
    auto [restarted, restartErr] = m.Start(background(), a);
    ASSERT_TRUE(restartErr) << restartErr.error().text();
    EXPECT_EQ(restarted.state, "connected");
    EXPECT_EQ(healthChecks(), checks + 1);
}

TEST_F(ManagerTest, FailedTunnelReportsItsErrorHoldsNoPortAndIsReplaced) {
    Manager m;
    Config c = serverConfig("c");
    c.remotePort = orvanta::testing::unusedPort();
    auto [failed, err] = m.Start(background(), c);
    ASSERT_FALSE(err);
    EXPECT_THAT(err.error().text(), ::testing::HasSubstr("is not reachable from the SSH server"));
    EXPECT_EQ(failed.state, "error");
    EXPECT_EQ(m.Status("c").lastError, err.error().text());
    EXPECT_EQ(m.Holder(c.localPort), std::nullopt);

    // A different id may take the port the failed tunnel no longer holds.
    Config d = serverConfig("d");
    d.localPort = c.localPort;
    auto [dStatus, dErr] = m.Start(background(), d);
    ASSERT_TRUE(dErr) << dErr.error().text();
    EXPECT_EQ(m.Holder(c.localPort), "d");
    m.Stop("d");

    c.remotePort = server_.port();
    auto [fixed, fixedErr] = m.Start(background(), c);
    ASSERT_TRUE(fixedErr) << fixedErr.error().text();
    EXPECT_EQ(fixed.state, "connected");
    EXPECT_EQ(m.Status("c").lastError, "");
}

TEST_F(ManagerTest, StopOfAnUnknownIdAndStopAll) {
    Manager m;
    m.StopAll();  // nothing to stop
    auto [unknown, err] = m.Stop("nobody");
    EXPECT_TRUE(err);
    EXPECT_EQ(unknown, defaultStatus("nobody"));
    EXPECT_EQ(unknown.state, "disconnected");
    EXPECT_EQ(unknown.message, "Disconnected.");
    EXPECT_EQ(unknown.endpointHost, "127.0.0.1");
    EXPECT_EQ(unknown.endpointPort, 0);

    std::vector<Config> configs;
    for (const char* id : {"one", "two", "three"}) {
        configs.push_back(serverConfig(id));
        auto [s, e] = m.Start(background(), configs.back());
        ASSERT_TRUE(e) << e.error().text();
    }
    // One of them is in a back-off wait of a minute when everything stops.
    Config waiting = serverConfig("waiting");
    waiting.maxReconnects = 3;
    waiting.reconnectBase = 60s;
    ASSERT_TRUE(m.Start(background(), waiting).second);
    ASSERT_TRUE(sshd_->stop());
    ASSERT_TRUE(eventually([&] { return m.Status("waiting").reconnectAttempt == 1; }));

    m.StopAll();
    EXPECT_FALSE(m.HasActive());
    for (const auto& s : m.Statuses()) {
        // Tunnels without a reconnect budget may have ended in error when sshd went away.
        EXPECT_TRUE(s.state == "disconnected" || s.state == "error") << s.profileId << ": " << s.state;
        EXPECT_FALSE(s.listenerActive);
    }
    EXPECT_EQ(m.Status("waiting").state, "disconnected");
    for (const auto& c : configs) EXPECT_TRUE(canListen(c.localPort));
}

TEST_F(ManagerTest, ConcurrentStartsOfOneIdMakeOneTunnel) {
    Manager m;
    Config c = serverConfig("same");
    constexpr int kCallers = 4;
    std::atomic<int> connected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            auto [s, e] = m.Start(background(), c);
            if (e && s.state == "connected") ++connected;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(connected.load(), kCallers);
    EXPECT_EQ(m.Statuses().size(), 1u);
    EXPECT_EQ(healthChecks(), 1);
    m.StopAll();
    EXPECT_TRUE(canListen(c.localPort));
}

TEST_F(ManagerTest, StartWaitingForAnotherStartHonoursItsContext) {
    Manager m;
    // The first start hangs in the SSH handshake against a server that never answers.
    orvanta::testing::SilentServer silent;
    Config c = serverConfig("slow");
    c.ssh.port = silent.port();
    c.ssh.timeout = 60s;
    util::Context first = background().withCancel();
    std::thread starter([&] { m.Start(first, c); });
    ASSERT_TRUE(eventually([&] { return m.Status("slow").state == "connecting"; }));

    auto [s, e] = m.Start(background().withTimeout(200ms), c);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "context deadline exceeded");
    first.cancel();
    starter.join();
    EXPECT_EQ(m.Status("slow").state, "disconnected");
}

}  // namespace
}  // namespace orvanta::tunnel::test
