// Session state and the direct connection, against the test Orvanta Server over real HTTP and the
// real Secret Service (the binary runs under tests/fixtures/with-keyring).

#include <gtest/gtest.h>

#include "files.h"
#include "recording_shell.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "api/errors.h"
#include "app/app.h"
#include "config/config.h"
#include "creds/keyring.h"
#include "test_server.h"
#include "util/build_config.h"

using namespace orvanta;
namespace fixture = orvanta::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using orvanta::testing::RecordingShell;

using Statuses = std::vector<std::string>;

// Points the app's configuration at a temporary folder and runs one app against one test server.
// Tests call operations by name through the dispatcher and look for the effect in the returned
// session, in the statuses the shell recorded and in the text of config.json. shell.take() hands
// over the recorded statuses and empties the record, so a bare call discards earlier ones before
// the step under test.
struct SessionTest : ::testing::Test {
    fs::path home;
    fixture::TestServer server;
    RecordingShell shell;
    std::unique_ptr<app::App> app;
    // Must be refilled whenever app is replaced, because after app.reset() it still holds the
    // operations of the app that is gone. newApp() does this; tests that build an App by hand
    // repeat the same steps.
    app::Dispatcher dispatcher;  // the bound operations of `app`

    // As the last member it is destroyed first, but TearDown has reset the app by then, so the app
    // cannot write into a folder being removed.
    orvanta::testing::TempDir tmp{"orvanta-session"};  // removed with the fixture

    void SetUp() override {
        home = tmp.path();
        // An empty XDG_CONFIG_HOME counts as unset, which would lead the tests to the user's own
        // configuration folder.
        ASSERT_FALSE(home.empty());
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        ASSERT_TRUE(server.start());
        app = newApp();
    }
    void TearDown() override {
        app.reset();
        server.stop();
    }
    // Starts an app on the current folder and keyring and rebinds the dispatcher to it. In app =
    // newApp() the right side runs first, so the old app is destroyed only after the new one has
    // started. Each app has its own Keyring object over the same Secret Service, which is why a
    // restarted app finds a token stored earlier.
    std::unique_ptr<app::App> newApp() {
        auto a = std::make_unique<app::App>(std::make_shared<creds::Keyring>());
        a->startup(&shell);
        dispatcher = app::Dispatcher{};
        a->registerOperations(dispatcher);
        return a;
    }
    // Arguments are positional. A braced list of strings becomes a JSON array here; nlohmann would
    // build an object only if each element were itself a pair that begins with a string.
    util::Result<json> call(const std::string& name, json args = json::array()) { return dispatcher.call(name, args); }
    std::string token() const { return server.options().token; }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    // Empty when no config.json has been written, which the failure tests take as the sign that
    // nothing was stored.
    std::string configText() const { return fixture::readFile(home / "Orvanta Desktop" / "config.json"); }
};

}  // namespace

TEST_F(SessionTest, NoConfigReportsTheDefaultServerDisconnected) {
    json s = app->connection().session();
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["server_url"], build::kDefaultServerURL);
    EXPECT_EQ(s["connection_mode"], "direct");
    EXPECT_EQ(s["desktop_version"], "0.1.0");
    // Absent values are left out of the JSON, not sent as null or as empty strings.
    EXPECT_FALSE(s.contains("workspace"));
    EXPECT_FALSE(s.contains("auth_method"));
}

