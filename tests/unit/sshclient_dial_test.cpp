// Dialling and logging in, against a real OpenSSH sshd on loopback with keys made by ssh-keygen
// and held by ssh-agent.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshclient/address.h"
#include "sshclient/auth.h"
#include "sshclient/client.h"
#include "sshclient/errors.h"
#include "sshclient/hostkey.h"
#include "sshclient/hostkey_algos.h"
#include "descriptors.h"
#include "sshd.h"

namespace orvanta::sshclient {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Sshd;
using testing::SshdOptions;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

util::Context background() { return util::Context::background(); }

// What the verifier was shown.
struct Seen {
    // Both addresses arrive as views and are copied into strings here, because the record is read
    // after the dial has returned.
    std::string server;
    std::string remote;
    PublicKey key;
    // Lets a test check that a dial asked the verifier exactly once, which the other fields cannot
    // show, as a second call would overwrite them.
    int calls = 0;
};

// Returning an empty Status accepts the key. The record is captured as a shared pointer, so it
// stays valid however often the callback or the Config holding it is copied. With a null record
// the callback accepts without noting anything.
HostKeyCallback acceptAll(std::shared_ptr<Seen> seen = nullptr) {
    return [seen](std::string_view server, std::string_view remote, const PublicKey& key) -> util::Status {
        if (seen) {
            seen->server = server;
            seen->remote = remote;
            seen->key = key;
            ++seen->calls;
        }
        return {};
    };
}

// A baseline that passes validation, so a test that changes one field sees the effect of that
// field alone. The password must not be blank: an empty one is refused before connecting, even by
// tests that have no use for a password. The accept-all verifier keeps host keys out of the way
// until a test replaces it.
Config configFor(int port) {
    Config c;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = "nobody";
    c.authMethod = "password";
    c.password = util::Secret(std::string_view("not-used"));
    c.timeout = 10s;
    c.hostKeyCallback = acceptAll();
    return c;
}

// Turns both outcomes into text, so that an unexpected success shows up in a comparison as
// "(connected)" instead of reading the error of a result that has none.
std::string errorText(const util::Result<std::shared_ptr<Client>>& r) { return r ? "(connected)" : r.error().text(); }

// Each call of the returned dialer opens a new connection to the socket, so one Config can be
// dialled repeatedly. The path is captured by value and may outlive the caller's string. When
// connecting fails, the UniqueFd closes the socket on the way out.
AgentDialer agentAt(const std::string& path) {
    return [path]() -> util::Result<util::UniqueFd> {
        // Close-on-exec keeps the agent connection out of the programs the tests start.
        util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure is zeroed above and at most size - 1 bytes are copied, so sun_path keeps
        // its terminating zero.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return util::fail("no agent here");
        return fd;
    };
}

// ---- classification of refused logins --------------------------------------------------------

TEST(AttemptedMethod, ReadsTheBracketedList) {
    struct Case {
        std::string text;
        std::string method;
        bool want;
    };
    // The last row has blanks inside both brackets and a tab between the words, so the list has to
    // be split on any whitespace, not on single spaces.
    const std::vector<Case> cases{
        {"ssh: unable to authenticate, attempted methods [none password], no supported methods remain", "password", true},
        {"ssh: unable to authenticate, attempted methods [none], no supported methods remain", "password", false},
        {"attempted methods [none publickey]", "public", false},  // whole words only
        {"attempted methods [none password", "password", false},  // no closing bracket
        {"unable to authenticate", "password", false},
        {"attempted methods [ password\tnone ]", "password", true},
    };
    for (const auto& c : cases) EXPECT_EQ(attemptedMethod(c.text, c.method), c.want) << c.text;
}

// The same refusal means different things depending on which methods were attempted and which one
// was configured. Text with no method list is treated as a handshake failure, and there the
// configured secrets are blanked out.
TEST(SanitizeAuthFailure, ClassifiesAndRedacts) {
    Config cfg;
    cfg.authMethod = "password";
    cfg.password = util::Secret(std::string_view("hunter2"));
    cfg.passphrase = util::Secret(std::string_view("open sesame"));

    // Only "none" was attempted although a password was configured, so the password was not even
    // tried; that is what separates password_disabled from a wrong password.
    auto disabled = sanitizeAuthFailure(refusedLoginText("none"), cfg);
    ASSERT_NE(disabled.find<AuthError>(), nullptr);
    EXPECT_EQ(disabled.find<AuthError>()->kind, "password_disabled");
    EXPECT_EQ(disabled.text(), "This server does not accept an SSH password. Use an SSH key instead.");

    auto failed = sanitizeAuthFailure(refusedLoginText("none password"), cfg);
    ASSERT_NE(failed.find<AuthError>(), nullptr);
    EXPECT_EQ(failed.text(), "SSH authentication failed");

    // The password occurs twice and the passphrase once, so replacing just the first match, or
    // just one of the two secrets, would fail the comparison below.
    auto other = sanitizeAuthFailure("kex failed for hunter2 with open sesame and hunter2", cfg);
    EXPECT_EQ(other.find<AuthError>(), nullptr);
    EXPECT_EQ(other.text(), "SSH handshake failed: kex failed for [redacted] with [redacted] and [redacted]");

    // A key login refused with only "none" attempted is a plain failure, not "password disabled".
    cfg.authMethod = "privatekey";
    EXPECT_EQ(sanitizeAuthFailure(refusedLoginText("none"), cfg).text(), "SSH authentication failed");
}

// ---- refusals before any traffic ---------------------------------------------------------------

TEST(Dial, RefusesBadConfigurationsBeforeConnecting) {
    // Nothing listens on the port: any of these that got as far as connecting would say so.
    const int port = testing::unusedPort();
    struct Case {
        std::string name;
        // Applied to a fresh copy of the valid baseline, so each row breaks one thing.
        std::function<void(Config&)> change;
        std::string want;
    };
    // The expected texts are compared whole. Blank means whitespace too, as the " \t" host shows.
    // 65536 is one past the largest TCP port, and 0 is missing from the table because it is
    // accepted and stands for 22.
    const std::vector<Case> cases{
        {"blank host", [](Config& c) { c.host = " \t"; }, "SSH host is required"},
        {"blank user", [](Config& c) { c.user = "  "; }, "SSH username is required"},
        {"no verifier", [](Config& c) { c.hostKeyCallback = nullptr; }, "SSH host key verification is not configured"},
        {"port too large", [](Config& c) { c.port = 65536; }, "SSH port 65536 is invalid"},
        {"negative port", [](Config& c) { c.port = -1; }, "SSH port -1 is invalid"},
        {"method is case-sensitive", [](Config& c) { c.authMethod = "Password"; },
         "unsupported SSH authentication method \"Password\""},
        {"no method", [](Config& c) { c.authMethod = ""; }, "unsupported SSH authentication method \"\""},
        {"empty password", [](Config& c) { c.password = {}; }, "SSH password is required"},
        {"agent without dialer", [](Config& c) { c.authMethod = "agent"; },
         "SSH agent is unavailable: no SSH agent dialer is configured"},
        {"agent dialer fails",
         [](Config& c) {
             // The dialer's own message is expected after the "SSH agent is unavailable: " prefix,
             // so the user sees the cause as well as the method that failed.
             c.authMethod = "agent";
             c.agentDial = [] { return util::Result<util::UniqueFd>(util::fail("SSH_AUTH_SOCK is not set")); };
         },
         "SSH agent is unavailable: SSH_AUTH_SOCK is not set"},
        {"key without path", [](Config& c) { c.authMethod = "privatekey"; }, "private key path is required"},
        {"missing key file",
         [](Config& c) {
             c.authMethod = "privatekey";
             c.privateKeyPath = "/nonexistent/id_ed25519";
         },
         "cannot read private key /nonexistent/id_ed25519"},
    };
    for (const auto& c : cases) {
        // Built anew in each round; a shared config would carry the previous row's damage into the
        // next one and report the wrong message.
        Config cfg = configFor(port);
        c.change(cfg);
        EXPECT_EQ(errorText(Dial(background(), cfg)), c.want) << c.name;
    }

    // An ended context wins over every validation message.
    util::Context cancelled = background().withCancel();
    cancelled.cancel();
    Config bad = configFor(port);
    // On its own this would give "SSH host is required", so the context error below shows which
    // check comes first.
    bad.host = "";
    EXPECT_EQ(errorText(Dial(cancelled, bad)), "context canceled");
}

TEST(Dial, EmptyAlgorithmListIsRefusedWithoutLookingUpTheHost) {
    Config cfg = configFor(22);
    cfg.host = "example";  // never resolved: the refusal comes first
    // An engaged but empty list differs from an unset one: unset places no restriction on the host
    // key, while empty says that no algorithm is acceptable, so no server could satisfy it.
    cfg.hostKeyAlgorithms = std::vector<std::string>{};
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    const auto* hk = r.error().find<HostKeyError>();
    ASSERT_NE(hk, nullptr);
    EXPECT_EQ(hk->kind, "algorithm");
    EXPECT_EQ(hk->address, "example");
    EXPECT_EQ(hk->trustedAlgorithms, "none");
    EXPECT_THAT(r.error().text(), StartsWith("SSH host example has a stored host key, but it does not use"));
}

// An agent that takes the question and never answers holds the dial no longer than its context.
TEST(Dial, AgentQueryEndsWithTheDialContext) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Stays open for the whole test. Were it closed, the query would end at once with end of file
    // and the test would no longer show that cancelling ends the wait.
    util::UniqueFd silentEnd(pair[1]);
    // The descriptor sits behind a shared pointer so that the lambda, whose captures are const,
    // can still move it out to the dial. It can be handed over only once; a second call would find
    // a moved-from holder.
    auto handed = std::make_shared<util::UniqueFd>(pair[0]);
    Config cfg = configFor(testing::unusedPort());
    cfg.authMethod = "agent";
    // Far above the 5 s limit checked below, so a quick return can only come from the cancellation
    // after 200 ms and not from the dial's own timeout.
    cfg.timeout = 30s;
    cfg.agentDial = [handed]() -> util::Result<util::UniqueFd> { return std::move(*handed); };
    util::Context ctx = background().withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    const auto start = Clock::now();
    auto r = Dial(ctx, cfg);
    const auto took = Clock::now() - start;
    // Joined before any check: the thread refers to ctx, and destroying a std::thread that is
    // still joinable terminates the program.
    canceller.join();
    EXPECT_EQ(errorText(r), "context canceled");
    EXPECT_LT(took, 5s);
}

