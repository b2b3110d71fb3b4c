// Saved Sources and Destinations against the test Orvanta Server: id checks, masking of what
// comes back, the twin families' own words, tests, discovery and remote projects.

#include "api/resources.h"

#include <gtest/gtest.h>

#include "api/errors.h"
#include "test_server.h"
#include "test_server_state.h"
#include "util/build_config.h"

using namespace orvanta;
namespace fixture = orvanta::testing;
using fixture::CannedReply;
using nlohmann::json;

namespace {

// Forty hex digits follow the prefix, ending in 4567. Those last four characters are what a masked
// text still shows, so changing the digits here means changing the expected "dsn" in the masking
// test too.
const std::string kToken = std::string(build::kTokenPrefix) + "0123456789abcdef0123456789abcdef01234567";

// GoogleTest builds a new fixture object for each TEST_F, so the server, its stored records and
// its request log start fresh and no test depends on another having run.
struct Resources : ::testing::Test {
    fixture::TestServer server;
    api::ClientPtr client;
    util::Context ctx = util::Context::background();

    // The server has to be started before its URL is handed to the client. A failed ASSERT here
    // makes GoogleTest skip the test body, so a body can use client without checking it.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        auto c = api::Client::New(server.url(), server.options().token);
        ASSERT_TRUE(c) << c.error().text();
        client = *c;
    }

    // A record stored on the server as it is, secrets included.
    void seed(json fixture::ResourceData::*list, json record) {
        // The test writes straight into the server's state instead of going through a request, so
        // it takes the state's mutex itself. The pointer to member picks the list, which lets one
        // helper fill sources and destinations, and the caller chooses the id.
        std::lock_guard lock(server.state().mu);
        (server.state().resources.*list).push_back(std::move(record));
    }
};

// Gives tests the typed error behind a general failure. The result is a reference, not a copy, so
// when the failure belongs to a temporary result it is read within the same expression.
const api::Error& errorOf(const util::Failure& f) {
    // Static, so the reference returned for a failure of another type stays valid. Its technical
    // text is empty, which makes comparisons with a named technical word fail instead of crashing
    // on a null pointer.
    static const api::Error none{api::Kind::Unexpected, "not an Error"};
    const api::Error* e = api::asError(f);
    return e != nullptr ? *e : none;
}

// A configuration as a user types it: secret keys in any letter case and nesting, and a token
// inside a text.
json typedConfiguration() {
    // " PASSWORD " has blanks around it as well as capitals, and the tokens in "replicas" sit
    // inside objects inside a list. The last key is the counterexample: "secret" alone is not a
    // secret key, although "Secret_Key" is.
    return {{"Host", "db.example.org"},
            {" PASSWORD ", "s3cret"},
            {"nested", {{"api_key", "k-123"}, {"region", "north"}}},
            {"replicas", json::array({{{"host", "r1"}, {"token", "t-1"}}, {{"host", "r2"}, {"Secret_Key", "t-2"}}})},
            {"dsn", "postgres://reader@db/gis?auth=" + kToken},
            {"secret", "kept: not one of the secret keys"}};
}

}  // namespace

TEST(ResourcePathID, RefusesWhatCouldLeaveThePathSegment) {
    struct Case {
        // An empty error marks a row that is accepted, and then want holds the encoded segment.
        // Otherwise want is unused and error is the whole expected text.
        std::string id, word, want, error;
    };
    // Held as a std::string so that the row with prefix + "abc" concatenates; it stands for a
    // token pasted where an id belongs.
    const std::string prefix = build::kTokenPrefix;
    // Outer blanks are trimmed, inner ones become %20, and "ü" becomes %C3%BC because it is two
    // bytes in UTF-8. Separators, dots that climb, "?", "#" and control characters are refused
    // rather than encoded. In "a\x01z" the z ends the hex escape; a letter from a to f there would
    // be read as part of it.
    const Case cases[] = {
        {" src-1 ", "source", "src-1", ""},
        {"a b", "layer", "a%20b", ""},
        {"Tiefbau ü", "layer", "Tiefbau%20%C3%BC", ""},
        {"", "source", "", "A source id is required."},
        {" \t", "destination", "", "A destination id is required."},
        {"../x", "source", "", "That source id is not valid."},
        {"..", "job", "", "That job id is not valid."},
        {"a/b", "job", "", "That job id is not valid."},
        {"a\\b", "run", "", "That run id is not valid."},
        {"x?y", "file", "", "That file id is not valid."},
        {"x#y", "layer", "", "That layer id is not valid."},
        {prefix + "abc", "destination", "", "That destination id is not valid."},
        {"a\x01z", "source", "", "That source id is not valid."},
    };
    for (const auto& c : cases) {
        auto got = api::resourcePathID(c.id, c.word);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.id << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << c.id;
        } else {
            ASSERT_FALSE(got) << c.id;
            // The whole text is compared, so this also shows that a refused id is not repeated in
            // the message. That matters for the row that looks like a token.
            EXPECT_EQ(got.error().text(), c.error) << c.id;
            EXPECT_EQ(errorOf(got.error()).kind, api::Kind::Config) << c.id;
        }
    }
}

