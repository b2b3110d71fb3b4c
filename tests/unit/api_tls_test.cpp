// The client over real HTTPS: nginx with certificates of a throwaway authority, speaking HTTP/2,
// in front of the test server.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "api/client.h"
#include "api/errors.h"
#include "api/system.h"
#include "test_server.h"
#include "web_servers.h"

using namespace orvanta;
namespace fixture = orvanta::testing;
using fixture::TestServer;

namespace {

// Turns a failure into the text that the tests below compare in full.
std::string diagnostic(const util::Failure& f) { return api::FormatError(f); }

// Members are destroyed in reverse order, so nginx goes before the directory it was started in and
// before the server it forwards to. Keep `server` and `dir` declared above `nginx`.
struct Https : ::testing::Test {
    TestServer server;
    fixture::TempDir dir;
    fixture::TestCertificates certs;
    fixture::Nginx nginx;
    int port = 0;       // a certificate for 127.0.0.1 and localhost
    int otherPort = 0;  // a certificate of the same authority for another name

    // A fatal assertion here makes gtest skip the test body, so the tests can rely on running
    // servers and filled-in certificates.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        ASSERT_FALSE(dir.path().empty());
        auto made = fixture::makeTestCertificates(dir.path());
        ASSERT_TRUE(made) << made.error().text();
        certs = *made;
        port = fixture::freeLoopbackPort();
        // Nothing listens on the first port yet, so a second call may hand out the same number.
        // Two server blocks on one port would leave the tests unable to choose a certificate by
        // port.
        do otherPort = fixture::freeLoopbackPort();
        while (otherPort == port);
        const std::string log = (dir.path() / "access.log").string();
        // Builds one nginx server block. Both blocks forward to the same test server and write to
        // the same log, so the two ports differ only in the certificate they present. TLS ends at
        // nginx; the hop behind it is plain HTTP.
        auto site = [&](int listen, const std::filesystem::path& cert, const std::filesystem::path& key) {
            return "server {\n"
                   "  listen 127.0.0.1:" + std::to_string(listen) + " ssl http2;\n"
                   "  ssl_certificate " + cert.string() + ";\n"
                   "  ssl_certificate_key " + key.string() + ";\n"
                   "  access_log " + log + " protocol;\n"
                   "  location / { proxy_pass http://127.0.0.1:" + std::to_string(server.port()) + "; }\n"
                   "}\n";
        };
        // The client tells nothing about the protocol it used; nginx's log does.
        const std::string http = "log_format protocol '$server_protocol $request_method $request_uri $status';\n" +
                                 site(port, certs.cert, certs.key) + site(otherPort, certs.otherCert, certs.otherKey);
        auto started = nginx.start(dir.path(), http, {port, otherPort});
        ASSERT_TRUE(started) << started.error().text();
    }

    // Uses EXPECT because a fatal ASSERT needs a function returning void. The streamed error text
    // is evaluated only when the check fails, so a good result is never asked for its error.
    api::ClientPtr client(const std::string& url, std::optional<api::HttpOptions> http = std::nullopt) {
        auto c = api::Client::New(url, fixture::defaultTestToken(), http);
        EXPECT_TRUE(c) << c.error().text();
        return c ? *c : nullptr;
    }
    // Names the throwaway authority as the CA file. A client made without these options does not
    // know that authority, which the first test relies on.
    api::HttpOptions trusting() const { return api::HttpOptions{.caFile = certs.ca.string()}; }
    std::string origin(int p) const { return "https://127.0.0.1:" + std::to_string(p); }