TEST(Dial, PortZeroMeansTwentyTwo) {
    Config cfg = configFor(0);
    auto seen = std::make_shared<Seen>();
    // Records the address and then refuses, so that on a machine with its own SSH server the dial
    // stops at the host key and no login is tried there.
    cfg.hostKeyCallback = [seen](std::string_view server, std::string_view, const PublicKey&) -> util::Status {
        seen->server = server;
        return util::fail("stop here");
    };
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    // Either nothing listens on 22 here, or something does and the verifier saw its address.
    if (seen->server.empty()) {
        EXPECT_THAT(r.error().text(), StartsWith("connect to SSH server 127.0.0.1:22: "));
    } else {
        EXPECT_EQ(seen->server, "127.0.0.1:22");
    }
}

// Three limits can end the wait for a silent server, and each has its own error: the config's
// timeout, the context's deadline and a cancellation. In each part the limits not under test are
// set far away or left out, and 5 s is a loose ceiling that tolerates a slow machine.
TEST(Dial, TimeBudgetBoundsTheHandshake) {
    testing::SilentServer silent;  // takes the connection, never says a word

    Config cfg = configFor(silent.port());
    cfg.timeout = 300ms;
    auto start = Clock::now();
    // The dial's own timeout counts as a handshake failure. When the context ends first, its error
    // comes back bare, as the next part expects.
    EXPECT_EQ(errorText(Dial(background(), cfg)), "SSH handshake failed: i/o timeout");
    EXPECT_LT(Clock::now() - start, 5s);

    // The context's deadline is tighter than the timeout: the context's error.
    cfg.timeout = 30s;
    start = Clock::now();
    EXPECT_EQ(errorText(Dial(background().withTimeout(400ms), cfg)), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 5s);

    // Cancelled while waiting for the server.
    util::Context ctx = background().withCancel();
    // The thread gets its own copy of the context. Cancelling the copy ends the dial running on
    // the original, so copies share one cancellation state.
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    start = Clock::now();
    auto r = Dial(ctx, cfg);
    // The join must come before the ASSERT, which returns from the test on failure and would
    // destroy a joinable thread.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<util::Canceled>()) << r.error().text();
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Dial, ConnectFailureNamesTheAddress) {
    Config cfg = configFor(testing::unusedPort());
    auto r = Dial(background(), cfg);
    EXPECT_THAT(errorText(r), StartsWith("connect to SSH server 127.0.0.1:" + std::to_string(cfg.port) + ": "));
    // The system's reason has to survive behind the address prefix, since it tells a closed port
    // from an unreachable host.
    EXPECT_THAT(errorText(r), HasSubstr("refused"));
}

