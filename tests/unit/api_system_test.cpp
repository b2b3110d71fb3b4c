/*
 * Checks the client's system calls against a local test server: Verify, the identity call and the
 * format and transformation catalogs. The Served fixture gives each test its own server and
 * client; a test that needs an unusual answer cans a reply for one path, then compares the result
 * as JSON or the failure as one formatted line. Verify works in a fixed order: the system reply
 * tells whether this is an Orvanta Server, the transformation catalog proves the token, and the
 * identity adds a name and scopes. A failure in the first two steps ends Verify, while an
 * unreadable identity does not.
 */
#include "api/system.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "test_server.h"
#include "test_server_state.h"

using namespace orvanta;
using api::Client;
using nlohmann::json;
namespace fixture = orvanta::testing;
using fixture::CannedReply;
using fixture::TestServer;

namespace {

// The tests append the technical word in brackets, such as " (system)" or " (auth/me)", because
// the sentence is the same for every reply of the wrong shape and only that word tells them apart.
const std::string kNotOrvanta = "This does not look like an Orvanta Server. Check the Server URL.";
// Names both scopes although the server's own refusal names just workspaces:read, so that the user
// does not have to create a second token later.
const std::string kNoWorkspaces =
    "Your token does not have permission to use Workspaces. Create a Personal Access Token with the "
    "workspaces:read and workspaces:write scopes.";

// Puts the message and its details on one line, for example "Not found. (not_found, HTTP 404)", so
// a single comparison covers text, code and status.
std::string diagnostic(const util::Failure& f) { return api::FormatError(f); }

util::Context ctx() { return util::Context::background(); }

fixture::Options withScopes(std::vector<std::string> scopes) {
    fixture::Options o;
    o.scopes = std::move(scopes);
    return o;
}

// The options go through the constructor because the server member is built from them before SetUp
// runs. A derived fixture can pass its own, and the default argument keeps the class
// default-constructible, as TEST_F requires.
struct Served : ::testing::Test {
    TestServer server;
    api::ClientPtr client;

    explicit Served(fixture::Options options = {}) : server(std::move(options)) {}

    void SetUp() override {
        ASSERT_TRUE(server.start());
        // The URL is given with the API path and a trailing slash on purpose. The client must cut
        // both off, which the comparison of ServerURL with the bare server URL confirms.
        auto c = Client::New(server.url() + "/api/v1/", fixture::defaultTestToken());
        ASSERT_TRUE(c) << c.error().text();
        client = *c;
    }

    // Lists the paths in the order the server recorded them, since the start or the last
    // clearRequests(), so comparing the whole vector checks order and count together.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.path);
        return out;
    }
};

}  // namespace

TEST_F(Served, VerifyBuildsTheConnectionFromSystemCatalogAndIdentity) {
    auto c = api::Verify(*client, ctx());
    ASSERT_TRUE(c) << diagnostic(c.error());
    EXPECT_EQ(c->ServerURL, server.url());
    // The host keeps its port, which is taken from the running server and not written out.
    EXPECT_EQ(c->Host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(c->Authenticated);
    EXPECT_EQ(c->Username, "ada");
    EXPECT_EQ(c->Deployment, "self-hosted");
    EXPECT_EQ(c->GDALVersion, "3.8.4");
    // ASSERT, not EXPECT, because the next lines dereference System; the same holds for Identity
    // below.
    ASSERT_TRUE(c->System);
    EXPECT_EQ(c->System->VectorDriverCount, 84);
    EXPECT_EQ(c->System->Features.at("jobs"), true);
    EXPECT_EQ(c->System->Features.at("demo"), false);
    ASSERT_TRUE(c->Identity);
    EXPECT_TRUE(c->Identity->Authenticated);
    EXPECT_EQ(c->Identity->AuthMethod, "personal_access_token");
    EXPECT_EQ(c->Identity->Scopes, fixture::allScopes());

    // System first, then the catalog that proves the token, then the identity; all with the token.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/api/v1/system", "/api/v1/transformations", "/api/v1/auth/me"}));
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + fixture::defaultTestToken());

    // From here on the JSON form is checked, whose keys are written in snake case, so a renamed
    // key fails even when the struct is right.
    const json wire = *c;
    EXPECT_EQ(wire["server_url"], server.url());
    EXPECT_EQ(wire["username"], "ada");
    EXPECT_EQ(wire["system"]["gdal_driver_count"], 231);
    EXPECT_EQ(wire["identity"]["scopes"].size(), fixture::allScopes().size());
}