// Each call breaks one rule: a bad id, a blank name, a blank type or text that cannot be encoded.
// The texts use the family's own word, source or destination, so a mix-up between the twin
// functions shows up here.
TEST_F(Resources, BadIdsAndDraftsAreRefusedBeforeAnyRequest) {
    EXPECT_EQ(api::GetSource(*client, ctx, "../x").error().text(), "That source id is not valid.");
    EXPECT_EQ(api::DeleteDestination(*client, ctx, "a/b").error().text(), "That destination id is not valid.");
    EXPECT_EQ(api::DiscoverSource(*client, ctx, "  ", "public").error().text(), "A source id is required.");
    EXPECT_EQ(api::CreateSource(*client, ctx, "   ", "postgis", {}).error().text(), "Enter a source name.");
    EXPECT_EQ(api::CreateDestination(*client, ctx, "Warehouse", "", {}).error().text(),
              "A destination type is required.");
    // The id and name are acceptable in this call, so the blank type is what gets refused. A type
    // of one space counts as missing, just like the empty one above.
    EXPECT_EQ(api::UpdateSource(*client, ctx, "src-1", "n", " ", {}).error().text(), "A source type is required.");
    EXPECT_EQ(api::TestDestinationDraft(*client, ctx, " ", {}).error().text(), "A destination type is required.");
    // Text that is not UTF-8 cannot be written as JSON.
    EXPECT_EQ(api::CreateSource(*client, ctx, "n", "postgis", {{"host", "\xff"}}).error().text(),
              "The source request could not be encoded.");
    // The byte 0xFF occurs in no valid UTF-8 text, and nlohmann's dump() throws on it by default.
    // The caller is expected to get an ordinary failure with its own sentence for each kind of
    // request, not an exception.
    EXPECT_EQ(api::TestSourceDraft(*client, ctx, "postgis", {{"host", "\xff"}}).error().text(),
              "The source test request could not be encoded.");
    EXPECT_EQ(api::InspectSourceProject(*client, ctx, "src-1", {{"id", "\xff"}}).error().text(),
              "The project request could not be encoded.");
    // This covers all the calls above at once, so a new refusal belongs before this line and a
    // call that does reach the server belongs in another test.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Resources, WhatTheUserTypedIsSentAndWhatComesBackIsMasked) {
    auto created = api::CreateSource(*client, ctx, "  City parcels ", " postgis ", typedConfiguration());
    ASSERT_TRUE(created) << created.error().text();

    // The request carries the configuration exactly as typed, with trimmed name and type.
    const auto sent = json::parse(server.requests().back().body);
    // back() is the most recent request, so the body has to be read before any further call is
    // made.
    EXPECT_EQ(sent["name"], "City parcels");
    EXPECT_EQ(sent["type"], "postgis");
    EXPECT_EQ(sent["configuration"], typedConfiguration());

    // Secret keys vanish together with their values, while the list keeps both of its elements in
    // order. A text containing a token is replaced as a whole: the "dsn" loses its host and
    // database too, leaving ten dots and the token's last four characters, 4567.
    const json masked = {{"Host", "db.example.org"},
                         {"nested", {{"region", "north"}}},
                         {"replicas", json::array({{{"host", "r1"}}, {{"host", "r2"}}})},
                         {"dsn", "••••••••••4567"},
                         {"secret", "kept: not one of the secret keys"},
                         // The server's flag for the saved password stays.
                         {"has_password", true}};
    // Comparing the whole object, not single keys, makes the test fail on a secret left over under
    // any name.
    EXPECT_EQ(created->Configuration, masked);

    // Every path back masks: a read, a list and an update.
    auto read = api::GetSource(*client, ctx, created->ID);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->Configuration, masked);
    auto list = api::ListSources(*client, ctx);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Configuration, masked);
    // The update sends the secrets again, so the reply has something to mask; sending the masked
    // copy would prove nothing.
    auto updated = api::UpdateSource(*client, ctx, created->ID, "Parcels", "postgis", typedConfiguration());
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->Name, "Parcels");
    EXPECT_EQ(updated->Configuration, masked);
    EXPECT_EQ(server.requests().back().method, "PUT");
    // The path carries the id the server assigned on creation, which is why it is taken from the
    // created record and not written out.
    EXPECT_EQ(server.requests().back().path, "/api/v1/sources/" + created->ID);

    // An absent configuration is sent as {} and comes back as {}.
    auto bare = api::CreateDestination(*client, ctx, "Drive", "s3", nullptr);
    ASSERT_TRUE(bare) << bare.error().text();
    // A C++ nullptr becomes JSON null in the argument. The request must turn it into an empty
    // object, since null and {} are different values on the wire.
    EXPECT_EQ(json::parse(server.requests().back().body)["configuration"], json::object());
    EXPECT_EQ(json(*bare)["configuration"], json::object());
}

