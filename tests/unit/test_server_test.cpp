// The test Orvanta Server over real HTTP on loopback: token and scope checks, the catalog
// records, canned replies, the request log, and the standalone program.

#include "test_server.h"
#include "util/build_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

// Tests in the first group run a server inside the test process, send it requests through httplib
// clients and compare status, headers and parsed JSON with what the server's own options say. The
// standalone tests start a child process instead, learn its port from the line it prints on
// standard output, and judge it by its replies and exit status. Server state such as queued canned
// replies and the request log changes with each request, so the order of calls inside a test
// matters.
extern char** environ;

namespace orvanta::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every wait has a limit, so a server that hangs fails the test instead of blocking it. Tests
// about slow replies pass their own read timeout, shorter or longer than the delay they set up.
std::unique_ptr<httplib::Client> clientFor(const std::string& url, std::chrono::milliseconds readTimeout = 5s) {
    auto client = std::make_unique<httplib::Client>(url);
    client->set_connection_timeout(5s);
    client->set_read_timeout(readTimeout);
    client->set_write_timeout(5s);
    return client;
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value, for which
// is_object() is false. The result is dereferenced here, so callers must first assert that a reply
// arrived.
json bodyOf(const httplib::Result& res) { return json::parse(res->body, nullptr, false); }

// Checks the error envelope and returns its "error" object.
json envelopeOf(const httplib::Result& res) {
    const json body = bodyOf(res);
    EXPECT_TRUE(body.is_object()) << res->body;
    if (!body.is_object() || !body.contains("error")) return json::object();
    const json& error = body["error"];
    EXPECT_TRUE(error["code"].is_string()) << res->body;
    EXPECT_TRUE(error["message"].is_string()) << res->body;
    // Only the presence of the key is checked, because null is a legal value for it, as the canned
    // 503 body further down shows.
    EXPECT_TRUE(error.contains("details")) << res->body;
    EXPECT_NE(res->get_header_value("Content-Type").find("application/json"), std::string::npos);
    return error;
}

// GoogleTest builds a new fixture object for each test, so canned replies and logged requests do
// not carry over from one test to the next.
class TestServerTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a running
    // server.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    TestServer server;
};

TEST_F(TestServerTest, ChecksTheBearerTokenOnProtectedRoutes) {
    const std::string token = server.options().token;
    ASSERT_TRUE(token.starts_with(build::kTokenPrefix));
    EXPECT_EQ(token.size(), 4u + 40u);
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));

    // messagePart is read only for 401 rows, which is why the accepted rows can leave it null.
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
        const char* messagePart;
    };
    // The wrong token is the right one with a character added, so a check that compared only the
    // leading part would let it through. The last row requires the scheme name to match without
    // regard to case.
    const Case cases[] = {
        {"no header", {}, 401, "Authentication required"},
        {"wrong token", bearer(token + "0"), 401, "Invalid Personal Access Token"},
        {"empty bearer", {{"Authorization", "Bearer "}}, 401, "Invalid"},
        {"other scheme", {{"Authorization", "Basic " + token}}, 401, "Invalid"},
        {"right token", bearer(token), 200, nullptr},
        {"scheme in lower case", {{"Authorization", "bearer " + token}}, 200, nullptr},
    };
    auto client = clientFor(server.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = client->Get("/api/v1/formats", c.headers);
        // A result converts to false when no response arrived at all, and reading its status would
        // then dereference null. That makes this an ASSERT and the checks after it EXPECTs.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 401) {
            const json error = envelopeOf(res);
            EXPECT_EQ(error["code"], "unauthorized");
            EXPECT_NE(error["message"].get<std::string>().find(c.messagePart), std::string::npos);
            EXPECT_TRUE(res->has_header("WWW-Authenticate"));
            // The wrong-token and other-scheme rows both send the full real token inside the
            // header, so a message quoting the header would be caught here.
            EXPECT_EQ(res->body.find(token), std::string::npos) << "a refusal must not echo the token";
        }
    }

    // Open routes answer without a token, whatever Authorization says.
    for (const httplib::Headers& headers : {httplib::Headers{}, bearer("orv_nope")}) {
        auto system = client->Get("/api/v1/system", headers);
        ASSERT_TRUE(system);
        EXPECT_EQ(system->status, 200);
        const json info = bodyOf(system);
        // value() with a default turns a missing key into an empty string, which fails the
        // expectation instead of throwing.
        EXPECT_FALSE(info.value("gdal_version", "").empty());
        EXPECT_FALSE(info.value("deployment", "").empty());
        EXPECT_TRUE(info["features"].is_object());
        EXPECT_EQ(info["version"], server.options().serverVersion);

        auto health = client->Get("/healthz", headers);
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        EXPECT_EQ(health->get_header_value("Content-Type"), "text/plain");
    }

    // Unknown paths and methods still answer with the envelope.
    auto missing = client->Get("/api/v1/nothing-here", bearer(token));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(envelopeOf(missing)["code"], "not_found");
    // The path exists but not for this method, so the answer must be 405 and not the 404 of an
    // unknown path.
    auto wrongMethod = client->Delete("/api/v1/formats", bearer(token));
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 405);
}