TEST_F(Served, VerifyTellsAnOrvantaServerByItsSystemReply) {
    const std::string html = "<html><body><h1>404 Not Found</h1></body></html>";
    struct Case {
        CannedReply reply;
        std::string want;  // empty: verified
    };
    // One known key is enough: features, formats, gdal_version, deployment or a vector driver
    // count of 1. Features may be empty and formats null, but a blank version does not count. The
    // word in brackets separates the refusals: "system" for a reply without any known mark,
    // "system json" for a wrong type, "content-type" for a web page sent with 200. Error statuses
    // keep their usual sentences.
    const Case cases[] = {
        {CannedReply::json(200, json::object()), kNotOrvanta + " (system)"},
        {CannedReply::text(200, "", "application/json"), kNotOrvanta + " (system)"},
        {CannedReply::json(200, {{"features", json::object()}}), ""},
        {CannedReply::json(200, {{"formats", nullptr}}), ""},
        {CannedReply::json(200, {{"gdal_version", "3.9.0dev"}}), ""},
        {CannedReply::json(200, {{"deployment", "cloud"}}), ""},
        {CannedReply::json(200, {{"vector_driver_count", 1}}), ""},
        {CannedReply::json(200, {{"gdal_version", "   "}}), kNotOrvanta + " (system)"},
        // Neither the runtime nor the raster driver count tells an Orvanta Server.
        {CannedReply::json(200, {{"runtime", "python 3.11"}, {"raster_driver_count", 12}, {"gdal_driver_count", 0}}),
         kNotOrvanta + " (system)"},
        {CannedReply::json(200, json::array({{{"gdal_version", "3.8"}}})), kNotOrvanta + " (system json)"},
        {CannedReply::json(200, {{"gdal_driver_count", "many"}}), kNotOrvanta + " (system json)"},
        {CannedReply::text(200, html, "text/html"), kNotOrvanta + " (content-type)"},
        {CannedReply::text(404, html, "text/html"), "Not found. (not_found, HTTP 404)"},
        {CannedReply::text(502, html, "text/html"), "Orvanta Server encountered an error. (internal_error, HTTP 502)"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.reply.body);
        // Accepted rows go on to the catalog and the identity, so without clearing the log the
        // path check below would see requests from earlier rows.
        server.clearRequests();
        server.respondNext({"GET", "/api/v1/system"}, cs.reply);
        auto c = api::Verify(*client, ctx());
        if (cs.want.empty()) {
            EXPECT_TRUE(c) << diagnostic(c.error());
            continue;
        }
        ASSERT_FALSE(c);
        EXPECT_EQ(diagnostic(c.error()), cs.want);
        // Nothing else is asked of a server that is not recognised.
        EXPECT_EQ(paths(), std::vector<std::string>{"/api/v1/system"});
    }
}

TEST_F(Served, VerifyReturnsOtherCatalogFailuresUnchanged) {
    struct Case {
        CannedReply reply;
        std::string want;
    };
    // The plain unauthorized code gets the client's own sentence, while token_expired keeps the
    // server's, which carries the date. The last three rows answer 200 with a wrong shape: a bare
    // list, an object in place of the list, and a number as an id.
    const Case cases[] = {
        {CannedReply::error(401, "unauthorized", "Invalid Personal Access Token."),
         "Authentication failed. Check your Personal Access Token. (unauthorized, HTTP 401)"},
        {CannedReply::error(401, "token_expired", "This token expired on 2024-01-31."),
         "This token expired on 2024-01-31. (token_expired, HTTP 401)"},
        {CannedReply::json(200, json::array()), kNotOrvanta + " (transformations)"},
        {CannedReply::json(200, {{"transformations", json::object()}}), kNotOrvanta + " (transformations)"},
        {CannedReply::json(200, {{"transformations", {{{"id", 7}}}}}), kNotOrvanta + " (transformations)"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.want);
        // Only the catalog is replaced, so the system check passes first and the failure can be
        // put down to this reply.
        server.respondNext({"GET", "/api/v1/transformations"}, cs.reply);
        auto c = api::Verify(*client, ctx());
        ASSERT_FALSE(c);
        EXPECT_EQ(diagnostic(c.error()), cs.want);
    }
}

