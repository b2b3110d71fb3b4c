// Preview and pipeline endpoints: the query rules, the pipeline body and its emptiness, and the
// replies of the test Orvanta Server for a real uploaded dataset.

#include "files.h"
#include "api/previews.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/decode.h"
#include "api/errors.h"
#include "api/workspaces.h"
#include "test_server.h"

using namespace orvanta;
using nlohmann::json;
namespace fixture = orvanta::testing;
namespace fs = std::filesystem;
using fixture::CannedReply;

namespace {

util::Context ctx() { return util::Context::background(); }

// Reads the state through its JSON conversion, so a test can tell a key that is absent from one
// that is present but empty. For keep_columns the two differ.
api::TransformState stateFrom(const json& j) { return j.get<api::TransformState>(); }

// Three points and one feature without geometry, as a GeoJSON upload.
const char* kRoads = R"({"type":"FeatureCollection","features":[
  {"type":"Feature","properties":{"name":"Main St","lanes":2},"geometry":{"type":"Point","coordinates":[10,50]}},
  {"type":"Feature","properties":{"name":" Side St ","lanes":1},"geometry":{"type":"Point","coordinates":[11,51]}},
  {"type":"Feature","properties":{"name":"High St","lanes":4},"geometry":{"type":"Point","coordinates":[30,60]}},
  {"type":"Feature","properties":{"name":"Nowhere","lanes":0},"geometry":null}]})";

// Gives a test its own server, a client for it and one uploaded workspace, whose id goes into the
// expected paths. Members are destroyed in reverse order, so the client goes before the server it
// talks to.
struct Previews : ::testing::Test {
    fixture::TestServer server;
    api::ClientPtr client;
    fs::path dir;
    std::string id;

    orvanta::testing::TempDir tmp{"orvanta-preview-test"};  // removed with the fixture

    // An ASSERT that fails here ends SetUp, and GoogleTest then skips the test body but still runs
    // TearDown. Later steps can therefore rely on earlier ones: the client is dereferenced once it
    // is known to exist, and the id is taken from a workspace that was really created.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        auto c = api::Client::New(server.url(), fixture::defaultTestToken());
        ASSERT_TRUE(c) << c.error().text();
        client = *c;
        dir = tmp.path();
        ASSERT_FALSE(dir.empty());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the upload below reads it. The blank in the file name carries over to
        // the layer name, which makes the tests below cover escaping in the query.
        std::ofstream(dir / "main roads.geojson") << kRoads;
        auto ws = api::CreateWorkspace(*client, ctx(), (dir / "main roads.geojson").string());
        ASSERT_TRUE(ws) << api::FormatError(ws.error());
        id = ws->ID;
        // Drops what the upload itself sent, so the log starts with the first request of the test.
        server.clearRequests();
    }
    void TearDown() override {
        server.stop();
    }
    // Joins path and query as the server logged them, still escaped, so the tests compare the text
    // that was sent. The log must hold at least one request, because back() on an empty list is
    // undefined.
    std::string lastTarget() const {
        auto r = server.requests().back();
        return r.path + (r.query.empty() ? "" : "?" + r.query);
    }
};

}  // namespace

// Keys come out in alphabetical order: bbox, layer, limit. Layer and bbox are trimmed first and
// left out when nothing remains, and a limit of 0 or less is left out too. With no key left the
// result is empty, without a lone question mark. A blank inside a name becomes a plus sign, and a
// comma in a box becomes %2C.
TEST(PreviewQuery, KeysAreSortedEscapedAndOnlyWhenSet) {
    struct Case {
        std::string layer;
        int limit;
        std::string bbox, want;
    };
    for (const Case& c : std::initializer_list<Case>{{"roads", 100, "", "?layer=roads&limit=100"},
                                                     {"main roads", 100, "", "?layer=main+roads&limit=100"},
                                                     {" roads ", 0, "  ", "?layer=roads"},
                                                     {"", 0, "", ""},
                                                     {"a&b=c", -1, "", "?layer=a%26b%3Dc"},
                                                     {"r", 0, "1.5,-2,3,4", "?bbox=1.5%2C-2%2C3%2C4&layer=r"}}) {
        EXPECT_EQ(api::previewQuery(c.layer, c.limit, c.bbox), c.want) << c.layer;
    }
}