    // nginx logs a request just after it has answered: wait a moment for `lines` entries.
    std::vector<std::string> accessLog(std::size_t lines = 0) const {
        // The deadline keeps a missing entry from hanging the test: after 2 s the lines found so
        // far are returned and the caller's comparison shows what is absent. With `lines` at 0 the
        // first read is returned at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (true) {
            std::vector<std::string> out;
            std::stringstream in(fixture::readFile(dir.path() / "access.log"));
            for (std::string line; std::getline(in, line);) out.push_back(line);
            if (out.size() >= lines || std::chrono::steady_clock::now() >= until) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

}  // namespace

// The client gets no CA file here, so the handshake has to fail on the issuer, although the
// certificate does cover 127.0.0.1.
TEST_F(Https, UnknownAuthorityIsRefusedBeforeAnythingIsSent) {
    auto c = api::Verify(*client(origin(port)), util::Context::background());
    ASSERT_FALSE(c);
    EXPECT_EQ(diagnostic(c.error()), "Could not establish a secure connection to " + origin(port) + ".");
    const api::Error* e = api::asError(c.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, api::Kind::Network);
    // Trying again would meet the same certificate, so the failure must not be offered as a
    // temporary one.
    EXPECT_FALSE(e->retryable);
    // The token never went over the unverified connection.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(accessLog().empty());
}

// One certificate serves both the address and the host name, and the URL must come back exactly as
// it was given.
TEST_F(Https, TrustedAuthorityVerifiesOverHTTP2) {
    for (const std::string& url : {origin(port), "https://localhost:" + std::to_string(port)}) {
        SCOPED_TRACE(url);
        auto c = api::Verify(*client(url, trusting()), util::Context::background());
        ASSERT_TRUE(c) << diagnostic(c.error());
        EXPECT_EQ(c->ServerURL, url);
        EXPECT_EQ(c->Username, "ada");
    }
    // Verify makes three requests, in this order, for each of the two URLs: 2 x 3 = 6 entries.
    EXPECT_EQ(accessLog(6), (std::vector<std::string>{
                               "HTTP/2.0 GET /api/v1/system 200",
                               "HTTP/2.0 GET /api/v1/transformations 200",
                               "HTTP/2.0 GET /api/v1/auth/me 200",
                               "HTTP/2.0 GET /api/v1/system 200",
                               "HTTP/2.0 GET /api/v1/transformations 200",
                               "HTTP/2.0 GET /api/v1/auth/me 200",
                           }));
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + fixture::defaultTestToken());

    // A request body travels over HTTP/2 as well.
    server.clearRequests();
    const std::string body = R"({"name":"roads","layers":[1,2,3]})";
    // This is a new client, so the POST does not depend on anything the earlier ones left behind.
    auto r = client(origin(port), trusting())
                 ->doJSON(util::Context::background(), "POST", "/api/v1/echo", body, api::kShortWait);
    ASSERT_FALSE(r);  // the test server knows no such route
    EXPECT_EQ(diagnostic(r.error()), "Not found. (not_found, HTTP 404)");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, body);
    EXPECT_EQ(server.requests()[0].header("Content-Type"), "application/json");
    // clearRequests empties only the test server's record. The nginx log keeps growing, so the
    // POST is entry 6 + 1 = 7.
    EXPECT_EQ(accessLog(7).back(), "HTTP/2.0 POST /api/v1/echo 404");
}

// The authority is trusted this time, which leaves the host name as the only reason to refuse. A
// client that checked the chain but not the name would pass the first test and fail here.
TEST_F(Https, CertificateForAnotherNameIsRefused) {
    auto c = api::Verify(*client(origin(otherPort), trusting()), util::Context::background());
    ASSERT_FALSE(c);
    EXPECT_EQ(diagnostic(c.error()), "Could not establish a secure connection to " + origin(otherPort) + ".");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Https, RedirectToPlainHTTPIsRefusedWhateverTheMethod) {
    // The target of the redirects: a second server without TLS, whose request list would show
    // anything that leaked.
    TestServer plain;
    ASSERT_TRUE(plain.start());
    auto c = client(origin(port), trusting());
    struct Case {
        std::string method;
        int status;
    };
    // The statuses differ in what a client would normally do next: 307 and 308 repeat the method
    // and body, while 303 turns a POST into a GET. The refusal must come before any of that
    // matters.
    for (const Case& cs : {Case{"GET", 302}, Case{"POST", 307}, Case{"PUT", 308}, Case{"POST", 303}, Case{"DELETE", 301}}) {
        SCOPED_TRACE(cs.method + " " + std::to_string(cs.status));
        // Each pass expects exactly one request, so the previous pass must not be counted.
        server.clearRequests();
        server.respondNext({cs.method, "/api/v1/sources"},
                           fixture::CannedReply::redirect(plain.url() + "/api/v1/sources", cs.status));
        std::optional<std::string> body;
        if (cs.method != "GET" && cs.method != "DELETE") body = R"({"password":"s3cret"})";
        auto r = c->doJSON(util::Context::background(), cs.method, "/api/v1/sources", body, api::kShortWait);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "The server redirected a secure request to an unencrypted http:// address. The request was not sent "
                  "there.");
        // Only the original request arrived; the refusal did not lead to another attempt.
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_TRUE(plain.requests().empty());
    // Between https addresses a redirect is still followed.
    server.respondNext({"GET", "/api/v1/a"}, fixture::CannedReply::redirect(origin(port) + "/api/v1/system"));
    // The same client follows this one, so what was refused above is the step down to http, not
    // redirects as such.
    EXPECT_TRUE(c->doJSON(util::Context::background(), "GET", "/api/v1/a", std::nullopt, api::kShortWait));
}