// The token keeps account:read but has neither workspace scope, so the refusal comes from the
// catalog and not from the identity.
struct WithoutWorkspaceScopes : Served {
    WithoutWorkspaceScopes() : Served(withScopes({"jobs:read", "jobs:write", "account:read"})) {}
};

TEST_F(WithoutWorkspaceScopes, VerifyNamesTheWorkspaceScopes) {
    // The catalog's own answer is the server's forbidden error, unchanged...
    auto catalog = api::Transformations(*client, ctx());
    ASSERT_FALSE(catalog);
    EXPECT_EQ(diagnostic(catalog.error()),
              "This token is missing the workspaces:read scope. (insufficient_scope, HTTP 403, "
              "{\"required_scope\":\"workspaces:read\"})");

    // ...which Verify turns into the sentence naming both scopes, keeping status and code only.
    auto c = api::Verify(*client, ctx());
    ASSERT_FALSE(c);
    // The pointer comes from c's error, so it is read only until c is assigned again further down.
    const api::Error* e = api::asError(c.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, api::Kind::Forbidden);
    EXPECT_EQ(e->message, kNoWorkspaces);
    EXPECT_EQ(e->status, 403);
    EXPECT_EQ(e->code, "insufficient_scope");
    // The details must be dropped, or the formatted line would add required_scope with one scope
    // after a sentence that asks for two.
    EXPECT_TRUE(e->details.empty());
    EXPECT_TRUE(e->technical.empty());
    EXPECT_FALSE(e->retryable);

    // A bare 403 without an envelope gets the same sentence, never the generic 403 text.
    server.respondNext({"GET", "/api/v1/transformations"}, CannedReply::text(403, "", ""));
    c = api::Verify(*client, ctx());
    ASSERT_FALSE(c);
    // With no envelope to read a code from, the code is "forbidden", derived from the status 403.
    EXPECT_EQ(diagnostic(c.error()), kNoWorkspaces + " (forbidden, HTTP 403)");
}

TEST_F(Served, VerifyIgnoresAnIdentityItCannotRead) {
    // These cover a missing page, a missing scope, a server error, a web page sent with 200, a
    // wrong type, an explicit "not authenticated" and a dropped connection. Verify has to succeed
    // for each, since the catalog has already proved the token.
    const CannedReply replies[] = {
        CannedReply::text(404, "<html>no such page</html>", "text/html"),
        CannedReply::error(403, "insufficient_scope", "This token is missing the account:read scope."),
        CannedReply::error(500, "boom", ""),
        CannedReply::text(200, "<html>login</html>", "text/html"),
        CannedReply::json(200, {{"authenticated", "yes"}}),
        CannedReply::json(200, {{"authenticated", false}, {"username", "mallory"}, {"scopes", {"jobs:read"}}}),
        CannedReply::close(),
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.body);
        server.respondNext({"GET", "/api/v1/auth/me"}, reply);
        auto c = api::Verify(*client, ctx());
        ASSERT_TRUE(c) << diagnostic(c.error());
        // Stays true even for the row whose identity says false: the flag on the connection rests
        // on the catalog, not on the identity.
        EXPECT_TRUE(c->Authenticated);
        EXPECT_EQ(c->Username, "");
        EXPECT_FALSE(c->Identity);
        const json wire = *c;
        // The keys are left out, not written as empty values, so a reader can tell an unknown user
        // from one with a blank name.
        EXPECT_FALSE(wire.contains("username"));
        EXPECT_FALSE(wire.contains("identity"));
        EXPECT_EQ(wire["gdal_version"], "3.8.4");
    }
}

