// SSH session operations through the bound operations, as the page calls them: a real sshd with
// the test Orvanta Server behind it, the real Secret Service (the binary runs under with-keyring),
// real profile, known_hosts and config.json files in a temporary configuration folder.

#include <gtest/gtest.h>

#include "recording_shell.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/system.h"
#include "app/app.h"
#include "config/config.h"
#include "creds/keyring.h"
#include "sshd.h"
#include "test_server.h"

using namespace orvanta;
namespace fixture = orvanta::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Statuses = std::vector<std::string>;

// Counts the entries of /proc/self/fd, so it works on Linux only. The directory iterator holds a
// descriptor of its own while it runs, which adds the same one to each result; compare results
// with each other and do not read them as exact totals.
int openDescriptors() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, not an error.
std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `dir` that holds `needle`.
std::vector<std::string> filesHolding(const fs::path& dir, const std::string& needle) {
    // The needle must not be empty, since find() would then match every file. A file that cannot
    // be read counts as empty and is not listed, so an empty result covers readable files only.
    std::vector<std::string> hits;
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
        if (e.is_regular_file() && fileText(e.path()).find(needle) != std::string::npos) hits.push_back(e.path());
    }
    return hits;
}

// Puts the app, a test server and a real sshd on loopback. The sshd accepts the generated key, so
// a tunnel that the app opens on a local port ends at the test server, and a request to that port
// shows whether the whole path works. Tests send the JSON the page would send and then check the
// answer, the recorded statuses and the state of the tunnels.
struct SSHAppTest : ::testing::Test {
    // The first member, so it is destroyed last, after the app, the server and the sshd that use
    // files in it.
    fixture::TempDir home;
    std::unique_ptr<fixture::Sshd> sshd;
    // Lies beside the configuration folder and not inside it, as a user's own key would.
    fs::path key;
    fixture::TestServer server;
    fixture::RecordingShell shell;
    std::unique_ptr<app::App> app;
    app::Dispatcher dispatcher;

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        auto d = fixture::Sshd::Start();
        ASSERT_TRUE(d) << d.error().text();
        sshd = std::move(*d);
        key = home.path() / "id_ed25519";
        ASSERT_TRUE(fixture::generateKey(key, "ed25519"));
        ASSERT_TRUE(sshd->authorize(fixture::publicKeyLine(key.string() + ".pub")));
        ASSERT_TRUE(server.start());
        app = newApp();
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp failed, and app is then still null.
        if (app) app->shutdown(&shell);
        app.reset();
    }

    fs::path configDir() const { return home.path() / "config" / "Orvanta Desktop"; }

    std::unique_ptr<app::App> newApp() {
        auto a = std::make_unique<app::App>(std::make_shared<creds::Keyring>());
        // Wires up SSH before startup. An app without this call answers each SSH operation with
        // "SSH is not available".
        a->initConnectIn(configDir(), {});
        a->startup(&shell);
        dispatcher = app::Dispatcher{};
        a->registerOperations(dispatcher);
        return a;
    }

    util::Result<json> call(const std::string& name, json args = json::array()) { return dispatcher.call(name, args); }

    // Builds a profile without an id, which makes it a new one to the app; tests add the id to
    // address a saved profile. remoteHost and remotePort are resolved from the sshd's side and
    // lead to the test server, while localPort is where the app listens.
    json profile(const std::string& name, int localPort) const {
        return json{{"name", name},
                    {"sshHost", "127.0.0.1"},
                    {"sshPort", sshd->port()},
                    {"username", sshd->user()},
                    {"authMethod", "privatekey"},
                    {"privateKeyPath", key.string()},
                    {"remoteHost", "127.0.0.1"},
                    {"remotePort", server.port()},
                    {"localPort", localPort}};
    }
    // With the token left empty, the app falls back on the one stored at an earlier connect.
    json request(const json& p, const std::string& token = "") const {
        return json{{"profile", p}, {"token", token}, {"passphrase", ""}, {"password", ""}};
    }
    std::string token() const { return server.options().token; }

    // A new profile connected after its host key was trusted through the prompt; returns its id.
    std::string connectFresh(const std::string& name, int localPort) {
        // Uses EXPECT and early returns, because ASSERT cannot be used in a function that returns
        // a value. On failure the id is empty, so callers must check it before going on.
        auto first = call("ConnectSSH", json::array({request(profile(name, localPort), token())}));
        EXPECT_TRUE(first) << first.error().text();
        if (!first) return {};
        // The question comes only while known_hosts lacks this sshd. Later connects in the same
        // test go straight through.
        if (first->contains("host_key")) {
            const json& hk = (*first)["host_key"];
            EXPECT_TRUE(call("ApproveSSHHostKey", json::array({hk["address"], hk["fingerprint"]})));
            // The page repeats the connect with the profile as saved by the first attempt.
            auto saved = profile(name, localPort);
            saved["id"] = (*first)["profile_id"];
            first = call("ConnectSSH", json::array({request(saved, token())}));
            EXPECT_TRUE(first) << first.error().text();
            if (!first) return {};
        }
        EXPECT_EQ((*first)["connected"], true) << first->dump();
        return (*first).value("profile_id", "");
    }

    // Sends a real API check through the given local port, with a limit of ten seconds. It is true
    // only if the listener, the SSH connection and the server behind it all work and the token is
    // accepted.
    bool healthy(int port) const {
        auto c = api::Client::New("http://127.0.0.1:" + std::to_string(port), token());
        if (!c) return false;
        return static_cast<bool>(api::Verify(**c, util::Context::background().withTimeout(std::chrono::seconds(10))));
    }
};

}  // namespace