// ---- private key files -------------------------------------------------------------------------

TEST(SignerFromFile, ReadsTheFormatsOpenSSHWrites) {
    // An unencrypted key must load with no passphrase. An encrypted one is tried three ways, since
    // a missing passphrase and a wrong one must be told apart: the first is passphrase_required,
    // the second key_invalid.
    TempDir dir;
    const util::Secret pass(std::string_view("correct horse"));
    const util::Secret wrong(std::string_view("battery staple"));
    const util::Secret none;
    struct Case {
        std::string type;
        std::string format;  // ssh-keygen -m, empty for the OpenSSH format
        bool encrypted;
    };
    const std::vector<Case> cases{
        {"ed25519", "", false}, {"ed25519", "", true}, {"ecdsa", "PEM", false},
        {"ecdsa", "PEM", true}, {"rsa", "PKCS8", false}, {"rsa", "PKCS8", true},
    };
    for (const auto& c : cases) {
        // Serves as file name and as failure label, and is distinct for each row: an encrypted
        // ECDSA key in PEM gives "ecdsa-PEM-enc".
        const std::string name = c.type + "-" + (c.format.empty() ? "openssh" : c.format) + (c.encrypted ? "-enc" : "");
        const fs::path key = dir.path() / name;
        ASSERT_TRUE(testing::generateKey(key, c.type, c.encrypted ? pass.reveal() : "", c.format)) << name;
        if (!c.encrypted) {
            EXPECT_TRUE(signerFromFile(key.string(), none)) << name;
            // The remaining checks concern passphrases and do not apply to an unencrypted key.
            continue;
        }
        EXPECT_TRUE(signerFromFile(key.string(), pass)) << name;
        // An empty Secret stands for no passphrase given.
        auto empty = signerFromFile(key.string(), none);
        ASSERT_FALSE(empty) << name;
        ASSERT_NE(empty.error().find<AuthError>(), nullptr) << name;
        EXPECT_EQ(empty.error().find<AuthError>()->kind, "passphrase_required") << name;
        EXPECT_EQ(empty.error().text(), "SSH private key passphrase is required") << name;
        auto bad = signerFromFile(key.string(), wrong);
        ASSERT_FALSE(bad) << name;
        EXPECT_EQ(bad.error().text(), "could not decrypt the private key") << name;
        EXPECT_EQ(bad.error().find<AuthError>()->kind, "key_invalid") << name;
    }
}