TEST_F(Served, GetIdentity) {
    auto id = api::GetIdentity(*client, ctx());
    ASSERT_TRUE(id) << diagnostic(id.error());
    EXPECT_TRUE(id->Authenticated);
    EXPECT_EQ(id->Username, "ada");
    EXPECT_TRUE(id->HasScope("jobs:read"));
    // Scopes are compared whole and with their case: "jobs" does not match "jobs:read", and the
    // empty text matches nothing.
    EXPECT_FALSE(id->HasScope("JOBS:READ"));
    EXPECT_FALSE(id->HasScope("jobs"));
    EXPECT_FALSE(id->HasScope(""));

    // Not authenticated: nothing else of the reply is kept.
    server.respondNext({"GET", "/api/v1/auth/me"},
                       CannedReply::json(200, {{"authenticated", false},
                                               {"username", "mallory"},
                                               {"auth_method", "session"},
                                               {"scopes", {"jobs:read"}}}));
    id = api::GetIdentity(*client, ctx());
    ASSERT_TRUE(id) << diagnostic(id.error());
    // The name, method and scopes sent along with authenticated false are all discarded, so
    // HasScope cannot grant anything from such a reply.
    EXPECT_EQ(json(*id), json({{"authenticated", false}}));
    EXPECT_FALSE(id->HasScope("jobs:read"));

    // Unlike Verify, the identity call reports its failures.
    server.respondNext({"GET", "/api/v1/auth/me"}, CannedReply::text(404, "", ""));
    id = api::GetIdentity(*client, ctx());
    ASSERT_FALSE(id);
    EXPECT_EQ(diagnostic(id.error()), "Not found. (not_found, HTTP 404)");
    // Scopes sent as a single text instead of a list make the whole identity unreadable; the text
    // is not taken as a list of one.
    server.respondNext({"GET", "/api/v1/auth/me"}, CannedReply::json(200, {{"scopes", "jobs:read"}}));
    id = api::GetIdentity(*client, ctx());
    ASSERT_FALSE(id);
    EXPECT_EQ(diagnostic(id.error()), kNotOrvanta + " (auth/me)");
}

TEST_F(Served, CatalogsReachThePageAsTheServerSentThem) {
    auto formats = api::Formats(*client, ctx());
    ASSERT_TRUE(formats) << diagnostic(formats.error());
    EXPECT_EQ(json(*formats), fixture::exampleFormatCatalog());

    auto catalog = api::Transformations(*client, ctx());
    ASSERT_TRUE(catalog) << diagnostic(catalog.error());
    // The one operation without a parameter list reaches the page with "parameters": null; every
    // other key, defaults of false and 0 included, is passed on as it came.
    json want = fixture::exampleTransformationCatalog();
    // The expected value is adjusted, not the result, so the comparison below still covers every
    // key the client passes on.
    for (auto& op : want["transformations"]) {
        if (!op.contains("parameters")) op["parameters"] = nullptr;
    }
    EXPECT_EQ(json(*catalog), want);
}

TEST_F(Served, CatalogParametersKeepAbsentAndEmptyApart) {
    // Operations a, b and c have an absent, a null and an empty parameter list. Operation d holds
    // one parameter per kind of default, named after it, and the checks below refer to them by
    // position, so new ones belong at the end.
    const json ops = {
        {{"id", "a"}},
        {{"id", "b"}, {"parameters", nullptr}},
        {{"id", "c"}, {"parameters", json::array()}},
        {{"id", "d"},
         {"parameters",
          {{{"name", "missing"}, {"type", "string"}, {"required", false}},
           {{"name", "null"}, {"type", "string"}, {"required", false}, {"default", nullptr}, {"enum", nullptr}},
           {{"name", "false"}, {"type", "boolean"}, {"required", false}, {"default", false}},
           {{"name", "zero"}, {"type", "number"}, {"required", true}, {"default", 0}},
           {{"name", "empty"}, {"type", "string"}, {"required", false}, {"default", ""}, {"enum", json::array()}},
           {{"name", "object"}, {"type", "json"}, {"required", false}, {"default", {{"k", {1, 2}}}}}}}},
    };
    server.respondNext({"GET", "/api/v1/transformations"}, CannedReply::json(200, {{"transformations", ops}}));
    auto catalog = api::Transformations(*client, ctx());
    ASSERT_TRUE(catalog) << diagnostic(catalog.error());
    // Copied into a value because the converted catalog is a temporary that is gone after this
    // statement; params below can be a reference since wire lives on.
    const json wire = json(*catalog)["transformations"];
    ASSERT_EQ(wire.size(), 4u);
    // Absent and null both come out as null, while an empty list stays empty: "not stated" and
    // "takes no parameters" remain different.
    EXPECT_TRUE(wire[0]["parameters"].is_null());
    EXPECT_TRUE(wire[1]["parameters"].is_null());
    EXPECT_EQ(wire[2]["parameters"], json::array());
    const json& params = wire[3]["parameters"];
    ASSERT_EQ(params.size(), 6u);
    EXPECT_FALSE(params[0].contains("default"));
    // A null default is treated as no default at all. The values false, 0 and "" are real defaults
    // and must survive, so a test for truthiness would be wrong here.
    EXPECT_FALSE(params[1].contains("default"));
    EXPECT_FALSE(params[1].contains("enum"));
    EXPECT_EQ(params[2]["default"], false);
    EXPECT_EQ(params[3]["default"], 0);
    EXPECT_EQ(params[4]["default"], "");
    // An empty enum is dropped like a null one, unlike the empty parameter list above, which is
    // kept.
    EXPECT_FALSE(params[4].contains("enum"));
    EXPECT_EQ(params[5]["default"], json({{"k", {1, 2}}}));

    // A catalog without the list at all stays an absent list too.
    server.respondNext({"GET", "/api/v1/transformations"}, CannedReply::json(200, json::object()));
    catalog = api::Transformations(*client, ctx());
    ASSERT_TRUE(catalog) << diagnostic(catalog.error());
    EXPECT_EQ(json(*catalog), json({{"transformations", nullptr}}));
}