// The page's text of a preview reply, made without a document of the rows or the GeoJSON, reads
// exactly as the record decoded and encoded again (same keys, order, defaults), and a reply the
// record refuses is refused with the same word.
TEST(PreviewText, ReadsAsTheRecord) {
    // The replies are not marked as good or bad, because the outcome of decodeReply decides that
    // in check. Where "rows" is repeated the parser keeps the last one, so the text must show the
    // row with "last" and not the one with "a".
    const std::vector<std::string> data = {
        R"({"workspace_id":"w","layer":"l","fields":[{"name":"a","type":"String"}],"has_geometry":true,"row_count":2,)"
        R"("preview_row_count":2,"limit":100,"truncated":false,"rows":[{"z":"x\u00e9","n":1.50},null,{"a":{"b":[]}}]})",
        R"({"rows":[{"a":1}],"layer":"l","extra":{"ignored":[1,2]},"crs":"EPSG:4326","rows":[{"last":true}]})",
        R"({"layer":"no rows at all"})", R"({"rows":null,"fields":null})", R"({"rows":[]})", "{}", "null", "  ",
        R"({"rows":[{"a":1},2]})", R"({"rows":{"a":1}})", R"({"rows":"x"})", R"({"row_count":"many","rows":[]})",
        R"({"rows":[{"a":1}]} trailing)", R"([{"rows":[]}])", R"({"fields":[{"name":5}],"rows":[]})"};
    // Here the large part is the geojson value, which may be missing, null, an array or cut off in
    // the middle.
    const std::vector<std::string> spatial = {
        R"({"workspace_id":"w","layer":"l","source_crs":"EPSG:4326","returned_count":1,"feature_count":1,)"
        R"("bbox":[1,2,3,4],"geojson":{"type":"FeatureCollection","features":[{"type":"Feature","properties":{"a":1e2}}]}})",
        R"({"geojson":null,"bbox":[]})", R"({"layer":"l"})", R"({"geojson":[1,"two"],"truncated":true})",
        R"({"bbox":["a"],"geojson":{}})", R"({"geojson":{"a":})"};
    // Takes the decoded record as the reference for the text. The parameter is auto because the
    // two loops pass results of different record types. A failing ASSERT leaves this lambda and
    // not the test, so the loop goes on with the next reply.
    auto check = [](const std::string& raw, auto record, util::Result<api::RawJSON> text, const char* word) {
        if (!record) {
            ASSERT_FALSE(text) << raw;
            EXPECT_EQ(api::asError(text.error())->technical, word) << raw;
            return;
        }
        ASSERT_TRUE(text) << raw << ": " << api::FormatError(text.error());
        // Same value; the record's own keys in the same order (a row keeps the server's order).
        const nlohmann::ordered_json want = *record;
        const auto got = nlohmann::ordered_json::parse(text->text);
        // Plain json ignores key order and compares numbers by value, so 1.50 equals 1.5 and 1e2
        // equals 100.0. Dumping and parsing want turns the ordered value into a plain one.
        EXPECT_EQ(json::parse(text->text), json::parse(want.dump())) << raw;
        // Key order is checked separately, and for the outermost object alone, since the
        // comparison above cannot see it.
        std::vector<std::string> gotKeys, wantKeys;
        for (const auto& [k, v] : got.items()) gotKeys.push_back(k);
        for (const auto& [k, v] : want.items()) wantKeys.push_back(k);
        EXPECT_EQ(gotKeys, wantKeys) << raw;
    };
    for (const auto& raw : data) {
        check(raw, api::decodeReply<api::DataPreview>(raw, "data-preview"), api::DataPreviewText(raw, "data-preview"),
              "data-preview");
    }
    for (const auto& raw : spatial) {
        check(raw, api::decodeReply<api::SpatialPreview>(raw, "spatial-preview"),
              api::SpatialPreviewText(raw, "spatial-preview"), "spatial-preview");
    }
}