TEST(SignerFromFile, ReadsEd25519InPKCS8) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain.pem";
    const fs::path sealed = dir.path() / "sealed.pem";
    auto gen = testing::runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", plain.string()});
    // Encrypts the same key under a passphrase that openssl reads from the KEYPASS environment
    // variable, so the plain and the sealed file differ only in their wrapping.
    ASSERT_EQ(gen.status, 0) << gen.output;
    auto enc = testing::runProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain.string(), "-out",
                                    sealed.string(), "-passout", "env:KEYPASS"},
                                   {}, {"KEYPASS=pkcs8 pass"});
    ASSERT_EQ(enc.status, 0) << enc.output;
    EXPECT_TRUE(signerFromFile(plain.string(), {}));
    EXPECT_TRUE(signerFromFile(sealed.string(), util::Secret(std::string_view("pkcs8 pass"))));
    EXPECT_EQ(signerFromFile(sealed.string(), {}).error().text(), "SSH private key passphrase is required");
}

TEST(SignerFromFile, SizeLimitAndJunk) {
    TempDir dir;
    // Writes a file of exactly the given size, filled with one letter so that it cannot parse as a
    // key. The stream is a temporary, so the data is flushed and the file closed before the path
    // is returned.
    auto write = [&](const std::string& name, std::size_t size) {
        const fs::path p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'k');
        return p.string();
    };
    // Exactly 1 MiB is read (and then fails to parse); one byte more is refused unread.
    EXPECT_EQ(signerFromFile(write("limit", 1 << 20), {}).error().text(), "could not parse the private key");
    EXPECT_EQ(signerFromFile(write("over", (1 << 20) + 1), {}).error().text(), "private key file is too large");

    const fs::path key = dir.path() / "id";
    ASSERT_TRUE(testing::generateKey(key, "ed25519"));
    // The public half is a well-formed key file but holds no private key, so it must be reported
    // as unparsable and not as lacking a passphrase.
    auto pub = signerFromFile(key.string() + ".pub", {});
    EXPECT_EQ(pub.error().text(), "could not parse the private key");
    // The path exists but is a directory; it gives the same message as a missing file.
    EXPECT_EQ(signerFromFile(dir.path().string(), {}).error().text(), "cannot read private key " + dir.path().string());
}

// ---- against sshd ------------------------------------------------------------------------------

class DialSshd : public ::testing::Test {
protected:
    // A function that returns a value cannot use ASSERT, so a failed start is recorded here and
    // null returned. Each test must therefore assert on the pointer before using it.
    static std::unique_ptr<Sshd> startSshd(SshdOptions options = {}) {
        auto d = Sshd::Start(std::move(options));
        if (!d) ADD_FAILURE() << d.error().text();
        return d ? std::move(*d) : nullptr;
    }

    // Suits a login only where d.passwordLogin() is true; tests check that first and skip
    // otherwise.
    Config passwordConfig(const Sshd& d) {
        Config c = configFor(d.port());
        c.user = d.user();
        c.password = util::Secret(std::string_view(d.password()));
        return c;
    }

    // A key authorised on the server, and a config that logs in with it.
    Config keyConfig(Sshd& d, const std::string& type = "ed25519", std::string_view passphrase = {},
                     std::string_view format = {}) {
        // The name is built from type, format and whether there is a passphrase: "rsa", "PKCS8"
        // and a passphrase give "id_rsaPKCS8_enc". Two calls in one test with the same three share
        // a path, so configs made by both point at the same key file.
        const fs::path key = keys_.path() / ("id_" + type + std::string(format) + (passphrase.empty() ? "" : "_enc"));
        EXPECT_TRUE(testing::generateKey(key, type, passphrase, format));
        // The public half must be on the server before the config is dialled.
        EXPECT_TRUE(d.authorize(testing::publicKeyLine(key.string() + ".pub")));
        Config c = configFor(d.port());
        c.user = d.user();
        c.authMethod = "privatekey";
        c.privateKeyPath = key.string();
        c.passphrase = util::Secret(passphrase);
        return c;
    }

    // GoogleTest builds a new fixture for each test, so keys do not carry over from one test to
    // the next.
    TempDir keys_;
};