TEST_F(SessionTest, ConnectStoresTheTokenOnlyInTheKeyringAndRestores) {
    // The blanks, the /api/v1 path and the closing slash must all be dropped: server_url below has
    // to equal the bare server.url(), and config.json has to hold that same form.
    auto s = call("Connect", {"  " + server.url() + "/api/v1/  ", token()});
    ASSERT_TRUE(s) << s.error().text();
    json j = *s;
    EXPECT_EQ(j["connected"], true);
    EXPECT_EQ(j["server_url"], server.url());
    EXPECT_EQ(j["host"], host());
    EXPECT_EQ(j["auth_method"], "pat");
    EXPECT_EQ(j["connection_mode"], "direct");
    EXPECT_EQ(j["username"], server.options().username);
    EXPECT_TRUE(j["identity"]["scopes"].is_array());
    EXPECT_EQ(shell.take(), (Statuses{"Connecting…", "Connected to " + host()}));
    EXPECT_TRUE(app->connection().live());

    // config.json says where, never with what.
    EXPECT_EQ(configText(), "{\n  \"server_url\": \"" + server.url() + "\",\n  \"connection_mode\": \"direct\"\n}");
    // Searches the whole folder and not just config.json, so a token left in an extra or temporary
    // file is caught too.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = fixture::readFile(entry.path());
        EXPECT_EQ(text.find(token()), std::string::npos) << entry.path();
    }

    // An empty token finds the stored one again, however the URL is written.
    auto again = call("Connect", {server.url() + "/", ""});
    // Success here shows that the keyring entry is filed under the cleaned address; with the
    // trailing slash kept, the lookup would go to a different account.
    ASSERT_TRUE(again) << again.error().text();

    // A new start restores the connection from config.json and the keyring.
    app = newApp();
    shell.take();
    json restored = *call("RestoreSession");
    EXPECT_EQ(restored["connected"], true);
    EXPECT_EQ(shell.take(), (Statuses{"Connecting…", "Connected to " + host()}));
}

TEST_F(SessionTest, ConnectFailures) {
    // Blanks count as no token, and none is stored yet to fall back on. The missing token is what
    // gets reported, not the unexpected path in the URL.
    auto noToken = call("Connect", {server.url() + "/unknown-path", "   "});
    ASSERT_FALSE(noToken);
    EXPECT_EQ(api::FormatError(noToken.error()), "Enter a Personal Access Token.");
    // "Could not connect" does not follow, because the attempt ends before any request is made.
    EXPECT_EQ(shell.take(), (Statuses{"Connecting…"}));
    EXPECT_TRUE(server.requests().empty());

    // Carries the real prefix and 40 more characters, so it is the server that turns it down, as
    // the 401 below shows.
    const std::string wrong = std::string(build::kTokenPrefix) + std::string(40, 'f');
    auto rejected = call("Connect", {server.url(), wrong});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(api::FormatError(rejected.error()),
              "Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)");
    EXPECT_EQ(shell.take(), (Statuses{"Connecting…", "Could not connect"}));
    EXPECT_FALSE(app->connection().live());
    EXPECT_TRUE(configText().empty());  // nothing stored on failure

    // A token without the workspace scopes gets the workspaces sentence.
    fixture::Options narrow;
    // This token is valid but lacks the workspace scopes. Scopes belong to the server's options,
    // so the case needs a second server beside the fixture's.
    narrow.scopes = {"jobs:read"};
    fixture::TestServer limited(narrow);
    ASSERT_TRUE(limited.start());
    auto denied = call("Connect", {limited.url(), narrow.token});
    ASSERT_FALSE(denied);
    EXPECT_EQ(api::asError(denied.error())->message,
              "Your token does not have permission to use Workspaces. Create a Personal Access Token with the "
              "workspaces:read and workspaces:write scopes.");
}

TEST_F(SessionTest, ATokenWithControlCharactersIsRefusedBeforeAnythingIsSentOrStored) {
    const std::string refused = "The Personal Access Token contains characters that are not allowed.";
    for (const std::string op : {"Connect", "TestConnection"}) {
        // CR and LF end a header line in HTTP, so a token must not contain them. The last value
        // adds a NUL: std::string("\0x", 2) needs its explicit length, since the bare literal
        // would end at the first byte and leave the token unchanged.
        for (const std::string& bad : {token() + "\r\nX-Injected: yes", token() + "\nX-Injected: yes",
                                       token() + "\rX-Injected: yes", token() + std::string("\0x", 2)}) {
            auto r = call(op, {server.url(), bad});
            ASSERT_FALSE(r) << op;
            EXPECT_EQ(api::FormatError(r.error()), refused) << op;
        }
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(configText().empty());
    EXPECT_FALSE(app->connection().live());
    // Nothing reached the credential store: an empty token finds nothing.
    auto later = call("Connect", {server.url(), ""});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "Enter a Personal Access Token.");

    // A token that reached the store some other way is refused where it is read back.
    ASSERT_TRUE(call("Connect", {server.url(), token()}));
    // Writes past the check in Connect, into the same account that Connect uses, and so replaces
    // the good token stored just above.
    ASSERT_TRUE(creds::Keyring().Set(creds::DirectAccount(server.url()),
                                     util::Secret(token() + "\r\nX-Injected: yes")));
    app = newApp();
    shell.take();
    // Cleared here so that the last check covers both the restore and the connect with an empty
    // token: neither may send a request.
    server.clearRequests();
    json restored = *call("RestoreSession");
    EXPECT_EQ(restored["connected"], false);
    // "Could not connect" is missing, unlike in a restore that the server refuses, because the
    // stored token is turned down before anything is sent.
    EXPECT_EQ(shell.take(), (Statuses{"Connecting…", "Saved connection could not be restored. Sign in again."}));
    auto stored = call("Connect", {server.url(), ""});
    ASSERT_FALSE(stored);
    EXPECT_EQ(api::FormatError(stored.error()), refused);
    EXPECT_TRUE(server.requests().empty());
    (void)creds::Keyring().Delete(creds::DirectAccount(server.url()));
}