// This test does not use the fixture, because each row needs a server built with its own scopes.
TEST(TestServerScopes, AMissingScopeAnswers403NamingIt) {
    struct Case {
        std::vector<std::string> scopes;
        const char* path;
        const char* missing;  // nullptr: allowed
    };
    // Each row sends a valid token, so a refusal must be 403 and not 401. Even a token with no
    // scopes counts as authenticated and is told which scope it lacks. The scope families are
    // independent: holding both workspaces scopes does not open the account route.
    const Case cases[] = {
        {{"account:read"}, "/api/v1/transformations", "workspaces:read"},
        {{"account:read"}, "/api/v1/formats", "workspaces:read"},
        {{"account:read"}, "/api/v1/auth/me", nullptr},
        {{"workspaces:read", "workspaces:write"}, "/api/v1/auth/me", "account:read"},
        {{"workspaces:read", "workspaces:write"}, "/api/v1/transformations", nullptr},
        {{}, "/api/v1/transformations", "workspaces:read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(c.scopes.size()) + " scopes");
        Options options;
        options.scopes = c.scopes;
        TestServer server(options);
        ASSERT_TRUE(server.start());
        auto res = clientFor(server.url())->Get(c.path, bearer(options.token));
        ASSERT_TRUE(res);
        if (c.missing == nullptr) {
            EXPECT_EQ(res->status, 200);
            continue;
        }
        EXPECT_EQ(res->status, 403);
        const json error = envelopeOf(res);
        EXPECT_NE(error["message"].get<std::string>().find(c.missing), std::string::npos) << res->body;
        // The scope is also given in a field of its own, so a client need not pick it out of the
        // message text.
        EXPECT_EQ(error["details"]["required_scope"], c.missing);
    }
}

TEST_F(TestServerTest, IdentityReportsTheTokensScopes) {
    auto res = clientFor(server.url())->Get("/api/v1/auth/me", bearer(server.options().token));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const json me = bodyOf(res);
    EXPECT_EQ(me["authenticated"], true);
    EXPECT_EQ(me["username"], server.options().username);
    EXPECT_EQ(me["auth_method"], "personal_access_token");
    // The fixture's default options grant all scopes. Comparing vectors makes the order count as
    // well as the contents.
    EXPECT_EQ(me["scopes"].get<std::vector<std::string>>(), allScopes());
}

TEST_F(TestServerTest, CatalogRecordsHaveTheWireShape) {
    auto client = clientFor(server.url());
    auto formatsRes = client->Get("/api/v1/formats", bearer(server.options().token));
    ASSERT_TRUE(formatsRes);
    ASSERT_EQ(formatsRes->status, 200);
    const json formats = bodyOf(formatsRes);

    // Filled inside the loops from the vector input list alone, then searched for the required ids
    // once all four lists have been checked.
    std::vector<std::string> vectorInputs;
    for (const char* type : {"vector", "raster"}) {
        for (const char* direction : {"input", "output"}) {
            SCOPED_TRACE(std::string(type) + " " + direction);
            const json& list = formats[type][direction];
            ASSERT_TRUE(list.is_array());
            EXPECT_FALSE(list.empty());
            for (const json& f : list) {
                SCOPED_TRACE(f.dump());
                for (const char* key : {"id", "name", "driver", "label"}) EXPECT_TRUE(f[key].is_string()) << key;
                EXPECT_TRUE(f["read"].is_boolean());
                EXPECT_TRUE(f["write"].is_boolean());
                ASSERT_TRUE(f["extensions"].is_array());
                // Extensions are bare, such as csv and not .csv.
                for (const json& ext : f["extensions"]) EXPECT_FALSE(ext.get<std::string>().starts_with("."));
                // Flags that are false are left out.
                for (const char* flag : {"common", "multi_file", "directory"}) {
                    // The key is looked up only after contains(), since indexing a const json
                    // object with a missing key is not allowed.
                    if (f.contains(flag)) { EXPECT_EQ(f[flag], true) << flag; }
                }
                // The list a record appears in fixes one of its flags: input needs read and output
                // needs write. The other flag may have either value.
                EXPECT_EQ(f[std::string(direction) == "input" ? "read" : "write"], true);
                if (std::string(type) == "vector" && std::string(direction) == "input") vectorInputs.push_back(f["id"]);
            }
        }
    }
    for (const char* id : {"geojson", "gpkg", "esri shapefile", "csv", "kml"}) {
        EXPECT_NE(std::find(vectorInputs.begin(), vectorInputs.end(), id), vectorInputs.end()) << id;
    }

    auto opsRes = client->Get("/api/v1/transformations", bearer(server.options().token));
    ASSERT_TRUE(opsRes);
    ASSERT_EQ(opsRes->status, 200);
    const json ops = bodyOf(opsRes)["transformations"];
    ASSERT_TRUE(ops.is_array());
    ASSERT_GE(ops.size(), 5u);
    // These flags record whether the catalog contains the two awkward shapes at all. Without them
    // the loop would pass on a catalog that never exercises either one.
    bool sawFalsyDefault = false, sawOpWithoutParameters = false;
    for (const json& op : ops) {
        SCOPED_TRACE(op.value("id", "?"));
        for (const char* key : {"id", "name", "category", "representation"}) EXPECT_TRUE(op[key].is_string()) << key;
        for (const char* key : {"requires_geometry", "changes_schema", "changes_crs", "previewable", "layer_scoped"}) {
            EXPECT_TRUE(op[key].is_boolean()) << key;
        }
        EXPECT_TRUE(op["dataset_types"].is_array());
        // An operation may leave the key out entirely, so this has to be tested before the loop
        // indexes it.
        if (!op.contains("parameters")) {
            sawOpWithoutParameters = true;
            continue;
        }
        for (const json& p : op["parameters"]) {
            EXPECT_TRUE(p["name"].is_string());
            EXPECT_TRUE(p["type"].is_string());
            EXPECT_TRUE(p["required"].is_boolean());
            if (p.contains("default")) {
                EXPECT_FALSE(p["default"].is_null());
                // Both comparisons are needed, since a JSON false and a JSON 0 are different types
                // and do not compare equal. A client that tests a default for truth would lose
                // such values.
                if (p["default"] == false || p["default"] == 0) sawFalsyDefault = true;
            }
            if (p.contains("enum")) { EXPECT_FALSE(p["enum"].empty()); }
            if (p.contains("description")) { EXPECT_FALSE(p["description"].get<std::string>().empty()); }
        }
    }
    // The cases clients get wrong most easily are present.
    EXPECT_TRUE(sawFalsyDefault);
    EXPECT_TRUE(sawOpWithoutParameters);
}

TEST_F(TestServerTest, CannedRepliesAnswerTheMatchingRequestsOnce) {
    // A null header or body means that part of the reply is not checked for the row.
    struct Case {
        const char* name;
        CannedReply reply;
        int times;
        int status;  // 0: the connection closes without a reply
        const char* header;
        const char* headerValue;
        const char* body;
    };
    // Bodies are compared as exact text, so the key order code, details, message counts. The
    // httplib client does not follow redirects unless told to, so the 307 itself is seen and its
    // target is never contacted.
    const Case cases[] = {
        {"status and envelope", CannedReply::error(503, "maintenance", "Back soon."), 1, 503, "Content-Type",
         "application/json", R"({"error":{"code":"maintenance","details":null,"message":"Back soon."}})"},
        {"html page", CannedReply::text(200, "<html>hi</html>", "text/html"), 1, 200, "Content-Type", "text/html",
         "<html>hi</html>"},
        {"empty 204", CannedReply::text(204, "", ""), 1, 204, nullptr, nullptr, ""},
        {"redirect", CannedReply::redirect("http://127.0.0.1:9/elsewhere", 307), 1, 307, "Location",
         "http://127.0.0.1:9/elsewhere", nullptr},
        {"close without reply", CannedReply::close(), 1, 0, nullptr, nullptr, nullptr},
        {"twice", CannedReply::error(500, "boom", "Broken."), 2, 500, nullptr, nullptr, nullptr},
    };
    auto client = clientFor(server.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is a prefix: /api/v1/sys has to catch the request for /api/v1/system.
        server.respondNext({"GET", "/api/v1/sys"}, c.reply, c.times);
        for (int i = 0; i < c.times; ++i) {
            auto res = client->Get("/api/v1/system");
            if (c.status == 0) {
                // The streamed text is evaluated only when the expectation fails, which is when a
                // reply exists, so the null result is not dereferenced.
                EXPECT_FALSE(res) << "got a reply with status " << res->status;
                continue;
            }
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status);
            if (c.header) { EXPECT_EQ(res->get_header_value(c.header), c.headerValue); }
            if (c.body) { EXPECT_EQ(res->body, c.body); }
        }
        // One request beyond c.times must reach the real route. For the row named twice, requests
        // one and two get 500 and the third gets 200.
        auto after = client->Get("/api/v1/system");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, 200) << "the canned reply must be used up";
        EXPECT_FALSE(bodyOf(after).value("gdal_version", "").empty());
    }

    // Method and path prefix both have to match.
    server.respondNext({"POST", "/api/v1/"}, CannedReply::error(500, "boom", "Broken."));
    // Neither GET may use up the queued POST reply. It has to be still waiting when the POST below
    // arrives.
    EXPECT_EQ(client->Get("/api/v1/system")->status, 200);
    EXPECT_EQ(client->Get("/healthz")->status, 200);
    EXPECT_EQ(client->Post("/api/v1/jobs", "{}", "application/json")->status, 500);
    // An empty method matches any method, so here only the path decides.
    server.respondNext({"", "/healthz"}, CannedReply::text(500, "down"));
    EXPECT_EQ(client->Get("/api/v1/system")->status, 200);
    EXPECT_EQ(client->Get("/healthz")->status, 500);
}