TEST_F(SSHAppTest, UnknownHostApproveConnectAndRestoreAfterARestart) {
    const int port = fixture::unusedPort();
    shell.take();
    auto first = call("ConnectSSH", json::array({request(profile("lab", port), token())}));
    ASSERT_TRUE(first) << first.error().text();
    // An unknown host is an ordinary answer that carries a host_key object, not an error, so both
    // the result and the key have to be checked.
    ASSERT_TRUE(first->contains("host_key")) << first->dump();
    const json hk = (*first)["host_key"];
    EXPECT_EQ(hk["kind"], "unknown");
    EXPECT_EQ(hk["can_approve"], true);
    EXPECT_EQ((*first)["connected"], false);
    EXPECT_EQ((*first)["connection_mode"], "ssh");
    EXPECT_EQ((*first)["profile_name"], "lab");
    EXPECT_EQ(shell.take(), (Statuses{"Opening SSH tunnel…", hk["message"].get<std::string>()}));

    // The leading blank in the address is deliberate: approval has to trim it, or the key would be
    // saved under an address that the next connect does not find.
    ASSERT_TRUE(call("ApproveSSHHostKey", json::array({" " + hk["address"].get<std::string>(), hk["fingerprint"]})));
    EXPECT_EQ(shell.take(), Statuses{"SSH host key saved"});

    auto saved = profile("lab", port);
    // The first attempt already saved the profile. Its id makes the second attempt continue with
    // that one.
    saved["id"] = (*first)["profile_id"];
    auto s = call("ConnectSSH", json::array({request(saved, token())}));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)["connected"], true);
    EXPECT_EQ((*s)["connection_mode"], "ssh");
    EXPECT_EQ((*s)["ssh_host"], "127.0.0.1");
    // The session names the SSH host and not the local end of the tunnel; the forwarded port and
    // the target have fields of their own.
    EXPECT_EQ((*s)["host"], "127.0.0.1");
    EXPECT_EQ((*s)["local_port"], port);
    EXPECT_EQ((*s)["remote_target"], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(shell.take(), (Statuses{"Opening SSH tunnel…", "Connected to 127.0.0.1"}));
    EXPECT_TRUE(healthy(port));
    auto file = config::Load();
    // Reads the config.json that the app has just written, since XDG_CONFIG_HOME points into the
    // same temporary folder.
    ASSERT_TRUE(file);
    EXPECT_EQ(file->connectionMode, "ssh");
    EXPECT_EQ(file->activeProfileID, (*s)["profile_id"]);

    // A restart restores the connection through the saved profile.
    app->shutdown(&shell);
    // The explicit shutdown comes first because newApp() runs before the assignment destroys the
    // old app, whose tunnel would otherwise still hold the local port.
    app = newApp();
    shell.take();
    auto restored = call("RestoreSession");
    ASSERT_TRUE(restored);
    EXPECT_EQ((*restored)["connected"], true) << restored->dump();
    EXPECT_EQ((*restored)["connection_mode"], "ssh");
    EXPECT_TRUE(healthy(port));

    // Nothing secret reached a file.
    EXPECT_TRUE(filesHolding(home.path() / "config", token()).empty());
    // The wider search also covers what lies beside the configuration folder.
    EXPECT_TRUE(filesHolding(home.path(), token()).empty());
}