TEST_F(SessionTest, TestConnectionNeverChangesTheSession) {
    auto tested = call("TestConnection", {server.url(), token()});
    ASSERT_TRUE(tested) << tested.error().text();
    json j = *tested;
    EXPECT_EQ(j["connected"], true);
    EXPECT_EQ(j["connection_mode"], "direct");
    EXPECT_EQ(j["auth_method"], "pat");
    EXPECT_EQ(j["notice"], "Connection succeeded for " + host() + ". The current session was not changed.");
    EXPECT_EQ(shell.take(), (Statuses{"Testing connection…", "Connected to " + host()}));
    // The result above describes the connection that was tried. The app's own session is asked for
    // separately and must still be disconnected.
    EXPECT_EQ(json(app->connection().session())["connected"], false);
    EXPECT_TRUE(configText().empty());
    // Nothing went to the keyring either: an empty token finds nothing.
    auto later = call("Connect", {server.url(), ""});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "Enter a Personal Access Token.");
}

TEST_F(SessionTest, DisconnectSkipsTheNextRestoreUntilTheNextConnect) {
    ASSERT_TRUE(call("Connect", {server.url(), token()}));
    json s = *call("NewWorkspace");
    EXPECT_EQ(s["connected"], true);
    EXPECT_FALSE(s.contains("workspace"));
    shell.take();

    json after = *call("Disconnect");
    EXPECT_EQ(after["connected"], false);
    // The address outlives the session, so the user can sign in again without typing it.
    EXPECT_EQ(after["server_url"], server.url());
    EXPECT_EQ(shell.take(), (Statuses{"Not connected"}));
    EXPECT_EQ(configText(), "{\n  \"server_url\": \"" + server.url() +
                                "\",\n  \"connection_mode\": \"direct\",\n  \"skip_restore\": true\n}");
    auto guarded = app->requireClient();
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().text(), "Connect to an Orvanta Server first.");

    // The token is still in the keyring, so skip_restore in config.json is the one thing that
    // keeps the new app from connecting.
    app = newApp();
    server.clearRequests();
    json restored = *call("RestoreSession");
    EXPECT_EQ(restored["connected"], false);
    EXPECT_EQ(shell.take(), (Statuses{"Not connected"}));
    EXPECT_TRUE(server.requests().empty());

    // The empty token works because Disconnect left the stored one in place. A successful connect
    // also removes the flag, so the next start restores again.
    ASSERT_TRUE(call("Connect", {server.url(), ""}));
    EXPECT_EQ(configText().find("skip_restore"), std::string::npos);
}

TEST_F(SessionTest, DisconnectSaysWhenStayingSignedOutCouldNotBeRecorded) {
    ASSERT_TRUE(call("Connect", {server.url(), token()}));
    shell.take();
    // config.json that cannot be read (here: a folder in its place) is never overwritten.
    const fs::path config = home / "Orvanta Desktop" / "config.json";
    fs::remove(config);
    // A folder fails to open as a file even for root, whom file permissions would not hold back.
    fs::create_directory(config);
    json after = *call("Disconnect");
    EXPECT_EQ(after["connected"], false);
    EXPECT_EQ(shell.take(), (Statuses{"Not connected. Staying signed out could not be recorded, so the next start may "
                                      "connect again."}));
    EXPECT_TRUE(fs::is_directory(config));
    fs::remove(config);
}