TEST_F(DialSshd, PasswordLogin) {
    auto d = startSshd();
    ASSERT_TRUE(d);
    if (!d->passwordLogin()) GTEST_SKIP() << "password login needs a throwaway account (root)";

    Config cfg = passwordConfig(*d);
    auto seen = std::make_shared<Seen>();
    cfg.hostKeyCallback = acceptAll(seen);
    auto client = Dial(background(), cfg);
    // The server's log goes into the failure message because the client side is told little about
    // why a login was refused.
    ASSERT_TRUE(client) << client.error().text() << "\n" << d->log();
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->server, "127.0.0.1:" + std::to_string(d->port()));
    EXPECT_THAT(seen->remote, StartsWith("127.0.0.1:"));
    // Rebuilds the "type base64" form of a public key line, so the comparison covers the whole key
    // the verifier was shown and not just its type.
    EXPECT_EQ(seen->key.type + " " + base64Encode(seen->key.blob), d->hostPublicKey("ed25519"));

    EXPECT_TRUE((*client)->Close());
    EXPECT_TRUE((*client)->Close());  // a second close does nothing
}

TEST_F(DialSshd, RefusedPasswordIsAnAuthErrorWithoutThePassword) {
    auto d = startSshd();
    ASSERT_TRUE(d);
    if (!d->passwordLogin()) GTEST_SKIP() << "password login needs a throwaway account (root)";
    Config cfg = passwordConfig(*d);
    // Derived from the real password, so it is certain to differ from it.
    const std::string wrong = d->password() + "-wrong";
    cfg.password = util::Secret(std::string_view(wrong));
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().find<AuthError>(), nullptr);
    EXPECT_EQ(r.error().find<AuthError>()->kind, "auth_failed");
    // Comparing the whole text also proves that the password does not appear in it.
    EXPECT_EQ(r.error().text(), "SSH authentication failed");
}

TEST_F(DialSshd, PasswordAgainstAKeyOnlyServer) {
    // No throwaway account is needed here, and so no skip: the server does not offer password
    // login, and the password is not put to the test.
    auto d = startSshd({.passwordAuthentication = false});
    ASSERT_TRUE(d);
    Config cfg = configFor(d->port());
    cfg.user = d->user();
    cfg.password = util::Secret(std::string_view("whatever it is"));
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().find<AuthError>(), nullptr);
    EXPECT_EQ(r.error().find<AuthError>()->kind, "password_disabled");
    EXPECT_EQ(r.error().text(), "This server does not accept an SSH password. Use an SSH key instead.");
}

TEST_F(DialSshd, KeyLogin) {
    auto d = startSshd();
    ASSERT_TRUE(d);
    struct Case {
        std::string type, format, passphrase;
    };
    // The keys are authorised one after another on the same server. Rows with a passphrase also
    // cover handing it from the config to the key loader.
    for (const Case& c : std::vector<Case>{{"ed25519", "", ""}, {"ed25519", "", "key pass"}, {"ecdsa", "PEM", "pem pass"},
                                          {"rsa", "PKCS8", "pkcs8 pass"}}) {
        Config cfg = keyConfig(*d, c.type, c.passphrase, c.format);
        auto client = Dial(background(), cfg);
        // EXPECT lets the remaining rows run after a failure.
        EXPECT_TRUE(client) << c.type << " " << c.format << ": " << errorText(client) << "\n" << d->log();
    }
}

TEST_F(DialSshd, UnauthorisedKeyIsRefused) {
    auto d = startSshd();
    ASSERT_TRUE(d);
    // A sound key that is not authorised, so loading it succeeds and the refusal can only come
    // from the server.
    const fs::path stranger = keys_.path() / "stranger";
    ASSERT_TRUE(testing::generateKey(stranger, "ed25519"));
    Config cfg = configFor(d->port());
    cfg.user = d->user();
    cfg.authMethod = "privatekey";
    cfg.privateKeyPath = stranger.string();
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SSH authentication failed");
}

TEST_F(DialSshd, AgentLogin) {
    auto d = startSshd();
    ASSERT_TRUE(d);
    auto empty = testing::SshAgent::Start();
    ASSERT_TRUE(empty) << empty.error().text();
    auto agent = testing::SshAgent::Start();
    ASSERT_TRUE(agent) << agent.error().text();

    // A key the server does not know comes first: the agent's keys are offered in its order.
    const fs::path other = keys_.path() / "other";
    ASSERT_TRUE(testing::generateKey(other, "ecdsa"));
    ASSERT_TRUE((*agent)->add(other));
    // Called for its side effects: it creates the key and authorises it on the server. The
    // returned config is used only for the key's path, as the login below goes through the agent.
    Config known = keyConfig(*d);
    ASSERT_TRUE((*agent)->add(known.privateKeyPath));

    Config cfg = configFor(d->port());
    cfg.user = d->user();
    cfg.authMethod = "agent";
    cfg.agentDial = agentAt((*agent)->socket());
    auto client = Dial(background(), cfg);
    ASSERT_TRUE(client) << errorText(client) << "\n" << d->log();
    // The agent connection lives as long as the SSH connection.
    EXPECT_TRUE((*client)->KeepAlive());
    EXPECT_TRUE((*client)->Close());

    // Only the dialer changes. The agent answers but holds no keys, which is reported differently
    // from an agent that gives no proper answer.
    cfg.agentDial = agentAt((*empty)->socket());
    EXPECT_EQ(errorText(Dial(background(), cfg)), "SSH agent is unavailable: the SSH agent has no identities");

    // Something that is not an agent at the other end of the socket.
    cfg.agentDial = []() -> util::Result<util::UniqueFd> {
        // The far end is closed before the descriptor is handed over, so the question for
        // identities meets a dead connection. The near end passes to the dial, which must close
        // it.
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        ::close(pair[1]);
        return util::UniqueFd(pair[0]);
    };
    EXPECT_EQ(errorText(Dial(background(), cfg)), "SSH agent is unavailable: the SSH agent did not return identities");
}