TEST(TransformState, BodyAndEmptiness) {
    // Encodes a state as a request body and parses it again, so the comparisons do not depend on
    // key order or spacing.
    auto body = [](const json& state) { return json::parse(*api::encodeTransformState(stateFrom(state))); };
    EXPECT_EQ(body(json::object()), json({{"operations", json::array()}}));
    // The workspace id is dropped, and so are blank SQL and an empty python object. An empty
    // keep_columns stays, because choosing no columns differs from making no choice.
    EXPECT_EQ(body({{"workspace_id", "ws-1"}, {"sql", "   "}, {"python", json::object()}, {"keep_columns", json::array()}}),
              json({{"operations", json::array()}, {"keep_columns", json::array()}}));
    EXPECT_EQ(body({{"layers", {"a"}}, {"sql", " select 1 "}, {"python", {{"script", "x"}}}, {"operations", {{{"type", "t"}}}}}),
              json({{"operations", {{{"type", "t"}}}}, {"layers", {"a"}}, {"sql", "select 1"}, {"python", {{"script", "x"}}}}));

    struct Case {
        json state;
        bool empty;
    };
    // A state stops being empty with an operation whose type is a non-blank string, a keep_columns
    // list (even an empty one), non-blank SQL or a non-blank python script. Layers alone do not
    // count, nor does an operation whose type is 5 or missing, a null keep_columns, or a python
    // object with a timeout but a blank script.
    for (const Case& c : std::initializer_list<Case>{
             {json::object(), true},
             {{{"layers", {"roads"}}}, true},
             {{{"operations", {{{"type", "rename_column"}}}}}, false},
             {{{"operations", {{{"type", "  "}}, {{"from", "a"}}}}}, true},
             {{{"operations", {{{"type", 5}}}}}, true},
             {{{"keep_columns", json::array()}}, false},
             {{{"keep_columns", nullptr}}, true},
             {{{"sql", " \n"}}, true},
             {{{"sql", "select 1"}}, false},
             {{{"python", {{"script", "  "}, {"timeout", 5}}}}, true},
             {{{"python", {{"script", "print(1)"}}}}, false}}) {
        EXPECT_EQ(stateFrom(c.state).Empty(), c.empty) << c.state.dump();
    }
    // The page's keep-columns choice survives a round trip, absent and empty alike.
    EXPECT_FALSE(json(stateFrom(json::object())).contains("keep_columns"));
    EXPECT_EQ(json(stateFrom({{"keep_columns", json::array()}}))["keep_columns"], json::array());
}

