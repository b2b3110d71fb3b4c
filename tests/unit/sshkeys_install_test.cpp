// Installing a public key: the remote script run by a local shell, and the whole installation
// against a real OpenSSH sshd with a throwaway password account (root only: that is what lets
// the fixture create the account).

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshclient/hostkey.h"
#include "sshd.h"
#include "sshkeys/generate.h"
#include "sshkeys/install.h"
#include "sshkeys_test_util.h"
#include "test_files.h"

namespace orvanta::sshkeys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using orvanta::testing::readFile;
using orvanta::testing::runProgram;
using orvanta::testing::Sshd;
using orvanta::testing::SshdOptions;
using orvanta::testing::TempDir;
using orvanta::testing::writeFile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGlkzMQKr0YhV1zvS2XYPhBy5vnGJ9uLhmuiS6gD8Lrx";

// ---- the script, run by /bin/sh here ---------------------------------------------------------

struct ScriptRun {
    int status;
    std::string file;
};

ScriptRun runScript(const fs::path& home, std::string_view input) {
    auto r = runProgram({"/bin/sh", "-c", InstallCommand()}, input, {"HOME=" + home.string()});
    return {r.status, readFile(home / ".ssh" / "authorized_keys")};
}

TEST(InstallScript, AppendsOnceAndKeepsTheFileOtherwise) {
    TempDir home;
    const std::string line = std::string(kKey) + " me@laptop";
    auto first = runScript(home.path(), line + "\n");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.file, line + "\n");
    EXPECT_EQ(orvanta::testing::modeOf(home.path() / ".ssh"), 0700u);
    EXPECT_EQ(orvanta::testing::modeOf(home.path() / ".ssh" / "authorized_keys"), 0600u);

    // The same type and blob with another comment, or behind options, counts as present.
    auto again = runScript(home.path(), std::string(kKey) + " other-comment\n");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.file, first.file);

    // A last line without a line feed gets one before the new line; comments and blank lines
    // are passed over; the comparison also reads that last line.
    const std::string existing = "# admin keys\n\nssh-rsa AAAAB3Nza other@host";
    writeFile(home.path() / ".ssh" / "authorized_keys", existing);
    auto appended = runScript(home.path(), std::string(kKey) + "\n");
    EXPECT_EQ(appended.status, 0);
    EXPECT_EQ(appended.file, existing + "\n" + std::string(kKey) + "\n");
    writeFile(home.path() / ".ssh" / "authorized_keys", "ssh-rsa AAAAB3Nza other@host");
    EXPECT_EQ(runScript(home.path(), "ssh-rsa AAAAB3Nza\n").file, "ssh-rsa AAAAB3Nza other@host");
}

TEST(InstallScript, RefusesAnythingButOneKeyLine) {
    TempDir home;
    struct Case {
        std::string input;
        int status;
    } cases[] = {
        {"", 24},
        {"ssh-dss AAAA\n", 25},
        {"ssh-ed25519 AA$(touch x)\n", 25},
        {std::string(kKey) + " two words\n", 25},
        {std::string(kKey) + " a;b\n", 25},
        {std::string(kKey), 0},  // a line without a line feed is still read
    };
    for (const auto& c : cases) EXPECT_EQ(runScript(home.path(), c.input).status, c.status) << c.input;
    EXPECT_EQ(readFile(home.path() / ".ssh" / "authorized_keys"), std::string(kKey) + "\n");

    // A folder that cannot be made.
    TempDir other;
    writeFile(other.path() / ".ssh", "a file");
    EXPECT_EQ(runScript(other.path(), std::string(kKey) + "\n").status, 20);
}

TEST(InstallScript, ManualSetupNamesTheAccountWhenItCan) {
    const std::string head =
        "Automatic setup is not available. Copy the public key and ask an administrator to add it to "
        "~/.ssh/authorized_keys for ";
    const std::string tail = ". Send only the public key. The private key stays on this computer.";
    EXPECT_EQ(ManualSetup(" deploy "), head + "the deploy account" + tail);
    for (const char* user : {"", "  ", "two words", "tab\there"}) {
        EXPECT_EQ(ManualSetup(user), head + "the SSH account" + tail) << user;
    }
}

// ---- the whole installation against sshd ----------------------------------------------------

sshclient::HostKeyCallback acceptAll() {
    return [](std::string_view, std::string_view, const sshclient::PublicKey&) -> util::Status { return {}; };
}