TEST_F(TestServerTest, DelayedRepliesHoldTheAnswerBack) {
    // A client that gives up first sees no answer; the next request is answered at once.
    CannedReply late = CannedReply::json(200, {{"late", true}});
    // The delay is ten times the first client's 300 ms read timeout, so that client gives up well
    // before the answer is due.
    late.delay = 3s;
    server.respondNext({"GET", "/api/v1/system"}, late);
    auto impatient = clientFor(server.url(), 300ms);
    EXPECT_FALSE(impatient->Get("/api/v1/system"));
    // The abandoned request has already used up the canned reply, so this one gets the real system
    // record.
    auto next = clientFor(server.url())->Get("/api/v1/system");
    ASSERT_TRUE(next);
    EXPECT_TRUE(bodyOf(next).contains("gdal_version"));

    // A delay with pass-through answers as the server would.
    server.respondNext({"GET", "/healthz"}, CannedReply::slow(100ms));
    auto health = clientFor(server.url())->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(TestServerTest, StopEndsADelayedReplyWithoutAnswering) {
    server.respondNext({"GET", "/healthz"}, [] {
        // Longer than the test's time limit: only stop() can end it.
        CannedReply r = CannedReply::text(200, "late");
        r.delay = 10min;
        return r;
    }());
    auto idle = clientFor(server.url());
    // stop() must also cope with a connection that is open but has no request in progress.
    idle->set_keep_alive(true);  // its connection stays open, idle, after this request
    ASSERT_TRUE(idle->Get("/api/v1/system"));

    // Empty means the thread never stored a result, which differs from a stored false. It is read
    // only after join(), so the two threads do not race on it.
    std::optional<bool> answered;
    // The 15 minute read timeout is longer than the 10 minute delay, so the client's own limit
    // cannot be what ends the wait.
    std::thread waiter([&] { answered = static_cast<bool>(clientFor(server.url(), 15min)->Get("/healthz")); });
    // Waits up to 5 seconds (500 times 10 ms) for the log to hold both the idle client's request
    // and the delayed one, so that stop() is called while the reply is being held back.
    for (int i = 0; i < 500 && server.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    // The count is saved now and asserted after join(). A failing ASSERT returns from the test,
    // and destroying a thread that is still joinable would terminate the whole program.
    const std::size_t received = server.requests().size();
    server.stop();
    waiter.join();
    ASSERT_EQ(received, 2u);
    ASSERT_TRUE(answered.has_value());
    EXPECT_FALSE(*answered) << "the delayed reply must be cut short by stop()";
    EXPECT_FALSE(clientFor(server.url(), 1s)->Get("/healthz")) << "a stopped server must not answer";
}

TEST_F(TestServerTest, LogsRequestsUntilCleared) {
    const std::string token = server.options().token;
    auto client = clientFor(server.url());
    httplib::Headers headers = bearer(token);
    headers.emplace("Accept", "application/json");
    headers.emplace("User-Agent", "orvanta-desktop/0.1.0");
    // Only the arrival of some reply matters here, because requests are logged whatever status
    // they get.
    ASSERT_TRUE(client->Get("/api/v1/workspaces/a%2Fb/layers?limit=5&q=two%20words", headers));
    ASSERT_TRUE(client->Post("/api/v1/formats", headers, R"({"x":1})", "application/json"));

    const std::vector<LoggedRequest> log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    // The path is logged as sent. Decoding %2F would give a/b and make one segment look like two.
    EXPECT_EQ(log[0].path, "/api/v1/workspaces/a%2Fb/layers");
    EXPECT_EQ(log[0].query, "limit=5&q=two%20words");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(log[0].header("Accept"), "application/json");
    EXPECT_EQ(log[0].header("User-Agent"), "orvanta-desktop/0.1.0");
    EXPECT_EQ(log[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(log[0].hasHeader("Content-Type"));
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].path, "/api/v1/formats");
    EXPECT_EQ(log[1].query, "");
    EXPECT_EQ(log[1].header("Content-Type"), "application/json");
    EXPECT_EQ(log[1].body, R"({"x":1})");

    server.clearRequests();
    EXPECT_TRUE(server.requests().empty());
    ASSERT_TRUE(client->Get("/healthz"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/healthz");
    // Headers passed with a call belong to that call alone, so the same client sends no token
    // here.
    EXPECT_FALSE(server.requests()[0].hasHeader("Authorization"));
}

TEST(TestServerStart, ListensOnLoopbackOnly) {
    // The check is on the literal address: localhost is refused although it normally resolves to
    // loopback, and 127.0.0.1.example catches a check that compares only the start.
    for (const char* host : {"0.0.0.0", "::", "localhost", "", "127.0.0.1.example"}) {
        SCOPED_TRACE(host);
        TestServer server;
        auto started = server.start(host);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().text().find("loopback"), std::string::npos);
    }

    TestServer first;
    ASSERT_TRUE(first.start());
    EXPECT_FALSE(first.start()) << "a second start";
    TestServer second;
    EXPECT_FALSE(second.start("127.0.0.1", first.port())) << "a taken port";
    second.stop();  // stopping a server that never ran is harmless
    first.stop();
    first.stop();
}

// ---- the standalone program ----------------------------------------------------------------

struct Program {
    // -1 means there is no child to end, either because none was started or because wait() has
    // collected it.
    pid_t pid = -1;
    int out = -1;  // the program's standard output

    ~Program() {
        if (out >= 0) ::close(out);
        // Runs also when an ASSERT leaves the test early, so no child outlives it. The waitpid
        // after the kill keeps it from staying behind as a zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    static std::optional<Program> spawn(const std::vector<std::string>& args) {
        int fds[2];
        // Close-on-exec keeps the child from inheriting the two original descriptors. The copy
        // that dup2 makes on its standard output does not carry the flag, so that one survives the
        // exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Blocked and ignored signals pass through exec. An empty mask and default handling for
        // these three give the child a known start, whatever the test process has set.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // The mask and the default set take effect only when their flags are given here.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // argv holds pointers into args and the program path without copying them, so both must
        // stay alive until posix_spawn returns.
        std::vector<char*> argv{const_cast<char*>(ORVANTA_TEST_SERVER_PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        Program p;
        const int rc = posix_spawn(&p.pid, ORVANTA_TEST_SERVER_PROGRAM, &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        // The parent's write end is closed just above, as otherwise reading would never reach end
        // of output after the child exits. p takes the read end before rc is checked, so its
        // destructor closes it on failure too.
        p.out = fds[0];
        if (rc != 0) {
            // After a failed spawn the pid has no defined value, and the destructor must not
            // signal whatever it happens to name.
            p.pid = -1;
            return std::nullopt;
        }
        return p;
    }

    Program() = default;
    // The source is reset to -1 in both fields. Returning p into the optional moves it, and
    // without the reset the destructor of the local object would kill the child just started.
    Program(Program&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, -1)) {}

    // One line of output, or nullopt at end of output or after `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit) {
        std::string line;
        // A single deadline covers the whole line, so output that trickles in byte by byte cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{out, POLLIN, 0};
            // A timeout and an interrupted call both go back to the top, where the remaining time
            // is worked out again.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char c;
            // Reading one byte at a time leaves everything after the newline in the pipe for the
            // next call, so no buffer is needed. End of output in the middle of a line discards
            // the partial text.
            if (::read(out, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

    // The exit status, or nullopt when the program is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child has been collected and the system may reuse its pid, so the destructor
                // must no longer signal it.
                pid = -1;
                // Death by signal is reported as 128 plus the signal number, as shells do. SIGTERM
                // is 15, so it would give 143 and cannot be mistaken for a normal exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

TEST(TestServerProgram, PrintsItsAddressServesAndStopsOnSigterm) {
    const std::string token = std::string(build::kTokenPrefix) + std::string(40, 'a');
    // Port 0 lets the system choose a free port, which is why the test has to read the number from
    // the output.
    auto program = Program::spawn({"--port", "0", "--token", token, "--scopes", "workspaces:read, workspaces:write"});
    ASSERT_TRUE(program);
    const auto line = program->readLine(10s);
    ASSERT_TRUE(line);
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_TRUE(line->starts_with(prefix)) << *line;
    const int port = std::stoi(line->substr(prefix.size()));
    EXPECT_GT(port, 0);

    auto client = clientFor(line->substr(std::string("listening on ").size()));
    auto health = client->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The flags took effect: this token, these scopes.
    EXPECT_EQ(client->Get("/api/v1/transformations", bearer(token))->status, 200);
    // Passing a token replaces the default one and does not add to it.
    EXPECT_EQ(client->Get("/api/v1/transformations", bearer(defaultTestToken()))->status, 401);
    // The token is valid but lacks account:read, so the answer is 403 and not 401.
    EXPECT_EQ(client->Get("/api/v1/auth/me", bearer(token))->status, 403);
    // Closes the client's connection before the program is asked to stop.
    client.reset();

    ASSERT_EQ(::kill(program->pid, SIGTERM), 0);
    // Status 0 shows that the program handled the signal and returned normally, since the default
    // action would give 143.
    EXPECT_EQ(program->wait(10s), std::optional<int>(0));
}

TEST(TestServerProgram, RefusesANonLoopbackAddress) {
    auto program = Program::spawn({"--address", "0.0.0.0", "--port", "0"});
    ASSERT_TRUE(program);
    // nullopt can mean end of output or that the time ran out. The wait below tells them apart,
    // because it requires the program to have ended by itself.
    EXPECT_EQ(program->readLine(10s), std::nullopt) << "no listening line";
    const auto status = program->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
}

}  // namespace
}  // namespace orvanta::testing