TEST_F(Previews, DataAndMapPreviewsOfTheUploadedLayer) {
    auto data = api::GetDataPreview(*client, ctx(), id, "main roads", 2);
    ASSERT_TRUE(data) << api::FormatError(data.error());
    EXPECT_EQ(lastTarget(), "/api/v1/workspaces/" + id + "/data-preview?layer=main+roads&limit=2");
    // The upload has four features, and the one without geometry counts as a row. A limit of 2
    // therefore gives 2 preview rows out of 4 and sets the truncated flag.
    EXPECT_EQ(data->RowCount, 4);
    EXPECT_EQ(data->PreviewRowCount, 2);
    EXPECT_TRUE(data->Truncated);
    EXPECT_TRUE(data->HasGeometry);
    ASSERT_EQ(data->Rows.size(), 2u);
    EXPECT_EQ(data->Rows[0]["name"], "Main St");

    auto all = api::GetSpatialPreview(*client, ctx(), id, "main roads");
    ASSERT_TRUE(all) << api::FormatError(all.error());
    EXPECT_EQ(lastTarget(), "/api/v1/workspaces/" + id + "/spatial-preview?layer=main+roads");
    // The map leaves out the feature without geometry, so 3 of 4 come back. The box holds the
    // smallest and then the largest coordinates: 10 and 50, 30 and 60.
    EXPECT_EQ(all->ReturnedCount, 3);
    EXPECT_EQ(all->BBox, (std::vector<double>{10, 50, 30, 60}));
    EXPECT_EQ(all->GeoJSON["type"], "FeatureCollection");

    // The blanks around the box are trimmed before it is sent. It spans 9 to 12 and 49 to 52, so
    // (10,50) and (11,51) fall inside, (30,60) does not, and 2 features remain.
    auto boxed = api::GetSpatialPreviewAt(*client, ctx(), id, "main roads", " 9,49,12,52 ");
    ASSERT_TRUE(boxed) << api::FormatError(boxed.error());
    EXPECT_EQ(lastTarget(), "/api/v1/workspaces/" + id + "/spatial-preview?bbox=9%2C49%2C12%2C52&layer=main+roads");
    EXPECT_EQ(boxed->ReturnedCount, 2);

    auto missing = api::GetDataPreview(*client, ctx(), id, "rivers", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(api::asError(missing.error())->kind, api::Kind::NotFound);
}

TEST_F(Previews, ThePipelineIsSavedAndAppliedToTransformedPreviews) {
    auto empty = api::GetTransformations(*client, ctx(), id);
    ASSERT_TRUE(empty) << api::FormatError(empty.error());
    EXPECT_TRUE(empty->Empty());
    EXPECT_EQ(empty->WorkspaceID, id);

    // The parts build on each other. The lanes are 2, 1, 4 and 0, so the filter keeps Main St and
    // High St. The rename turns name into street, and keep_columns uses that new name, which drops
    // lanes.
    auto saved = api::SetTransformations(
        *client, ctx(), id,
        stateFrom({{"workspace_id", "ignored"},
                   {"operations", {{{"type", "filter_rows"}, {"column", "lanes"}, {"operator", ">"}, {"value", "1"}},
                                   {{"type", "rename_column"}, {"from", "name"}, {"to", "street"}}}},
                   {"keep_columns", {"street"}}}));
    ASSERT_TRUE(saved) << api::FormatError(saved.error());
    EXPECT_FALSE(saved->Empty());
    // Read right after the save, while the PUT is the newest entry in the log.
    const auto put = server.requests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_FALSE(json::parse(put.body).contains("workspace_id"));

    auto data = api::GetTransformDataPreview(*client, ctx(), id, "main roads", 100);
    ASSERT_TRUE(data) << api::FormatError(data.error());
    EXPECT_EQ(lastTarget(), "/api/v1/workspaces/" + id + "/transform-preview?layer=main+roads&limit=100");
    ASSERT_EQ(data->Rows.size(), 2u);
    EXPECT_EQ(data->Rows[0]["street"], "Main St");
    EXPECT_FALSE(data->Rows[0].contains("lanes"));

    auto spatial = api::GetTransformSpatialPreview(*client, ctx(), id, "main roads");
    ASSERT_TRUE(spatial) << api::FormatError(spatial.error());
    EXPECT_EQ(lastTarget(), "/api/v1/workspaces/" + id + "/transform-spatial-preview?layer=main+roads");
    // Both rows that pass the filter have a point, so the map count equals the row count.
    EXPECT_EQ(spatial->ReturnedCount, 2);
}

TEST_F(Previews, MalformedRepliesAreUnexpected) {
    // The canned reply answers the next GET under this path in place of the real workspace. Null
    // operations are accepted as an empty list and written back as [], not as null.
    server.respondNext({"GET", "/api/v1/workspaces/"},
                       CannedReply::json(200, {{"workspace_id", id}, {"operations", nullptr}, {"sql", "select 1"}}));
    auto nullOps = api::GetTransformations(*client, ctx(), id);
    ASSERT_TRUE(nullOps) << api::FormatError(nullOps.error());
    EXPECT_TRUE(nullOps->Operations.empty());
    EXPECT_EQ(json(*nullOps)["operations"], json::array());

    struct Case {
        json reply;
        std::string word;
    };
    for (const Case& c : std::initializer_list<Case>{{{{"rows", 5}}, "data-preview"},
                                                     {{{"bbox", {"a"}}}, "spatial-preview"},
                                                     {{{"operations", {1}}}, "transformations"}}) {
        server.respondNext({"GET", "/api/v1/workspaces/"}, CannedReply::json(200, c.reply));
        // The three calls return different record types, so just their error is carried over. The
        // value starts as a success: if a call accepts its malformed reply, outcome stays 0 and
        // the assertion below fails.
        util::Result<int> outcome = 0;
        if (c.word == "data-preview") {
            auto r = api::GetDataPreview(*client, ctx(), id, "x", 100);
            if (!r) outcome = std::unexpected(r.error());
        } else if (c.word == "spatial-preview") {
            auto r = api::GetSpatialPreviewAt(*client, ctx(), id, "x", "");
            if (!r) outcome = std::unexpected(r.error());
        } else {
            auto r = api::GetTransformations(*client, ctx(), id);
            if (!r) outcome = std::unexpected(r.error());
        }
        ASSERT_FALSE(outcome) << c.word;
        const api::Error* e = api::asError(outcome.error());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, api::Kind::Unexpected);
        EXPECT_EQ(e->technical, c.word);
    }

    // The uploaded workspace still exists, so the expiry comes from the canned reply alone: a 404
    // with the code job_expired has to read as an expired workspace.
    server.respondNext({"GET", "/api/v1/workspaces/"}, CannedReply::error(404, "job_expired", "Gone."));
    auto expired = api::GetDataPreview(*client, ctx(), id, "x", 100);
    ASSERT_FALSE(expired);
    EXPECT_TRUE(api::asError(expired.error())->IsExpiredWorkspace());
}