// ---- descriptors -------------------------------------------------------------------------------

// Every dial that ends on our side, whichever way it ends, gives back every descriptor it opened:
// the TCP socket handed to libssh and the agent connection included.
TEST_F(DialSshd, DescriptorsAreReleasedWhateverTheOutcome) {
    auto d = startSshd();
    ASSERT_TRUE(d);
    testing::EchoServer echo;
    const int closedPort = testing::unusedPort();
    auto agent = testing::SshAgent::Start();
    ASSERT_TRUE(agent) << agent.error().text();
    Config key = keyConfig(*d);
    ASSERT_TRUE((*agent)->add(key.privateKeyPath));
    Config viaAgent = configFor(d->port());
    viaAgent.user = d->user();
    viaAgent.authMethod = "agent";
    viaAgent.agentDial = agentAt((*agent)->socket());
    // Copied from a config that can log in, so the host key is the only reason for this dial to
    // fail. The same holds for wrongKey below, where just the key file differs.
    Config refusedHostKey = key;
    refusedHostKey.hostKeyCallback = [](std::string_view server, std::string_view, const PublicKey& k) -> util::Status {
        // The record is wrapped into an ordinary failure, and must still be found by type in the
        // error that Dial returns.
        return util::fail(toFailure(HostKeyError{.kind = "unknown", .address = std::string(server), .keyType = k.type}));
    };
    const fs::path stranger = keys_.path() / "stranger";
    ASSERT_TRUE(testing::generateKey(stranger, "ed25519"));
    Config wrongKey = key;
    wrongKey.privateKeyPath = stranger.string();

    // One pass covers success by key file and by agent, a dropped client, a refused host key and
    // refused logins. A failing ASSERT inside leaves only this lambda, not the test.
    auto cycle = [&] {
        for (const Config* cfg : {&key, &viaAgent}) {
            auto client = Dial(background(), *cfg);
            ASSERT_TRUE(client) << errorText(client);
            EXPECT_TRUE((*client)->Probe(background(), "127.0.0.1", echo.port()));
            // A probe that fails must release what it opened too, and must leave the connection
            // able to close normally.
            EXPECT_FALSE((*client)->Probe(background(), "127.0.0.1", closedPort));
            EXPECT_TRUE((*client)->Close());
        }
        // Dropped without Close.
        EXPECT_TRUE(Dial(background(), key));
        auto refused = Dial(background(), refusedHostKey);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find<HostKeyError>(), nullptr) << refused.error().text();
        EXPECT_EQ(errorText(Dial(background(), wrongKey)), "SSH authentication failed");
        // Without a password account this outcome is left out in each pass alike, so the count
        // stays comparable.
        if (d->passwordLogin()) {
            Config wrongPassword = passwordConfig(*d);
            wrongPassword.password = util::Secret(std::string_view("not the password"));
            EXPECT_EQ(errorText(Dial(background(), wrongPassword)), "SSH authentication failed");
        }
    };
    cycle();  // libraries open what they keep for the process once
    // Taken after the warm-up pass, so it is the level that each later pass has to return to.
    const int before = testing::openDescriptors();
    // Repeating makes a leak add up: one descriptor lost per pass would leave five too many.
    for (int i = 0; i < 5; ++i) cycle();
    // The echo server closes its side of a probe when sshd does, a moment later.
    int after = testing::openDescriptors();
    // Polls until the count is back at the starting level or 10 s have gone by; a real leak thus
    // uses up the whole wait and then fails the comparison below.
    for (auto until = Clock::now() + 10s; after > before && Clock::now() < until; after = testing::openDescriptors()) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(after, before);
}

// ---- host keys ---------------------------------------------------------------------------------

class HostKeys : public DialSshd {
protected:
    // Writes the given known_hosts content and opens a store on it. The stream is a temporary and
    // is closed at the end of its statement, so the store finds the complete file.
    std::shared_ptr<HostKeyStore> store(const std::string& content = "") {
        const fs::path own = files_.path() / "known_hosts";
        std::ofstream(own) << content;
        auto s = NewHostKeyStore(own.string(), {});
        EXPECT_TRUE(s) << s.error().text();
        return s ? *s : nullptr;
    }
    // Reads the file from disk again, so a test can see whether a dial changed it.
    std::string ownFile() { return orvanta::testing::readFile(files_.path() / "known_hosts"); }
    TempDir files_;
};

