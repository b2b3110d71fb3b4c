/*
 * Checks the HTTP client and its URL helpers, from address clean-up to the wording of failures.
 * Tests on the Served fixture each get a local server: replies are queued with respondNext,
 * requests go out through Client, and the outcome is read from the returned JSON text, the
 * rendered diagnostic or the server's request log. A reply has to be queued before the request it
 * answers, and the log has to be cleared before a second exchange is counted. The URL and proxy
 * rules are checked without a server, the latter through the process's environment variables.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/errors.h"
#include "api/url.h"
#include "test_server.h"
#include "util/build_config.h"

using namespace orvanta;
using namespace std::chrono_literals;
using api::Client;
namespace fixture = orvanta::testing;
using fixture::CannedReply;
using fixture::TestServer;

namespace {

std::string token() { return fixture::defaultTestToken(); }

// The long form of a failure: besides the message it carries the code, the HTTP status and details
// where there are some, as in "(db_down, HTTP 500)".
std::string diagnostic(const util::Failure& f) { return api::FormatError(f); }

struct Served : ::testing::Test {
    TestServer server;
    void SetUp() override { ASSERT_TRUE(server.start()); }
    // Without a URL the client talks to this fixture's server. The check inside is an EXPECT
    // because GoogleTest's ASSERT macros return void and do not compile in a function that returns
    // a value.
    api::ClientPtr client(const std::string& url = {}, api::Duration timeout = {}) {
        auto c = Client::New(url.empty() ? server.url() : url, token(), std::nullopt, timeout);
        EXPECT_TRUE(c) << c.error().text();
        return *c;
    }
};

}  // namespace

TEST(URL, NormalizeURL) {
    // Taken from the build settings, so the token cases follow whatever prefix the build uses.
    const std::string prefix = build::kTokenPrefix;
    struct Case {
        std::string in, want, error;
    };
    const Case cases[] = {
        {"  https://h.example:8443/api/v1/  ", "https://h.example:8443", ""},
        {"HTTPS://H.example/base/", "https://H.example/base", ""},
        {"https://h/API/V1", "https://h", ""},
        {"https://h/x?y=1#z", "https://h/x", ""},
        {"https://h/api/v1?x=1", "https://h", ""},
        {"http://[::1]:6691/x/api/v1?y=1", "http://[::1]:6691/x", ""},
        {"https://h/base/API/v1/#top", "https://h/base", ""},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
        {"http://api/v1#z", "http://api/v1", ""},  // a host named "api" is not the API prefix
        {"https://api/v1/api/v1", "https://api/v1", ""},
        {"https://h/b/api/v1/API/v1/", "https://h/b", ""},
        {"https://[::1]:8443/", "https://[::1]:8443", ""},
        {"   ", "", "Enter an Orvanta Server URL."},
        {"h:8443", "", "Orvanta Server URL must start with http:// or https://."},
        {"h", "", "Orvanta Server URL must start with http:// or https://."},
        {"ftp://h/files", "", "Orvanta Server URL must start with http:// or https://."},
        {"https:///path", "", "Orvanta Server URL must start with http:// or https://."},
        {"https://user:pw@h/", "", "The Server URL must not include a username or password."},
        {"https://h/?t=" + prefix + "abc", "", "The Server URL must not contain a Personal Access Token."},
        {"not a url " + prefix, "", "The Server URL must not contain a Personal Access Token."},
        {"https://h/base\r\nX-Injected: yes", "", "The Server URL contains characters that are not allowed."},
        {"https://h/my base", "", "The Server URL contains characters that are not allowed."},
        {"https://h/my\u2000base", "", "The Server URL contains characters that are not allowed."},
        {"https://h.example\u00a0#x", "", "The Server URL contains characters that are not allowed."},
        {"https://h/\x7f", "", "The Server URL contains characters that are not allowed."},
    };
    for (const auto& c : cases) {
        auto r = api::NormalizeURL(c.in);
        // An empty error text marks a case that must succeed.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error().text();
            EXPECT_EQ(*r, c.want) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().text(), c.error) << c.in;
            // Fatal, because the next line dereferences the pointer.
            ASSERT_NE(api::asError(r.error()), nullptr);
            EXPECT_EQ(api::asError(r.error())->kind, api::Kind::Config);
        }
    }
}

TEST(URL, JoinDisplayHostAndSegments) {
    // However many slashes meet at the seam, one is left, and an empty path still yields the root
    // "/".
    EXPECT_EQ(api::JoinURL("https://h/", "api/v1/system"), "https://h/api/v1/system");
    EXPECT_EQ(api::JoinURL("https://h//", "/api/v1/jobs?page=2"), "https://h/api/v1/jobs?page=2");
    EXPECT_EQ(api::JoinURL("https://h", ""), "https://h/");
    EXPECT_EQ(api::DisplayHost("https://Data.Example:8443/base"), "Data.Example:8443");
    // Text that is no URL is shown unchanged, so there is still something to display.
    EXPECT_EQ(api::DisplayHost("not a url"), "not a url");
    // originHost lowers the host, unlike DisplayHost, so its results can be compared directly.
    // Text without a host gives an empty string.
    EXPECT_EQ(api::originHost("https://Data.Example:8443/base"), "data.example:8443");
    EXPECT_EQ(api::originHost("::"), "");
    // The slash is escaped too, so a value cannot split into two segments. The ü becomes its two
    // UTF-8 bytes, %C3%BC.
    EXPECT_EQ(*api::pathSegment("a b/ü?#%"), "a%20b%2F%C3%BC%3F%23%25");
    // A line break is refused rather than escaped.
    EXPECT_FALSE(api::pathSegment("a\nb"));
}

TEST(ClientNew, RefusesBlankTokenAndKeepsTokenOutOfItsText) {
    auto blank = Client::New("https://h", "   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "Enter a Personal Access Token.");
    // The blanks around the token are trimmed, and /api/v1 is cut from the address before Origin()
    // reports it.
    auto c = Client::New("https://h/api/v1", " " + token() + " ");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->Origin(), "https://h");
    EXPECT_EQ((*c)->String(), "Client{url:\"https://h\"}");
    EXPECT_EQ((*c)->longWait(), api::kDefaultLongWait);
}

TEST_F(Served, ControlCharactersNeverReachARequestLineOrHeader) {
    const std::string refusedToken = "The Personal Access Token contains characters that are not allowed.";
    // The NUL case gives its length explicitly, since a plain string literal would end at the NUL
    // and leave a valid token. The bytes c2 85 are U+0085, a control character outside ASCII. The
    // tab case shows that white space inside a token is refused, although it is trimmed at the
    // ends.
    for (const std::string& bad : {token() + "\r\nX-Injected: yes", token() + "\nX-Injected: yes",
                                   token() + std::string("\0x", 2), token() + "\x7f", token() + "\xc2\x85x",
                                   std::string("a\tb")}) {
        auto c = Client::New(server.url(), bad);
        ASSERT_FALSE(c) << bad.size();
        EXPECT_EQ(c.error().text(), refusedToken);
    }
    // Leading and trailing white space (line breaks included) is trimmed, not refused.
    EXPECT_TRUE(Client::New(server.url(), "\r\n" + token() + "\r\n"));

    auto c = client();
    const std::string refused = "The request contains characters that are not allowed.";
    // Each of the three requests carries the line break in a different place: a header value, a
    // header name and the method. They are built without complaint, and it is send() that has to
    // refuse them.
    api::Request headerValue = c->newRequest("GET", "/api/v1/system");
    headerValue.setHeader("Accept", "application/json\r\nX-Injected: yes");
    api::Request headerName = c->newRequest("GET", "/api/v1/system");
    // Appended to the list directly, so the check cannot rest on setHeader alone.
    headerName.headers.emplace_back("X-A: b\r\nX-Injected", "yes");
    api::Request method = c->newRequest("GET /x HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET", "/api/v1/system");
    for (auto* r : {&headerValue, &headerName, &method}) {
        auto sent = c->send(util::Context::background(), *r, api::kShortWait, {});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text(), refused);
    }
    // The fourth way in is the path, this time through doJSON.
    auto path = c->doJSON(util::Context::background(), "GET", "/api/v1/system\r\nX-Injected: yes", std::nullopt,
                          api::kShortWait);
    ASSERT_FALSE(path);
    // An error alone would not prove that nothing went out; the empty log does. It also shows that
    // creating a client sends no request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Served, SendsTokenAcceptAndUserAgentToTheOrigin) {
    // The origin written with capitals still matches the host of each request.
    auto c = client("http://LocalHost:" + std::to_string(server.port()));
    auto r = c->doJSON(util::Context::background(), "GET", "/api/v1/system", std::nullopt, api::kShortWait);
    ASSERT_TRUE(r) << r.error().text();
    auto log = server.requests();
    // Fatal, because log[0] is read next. It also shows that one call makes one request.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token());
    EXPECT_EQ(log[0].header("Accept"), "application/json");
    // The version is written out here, so a new version number needs this line changed as well.
    EXPECT_EQ(log[0].header("User-Agent"), "orvanta-desktop/0.1.0");
}

TEST_F(Served, RedirectsCarryTheTokenOnlyToTheOrigin) {
    // A second server on its own port: the same machine, but a different origin.
    TestServer other;
    ASSERT_TRUE(other.start());
    auto c = client();
    // Another port of the same host: no token there.
    server.respondNext({"GET", "/api/v1/system"}, CannedReply::redirect(other.url() + "/api/v1/system"));
    ASSERT_TRUE(c->doJSON(util::Context::background(), "GET", "/api/v1/system", std::nullopt, api::kShortWait));
    // The other server was reached, so the missing header below means the token was withheld and
    // not that the redirect was ignored.
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
    // Another host name for the same address: no token either.
    server.respondNext({"GET", "/api/v1/system"},
                       CannedReply::redirect("http://localhost:" + std::to_string(server.port()) + "/api/v1/system"));
    // The log still holds the request from the first redirect. Without clearing it, the count
    // below would be 3.
    server.clearRequests();
    ASSERT_TRUE(c->doJSON(util::Context::background(), "GET", "/api/v1/system", std::nullopt, api::kShortWait));
    auto log = server.requests();
    // Both hops arrive at the same server, first under the client's origin with the token, then
    // under the other name without it.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].hasHeader("Authorization"));
    EXPECT_FALSE(log[1].hasHeader("Authorization"));
}

TEST_F(Served, RedirectMethodRules) {
    auto c = client();
    // 307 repeats the POST with its body; 303 turns it into a GET without one.
    server.respondNext({"POST", "/api/v1/a"}, CannedReply::redirect(server.url() + "/api/v1/b", 307));
    server.respondNext({"POST", "/api/v1/b"}, CannedReply::json(200, {{"ok", true}}));
    auto r = c->doJSON(util::Context::background(), "POST", "/api/v1/a", std::string(R"({"x":1})"), api::kShortWait);
    ASSERT_TRUE(r) << r.error().text();
    // A copy taken at this moment, so it has to be fetched again after the next exchange.
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].body, R"({"x":1})");

    server.clearRequests();
    server.respondNext({"POST", "/api/v1/a"}, CannedReply::redirect(server.url() + "/api/v1/system", 303));
    ASSERT_TRUE(c->doJSON(util::Context::background(), "POST", "/api/v1/a", std::string("{}"), api::kShortWait));
    log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_TRUE(log[1].body.empty());

    // A loop ends after ten hops.
    server.respondNext({"GET", "/api/v1/loop"}, CannedReply::redirect(server.url() + "/api/v1/loop"), 20);
    // 20 redirects are queued, more than the first request and ten hops can use up, so it is the
    // client's limit that ends the loop and not the server running out.
    auto loop = c->doJSON(util::Context::background(), "GET", "/api/v1/loop", std::nullopt, api::kShortWait);
    ASSERT_FALSE(loop);
    EXPECT_EQ(api::asError(loop.error())->kind, api::Kind::Network);
}

TEST_F(Served, RefusesTokensInURLs) {
    auto c = client();
    const std::string t = token();
    // The token sits in the path here, and the request is refused before it is sent.
    auto r = c->doJSON(util::Context::background(), "GET", "/api/v1/jobs/" + t, std::nullopt, api::kShortWait);
    ASSERT_FALSE(r);
    EXPECT_EQ(diagnostic(r.error()), "Refusing to send a token in a URL.");
    // A redirect that would put a token into the URL is refused at that hop.
    server.respondNext({"GET", "/api/v1/system"}, CannedReply::redirect(server.url() + "/x?k=" + t));
    r = c->doJSON(util::Context::background(), "GET", "/api/v1/system", std::nullopt, api::kShortWait);
    ASSERT_FALSE(r);
    EXPECT_EQ(diagnostic(r.error()), "Refusing to send a token in a URL.");
    // This one entry covers both halves: the first call never reached the server, and the second
    // got no further than the hop that answered with the redirect.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Served, ReplyBodies) {
    auto c = client();
    auto ctx = util::Context::background();
    struct Case {
        CannedReply reply;
        // No JSON text can begin with "!", so the mark cannot be confused with a body.
        std::string want;  // the JSON text, or the diagnostic when it starts with "!"
    };
    // An empty or blank body reads as "null", whatever the success status. JSON labelled
    // text/plain is accepted, but text/html is refused even when the body would parse, as " {}"
    // would. Broken JSON is told apart from that by the "(non-json)" ending.
    const Case cases[] = {
        {CannedReply::text(204, "", ""), "null"},
        {CannedReply::text(200, "", "application/json"), "null"},
        {CannedReply::text(200, "  \n", "application/json"), "null"},
        {CannedReply::text(200, "{}", "text/plain"), "{}"},
        {CannedReply::text(200, "<html><body>hi</body></html>", "text/html"),
         "!This does not look like an Orvanta Server. Check the Server URL. (content-type)"},
        {CannedReply::text(200, " {}", "text/html"),
         "!This does not look like an Orvanta Server. Check the Server URL. (content-type)"},
        {CannedReply::text(200, "{\"a\":", "application/json"),
         "!This does not look like an Orvanta Server. Check the Server URL. (non-json)"},
    };
    for (const auto& cs : cases) {
        server.respondNext({"GET", "/api/v1/system"}, cs.reply);
        auto r = c->doJSON(ctx, "GET", "/api/v1/system", std::nullopt, api::kShortWait);
        if (cs.want.starts_with("!")) {
            ASSERT_FALSE(r) << cs.want;
            EXPECT_EQ(diagnostic(r.error()), cs.want.substr(1));
        } else {
            ASSERT_TRUE(r) << cs.want << ": " << r.error().text();
            // The result is the JSON text itself, not a parsed value, so it is compared as a
            // string.
            EXPECT_EQ(*r, cs.want);
        }
    }
}

TEST_F(Served, RepliesCutAfterTheirStatusLineAreJudgedByTheStatus) {
    auto c = client();
    // Built only for its body, which is then sent through a reply that is cut short.
    auto envelope = CannedReply::error(500, "db_down", "");
    struct Case {
        CannedReply reply;
        std::string want;
    };
    // For an error status, whatever part of the body arrived still counts: the first case gets its
    // db_down code from there, the others fall back to the code for their status. A success gets
    // no such leniency. The last body would parse as it stands, yet a cut 200 reply is refused,
    // because the client cannot know that it is whole.
    const Case cases[] = {
        {CannedReply::cut(500, envelope.body), "Orvanta Server encountered an error. (db_down, HTTP 500)"},
        {CannedReply::cut(502, "<html><body>Bad gat", "text/html"),
         "Orvanta Server encountered an error. (internal_error, HTTP 502)"},
        {CannedReply::cut(401, ""), "Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)"},
        {CannedReply::cut(200, R"({"version":"2.7.1"})"),
         "This does not look like an Orvanta Server. Check the Server URL. (non-json)"},
    };
    for (const auto& cs : cases) {
        server.respondNext({"GET", "/api/v1/system"}, cs.reply);
        auto r = c->doJSON(util::Context::background(), "GET", "/api/v1/system", std::nullopt, api::kShortWait);
        ASSERT_FALSE(r) << cs.want;
        EXPECT_EQ(diagnostic(r.error()), cs.want);
    }
    // Cut by the time limit it stays a timeout, whatever its status.
    server.respondNext({"GET", "/api/v1/system"}, CannedReply::cut(500, "{", "application/json", 5s));
    // The 300 ms limit runs out long before the 5 s of the queued reply, so the time limit ends
    // this exchange and not the server.
    auto slow = c->doJSON(util::Context::background(), "GET", "/api/v1/system", std::nullopt, 300ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(diagnostic(slow.error()), "The request to Orvanta at " + server.url() + " timed out.");
}

TEST_F(Served, JSONLargerThanTheLimitIsNotJSON) {
    auto c = client();
    // Valid JSON, so only its size can be the reason for refusing it: the four characters of
    // brackets and quotes push it 4 bytes over the limit.
    std::string big = "[\"" + std::string(api::kJSONBodyLimit, 'x') + "\"]";
    server.respondNext({"GET", "/api/v1/system"}, CannedReply::text(200, big, "application/json"));
    auto r = c->doJSON(util::Context::background(), "GET", "/api/v1/system", std::nullopt, api::kShortWait);
    ASSERT_FALSE(r);
    // Going over the limit has no message of its own; it is reported like a body that is not JSON.
    EXPECT_EQ(diagnostic(r.error()), "This does not look like an Orvanta Server. Check the Server URL. (non-json)");
}

TEST_F(Served, StatusesRenderTheirDiagnostics) {
    auto c = client();
    const std::string html = "<html><body><h1>Bad gateway</h1></body></html>";
    struct Case {
        CannedReply reply;
        std::string path;
        std::string want;
    };
    // The server's own message wins when there is one; otherwise the text follows from the code or
    // the status. A 404 also depends on the path: under /workspaces/ it names the workspace. An
    // empty code is filled in from the status, so 401 gives "unauthorized". Status 429 has no such
    // name here, so "HTTP 429" stands in the place of the code as well and appears twice. Details,
    // where sent, come last as JSON.
    const Case cases[] = {
        {CannedReply::text(401, "", ""), "/api/v1/system",
         "Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)"},
        {CannedReply::error(401, "", "Token revoked by an administrator"), "/api/v1/system",
         "Token revoked by an administrator (unauthorized, HTTP 401)"},
        {CannedReply::error(403, "forbidden", "Missing scope jobs:write"), "/api/v1/jobs",
         "Missing scope jobs:write (forbidden, HTTP 403)"},
        {CannedReply::text(403, html, "text/html"), "/api/v1/jobs",
         "Your token does not have permission to perform this operation. (forbidden, HTTP 403)"},
        {CannedReply::text(404, html, "text/html"), "/api/v1/workspaces/w1",
         "Workspace not found. (not_found, HTTP 404)"},
        {CannedReply::error(404, "job_expired", ""), "/api/v1/workspaces/w1",
         "This workspace has expired. Import the saved Source or upload the file again to continue. (job_expired, HTTP 404)"},
        {CannedReply::error(409, "conflict", "Name already used", {{"field", "name"}}), "/api/v1/sources",
         "Name already used (conflict, HTTP 409, {\"field\":\"name\"})"},
        {CannedReply::text(429, "", ""), "/api/v1/system", "Unexpected HTTP 429. (HTTP 429, HTTP 429)"},
        {CannedReply::error(500, "db_down", ""), "/api/v1/system",
         "Orvanta Server encountered an error. (db_down, HTTP 500)"},
        {CannedReply::text(502, html, "text/html"), "/api/v1/system",
         "Orvanta Server encountered an error. (internal_error, HTTP 502)"},
    };
    for (const auto& cs : cases) {
        // The empty method matches the GET sent below, so a case needs to name only its path.
        server.respondNext({"", cs.path}, cs.reply);
        auto r = c->doJSON(util::Context::background(), "GET", cs.path, std::nullopt, api::kShortWait);
        ASSERT_FALSE(r) << cs.want;
        EXPECT_EQ(diagnostic(r.error()), cs.want);
    }
}

TEST_F(Served, TransportFailures) {
    auto ctx = util::Context::background();
    // Nothing listens on a port that was just closed.
    int closedPort;
    {
        // The server lives only in this block. Its port is free again when the block ends, while
        // the number is kept for the request below.
        TestServer gone;
        ASSERT_TRUE(gone.start());
        closedPort = gone.port();
    }
    const std::string refusedURL = "http://127.0.0.1:" + std::to_string(closedPort);
    auto refused = (*Client::New(refusedURL, token()))->doJSON(ctx, "GET", "/api/v1/system", std::nullopt, api::kShortWait);
    ASSERT_FALSE(refused);
    EXPECT_EQ(diagnostic(refused.error()), "Could not connect to Orvanta at " + refusedURL + ".");

    // The .invalid domain is reserved and never resolves, so this case does not depend on the
    // network the test runs in.
    auto unresolved =
        (*Client::New("http://no-such-host.invalid", token()))->doJSON(ctx, "GET", "/api/v1/system", std::nullopt, api::kShortWait);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(diagnostic(unresolved.error()), "Could not resolve host for Orvanta at http://no-such-host.invalid.");

    auto c = client();
    server.respondNext({"GET", "/api/v1/system"}, CannedReply::slow(5s));
    // The reply is due after 5 s and the limit is 300 ms, so the client has to give up first.
    auto slow = c->doJSON(ctx, "GET", "/api/v1/system", std::nullopt, 300ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(diagnostic(slow.error()), "The request to Orvanta at " + server.url() + " timed out.");
    // A timeout is marked as worth another attempt, which callers can read from this flag.
    EXPECT_TRUE(api::asError(slow.error())->retryable);

    // The server accepts the request and hangs up without a reply, which is worded differently
    // from a refused connection.
    server.respondNext({"GET", "/api/v1/system"}, CannedReply::close());
    auto closed = c->doJSON(ctx, "GET", "/api/v1/system", std::nullopt, api::kShortWait);
    ASSERT_FALSE(closed);
    EXPECT_EQ(diagnostic(closed.error()), "The connection to Orvanta at " + server.url() + " was closed unexpectedly.");
}

TEST_F(Served, CancellationEndsAWaitingRequestPromptly) {
    auto c = client();
    server.respondNext({"GET", "/api/v1/system"}, CannedReply::slow(10s));
    auto ctx = util::Context::background().withCancel();
    std::thread canceller([&] {
        // A fixed pause that gives the request time to get under way, and is short against the 10
        // s reply delay.
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = c->doJSON(ctx, "GET", "/api/v1/system", std::nullopt, api::kShortWait);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the ASSERT below, which could otherwise leave the test with the thread still
    // joinable and end the process.
    canceller.join();
    ASSERT_FALSE(r);
    // At this level a cancel reads like a failed connection with the reason in brackets; the
    // assistant calls put their own message in its place.
    EXPECT_EQ(diagnostic(r.error()), "Could not reach Orvanta at " + server.url() + ". (context canceled)");
    EXPECT_LT(took, 5s);  // far below the reply's delay: the request was really abandoned
}

TEST_F(Served, StatusCallbackIsRedacted) {
    std::vector<std::string> seen;
    // The callback gets a view, so the text is copied into a string that outlives the call.
    auto c = Client::New(server.url(), token(), std::nullopt, {}, {}, [&](std::string_view m) { seen.emplace_back(m); });
    ASSERT_TRUE(c);
    (*c)->setStatus("");
    (*c)->setStatus("Uploading with " + token());
    // Two calls but one message: the empty status is not passed on.
    ASSERT_EQ(seen.size(), 1u);
    // Only the token's absence is checked, so the wording that replaces it is free to change.
    EXPECT_EQ(seen[0].find(token()), std::string::npos);
}

// The variables belong to the whole process. The checks are EXPECTs, which do not leave the test,
// so the unsetenv calls at the end run even after a failure.
TEST(Proxy, EnvironmentRules) {
    ::setenv("HTTPS_PROXY", "proxy.example:3128", 1);
    ::setenv("HTTP_PROXY", "http://plain.example:3128", 1);
    ::setenv("NO_PROXY", "internal.example,.corp.example,10.0.0.1", 1);
    EXPECT_EQ(api::proxyForURL("https://data.example/api"), "http://proxy.example:3128");
    EXPECT_EQ(api::proxyForURL("http://data.example/api"), "http://plain.example:3128");
    // A plain name in NO_PROXY covers the host itself and the names below it.
    EXPECT_EQ(api::proxyForURL("https://internal.example/"), "");
    EXPECT_EQ(api::proxyForURL("https://a.internal.example/"), "");
    EXPECT_EQ(api::proxyForURL("https://x.corp.example/"), "");
    // The match has to begin at a dot: this host ends in "internal.example" but is not below it,
    // so it still goes through the proxy.
    EXPECT_EQ(api::proxyForURL("https://notinternal.example/"), "http://proxy.example:3128");
    // An entry without a port applies to the address on whatever port is used.
    EXPECT_EQ(api::proxyForURL("http://10.0.0.1:8080/"), "");
    EXPECT_EQ(api::proxyForURL("http://127.0.0.1:8080/"), "");  // a tunnel is never proxied
    EXPECT_EQ(api::proxyForURL("http://localhost:8080/"), "");
    ::setenv("NO_PROXY", "*", 1);
    // A single "*" turns the proxy off for this host too, which none of the earlier entries
    // matched.
    EXPECT_EQ(api::proxyForURL("https://data.example/api"), "");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("NO_PROXY");
}