// sshd reads the key file the script writes: ~/.ssh/authorized_keys of the account.
SshdOptions homeKeys(std::vector<std::string> extra = {}) {
    SshdOptions o;
    o.extraConfig = {"Match all", "AuthorizedKeysFile %h/.ssh/authorized_keys"};
    o.extraConfig.insert(o.extraConfig.end(), extra.begin(), extra.end());
    return o;
}

class Installing : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "password login needs the throwaway account (root)";
        auto k = Generate(keys.path().string(), "proof", secret(), secret());
        ASSERT_TRUE(k) << k.error().text();
        key = *k;
    }
    void start(SshdOptions options) {
        auto s = Sshd::Start(std::move(options));
        ASSERT_TRUE(s) << s.error().text();
        sshd = std::move(*s);
    }
    static util::Secret secret() { return util::Secret(std::string_view("proof passphrase")); }
    InstallRequest request() const {
        InstallRequest r;
        r.host = "127.0.0.1";
        r.port = sshd->port();
        r.user = sshd->user();
        r.password = util::Secret(std::string_view(sshd->password()));
        r.publicKey = key.publicKey;
        r.privateKeyPath = key.privateKeyPath;
        r.passphrase = secret();
        r.timeout = 10s;
        r.hostKeyCallback = acceptAll();
        return r;
    }
    fs::path authorizedKeys() const { return sshd->dir() / "home" / ".ssh" / "authorized_keys"; }
    // Waits a little for sshd to finish serving; true when no connection is left.
    bool noConnectionLeft() const {
        for (int i = 0; i < 50; ++i) {
            if (sshd->connectionPids().empty()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Neither secret is in any file of the server or of the key folder, nor in sshd's log.
    void expectNoSecretsStored() const {
        for (const auto& root : {sshd->dir(), keys.path()}) {
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                if (!e.is_regular_file()) continue;
                const std::string content = readFile(e.path());
                EXPECT_EQ(content.find(sshd->password()), std::string::npos) << e.path();
                EXPECT_EQ(content.find(secret().reveal()), std::string::npos) << e.path();
            }
        }
        EXPECT_EQ(sshd->log().find(sshd->password()), std::string::npos);
    }

    TempDir keys;
    GeneratedKey key;
    std::unique_ptr<Sshd> sshd;
};

TEST_F(Installing, AppendsTheKeyOnceAndProvesIt) {
    start(homeKeys());
    auto r = Install(util::Context::background(), request());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok && r->installed && r->verified);
    EXPECT_FALSE(r->manual || r->passwordDisabled || r->hostKey);
    EXPECT_EQ(r->message, "The SSH key is set up on the server. You can connect with it.");
    EXPECT_EQ(r->publicKey, key.publicKey);
    EXPECT_EQ(r->fingerprint, key.fingerprint);
    const std::string once = readFile(authorizedKeys());
    EXPECT_EQ(once, key.publicKey + "\n");

    // Again: full success, and the file is byte for byte the same.
    auto again = Install(util::Context::background(), request());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(readFile(authorizedKeys()), once);
    EXPECT_TRUE(noConnectionLeft());
    expectNoSecretsStored();
}

TEST_F(Installing, AddsTheMissingLineFeedOfTheLastLine) {
    start(homeKeys());
    const fs::path dir = authorizedKeys().parent_path();
    fs::create_directories(dir);
    const std::string existing = std::string(kKey) + " someone@else";
    writeFile(authorizedKeys(), existing);
    const passwd* pw = ::getpwnam(sshd->user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chown(authorizedKeys().c_str(), pw->pw_uid, pw->pw_gid), 0);

    auto r = Install(util::Context::background(), request());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok) << r->message;
    EXPECT_EQ(readFile(authorizedKeys()), existing + "\n" + key.publicKey + "\n");
}

TEST_F(Installing, ServerWithoutPasswordsGetsTheManualAnswer) {
    SshdOptions o = homeKeys();
    o.passwordAuthentication = false;
    start(o);
    auto r = Install(util::Context::background(), request());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->manual);
    EXPECT_TRUE(r->passwordDisabled);
    EXPECT_FALSE(r->ok || r->installed || r->verified);
    EXPECT_EQ(r->message, "This server does not accept an SSH password. " + ManualSetup(sshd->user()));
    EXPECT_EQ(r->publicKey, key.publicKey);
}

