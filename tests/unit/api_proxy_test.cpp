// The client behind a real forward proxy (tinyproxy) named by the environment.
//
// Loopback origins are never proxied, so the origin here is a name that resolves nowhere. Nothing
// needs to resolve it: tinyproxy hands every request to nginx as its upstream proxy, and nginx,
// which accepts the absolute request form that proxies send, passes it on to the test server.
// All traffic stays on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "api/client.h"
#include "api/errors.h"
#include "api/system.h"
#include "test_server.h"
#include "web_servers.h"

using namespace orvanta;
namespace fixture = orvanta::testing;
using fixture::TestServer;

namespace {

std::string diagnostic(const util::Failure& f) { return api::FormatError(f); }

// The proxy settings of the environment, cleared for one test and put back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    void clear() {
        for (const char* name : kNames) ::unsetenv(name);
    }

private:
    static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                             "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct Proxied : ::testing::Test {
    ProxyEnvironment env;
    TestServer server;
    fixture::TempDir dir;
    fixture::Nginx upstream;
    fixture::Tinyproxy proxy;
    std::string host;  // the origin's host and port
    std::string origin;

    void SetUp() override {
        ASSERT_TRUE(server.start());
        ASSERT_FALSE(dir.path().empty());
        host = "orvanta-test.invalid:" + std::to_string(server.port());
        origin = "http://" + host;
        const int upstreamPort = fixture::freeLoopbackPort();
        auto started = upstream.start(dir.path(),
                                      "server {\n"
                                      "  listen 127.0.0.1:" + std::to_string(upstreamPort) + ";\n"
                                      "  location / {\n"
                                      "    proxy_pass http://127.0.0.1:" + std::to_string(server.port()) + ";\n"
                                      "    proxy_set_header Host $http_host;\n"
                                      "  }\n"
                                      "}\n",
                                      {upstreamPort});
        ASSERT_TRUE(started) << started.error().text();
        // Every request, whatever its host, goes to nginx: tinyproxy never resolves a name itself.
        started = proxy.start(dir.path(), "Upstream http 127.0.0.1:" + std::to_string(upstreamPort));
        ASSERT_TRUE(started) << started.error().text();
    }

    api::ClientPtr client(const std::string& url) {
        auto c = api::Client::New(url, fixture::defaultTestToken());
        EXPECT_TRUE(c) << c.error().text();
        return c ? *c : nullptr;
    }

    // The requests tinyproxy received, as it logged them ("GET http://host/path HTTP/1.1").
    std::vector<std::string> proxied() const {
        std::vector<std::string> out;
        std::stringstream in(proxy.log());
        const std::string mark = "Request (file descriptor ";
        for (std::string line; std::getline(in, line);) {
            auto at = line.find(mark);
            if (at == std::string::npos) continue;
            auto colon = line.find(": ", at);
            if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
        }
        return out;
    }
};

}  // namespace

TEST_F(Proxied, RequestsGoThroughTheProxyNamedByTheEnvironment) {
    for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
        SCOPED_TRACE(variable);
        env.clear();
        env.set(variable, proxy.url());
        server.clearRequests();
        const auto before = proxied().size();

        auto c = api::Verify(*client(origin), util::Context::background());
        ASSERT_TRUE(c) << diagnostic(c.error());
        EXPECT_EQ(c->Host, host);

        const auto seen = proxied();
        ASSERT_EQ(seen.size(), before + 3) << proxy.log();
        EXPECT_EQ(seen[before], "GET " + origin + "/api/v1/system HTTP/1.1");
        EXPECT_EQ(seen[before + 1], "GET " + origin + "/api/v1/transformations HTTP/1.1");
        EXPECT_EQ(seen[before + 2], "GET " + origin + "/api/v1/auth/me HTTP/1.1");
        // The server was asked for the named origin, with the token that belongs to it.
        const auto log = server.requests();
        ASSERT_EQ(log.size(), 3u);
        for (const auto& r : log) {
            EXPECT_EQ(r.header("Host"), host);
            EXPECT_EQ(r.header("Authorization"), "Bearer " + fixture::defaultTestToken());
        }
    }
}

TEST_F(Proxied, NoProxyNamingTheHostBypassesTheProxy) {
    env.set("HTTP_PROXY", proxy.url());
    env.set("NO_PROXY", "localhost, orvanta-test.invalid");
    auto c = api::Verify(*client(origin), util::Context::background());
    ASSERT_FALSE(c);
    // Asked directly, the name does not resolve.
    EXPECT_EQ(diagnostic(c.error()), "Could not resolve host for Orvanta at " + origin + ".");
    EXPECT_TRUE(proxied().empty()) << proxy.log();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Proxied, LoopbackOriginsNeverUseTheProxy) {
    // A tunnel's local end must not be sent to a proxy, whatever the environment says.
    env.set("HTTP_PROXY", proxy.url());
    env.set("ALL_PROXY", proxy.url());
    for (const std::string& url : {server.url(), "http://localhost:" + std::to_string(server.port())}) {
        SCOPED_TRACE(url);
        auto c = api::Verify(*client(url), util::Context::background());
        ASSERT_TRUE(c) << diagnostic(c.error());
    }
    EXPECT_TRUE(proxied().empty()) << proxy.log();
    EXPECT_EQ(server.requests().size(), 6u);
}
