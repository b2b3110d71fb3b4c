// The connect service against a real sshd with the test Orvanta Server behind it, a real Secret
// Service (the binary runs under with-keyring), real profile and known_hosts files.

#include "connect/service.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "api/system.h"
#include "creds/keyring.h"
#include "sshclient/errors.h"
#include "sshd.h"
#include "test_server.h"

namespace orvanta::connect {
namespace {

using namespace std::chrono_literals;
using orvanta::testing::Sshd;
using orvanta::testing::TempDir;
using orvanta::testing::TestServer;
using util::Secret;

Secret secret(std::string_view s) { return Secret(s); }

// A loopback listener held by "another program" for as long as it lives.
class HeldPort {
public:
    HeldPort() {
        // Close-on-exec keeps the descriptor out of programs started meanwhile, such as an sshd. A
        // child that inherited it would go on holding the port after the destructor has closed it
        // here.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port field stays zero from the value-initialisation above, so the kernel picks a
        // free port and the helper needs no fixed number.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        // The chosen port is known only after the bind, so the address is read back into the same
        // struct.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Gives each test its own sshd, server, profile file, known_hosts file and tunnel manager. The
// credential store is the session's Secret Service and outlives a single test, so tests look
// secrets up by profile id.
class ServiceTest : public ::testing::Test {
protected:
    // A failed assertion here ends SetUp and skips the test body, but TearDown still runs and may
    // find the service only partly filled in.
    void SetUp() override {
        auto d = Sshd::Start();
        ASSERT_TRUE(d) << d.error().text();
        sshd_ = std::move(*d);
        // Only the path is set here. generateKey then writes the private key to it and the public
        // half beside it with the suffix .pub, which is the line the sshd is told to accept.
        key_ = dir_.path() / "id_ed25519";
        ASSERT_TRUE(orvanta::testing::generateKey(key_, "ed25519"));
        ASSERT_TRUE(sshd_->authorize(orvanta::testing::publicKeyLine(key_.string() + ".pub")));
        ASSERT_TRUE(server_.start());

        auto profiles = profiles::Open(dir_.path() / "ssh-profiles.json");
        ASSERT_TRUE(profiles) << profiles.error().text();
        auto hosts = sshclient::NewHostKeyStore((dir_.path() / "known_hosts").string(), {});
        ASSERT_TRUE(hosts) << hosts.error().text();
        svc_.Profiles = *profiles;
        svc_.Hosts = *hosts;
        svc_.Tunnels = std::make_shared<tunnel::Manager>();
        // The service and the fixture share one keyring object, so stored() reads what a connect
        // wrote, and a test can plant a secret without going through the service.
        svc_.Creds = creds_;
    }

    // Tunnels are stopped while the sshd and the server behind them still exist. The null check
    // covers a SetUp that failed before it made the manager.
    void TearDown() override {
        if (svc_.Tunnels) svc_.Tunnels->StopAll();
    }

    // Builds an unsaved profile with a blank id; the first connect saves it and hands back a copy
    // with its id. Later calls must use that copy, since tunnels and stored secrets are found by
    // the id.
    profiles::Profile profile(std::string name = "lab") const {
        profiles::Profile p;
        p.name = std::move(name);
        p.sshHost = "127.0.0.1";
        p.sshPort = sshd_->port();
        p.username = sshd_->user();
        p.authMethod = "privatekey";
        p.privateKeyPath = key_.string();
        p.remoteHost = "127.0.0.1";
        p.remotePort = server_.port();
        // The port is picked anew on each call and nothing reserves it. Two profiles that should
        // compete for one port must therefore be copies of each other, not two calls of this
        // helper.
        p.localPort = orvanta::testing::unusedPort();
        p.connectTimeoutSec = 10;
        return p;
    }

    // Trusts the sshd's host key through the approval flow and returns the saved profile.
    profiles::Profile trusted(profiles::Profile p, const Login& login = {}) {
        // The sshd's key is not yet known, so this connect is expected to stop at an approval and
        // open no tunnel.
        auto first = svc_.ConnectWithLogin(ctx_, p, token(), {}, login);
        EXPECT_TRUE(first) << first.error().text();
        // If no approval was asked for, the caller gets its own profile back, perhaps still
        // without an id. The checks here are EXPECT because a fatal assertion cannot be used in a
        // function that returns a value.
        if (!first || !first->approval) return p;
        EXPECT_TRUE(svc_.Approve(first->approval->address, first->approval->fingerprint));
        return first->profile;
    }

    Secret token() const { return secret(server_.options().token); }

    // A missing secret and a failed read both come back as an empty string, so comparing with ""
    // shows that nothing can be read, not why.
    std::string stored(std::string_view account) {
        auto s = creds_->Get(account);
        return s ? std::string(s->reveal()) : std::string();
    }

    // Members are destroyed in reverse order, so the folder declared first goes last, after the
    // sshd and the service that use files in it.
    TempDir dir_;
    std::filesystem::path key_;
    std::unique_ptr<Sshd> sshd_;
    TestServer server_;
    std::shared_ptr<creds::Keyring> creds_ = std::make_shared<creds::Keyring>();
    Service svc_;
    util::Context ctx_ = util::Context::background();
};

TEST_F(ServiceTest, UnknownHostIsAnApprovalThenTheSameConnectSucceedsAndStoresTheToken) {
    auto first = svc_.ConnectSSH(ctx_, profile(), token(), {});
    ASSERT_TRUE(first) << first.error().text();
    // An unknown host key is a successful result that carries a question, not an error. The caller
    // has to look at connected and approval as well as at the result itself.
    EXPECT_FALSE(first->connected);
    ASSERT_TRUE(first->approval);
    EXPECT_EQ(first->approval->kind, "unknown");
    EXPECT_TRUE(first->approval->canApprove);
    // The address has the bracketed form that known_hosts uses for ports other than 22. Approve
    // takes this string back unchanged, together with the fingerprint.
    EXPECT_EQ(first->approval->address, "[127.0.0.1]:" + std::to_string(sshd_->port()));
    EXPECT_FALSE(first->profile.id.empty());
    EXPECT_TRUE(svc_.Tunnels->Statuses().empty() || !svc_.Tunnels->HasActive());
    // The token was passed in but has not been proven on a server yet, so it must not be in the
    // store.
    EXPECT_EQ(stored(*creds::SSHTokenAccount(first->profile.id)), "");

    ASSERT_TRUE(svc_.Approve(first->approval->address, first->approval->fingerprint));
    // Connecting with the returned profile rather than a new one keeps the id, which is why the
    // tunnel id and the token account below can be derived from first.
    auto second = svc_.ConnectSSH(ctx_, first->profile, token(), {});
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(second->connected);
    EXPECT_EQ(second->tunnelID, first->profile.id);
    EXPECT_EQ(second->localPort, first->profile.localPort);
    EXPECT_EQ(second->origin, "http://127.0.0.1:" + std::to_string(first->profile.localPort));
    EXPECT_FALSE(second->temporary);
    EXPECT_TRUE(second->startedFresh);
    ASSERT_TRUE(second->connection);
    EXPECT_TRUE(second->connection->Authenticated);
    EXPECT_EQ(stored(*creds::SSHTokenAccount(first->profile.id)), server_.options().token);

    // Blank token now: the stored one is used.
    auto again = svc_.ConnectSSH(ctx_, first->profile, {}, {});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->connected);
}

TEST_F(ServiceTest, BlankTokenWithNothingStoredFailsBeforeAnyTraffic) {
    // The host key has not been approved here. If the token were checked after the SSH connection,
    // this call would return an approval instead of the error, so the message also pins the order
    // of the checks.
    auto r = svc_.ConnectSSH(ctx_, profile(), secret("  "), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Enter a Personal Access Token.");
    EXPECT_TRUE(svc_.Tunnels->Statuses().empty());
    EXPECT_TRUE(server_.requests().empty());
}

// A token with a control character is refused before the SSH server or the Orvanta Server hears of
// it, whether it is typed or was planted in the credential store.
TEST_F(ServiceTest, TokenWithAControlCharacterIsRefusedBeforeAnyTraffic) {
    const std::string refused = "The Personal Access Token contains characters that are not allowed.";
    const std::string good = server_.options().token;
    // The cases are a line break that would start a second header, a NUL in the middle, a DEL in
    // front, and U+0085 as its two UTF-8 bytes after the fourth character. The NUL is built with a
    // count because a plain literal would end at it.
    for (const std::string bad : {good + "\r\nX-Injected: 1", good + std::string(1, '\0') + "x", "\x7f" + good,
                                  good.substr(0, 4) + "\xc2\x85" + good.substr(4)}) {
        auto typed = svc_.ConnectSSH(ctx_, profile("typed"), secret(bad), {});
        // Only the length is printed on failure, so neither the token nor its control characters
        // reach the test output.
        ASSERT_FALSE(typed) << bad.size();
        EXPECT_EQ(typed.error().text(), refused);
        EXPECT_EQ(typed.error().text().find(good), std::string::npos);
        EXPECT_TRUE(svc_.Tunnels->Statuses().empty());
    }
    EXPECT_TRUE(server_.requests().empty());

    // The second half needs a trusted host and one good connect, so that a later blank token is
    // looked up in the store for an endpoint already proven. Otherwise the refusal could come from
    // another check.
    auto p = trusted(profile());
    ASSERT_TRUE(svc_.ConnectSSH(ctx_, p, token(), {}));
    svc_.Tunnels->StopAll();
    // The good connect above has already made requests, so the test compares with this count
    // instead of expecting an empty list.
    const std::size_t before = server_.requests().size();
    // The keyring itself accepts this value, as the assertion shows. The refusal below therefore
    // comes from the service checking what it read, not from the store.
    ASSERT_TRUE(creds_->Set(*creds::SSHTokenAccount(p.id), secret(good + "\nX-Injected: 1")));
    // This local hides the fixture's stored() for the rest of the test.
    auto stored = svc_.ConnectSSH(ctx_, p, {}, {});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(), refused);
    EXPECT_FALSE(svc_.Tunnels->HasActive());
    EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(ServiceTest, ChangedHostKeyIsAnErrorWithoutApproval) {
    // The own known_hosts file holds another key of the same type for the server's address.
    const auto other = dir_.path() / "other_host_key";
    ASSERT_TRUE(orvanta::testing::generateKey(other, "ed25519"));
    {
        // The inner scope closes the stream, so the line is on disk before the connect. The store
        // was opened in SetUp, before this entry existed, so the test also needs the file to be
        // read after opening.
        std::ofstream f(dir_.path() / "known_hosts", std::ios::app);
        f << "[127.0.0.1]:" << sshd_->port() << " " << orvanta::testing::publicKeyLine(other.string() + ".pub") << "\n";
    }
    auto r = svc_.ConnectSSH(ctx_, profile(), token(), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("has changed"), std::string::npos) << r.error().text();
    // The error keeps its type, so a caller can tell a changed key from other failures without
    // reading the text. Unlike an unknown key, it offers no approval to act on.
    EXPECT_TRUE(r.error().is<sshclient::HostKeyError>());
    EXPECT_FALSE(svc_.Tunnels->HasActive());
}

TEST_F(ServiceTest, PreserveModeMovesToATemporaryPortBesideTheRunningTunnel) {
    auto p = trusted(profile());
    auto current = svc_.ConnectSSH(ctx_, p, token(), {});
    ASSERT_TRUE(current && current->connected) << (current ? "" : current.error().text());

    // The profile and its port are the same as those of the running tunnel. A tunnel id of its own
    // lets the manager hold both at once, and the result is marked temporary.
    auto r = svc_.ConnectSSHPreserving(ctx_, p, token(), {});
    ASSERT_TRUE(r) << r.error().text();
    // The profile's own tunnel is active, so the new one runs beside it.
    EXPECT_TRUE(r->connected);
    EXPECT_TRUE(r->temporary);
    EXPECT_EQ(r->tunnelID, "probe:switch:" + p.id);
    EXPECT_NE(r->localPort, p.localPort);
    EXPECT_EQ(r->portMessage, "Local port " + std::to_string(p.localPort) +
                                  " is in use by the current connection. The new connection was checked on temporary "
                                  "port " + std::to_string(r->localPort) +
                                  ". The current tunnel stays up until this connection replaces it.");
    EXPECT_TRUE(svc_.Tunnels->Status(p.id).listenerActive);

    // Only the tunnel named here survives, so the caller passes the id it wants to keep. Here that
    // is the old one, and the temporary tunnel ends.
    svc_.StopExcept(p.id);
    EXPECT_FALSE(svc_.Tunnels->Status(r->tunnelID).listenerActive);
    EXPECT_TRUE(svc_.Tunnels->Status(p.id).listenerActive);
}

TEST_F(ServiceTest, PreserveModeWithoutATemporaryPortAsksAndChangesNothing) {
    auto p = trusted(profile());
    ASSERT_TRUE(svc_.ConnectSSH(ctx_, p, token(), {}));
    // Replaces the service's source of temporary ports with one that fails, which leaves the
    // connect no way to run beside the current tunnel.
    svc_.FreePort = [] { return util::Result<int>(util::fail("no temporary local port is available")); };
    // The copy keeps the local port of p but loses its id, so it counts as another profile wanting
    // a port that p's tunnel holds. Its host key is already approved, because the sshd is the
    // same.
    auto other = p;
    other.id.clear();
    other.name = "other";
    auto r = svc_.ConnectSSHPreserving(ctx_, other, token(), {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->needsPortRelease);
    EXPECT_FALSE(r->connected);
    EXPECT_EQ(r->holderID, p.id);
    EXPECT_NE(r->portMessage.find("Releasing that port interrupts the current session"), std::string::npos);
    // One entry means that the refused attempt left no status of its own behind, not even an
    // inactive one.
    EXPECT_EQ(svc_.Tunnels->Statuses().size(), 1u);
    EXPECT_TRUE(svc_.Tunnels->Status(p.id).listenerActive);
}

TEST_F(ServiceTest, PortTakenByAnotherProgram) {
    auto p = trusted(profile());
    // Must stay in scope for both connects below, as its destructor frees the port.
    HeldPort held;
    p.localPort = held.port();
    auto replace = svc_.ConnectSSH(ctx_, p, token(), {});
    ASSERT_FALSE(replace);
    EXPECT_EQ(replace.error().text(), "local port 127.0.0.1:" + std::to_string(held.port()) + " is already in use");

    // Preserve mode retries once on a temporary port.
    auto preserve = svc_.ConnectSSHPreserving(ctx_, p, token(), {});
    ASSERT_TRUE(preserve) << preserve.error().text();
    EXPECT_TRUE(preserve->connected);
    EXPECT_TRUE(preserve->temporary);
    // The id has the switch prefix although the profile's own tunnel is not running; a port held
    // by another program is enough.
    EXPECT_EQ(preserve->tunnelID, "probe:switch:" + p.id);
}

TEST_F(ServiceTest, ProbeStoresNothingAndLeavesNoTunnel) {
    auto p = trusted(profile());
    // Deleting also removes the profile, so the id is cleared and the profile saved again to get a
    // new one. The host key approval is kept in known_hosts and still holds.
    ASSERT_TRUE(svc_.DeleteProfile(p.id));  // nothing stored yet: no error
    p.id.clear();
    auto saved = svc_.Profiles->Save(p);
    ASSERT_TRUE(saved);
    // The key file has no passphrase, so this one is not needed to log in. It is passed only to
    // check below that a successful probe does not store it.
    auto r = svc_.ProbeSSH(ctx_, *saved, token(), secret("unused passphrase"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->connected);
    EXPECT_TRUE(r->temporary);
    EXPECT_EQ(r->tunnelID, "probe:check");
    EXPECT_FALSE(svc_.Tunnels->HasActive());
    EXPECT_EQ(stored(*creds::SSHTokenAccount(saved->id)), "");
    EXPECT_EQ(stored(*creds::SSHPassphraseAccount(saved->id)), "");

    // A probe of a profile whose tunnel runs uses a temporary port.
    ASSERT_TRUE(svc_.ConnectSSH(ctx_, *saved, token(), {}));
    // The profile's tunnel now holds the local port. The probe has to succeed on another one, then
    // remove its own tunnel and leave the running one alone.
    auto beside = svc_.ProbeSSH(ctx_, *saved, token(), {});
    ASSERT_TRUE(beside) << beside.error().text();
    EXPECT_NE(beside->localPort, saved->localPort);
    EXPECT_TRUE(svc_.Tunnels->Status(saved->id).listenerActive);
    EXPECT_FALSE(svc_.Tunnels->Status("probe:check").listenerActive);
}

TEST_F(ServiceTest, SecretsInTunnelErrorsAreRedacted) {
    auto p = trusted(profile());
    struct Case {
        std::string passphrase;
        bool redacted;
    };
    // The eight-character passphrase must be replaced in the error, while the three-character one
    // is left as it is. Both cases are expected behaviour, so a change to the length rule shows up
    // here.
    for (const Case& c : {Case{"hunter2x", true}, Case{"abc", false}}) {
        // The hook captures c by reference, so it is set again in each round and must not be
        // called after the loop.
        svc_.Health = [&](const util::Context&, std::string_view) -> util::Status {
            return util::fail("health check said " + c.passphrase);
        };
        auto r = svc_.ConnectSSH(ctx_, p, token(), secret(c.passphrase));
        ASSERT_FALSE(r);
        // Both lines compare a search result with the flag. For "hunter2x" the passphrase is
        // absent and the marker present, so both sides are true; for "abc" the passphrase is found
        // and there is no marker, so both are false.
        EXPECT_EQ(r.error().text().find(c.passphrase) == std::string::npos, c.redacted) << r.error().text();
        EXPECT_EQ(r.error().text().find("[redacted]") != std::string::npos, c.redacted) << r.error().text();
        EXPECT_FALSE(svc_.Tunnels->HasActive());
    }
}

TEST_F(ServiceTest, DeleteProfileRemovesItsSecrets) {
    auto p = trusted(profile());
    ASSERT_TRUE(svc_.ConnectSSH(ctx_, p, token(), {}));
    // Shows that there is a secret to delete; without this, the empty results below would prove
    // nothing.
    ASSERT_EQ(stored(*creds::SSHTokenAccount(p.id)), server_.options().token);
    ASSERT_TRUE(svc_.DeleteProfile(p.id));
    EXPECT_EQ(stored(*creds::SSHTokenAccount(p.id)), "");
    EXPECT_EQ(stored(*SSHTokenEndpointAccount(p.id)), "");
    EXPECT_FALSE(svc_.Tunnels->HasActive());
    EXPECT_FALSE(svc_.Profiles->Get(p.id));
}

// A stored secret is used only for the endpoint it was proven on.
TEST_F(ServiceTest, EditedEndpointWithBlankSecretsSendsNothing) {
    if (!sshd_->passwordLogin()) GTEST_SKIP() << "password login needs root";
    auto p = profile();
    p.authMethod = "password";
    p.privateKeyPath.clear();
    Login login{secret(sshd_->password()), true, false};
    p = trusted(p, Login{secret(sshd_->password())});
    auto first = svc_.ConnectWithLogin(ctx_, p, token(), {}, login);
    ASSERT_TRUE(first && first->connected) << (first ? "" : first.error().text());
    EXPECT_EQ(stored(*creds::SSHPasswordAccount(p.id)), sshd_->password());
    // The same profile, unchanged, reconnects from the store alone.
    auto again = svc_.ConnectWithLogin(ctx_, p, {}, {}, Login{});
    ASSERT_TRUE(again && again->connected) << (again ? "" : again.error().text());

    // The server behind the tunnel moves: the stored token is not offered to the new target.
    TestServer otherServer;
    ASSERT_TRUE(otherServer.start());
    // The copy keeps the id, so the stored token would be found. Only the target differs from the
    // one the token was proven on, and that alone must stop it.
    auto moved = p;
    moved.remotePort = otherServer.port();
    auto r = svc_.ConnectWithLogin(ctx_, moved, {}, {}, Login{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kTokenEndpointChanged);
    EXPECT_TRUE(otherServer.requests().empty());

    // The SSH server moves: the stored password is not offered to the new sshd.
    auto otherSshd = Sshd::Start();
    ASSERT_TRUE(otherSshd) << otherSshd.error().text();
    auto elsewhere = p;
    elsewhere.sshPort = (*otherSshd)->port();
    // The token is typed this time, so the check on the stored token does not fail first and the
    // check on the stored password is reached.
    auto s = svc_.ConnectWithLogin(ctx_, elsewhere, token(), {}, Login{});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), kPasswordEndpointChanged);
    EXPECT_EQ((*otherSshd)->log().find("password"), std::string::npos) << (*otherSshd)->log();
}

TEST_F(ServiceTest, PassphraseIsStoredOnlyAfterSuccessAndTheAgentLogsIn) {
    const auto locked = dir_.path() / "id_locked";
    ASSERT_TRUE(orvanta::testing::generateKey(locked, "ed25519", "correct horse"));
    ASSERT_TRUE(sshd_->authorize(orvanta::testing::publicKeyLine(locked.string() + ".pub")));
    auto p = profile();
    p.privateKeyPath = locked.string();
    auto first = svc_.ConnectSSH(ctx_, p, token(), secret("correct horse"));
    ASSERT_TRUE(first && first->approval) << (first ? "no approval" : first.error().text());
    ASSERT_TRUE(svc_.Approve(first->approval->address, first->approval->fingerprint));
    p = first->profile;

    // The host key is approved by now, so this connect gets past it and fails on the passphrase.
    auto wrong = svc_.ConnectSSH(ctx_, p, token(), secret("wrong horse"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text().find("wrong horse"), std::string::npos) << wrong.error().text();
    EXPECT_EQ(stored(*creds::SSHPassphraseAccount(p.id)), "");

    auto right = svc_.ConnectSSH(ctx_, p, token(), secret("correct horse"));
    ASSERT_TRUE(right && right->connected) << (right ? "not connected" : right.error().text());
    EXPECT_EQ(stored(*creds::SSHPassphraseAccount(p.id)), "correct horse");
    // A blank passphrase now comes from the store.
    auto again = svc_.ConnectSSH(ctx_, p, {}, {});
    ASSERT_TRUE(again && again->connected) << (again ? "not connected" : again.error().text());

    // The agent holding the key logs in without any key file or passphrase.
    auto agent = orvanta::testing::SshAgent::Start();
    ASSERT_TRUE(agent) << agent.error().text();
    // The agent holds the fixture's key, which SetUp authorised, not the locked one used above. A
    // login therefore cannot come from the stored passphrase.
    ASSERT_TRUE((*agent)->add(key_));
    ::setenv("SSH_AUTH_SOCK", (*agent)->socket().c_str(), 1);
    p.authMethod = "agent";
    p.privateKeyPath.clear();
    // The variable is removed straight after this call, before the result is checked. A failed
    // assertion leaves the test at once and would otherwise pass the agent's socket on to later
    // tests.
    auto viaAgent = svc_.ConnectSSH(ctx_, p, {}, {});
    ::unsetenv("SSH_AUTH_SOCK");
    ASSERT_TRUE(viaAgent && viaAgent->connected) << (viaAgent ? "not connected" : viaAgent.error().text());
}

// The target sshd listens on 127.0.0.2 and is reached through a second sshd (the jump host) with a
// password login; the target takes the profile's key.
TEST_F(ServiceTest, ThroughAJumpHostBothKeysAreApprovedInTurnAndTheJumpHostMayRestart) {
    auto jump = Sshd::Start();
    ASSERT_TRUE(jump) << jump.error().text();
    if (!(*jump)->passwordLogin()) GTEST_SKIP() << "password login needs root";
    // A second loopback address gives the target a different host in known_hosts and in the
    // approvals. Password login is off, so only the profile's key can open it.
    auto target = Sshd::Start({.passwordAuthentication = false, .listenAddress = "127.0.0.2"});
    ASSERT_TRUE(target) << target.error().text();
    ASSERT_TRUE((*target)->authorize(orvanta::testing::publicKeyLine(key_.string() + ".pub")));

    auto p = profile("behind the gate");
    p.sshHost = "127.0.0.2";
    p.sshPort = (*target)->port();
    p.username = (*target)->user();
    p.jumpHost = "127.0.0.1";
    p.jumpPort = (*jump)->port();
    p.jumpUsername = (*jump)->user();
    p.jumpAuthMethod = "password";
    // Allows the tunnel to go on retrying while the jump host is down later in the test.
    p.maxReconnects = 10;
    Login login{.save = true, .jumpPassword = secret((*jump)->password())};

    auto first = svc_.ConnectWithLogin(ctx_, p, token(), {}, login);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->approval);
    EXPECT_EQ(first->approval->hop, "jump");
    EXPECT_EQ(first->approval->address, "[127.0.0.1]:" + std::to_string((*jump)->port()));
    EXPECT_TRUE(first->approval->message.starts_with("Jump host: SSH host [127.0.0.1]:")) << first->approval->message;
    ASSERT_TRUE(svc_.Approve(first->approval->address, first->approval->fingerprint));

    // With the jump host approved, the connect gets one hop further and stops at the target's key.
    // Each unknown hop costs one round, so two approvals come before the third connect succeeds.
    auto second = svc_.ConnectWithLogin(ctx_, first->profile, token(), {}, login);
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(second->approval);
    EXPECT_EQ(second->approval->hop, "target");
    EXPECT_EQ(second->approval->address, "[127.0.0.2]:" + std::to_string((*target)->port()));
    EXPECT_TRUE(second->approval->message.starts_with("Target server (through the jump host): ")) << second->approval->message;
    ASSERT_TRUE(svc_.Approve(second->approval->address, second->approval->fingerprint));

    auto third = svc_.ConnectWithLogin(ctx_, second->profile, token(), {}, login);
    ASSERT_TRUE(third) << third.error().text() << "\n" << (*jump)->log() << "\n" << (*target)->log();
    ASSERT_TRUE(third->connected);
    const std::string id = third->profile.id;
    EXPECT_EQ(stored(*creds::SSHJumpPasswordAccount(id)), (*jump)->password());
    // Beside the password the service stores the endpoint it was proven on. A later connect
    // compares the two, which is what the refusal near the end of this test relies on.
    EXPECT_EQ(stored(*SSHJumpPasswordEndpointAccount(id)), jumpPasswordEndpoint(third->profile));
    EXPECT_EQ(stored(*creds::SSHPasswordAccount(id)), "");  // the target logs in with its key

    // The stored jump password serves the next connect.
    auto fourth = svc_.ConnectSSH(ctx_, third->profile, {}, {});
    ASSERT_TRUE(fourth) << fourth.error().text();
    ASSERT_TRUE(fourth->connected);

    // The jump host goes away and comes back: the tunnel notices and reconnects through it.
    auto waitFor = [&](auto pred, std::chrono::seconds limit) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (pred(svc_.Tunnels->Status(id))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE((*jump)->stop());
    // The loss has to be seen before the jump host is started again. Otherwise the next wait could
    // succeed at once on the old connected state.
    EXPECT_TRUE(waitFor([](const tunnel::Status& st) { return st.state != tunnel::kConnected; }, 20s));
    ASSERT_TRUE((*jump)->start());
    EXPECT_TRUE(waitFor([](const tunnel::Status& st) { return st.state == tunnel::kConnected && st.remoteReachable; }, 40s))
        << svc_.Tunnels->Status(id).lastError;
    // This client was made before the outage. It still works because the tunnel came back under
    // the same local address.
    auto verified = api::Verify(*fourth->client, ctx_);
    EXPECT_TRUE(verified) << verified.error().text();

    // Stored secrets are not sent once the jump host changed: the token leads elsewhere now, and
    // the jump password was saved for another jump host.
    profiles::Profile moved = third->profile;
    moved.jumpPort = orvanta::testing::unusedPort();
    auto refused = svc_.ConnectSSH(ctx_, moved, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kTokenEndpointChanged);
    // A typed token gets past the first refusal, so the next check, on the stored jump password,
    // gives the error. Nothing is expected to listen on the new port, so an attempt to connect
    // would fail with other text.
    refused = svc_.ConnectSSH(ctx_, moved, token(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kJumpPasswordEndpointChanged);

    // Deleting the profile deletes the jump host's secrets with the others.
    ASSERT_TRUE(svc_.DeleteProfile(id));
    // Walks the service's own list of accounts for a profile, so an account added to that list is
    // checked here too.
    for (const auto& account : profileAccounts(id)) {
        ASSERT_TRUE(account);
        EXPECT_EQ(stored(*account), "") << *account;
    }
}

TEST(ServiceHelpers, NotAvailableWithoutItsParts) {
    Service svc;
    // The token is not blank, so the error can only be about the absent parts and not about
    // missing input.
    auto r = svc.ConnectSSH(util::Context::background(), profiles::Profile{}, Secret(std::string_view("t")), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SSH is not available");
    EXPECT_EQ(svc.DeleteProfile("x").error().text(), "SSH is not available");
    EXPECT_EQ(svc.Approve("a", "b").error().text(), "SSH host key store is not available");
}

TEST(ServiceHelpers, RemoteTargetAndApprovalRecord) {
    EXPECT_EQ(remoteTarget("127.0.0.1", 8080), "127.0.0.1:8080");
    EXPECT_EQ(remoteTarget("::1", 8080), "[::1]:8080");
    sshclient::HostKeyError e{"unknown", "[h]:2222", "ssh-ed25519", "SHA256:abc", "", "", "", "", ""};
    nlohmann::ordered_json j = approvalFrom(e);
    // The JSON type keeps insertion order, so this comparison fixes the order of the fields as
    // well as their values. An empty expected fingerprint is left out entirely. The message is
    // pasted in unescaped, which works while its text has no quotes or backslashes.
    EXPECT_EQ(j.dump(), R"({"kind":"unknown","address":"[h]:2222","key_type":"ssh-ed25519","fingerprint":"SHA256:abc",)"
                        R"("message":")" + e.text() + R"(","can_approve":true})");
    e.kind = "changed";
    e.expectedFingerprint = "SHA256:old";
    EXPECT_FALSE(approvalFrom(e).canApprove);
    EXPECT_EQ(nlohmann::ordered_json(approvalFrom(e))["expected_fingerprint"], "SHA256:old");
}

}  // namespace
}  // namespace orvanta::connect