TEST_F(Served, FormatCatalogWithOnlyVectorFormats) {
    const json vectorOnly = {{"vector", fixture::exampleFormatCatalog()["vector"]}};
    server.respondNext({"GET", "/api/v1/formats"}, CannedReply::json(200, vectorOnly));
    auto formats = api::Formats(*client, ctx());
    ASSERT_TRUE(formats) << diagnostic(formats.error());
    // Input can be absent, so it is checked before it is dereferenced.
    ASSERT_TRUE(formats->Vector.Input);
    EXPECT_FALSE(formats->Vector.Input->empty());
    EXPECT_TRUE(!formats->Raster.Input || formats->Raster.Input->empty());
    EXPECT_TRUE(!formats->Raster.Output || formats->Raster.Output->empty());
    const json wire = *formats;
    EXPECT_EQ(wire["vector"], vectorOnly["vector"]);
    for (const char* side : {"input", "output"}) {
        // Reading a missing key through a const json is not allowed in nlohmann, so this line
        // relies on the raster section and both of its sides being written even when the server
        // sent none.
        const json& list = wire["raster"][side];
        EXPECT_TRUE(list.is_null() || list.empty()) << side;
    }
}

TEST_F(Served, CatalogsOfTheWrongShapeAreUnexpected) {
    struct Case {
        std::string path;
        json body;
    };
    // The number of braces decides the shape: {{"id", "clip"}} is one object, {{{"id", "clip"}}} a
    // list holding that object. Several rows differ from a good catalog only in this, and others
    // put a text where a list or a boolean belongs, down to a parameter's "required".
    const Case cases[] = {
        {"/api/v1/formats", json::array()},
        {"/api/v1/formats", {{"vector", json::array()}}},
        {"/api/v1/formats", {{"raster", {{"input", {{"id", "gtiff"}}}}}}},
        {"/api/v1/formats", {{"vector", {{"output", {{{"extensions", "shp"}}}}}}}},
        {"/api/v1/transformations", json::array({{{"id", "clip"}}})},
        {"/api/v1/transformations", {{"transformations", {{"id", "clip"}}}}},
        {"/api/v1/transformations", {{"transformations", {{{"id", "clip"}, {"parameters", {{"name", "x"}}}}}}}},
        {"/api/v1/transformations",
         {{"transformations", {{{"id", "clip"}, {"parameters", {{{"name", "x"}, {"required", "yes"}}}}}}}}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.body.dump());
        server.respondNext({"GET", cs.path}, CannedReply::json(200, cs.body));
        const bool formats = cs.path.ends_with("formats");
        // The two calls return different result types, so the failure is copied out of each branch
        // before its result goes out of scope and is then checked in one place.
        std::optional<util::Failure> failure;
        if (formats) {
            if (auto r = api::Formats(*client, ctx()); !r) failure = r.error();
        } else {
            if (auto r = api::Transformations(*client, ctx()); !r) failure = r.error();
        }
        ASSERT_TRUE(failure);
        // The word names the catalog, not the field, however deep the wrong value sits.
        EXPECT_EQ(diagnostic(*failure), kNotOrvanta + (formats ? " (formats)" : " (transformations)"));
    }
}