TEST_F(SSHAppTest, ConnectAndDisconnectCyclesLeaveNoDescriptorBehind) {
    const int port = fixture::unusedPort();
    const std::string a = connectFresh("a", port);
    ASSERT_FALSE(a.empty());
    auto p = profile("a", port);
    p["id"] = a;
    // One count per cycle, each taken after Disconnect. A leak of one descriptor per cycle would
    // put counts[5] three above counts[2], while what the early cycles open for good is already in
    // both.
    std::vector<int> counts;
    for (int i = 0; i < 6; ++i) {
        auto s = call("ConnectSSH", json::array({request(p)}));
        ASSERT_TRUE(s && (*s)["connected"] == true) << (s ? s->dump() : s.error().text());
        // The tunnel carries a request in each cycle, so descriptors of forwarded connections are
        // part of the count and not just the listener's.
        ASSERT_TRUE(healthy(port));
        ASSERT_TRUE(call("Disconnect"));
        counts.push_back(openDescriptors());
    }
    // The first cycles open what stays open for the life of the process (the keyring's bus).
    EXPECT_EQ(counts[2], counts.back()) << ::testing::PrintToString(counts);
}

TEST_F(SSHAppTest, SwitchBetweenProfilesOnOnePortAndBackToDirect) {
    const int port = fixture::unusedPort();
    const std::string a = connectFresh("a", port);
    ASSERT_FALSE(a.empty());
    // Another profile on the same local port: checked beside the running tunnel, then moved.
    auto s = call("ConnectSSH", json::array({request(profile("b", port), token())}));
    // Profile b wants the port that a's tunnel still holds. It is first tried on a temporary port
    // and takes over the shared one after that has worked.
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)["connected"], true);
    EXPECT_EQ((*s)["profile_name"], "b");
    EXPECT_EQ((*s)["local_port"], port);
    // Belongs to the current app, so it must not be used once app is replaced.
    const auto& tunnels = *app->ssh().tunnels;
    EXPECT_FALSE(tunnels.Status(a).listenerActive);
    EXPECT_TRUE(tunnels.Status((*s)["profile_id"].get<std::string>()).listenerActive);
    // The trial tunnel runs under the name "probe:switch:" and the profile id. It has to be gone
    // once the profile has its real port.
    EXPECT_FALSE(tunnels.Status("probe:switch:" + (*s)["profile_id"].get<std::string>()).listenerActive);
    EXPECT_TRUE(healthy(port));

    // A direct connect stops every tunnel.
    auto d = call("Connect", json::array({server.url(), token()}));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ((*d)["connection_mode"], "direct");
    EXPECT_FALSE(tunnels.HasActive());

    // And back to SSH from the live direct connection.
    auto pa = profile("a", port);
    pa["id"] = a;
    // The request carries no token, so this also shows that the one stored for the earlier connect
    // is still there after the switch to direct.
    auto back = call("ConnectSSH", json::array({request(pa)}));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)["connected"], true);
    EXPECT_EQ((*back)["profile_id"], a);
}

TEST_F(SSHAppTest, AFailedSwitchKeepsThePreviousConnectionAnswering) {
    const int port = fixture::unusedPort();
    const std::string a = connectFresh("a", port);
    ASSERT_FALSE(a.empty());
    shell.take();
    // Profile b's server refuses the token: the switch fails after its tunnel was up.
    auto s = call("ConnectSSH", json::array({request(profile("b", port), "orv_wrong")}));
    // The SSH login itself works. The refusal comes from the server behind the tunnel, so there is
    // a trial tunnel to clean up.
    ASSERT_FALSE(s);
    EXPECT_EQ(shell.take(), (Statuses{"Opening SSH tunnel…", "Could not connect"}));
    auto cur = call("GetSession");
    ASSERT_TRUE(cur);
    EXPECT_EQ((*cur)["connected"], true);
    EXPECT_EQ((*cur)["profile_id"], a);
    EXPECT_TRUE(healthy(port));
    // Counts listeners over all tunnels. Exactly one means that profile a kept its tunnel and that
    // neither b nor its trial tunnel stayed behind.
    int active = 0;
    for (const auto& st : app->ssh().tunnels->Statuses()) active += st.listenerActive ? 1 : 0;
    EXPECT_EQ(active, 1);
}