TEST_F(HostKeys, UnknownKeyIsRefusedBeforeLogin) {
    auto d = startSshd();
    ASSERT_TRUE(d);
    auto s = store();
    Config cfg = configFor(d->port());
    cfg.user = d->user();
    cfg.password = util::Secret(std::string_view("a wrong password"));  // never tried
    // The baseline config accepts any host key, so the refusal below also proves that Apply put
    // the store's verifier in its place.
    ASSERT_TRUE(Apply(s.get(), &cfg));
    // The store has no key for this host, so there is nothing to narrow the algorithms to, and the
    // server's key reaches the verifier as unknown.
    EXPECT_FALSE(cfg.hostKeyAlgorithms.has_value());
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    const auto* hk = r.error().find<HostKeyError>();
    ASSERT_NE(hk, nullptr) << r.error().text();
    EXPECT_EQ(hk->kind, "unknown");
    EXPECT_EQ(hk->address, "[127.0.0.1]:" + std::to_string(d->port()));
    EXPECT_EQ(hk->keyType, "ssh-ed25519");
    EXPECT_THAT(r.error().text(), StartsWith("SSH host [127.0.0.1]:" + std::to_string(d->port()) + " is not trusted yet."));
    // The server's own log confirms the order: the host key was refused before the password was
    // sent.
    EXPECT_THAT(d->log(), Not(HasSubstr("Failed password")));
}

TEST_F(HostKeys, ChangedKeyIsRefusedAndTheStoredKeyKept) {
    auto d = startSshd();
    ASSERT_TRUE(d);
    const fs::path impostor = files_.path() / "impostor";
    ASSERT_TRUE(testing::generateKey(impostor, "ed25519"));
    // The impostor has the same type as the server's key. With another type the restriction to
    // trusted algorithms would come into play first, and the error would not be "changed".
    const std::string line = "[127.0.0.1]:" + std::to_string(d->port()) + " " + testing::publicKeyLine(impostor.string() + ".pub") + "\n";
    auto s = store(line);
    Config cfg = keyConfig(*d);
    ASSERT_TRUE(Apply(s.get(), &cfg));
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    const auto* hk = r.error().find<HostKeyError>();
    ASSERT_NE(hk, nullptr) << r.error().text();
    EXPECT_EQ(hk->kind, "changed");
    EXPECT_THAT(r.error().text(), HasSubstr("has changed. The connection was refused and the stored key was not replaced."));
    // The stored entry must survive byte for byte, with neither a replacement nor an added line.
    EXPECT_EQ(ownFile(), line);
}

TEST_F(HostKeys, OffersOnlyTheTrustedAlgorithms) {
    auto d = startSshd({.hostKeyTypes = {"ed25519", "ecdsa"}});
    ASSERT_TRUE(d);
    // Trusting the server's ECDSA key makes it present that one, though it prefers Ed25519.
    const std::string line = "[127.0.0.1]:" + std::to_string(d->port()) + " " + d->hostPublicKey("ecdsa") + "\n";
    auto s = store(line);
    Config cfg = keyConfig(*d);
    ASSERT_TRUE(Apply(s.get(), &cfg));
    // Unlike for an unknown host, a stored key makes Apply fill in the list, and that list steers
    // the server towards its ECDSA key.
    ASSERT_TRUE(cfg.hostKeyAlgorithms.has_value());
    auto client = Dial(background(), cfg);
    ASSERT_TRUE(client) << errorText(client);

    // Trusting only an algorithm the server lacks: refused, naming what it offered.
    cfg.hostKeyAlgorithms = std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"};
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    const auto* hk = r.error().find<HostKeyError>();
    ASSERT_NE(hk, nullptr) << r.error().text();
    EXPECT_EQ(hk->kind, "algorithm");
    // The names are joined with ", " in the order of the list.
    EXPECT_EQ(hk->trustedAlgorithms, "rsa-sha2-512, rsa-sha2-256");
    EXPECT_THAT(hk->serverOffered, HasSubstr("ssh-ed25519"));
    EXPECT_THAT(hk->serverOffered, HasSubstr("ecdsa-sha2-nistp256"));
    EXPECT_THAT(r.error().text(), HasSubstr("Server offered: " + hk->serverOffered + "."));
}

// ---- through a jump host ---------------------------------------------------------------------

// The target listens on 127.0.0.2, which nothing here dials but the jump host's forwarding.
constexpr std::string_view kBehindJump = "127.0.0.2";