TEST_F(Installing, UnknownHostAsksForApprovalThenInstalls) {
    start(homeKeys());
    TempDir trust;
    auto store = sshclient::NewHostKeyStore((trust.path() / "known_hosts").string(), {});
    ASSERT_TRUE(store) << store.error().text();
    auto req = request();
    req.hostKeyCallback = (*store)->Callback().value();

    auto r = Install(util::Context::background(), req);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->hostKey);
    EXPECT_EQ(r->hostKey->kind, "unknown");
    EXPECT_EQ(r->message, r->hostKey->text());
    EXPECT_THAT(r->message, HasSubstr("is not trusted yet"));
    EXPECT_FALSE(r->ok || r->manual || r->installed);
    EXPECT_FALSE(fs::exists(authorizedKeys()));

    ASSERT_TRUE((*store)->Approve(r->hostKey->address, r->hostKey->fingerprint));
    req.hostKeyCallback = (*store)->Callback().value();
    auto approved = Install(util::Context::background(), req);
    ASSERT_TRUE(approved) << approved.error().text();
    EXPECT_TRUE(approved->ok) << approved->message;
}

TEST_F(Installing, KeyThatCannotLogInIsNotConfirmed) {
    start(homeKeys());
    auto other = Generate(keys.path().string(), "other", {}, {});
    ASSERT_TRUE(other);
    auto req = request();
    req.privateKeyPath = other->privateKeyPath;  // does not match the installed public key
    auto r = Install(util::Context::background(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->manual);
    EXPECT_FALSE(r->ok || r->installed || r->verified);
    EXPECT_EQ(r->message, "This computer could not sign in with the new key, so setup is not confirmed. " +
                              ManualSetup(sshd->user()));
    EXPECT_EQ(readFile(authorizedKeys()), key.publicKey + "\n");  // the script did run
}

TEST_F(Installing, ScriptThatNeverEndsIsCutOffAtTheLimit) {
    start(homeKeys({"ForceCommand sleep 600"}));
    auto req = request();
    req.timeout = 4s;
    const auto started = Clock::now();
    auto r = Install(util::Context::background(), req);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->manual);
    EXPECT_FALSE(r->ok || r->installed);
    EXPECT_EQ(r->message, "The key could not be added on the server. " + ManualSetup(sshd->user()));
    EXPECT_LT(took, 4s + 3s);
    EXPECT_TRUE(noConnectionLeft());
}

TEST_F(Installing, BadInputIsRefusedBeforeAnyConnection) {
    orvanta::testing::EchoServer listener;  // counts the connections it is offered
    auto base = [&] {
        InstallRequest r;
        r.host = "127.0.0.1";
        r.port = listener.port();
        r.user = "someone";
        r.password = util::Secret(std::string_view("pw-not-in-the-script"));
        r.publicKey = key.publicKey;
        r.privateKeyPath = key.privateKeyPath;
        r.timeout = 5s;
        r.hostKeyCallback = acceptAll();
        return r;
    };
    struct Case {
        std::string what;
        std::function<void(InstallRequest&)> change;
        std::string message;
    } cases[] = {
        {"comment with a space", [](auto& r) { r.publicKey = std::string(kKey) + " two words"; },
         "the public key could not be installed"},
        {"private key text", [](auto& r) { r.publicKey = "-----BEGIN OPENSSH PRIVATE KEY-----"; },
         "the public key could not be installed"},
        {"two keys", [](auto& r) { r.publicKey = std::string(kKey) + "\n" + std::string(kKey) + "\n"; },
         "the public key could not be installed"},
        {"certificate", [](auto& r) { r.publicKey = "ssh-ed25519-cert-v01@openssh.com AAAA"; },
         "the public key could not be installed"},
        {"no verifier", [](auto& r) { r.hostKeyCallback = nullptr; }, "SSH host key verification is not configured"},
        {"blank host", [](auto& r) { r.host = " "; }, "enter the server address and SSH username"},
        {"blank user", [](auto& r) { r.user = ""; }, "enter the server address and SSH username"},
        {"blank password", [](auto& r) { r.password = util::Secret(std::string_view("  ")); },
         "enter the SSH password for this account"},
        {"no private key", [](auto& r) { r.privateKeyPath = ""; }, "choose the private key that matches this public key"},
        {"password inside the script", [](auto& r) { r.password = util::Secret(std::string_view("authorized_keys")); },
         "key setup was cancelled"},
    };
    for (const auto& c : cases) {
        auto req = base();
        c.change(req);
        auto r = Install(util::Context::background(), req);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.message) << c.what;
    }
    EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace
}  // namespace orvanta::sshkeys