TEST_F(SessionTest, RestoreWithARejectedTokenAsksToSignInAgain) {
    ASSERT_TRUE(call("Connect", {server.url(), token()}));
    fixture::Options other;
    other.token = std::string(build::kTokenPrefix) + std::string(40, 'a');
    fixture::TestServer replaced(other);
    // The same address now answers with another token.
    int port = server.port();
    // The saved address contains the port, so the first server has to release it before the second
    // can listen there. TearDown calls stop() again on this server.
    server.stop();
    ASSERT_TRUE(replaced.start("127.0.0.1", port));
    app = newApp();
    shell.take();
    json restored = *call("RestoreSession");
    EXPECT_EQ(restored["connected"], false);
    // The connect attempt reports its own failure first, then the restore adds what the user has
    // to do.
    EXPECT_EQ(shell.take(),
              (Statuses{"Connecting…", "Could not connect", "Saved connection could not be restored. Sign in again."}));
}

TEST_F(SessionTest, ARestoreStartedAheadIsTakenByTheFirstRestoreSessionOnly) {
    ASSERT_TRUE(call("Connect", {server.url(), token()}));
    // Destroyed before the requests are cleared, so the old app cannot add to the count taken
    // below.
    app.reset();
    server.clearRequests();
    // A new start: the restore begins before the window is there.
    app = std::make_unique<app::App>(std::make_shared<creds::Keyring>());
    app->restoreAhead();
    app->startup(&shell);
    dispatcher = app::Dispatcher{};
    app->registerOperations(dispatcher);
    json restored = *call("RestoreSession");
    EXPECT_EQ(restored["connected"], true);
    EXPECT_EQ(restored["username"], server.options().username);
    // Each comparison adds 0 or 1. One connection check asks for this path once, so the total
    // tells how many restores really ran.
    auto systemChecks = [&] {
        int n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/v1/system";
        return n;
    };
    EXPECT_EQ(systemChecks(), 1);  // the page's call did not check again
    // A reload of the page restores afresh.
    shell.take();
    EXPECT_EQ((*call("RestoreSession"))["connected"], true);
    EXPECT_EQ(shell.take(), (Statuses{"Connecting…", "Connected to " + host()}));
    EXPECT_EQ(systemChecks(), 2);
}

TEST_F(SessionTest, ARestoreAheadThatHasEndedIsHandedToThePageOnce) {
    ASSERT_TRUE(call("Connect", {server.url(), token()}));
    app.reset();
    server.clearRequests();
    app = std::make_unique<app::App>(std::make_shared<creds::Keyring>());
    app->restoreAhead();
    std::optional<app::Session> handed;
    // Polls for at most 1000 rounds of 10 ms, about ten seconds, and stops as soon as a session is
    // handed over.
    for (int i = 0; i < 1000 && !handed; i++) {
        handed = app->takeRestoredAheadIfDone();
        if (!handed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->connected);
    EXPECT_EQ(handed->username, server.options().username);
    // The result was moved out by the first successful take, so a second one finds nothing.
    EXPECT_FALSE(app->takeRestoredAheadIfDone());
    // Nothing is left for RestoreSession to wait for: a reload of the page restores afresh.
    app->startup(&shell);
    dispatcher = app::Dispatcher{};
    app->registerOperations(dispatcher);
    EXPECT_EQ((*call("RestoreSession"))["connected"], true);
    int systemChecks = 0;
    for (const auto& r : server.requests()) systemChecks += r.path == "/api/v1/system";
    // One check came from the restore ahead and one from RestoreSession.
    EXPECT_EQ(systemChecks, 2);
}

TEST_F(SessionTest, ARestoreAheadThePageNeverTakesEndsWithTheWindow) {
    ASSERT_TRUE(call("Connect", {server.url(), token()}));
    app.reset();
    // Queued after the old app is gone, so that the slow reply goes to the restore ahead. It holds
    // that restore for 60 seconds.
    server.respondNext({"GET", "/api/v1/system"}, fixture::CannedReply::slow(std::chrono::seconds(60)));
    app = std::make_unique<app::App>(std::make_shared<creds::Keyring>());
    app->restoreAhead();
    app->startup(&shell);
    // Still running: the page is served without it, at once.
    EXPECT_FALSE(app->takeRestoredAheadIfDone());
    // The time covers both shutdown and destruction. Staying under 20 seconds against a 60-second
    // reply shows that the pending request is abandoned, not waited for.
    const auto t0 = std::chrono::steady_clock::now();
    app->shutdown(&shell);
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}