TEST_F(SSHAppTest, PortReleaseQuestionAndConfirmation) {
    const int port = fixture::unusedPort();
    const std::string a = connectFresh("a", port);
    ASSERT_FALSE(a.empty());
    // Without a temporary port, b cannot be tried beside the running tunnel. That leaves only
    // giving up a's port first, which the app must not do without asking.
    app->ssh().service->FreePort = [] { return util::Result<int>(util::fail("no temporary local port is available")); };
    auto asked = call("ConnectSSH", json::array({request(profile("b", port), token())}));
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ((*asked)["needs_port_release"], true);
    EXPECT_NE((*asked)["port_message"].get<std::string>().find("Releasing that port interrupts the current session"),
              std::string::npos);
    // The question names the profile that is still connected, a, and not the requested one.
    EXPECT_EQ((*asked)["profile_id"], a);
    EXPECT_TRUE(app->ssh().tunnels->Status(a).listenerActive);

    auto req = request(profile("b", port), token());
    // This is the user's consent. With it the app may stop a's tunnel before b has been proven to
    // work.
    req["release_port"] = true;
    auto released = call("ConnectSSH", json::array({req}));
    ASSERT_TRUE(released) << released.error().text();
    EXPECT_EQ((*released)["connected"], true);
    EXPECT_EQ((*released)["profile_name"], "b");
    EXPECT_FALSE(app->ssh().tunnels->Status(a).listenerActive);
    EXPECT_TRUE(healthy(port));
}

TEST_F(SSHAppTest, TestSSHChangesNothingAndDeleteOfTheActiveProfileEndsTheSession) {
    const int port = fixture::unusedPort();
    const std::string a = connectFresh("a", port);
    ASSERT_FALSE(a.empty());
    // A full copy of the session, compared as a whole below, so a change in any field would show.
    const json before = *call("GetSession");
    shell.take();
    // Uses a free port of its own, so the test does not collide with the running tunnel.
    auto other = profile("probe-only", fixture::unusedPort());
    auto tested = call("TestSSH", json::array({request(other, token())}));
    ASSERT_TRUE(tested) << tested.error().text();
    EXPECT_EQ((*tested)["notice"], "SSH connection succeeded. The current session was not changed.");
    EXPECT_EQ(shell.take(), (Statuses{"Testing SSH connection…", "SSH connection succeeded"}));
    EXPECT_EQ(*call("GetSession"), before);
    EXPECT_EQ(call("ListSSHProfiles")->size(), 1u);  // a test saves no profile

    // Deleting the connected profile has to stop its tunnel, end the session and clear it from
    // config.json. A leftover id would send the next start looking for a profile that no longer
    // exists.
    ASSERT_TRUE(call("DeleteSSHProfile", json::array({a})));
    EXPECT_EQ(shell.take(), Statuses{"SSH profile removed"});
    auto s = call("GetSession");
    EXPECT_EQ((*s)["connected"], false);
    EXPECT_FALSE(app->ssh().tunnels->HasActive());
    EXPECT_EQ(config::Load()->connectionMode, "direct");
    EXPECT_TRUE(config::Load()->activeProfileID.empty());
    EXPECT_TRUE(call("ListSSHProfiles")->empty());
}