TEST_F(DialSshd, ThroughAJumpHostWithPasswordOnTheJumpAndKeyOnTheTarget) {
    auto jump = startSshd();
    ASSERT_TRUE(jump);
    if (!jump->passwordLogin()) GTEST_SKIP() << "password login needs a throwaway account (root)";
    // Password login is off on the target, so the jump host's password cannot be what opens it.
    // The two hops have to use their own credentials.
    auto target = startSshd({.passwordAuthentication = false, .listenAddress = std::string(kBehindJump)});
    ASSERT_TRUE(target);

    Config cfg = keyConfig(*target);
    cfg.host = std::string(kBehindJump);
    auto seenTarget = std::make_shared<Seen>();
    cfg.hostKeyCallback = acceptAll(seenTarget);
    auto hop = std::make_shared<Config>(passwordConfig(*jump));
    auto seenJump = std::make_shared<Seen>();
    hop->hostKeyCallback = acceptAll(seenJump);

    // The usual loopback address has no target on it.
    Config direct = cfg;
    direct.host = "127.0.0.1";
    EXPECT_THAT(errorText(Dial(background(), direct)), HasSubstr("connect to SSH server 127.0.0.1:"));

    cfg.jump = hop;
    auto client = Dial(background(), cfg);
    ASSERT_TRUE(client) << client.error().text() << "\njump:\n" << jump->log() << "\ntarget:\n" << target->log();
    // Each hop's key went to its own verifier, under the address it was dialled as.
    EXPECT_EQ(seenJump->calls, 1);
    EXPECT_EQ(seenJump->server, "127.0.0.1:" + std::to_string(jump->port()));
    EXPECT_EQ(seenJump->key.type + " " + base64Encode(seenJump->key.blob), jump->hostPublicKey("ed25519"));
    EXPECT_EQ(seenTarget->calls, 1);
    // The verifier gets the target's own address, not that of the jump host or of a local
    // forwarding socket.
    EXPECT_EQ(seenTarget->server, "127.0.0.2:" + std::to_string(target->port()));
    EXPECT_EQ(seenTarget->key.type + " " + base64Encode(seenTarget->key.blob), target->hostPublicKey("ed25519"));

    // The target session carries streams and keepalives.
    testing::EchoServer echo;
    auto stream = (*client)->DialTCP(background(), "127.0.0.1", echo.port());
    ASSERT_TRUE(stream) << stream.error().text();
    // Ending the write side after the four bytes tells the far end that no more will come. The
    // read loop below runs until end of stream, so it relies on this half-close being passed on.
    ASSERT_EQ(::write(stream->get(), "ping", 4), 4);
    ::shutdown(stream->get(), SHUT_WR);
    std::string got;
    char buf[16];
    for (ssize_t n; (n = ::read(stream->get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "ping");
    EXPECT_TRUE((*client)->KeepAlive());

    // Losing the jump host ends the connection through it.
    ASSERT_TRUE(jump->stop());
    // Wait returns once the connection has ended, so after the join the loss is known and the
    // KeepAlive below does not race with it. The thread holds its own shared pointer to the
    // client.
    std::thread([c = *client] { (void)c->Wait(); }).join();
    EXPECT_FALSE((*client)->KeepAlive());
    EXPECT_TRUE((*client)->Close());
}

// A failure on the way to the target carries a JumpHostError only if it arose on the jump host.
// The three parts fail at connecting to the jump host, at its credentials and at the target's
// credentials.
TEST_F(DialSshd, JumpHostFailuresAreMarkedAsTheJumpHosts) {
    auto target = startSshd({.listenAddress = std::string(kBehindJump)});
    ASSERT_TRUE(target);
    Config cfg = keyConfig(*target);
    cfg.host = std::string(kBehindJump);

    // Nothing listens where the jump host should be.
    const int nowhere = testing::unusedPort();
    auto hop = std::make_shared<Config>(configFor(nowhere));
    cfg.jump = hop;
    auto r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().find<JumpHostError>(), nullptr);
    // The record names the jump host's address; the target's does not appear in it.
    EXPECT_EQ(r.error().find<JumpHostError>()->address, "127.0.0.1:" + std::to_string(nowhere));
    EXPECT_THAT(r.error().text(), StartsWith("jump host 127.0.0.1:" + std::to_string(nowhere) + ": connect to SSH server"));

    // A refused login on the jump host keeps its record; one on the target is not the jump host's.
    auto jump = startSshd();
    ASSERT_TRUE(jump);
    auto wrongJump = std::make_shared<Config>(keyConfig(*jump));
    // The key file does not exist, so this hop fails on its own credentials although the server is
    // running.
    wrongJump->privateKeyPath = (keys_.path() / "missing").string();
    cfg.jump = wrongJump;
    r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find<JumpHostError>(), nullptr) << r.error().text();
    // Both records are found in the same error: the jump host marking wraps the cause and does not
    // replace it.
    EXPECT_NE(r.error().find<AuthError>(), nullptr) << r.error().text();

    // Now the jump host's config is complete and the target's key file is the missing one, so the
    // AuthError must come without a jump host mark.
    cfg.jump = std::make_shared<Config>(keyConfig(*jump));
    cfg.privateKeyPath = (keys_.path() / "missing").string();
    r = Dial(background(), cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find<JumpHostError>(), nullptr) << r.error().text();
    EXPECT_NE(r.error().find<AuthError>(), nullptr) << r.error().text();
}

}  // namespace
}  // namespace orvanta::sshclient