TEST_F(Resources, DeleteAndTheFamiliesOwnNotFound) {
    auto created = api::CreateDestination(*client, ctx, "Warehouse", "postgis", {{"host", "w"}});
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(api::DeleteDestination(*client, ctx, created->ID));  // 204, no body
    auto gone = api::GetDestination(*client, ctx, created->ID);
    ASSERT_FALSE(gone);
    EXPECT_EQ(errorOf(gone.error()).kind, api::Kind::NotFound);
    EXPECT_EQ(gone.error().text(), "Destination not found.");

    // Without a message of the server's own, the path names what was missing.
    server.respondNext({"GET", "/api/v1/sources/"}, CannedReply::text(404, ""));
    EXPECT_EQ(api::GetSource(*client, ctx, "src-9").error().text(), "Source not found.");
}

// The technical word tells which check failed: "source id" when the record has the right shape but
// no usable id, plain "source" when a field has the wrong type.
TEST_F(Resources, RepliesThatAreNotRecords) {
    // Single items need an id; lists do not.
    server.respondNext({"GET", "/api/v1/sources/src-1"}, CannedReply::json(200, {{"name", "no id"}}));
    EXPECT_EQ(errorOf(api::GetSource(*client, ctx, "src-1").error()).technical, "source id");
    server.respondNext({"POST", "/api/v1/destinations"}, CannedReply::json(201, {{"id", " "}}));
    // An id of one blank counts as missing, even though the key is there and the status is 201.
    EXPECT_EQ(errorOf(api::CreateDestination(*client, ctx, "d", "s3", {}).error()).technical, "destination id");
    server.respondNext({"GET", "/api/v1/sources/src-1"}, CannedReply::json(200, {{"id", "src-1"}, {"configuration", "x"}}));
    EXPECT_EQ(errorOf(api::GetSource(*client, ctx, "src-1").error()).technical, "source");

    server.respondNext({"GET", "/api/v1/sources"}, CannedReply::json(200, {{"sources", json::array({json{{"name", "no id"}}})}}));
    auto tolerated = api::ListSources(*client, ctx);
    ASSERT_TRUE(tolerated) << tolerated.error().text();
    ASSERT_EQ(tolerated->size(), 1u);
    // A list entry without a configuration still converts to an object, so readers of the JSON
    // need no null check.
    EXPECT_EQ(json((*tolerated)[0])["configuration"], json::object());

    server.respondNext({"GET", "/api/v1/destinations"}, CannedReply::json(200, {{"destinations", nullptr}}));
    // A null list is read as an empty one, not as an error.
    EXPECT_TRUE(api::ListDestinations(*client, ctx)->empty());
    // The double braces build the object {"id": "x"}, not a list with one record, and an object
    // where the list belongs is refused.
    server.respondNext({"GET", "/api/v1/destinations"}, CannedReply::json(200, {{"destinations", {{"id", "x"}}}}));
    auto bad = api::ListDestinations(*client, ctx);
    ASSERT_FALSE(bad);
    EXPECT_EQ(errorOf(bad.error()).kind, api::Kind::Unexpected);
    // errorOf's fallback also has the kind Unexpected, so it is this technical word that proves a
    // real api::Error arrived.
    EXPECT_EQ(errorOf(bad.error()).technical, "destinations");
}