TEST_F(SSHAppTest, TwoOverlappingConnectsMakeOneTunnel) {
    const int port = fixture::unusedPort();
    const std::string a = connectFresh("a", port);
    ASSERT_FALSE(a.empty());
    // Starts both threads from a state without tunnels, so that each of them would have reason to
    // open one on the same port.
    ASSERT_TRUE(call("Disconnect"));
    auto p = profile("a", port);
    p["id"] = a;
    // Each thread writes only its own result, and both are read after the joins, so no lock is
    // needed. The initial errors are there to be overwritten.
    util::Result<json> r1 = util::fail("unset"), r2 = util::fail("unset");
    std::thread t1([&] { r1 = call("ConnectSSH", json::array({request(p)})); });
    std::thread t2([&] { r2 = call("ConnectSSH", json::array({request(p)})); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1) << r1.error().text();
    ASSERT_TRUE(r2) << r2.error().text();
    EXPECT_EQ((*r1)["connected"], true);
    EXPECT_EQ((*r2)["connected"], true);
    // Both callers report success, yet only one listener may exist: the second connect must not
    // leave an extra tunnel beside the first.
    int active = 0;
    for (const auto& st : app->ssh().tunnels->Statuses()) active += st.listenerActive ? 1 : 0;
    EXPECT_EQ(active, 1);
}

TEST_F(SSHAppTest, TimingFieldsTheFormDoesNotShowKeepTheirStoredValues) {
    auto p = profile("a", fixture::unusedPort());
    p["connectTimeoutSec"] = 7;
    p["keepaliveSec"] = 11;
    p["maxReconnects"] = 2;
    auto saved = call("SaveSSHProfile", json::array({p}));
    ASSERT_TRUE(saved) << saved.error().text();
    // Has the same id but lacks the three timing fields, as the page's form does. Missing fields
    // must mean "keep the stored value" for a saved profile, or a mere rename would reset 7, 11
    // and 2 to the defaults.
    json form = profile("renamed", p["localPort"]);
    form["id"] = (*saved)["id"];
    auto again = call("SaveSSHProfile", json::array({form}));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["name"], "renamed");
    EXPECT_EQ((*again)["connectTimeoutSec"], 7);
    EXPECT_EQ((*again)["keepaliveSec"], 11);
    EXPECT_EQ((*again)["maxReconnects"], 2);
    auto fresh = call("SaveSSHProfile", json::array({profile("new", fixture::unusedPort())}));
    ASSERT_TRUE(fresh);
    // A profile without an id has nothing stored to keep, so the default of 20 applies.
    EXPECT_EQ((*fresh)["connectTimeoutSec"], 20);
}

TEST(SSHAppWiring, AnInvalidProfileFileLeavesDirectConnectionsWorking) {
    fixture::TempDir dir;
    fixture::TestServer server;
    ASSERT_TRUE(server.start());
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    const fs::path folder = dir.path() / "config" / "Orvanta Desktop";
    fs::create_directories(folder);
    // The empty sshHost makes the profile invalid. The temporary stream closes at the end of this
    // statement, so the file is complete before the app reads it.
    std::ofstream(folder / "ssh-profiles.json") << R"({"profiles":[{"id":"x","name":"bad","sshHost":"","username":"u",)"
                                                  R"("authMethod":"agent"}]})";
    app::App a(std::make_shared<creds::Keyring>());
    a.initConnectIn(folder, {});
    fixture::RecordingShell shell;
    a.startup(&shell);
    app::Dispatcher d;
    a.registerOperations(d);
    auto list = d.call("ListSSHProfiles", json::array());
    ASSERT_FALSE(list);
    // The message has to name the faulty profile, so that the user can find it in the file.
    EXPECT_NE(list.error().text().find("bad"), std::string::npos) << list.error().text();
    // Neither startup nor the failed listing may put a status in the window; the error goes to the
    // caller alone.
    EXPECT_TRUE(shell.take().empty());
    auto c = d.call("Connect", json::array({server.url(), server.options().token}));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)["connected"], true);
    // shell is declared after a and therefore destroyed before it. Shutting down here ends the
    // app's work while the shell still exists.
    a.shutdown(&shell);
}

TEST(SSHAppWiring, WithoutWiringEveryOperationSaysSSHIsNotAvailable) {
    // Neither initConnectIn nor startup is called, so the operations are bound but have no SSH
    // parts behind them.
    app::App a(std::make_shared<creds::Keyring>());
    app::Dispatcher d;
    a.registerOperations(d);
    // Empty objects and made-up ids are enough, because the answer must be the same whatever is
    // asked for.
    for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
             {"ListSSHProfiles", json::array()},
             {"SaveSSHProfile", json::array({json::object()})},
             {"DeleteSSHProfile", json::array({"x"})},
             {"ApproveSSHHostKey", json::array({"a", "b"})},
             {"ConnectSSH", json::array({json::object()})},
             {"TestSSH", json::array({json::object()})}}) {
        auto r = d.call(op, args);
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error().text(), "SSH is not available") << op;
    }
}

// SSH key setup operations: the key folder is a temporary home's ".ssh".
struct SSHKeysAppTest : SSHAppTest {
    // Read when the fixture is constructed, before SetUp changes HOME, so that TearDown can put
    // the old value back for the tests that follow.
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    void SetUp() override {
        // The base SetUp starts the app while HOME still has its old value. These tests therefore
        // depend on the key operations looking HOME up at each call and not once at startup.
        SSHAppTest::SetUp();
        fs::create_directories(home.path() / "home");
        ::setenv("HOME", (home.path() / "home").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", savedHome.c_str(), 1);
        SSHAppTest::TearDown();
    }
};

TEST_F(SSHKeysAppTest, GenerateRefusesAnUnconfirmedUnencryptedKeyAndAnswersACollision) {
    shell.take();
    // The first argument is the key's name, and an empty one stands for orvanta_ed25519. The last
    // is the consent to create a key without a passphrase.
    auto refused = call("GenerateSSHKey", json::array({"", "", "", false}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "This key would not be encrypted. Confirm that you want to create it without a passphrase.");
    // The refusal has to come before any file work, so not even the folder may have been created.
    EXPECT_FALSE(fs::exists(home.path() / "home" / ".ssh"));

    auto plain = call("GenerateSSHKey", json::array({"", "", "", true}));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ((*plain)["created"], true);
    EXPECT_EQ((*plain)["unencrypted"], true);
    EXPECT_EQ((*plain)["name"], "orvanta_ed25519");
    EXPECT_EQ((*plain)["message"], "The key was created on this computer. The private key was not sent anywhere.");
    EXPECT_FALSE(plain->contains("suggestedName"));
    EXPECT_EQ(shell.take(), Statuses{"SSH key created on this computer"});

    // The same request again finds the name in use. This is a normal answer with created false and
    // a free name to offer, and the existing files are left alone.
    auto taken = call("GenerateSSHKey", json::array({"", "", "", true}));
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ((*taken)["created"], false);
    EXPECT_EQ((*taken)["suggestedName"], "orvanta_ed25519_2");
    // rfind with position 0 can match only at the very start, so this checks how the message
    // begins.
    EXPECT_EQ((*taken)["message"].get<std::string>().rfind("Private and public key files named orvanta_ed25519", 0),
              0u);
    EXPECT_TRUE(shell.take().empty());

    // Blanks are a passphrase: the key is encrypted with them.
    auto blanks = call("GenerateSSHKey", json::array({"spaced", "   ", "   ", true}));
    // The consent flag is true here as well, but it only permits an unencrypted key; it does not
    // make one when a passphrase is given.
    ASSERT_TRUE(blanks) << blanks.error().text();
    EXPECT_EQ((*blanks)["unencrypted"], false);

    // Asks with the path of the private key, yet gets the public half back, matching what the
    // creation reported.
    auto info = call("InspectSSHPublicKey", json::array({(*plain)["privateKeyPath"]}));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ((*info)["found"], true);
    EXPECT_EQ((*info)["publicKey"], (*plain)["publicKey"]);
    EXPECT_EQ((*info)["fingerprint"], (*plain)["fingerprint"]);
}

TEST_F(SSHKeysAppTest, CopyPutsOneCanonicalLineOnTheClipboard) {
    auto line = fixture::publicKeyLine(key.string() + ".pub");
    // The leading option and the line break are dropped, while the key and its comment stay, so
    // what is pasted elsewhere is a single plain line.
    ASSERT_TRUE(call("CopySSHPublicKey", json::array({"no-pty " + line + " someone@host\n"})));
    EXPECT_EQ(shell.clipboard, line + " someone@host");
    // Text of a private key must never reach the clipboard through this operation, and the error
    // does not repeat what was passed in.
    auto priv = call("CopySSHPublicKey", json::array({fileText(key)}));
    ASSERT_FALSE(priv);
    EXPECT_EQ(priv.error().text(), "the public key could not be copied");

    // This app has had no startup call and so has no shell to hand the text to.
    app::App early(std::make_shared<creds::Keyring>());
    app::Dispatcher d;
    early.registerOperations(d);
    auto notReady = d.call("CopySSHPublicKey", json::array({line}));
    ASSERT_FALSE(notReady);
    EXPECT_EQ(notReady.error().text(), "the window is not ready");
}

TEST_F(SSHKeysAppTest, InstallAsksAboutAnUnknownHostThenSetsTheKeyUp) {
    if (!sshd->passwordLogin()) GTEST_SKIP() << "password login needs root";
    // An sshd that reads the account's own ~/.ssh/authorized_keys, where the key gets installed.
    fixture::SshdOptions options;
    // sshd keeps the first value it reads for a keyword, so a second global AuthorizedKeysFile
    // could be ignored. Inside a Match block the setting overrides the global one, and "all"
    // applies it to each login.
    options.extraConfig = {"Match all", "AuthorizedKeysFile %h/.ssh/authorized_keys"};
    auto own = fixture::Sshd::Start(options);
    ASSERT_TRUE(own) << own.error().text();
    auto generated = call("GenerateSSHKey", json::array({"install_me", "", "", true}));
    // The first condition guards the second: a failed result has no value to look into.
    ASSERT_TRUE(generated && (*generated)["created"] == true);
    const json req{{"host", "127.0.0.1"},
                   {"port", (*own)->port()},
                   {"username", (*own)->user()},
                   {"password", (*own)->password()},
                   {"public_key", (*generated)["publicKey"]},
                   {"private_key_path", (*generated)["privateKeyPath"]},
                   {"passphrase", ""}};
    shell.take();
    auto first = call("InstallSSHPublicKey", json::array({req}));
    ASSERT_TRUE(first) << first.error().text();
    // This sshd is a separate instance from the fixture's, and the app has not met its key yet. It
    // asks before the password is used, hence ok is false.
    ASSERT_TRUE(first->contains("host_key")) << first->dump();
    EXPECT_EQ((*first)["host_key"]["can_approve"], true);
    EXPECT_EQ((*first)["ok"], false);
    ASSERT_TRUE(call("ApproveSSHHostKey", json::array({(*first)["host_key"]["address"],
                                                       (*first)["host_key"]["fingerprint"]})));
    shell.take();
    // The same request is sent again unchanged. Only the approved host key makes the difference.
    auto done = call("InstallSSHPublicKey", json::array({req}));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    // Writing the key and logging in with it are reported apart, and ok alone would not show which
    // of the two took place.
    EXPECT_EQ((*done)["installed"], true);
    EXPECT_EQ((*done)["verified"], true);
    EXPECT_FALSE(done->contains("host_key"));
    EXPECT_EQ(shell.take(), (Statuses{"Setting up the SSH key…", "SSH key is ready"}));
    // The password went only into the SSH login.
    EXPECT_TRUE(filesHolding(home.path(), (*own)->password()).empty());
}

TEST_F(SSHKeysAppTest, ReadSSHConfigOffersProfilesThatSaveWithTheirJumpHost) {
    auto missing = call("ReadSSHConfig");
    ASSERT_FALSE(missing);
    // The message gives the full path, which also shows that the temporary HOME is the one being
    // used.
    EXPECT_EQ(missing.error().text(), "no SSH configuration file at " + (home.path() / "home" / ".ssh" / "config").string());

    fs::create_directories(home.path() / "home" / ".ssh");
    // ProxyJump splits into user jim, host gate.example and port 2200. "Host *" applies to inner
    // too, so its Compression is listed as unsupported next to inner's own ForwardX11. The pattern
    // itself names no machine to connect to and ends up in skipped.
    const std::string text = "Host inner\n  HostName 10.0.0.5\n  User ada\n  ProxyJump jim@gate.example:2200\n  ForwardX11 yes\nHost *\n  Compression yes\n";
    std::ofstream(home.path() / "home" / ".ssh" / "config") << text;
    auto read = call("ReadSSHConfig");
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ((*read)["hosts"].size(), 1u);
    // This and p below refer into the value held by read, so read must outlive them.
    const json& host = (*read)["hosts"][0];
    EXPECT_EQ(host["unsupported"], json::array({"ForwardX11", "Compression"}));
    EXPECT_EQ((*read)["skipped"], json::array({"*"}));
    const json& p = host["profile"];
    EXPECT_EQ(p["name"], "inner");
    EXPECT_EQ(p["jumpHost"], "gate.example");
    EXPECT_EQ(p["jumpPort"], 2200);
    EXPECT_EQ(p["jumpUsername"], "jim");
    // ProxyJump says nothing about how to log in, so the profile falls back on the agent.
    EXPECT_EQ(p["jumpAuthMethod"], "agent");

    // The offered profile is passed on as it is, so it must already hold all that saving requires.
    auto saved = call("SaveSSHProfile", json::array({p}));
    ASSERT_TRUE(saved) << saved.error().text();
    auto list = call("ListSSHProfiles");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["jumpHost"], "gate.example");
    EXPECT_EQ((*list)[0]["jumpUsername"], "jim");
    // The file was only read.
    std::ifstream in(home.path() / "home" / ".ssh" / "config");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}