TEST_F(Resources, TestsFallBackToTheFamiliesOwnMessage) {
    // The flag source picks the family, and with it the path, the function called and the fallback
    // sentence.
    struct Case {
        bool source;
        json reply;
        bool ok;
        std::string message;
    };
    // A missing or blank message is replaced by the family's sentence, whatever ok says: the first
    // row has ok false and still reads "Connected." Callers must therefore take the outcome from
    // OK and use Message as text only. A message that is present is trimmed.
    const Case cases[] = {
        {false, {{"ok", false}, {"message", ""}}, false, "Connected."},
        {true, {{"ok", true}}, true, "Reached the source."},
        {true, {{"ok", false}, {"message", "  Login failed.  "}}, false, "Login failed."},
        {false, nullptr, false, "Connected."},  // a blank reply
    };
    for (const auto& c : cases) {
        const std::string base = c.source ? "/api/v1/sources" : "/api/v1/destinations";
        // A null reply stands for a 204 without body or content type. It must come back as a
        // result with OK false, not as a failure.
        server.respondNext({"POST", base + "/id-1/test"},
                           c.reply.is_null() ? CannedReply::text(204, "", "") : CannedReply::json(200, c.reply));
        auto probe = c.source ? api::TestSource(*client, ctx, "id-1") : api::TestDestination(*client, ctx, "id-1");
        ASSERT_TRUE(probe) << c.reply.dump() << ": " << probe.error().text();
        EXPECT_EQ(probe->OK, c.ok) << c.reply.dump();
        EXPECT_EQ(probe->Message, c.message) << c.reply.dump();
        EXPECT_EQ(server.requests().back().body, "") << "a saved test sends no body";
    }
    // The text "yes" is not a boolean, and it is refused rather than converted.
    server.respondNext({"POST", "/api/v1/sources/id-1/test"}, CannedReply::json(200, {{"ok", "yes"}}));
    EXPECT_EQ(errorOf(api::TestSource(*client, ctx, "id-1").error()).technical, "source test");

    // A draft is tested as typed; an unreachable host is a normal answer, not an error.
    auto draft = api::TestDestinationDraft(*client, ctx, " postgis ", {{"host", "gone.invalid"}, {"password", "pw"}});
    ASSERT_TRUE(draft) << draft.error().text();
    EXPECT_FALSE(draft->OK);
    // The host in this sentence is the one from the draft, which shows that the server saw the
    // configuration as typed.
    EXPECT_EQ(draft->Message, "Could not connect to gone.invalid: no such host.");
    EXPECT_EQ(server.requests().back().path, "/api/v1/destinations/test");
    EXPECT_EQ(json::parse(server.requests().back().body),
              json({{"type", "postgis"}, {"configuration", {{"host", "gone.invalid"}, {"password", "pw"}}}}));
    ASSERT_TRUE(api::TestSourceDraft(*client, ctx, "s3", nullptr));
    EXPECT_EQ(json::parse(server.requests().back().body), json({{"type", "s3"}, {"configuration", json::object()}}));
}

TEST_F(Resources, DiscoveryListsSchemasThenTables) {
    // Seeding fixes the ids, so the paths below can be written out, and sets the type, on which
    // the server's answer to discovery depends.
    seed(&fixture::ResourceData::sources,
         {{"id", "pg"}, {"name", "PG"}, {"type", "postgis"}, {"configuration", {{"host", "db"}, {"database", "gis"}}}});
    seed(&fixture::ResourceData::destinations,
         {{"id", "drive"}, {"name", "Drive"}, {"type", "s3"}, {"configuration", json::object()}});

    auto schemas = api::DiscoverSource(*client, ctx, "pg", "  ");
    ASSERT_TRUE(schemas) << schemas.error().text();
    // A schema of blanks leaves the query out entirely; it does not send an empty "schema=".
    EXPECT_EQ(server.requests().back().query, "");
    const json j = *schemas;
    // The comparison includes the order of the names.
    EXPECT_EQ(j["schemas"], json({"field", "my schema", "public"}));
    // The keys must be absent, not null or empty, so that a list of schemas can be told from a
    // list of tables by its keys.
    EXPECT_FALSE(j.contains("tables"));
    EXPECT_FALSE(j.contains("schema"));
    EXPECT_EQ(j["host"], "db");

    auto tables = api::DiscoverSource(*client, ctx, "pg", " my schema ");
    ASSERT_TRUE(tables) << tables.error().text();
    // The schema is trimmed and its inner space becomes "+", the form used in a query string. In a
    // path segment the same space becomes %20, so the two encoders are not interchangeable.
    EXPECT_EQ(server.requests().back().query, "schema=my+schema");
    EXPECT_EQ(tables->Schema, "my schema");
    ASSERT_EQ(tables->Tables.size(), 1u);
    EXPECT_EQ(json(tables->Tables[0]),
              json({{"schema", "my schema"}, {"name", "roads"}, {"has_geometry", true}, {"geometry_type", "LineString"},
                    {"geometry_column", "geom"}}));

    auto notPostGIS = api::DiscoverDestination(*client, ctx, "drive", "");
    ASSERT_FALSE(notPostGIS);
    EXPECT_EQ(errorOf(notPostGIS.error()).kind, api::Kind::Validation);
    // The request was sent, so it is the server that refuses a destination that is not PostGIS;
    // the client does no check of its own on the type.
    EXPECT_EQ(server.requests().back().path, "/api/v1/destinations/drive/discover");

    server.respondNext({"GET", "/api/v1/sources/pg/discover"}, CannedReply::json(200, {{"schemas", "public"}}));
    EXPECT_EQ(errorOf(api::DiscoverSource(*client, ctx, "pg", "").error()).technical, "source discover");
}

TEST_F(Resources, RemoteProjects) {
    seed(&fixture::ResourceData::sources,
         {{"id", "qfc"}, {"name", "Trees"}, {"type", "qfieldcloud"}, {"configuration", {{"token", "x"}}}});

    // The first call lists the projects, and a project's id then goes into the inspect request to
    // get its details.
    auto projects = api::ListSourceProjects(*client, ctx, "qfc");
    ASSERT_TRUE(projects) << projects.error().text();
    ASSERT_EQ(projects->size(), 2u);
    EXPECT_EQ(json((*projects)[1]), json({{"id", "b40f9a11"}, {"name", "Hydrants"}, {"path", "utilities/hydrants"},
                                          {"namespace", "utilities"}}));
    EXPECT_EQ(server.requests().back().method, "POST");
    // Listing is a POST, yet it has nothing to send, so the body stays empty and is not "{}".
    EXPECT_EQ(server.requests().back().body, "");

    auto info = api::InspectSourceProject(*client, ctx, "qfc", {{"id", "7d1c5e2a"}});
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Project.Name, "Tree survey");
    ASSERT_EQ(info->GeoPackages.size(), 2u);
    // Comparing the converted object as a whole also checks that no further keys, such as empty
    // ones, are written.
    EXPECT_EQ(json(info->GeoPackages[1]), json({{"name", "zones.gpkg"}, {"path", "zones.gpkg"}}));
    EXPECT_EQ(info->ChangeToken, "v12-7d1c5e2a");

    // No request object is sent as {}; the server then asks for a project.
    auto none = api::InspectSourceProject(*client, ctx, "qfc", nullptr);
    // Read before the result is checked, so a wrong body is reported even if the ASSERT below ends
    // the test.
    EXPECT_EQ(server.requests().back().body, "{}");
    ASSERT_FALSE(none);
    EXPECT_EQ(errorOf(none.error()).kind, api::Kind::Validation);

    server.respondNext({"POST", "/api/v1/sources/qfc/projects"}, CannedReply::json(200, json::object()));
    // A reply without the "projects" key counts as no projects, whereas a text under that key,
    // tried at the end, is an error.
    EXPECT_TRUE(api::ListSourceProjects(*client, ctx, "qfc")->empty());
    server.respondNext({"POST", "/api/v1/sources/qfc/inspect-project"},
                       CannedReply::json(200, {{"project", {{"id", "p"}}}, {"geopackages", nullptr}}));
    auto bare = api::InspectSourceProject(*client, ctx, "qfc", {{"id", "p"}});
    ASSERT_TRUE(bare) << bare.error().text();
    // Null from the server becomes an empty list here, so code that walks the list needs no
    // special case.
    EXPECT_EQ(json(*bare)["geopackages"], json::array());
    server.respondNext({"POST", "/api/v1/sources/qfc/projects"}, CannedReply::json(200, {{"projects", "none"}}));
    EXPECT_EQ(errorOf(api::ListSourceProjects(*client, ctx, "qfc").error()).technical, "source projects");
}
