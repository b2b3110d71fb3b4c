// The workspace operations of App, called by name as the page calls them, against the test
// Orvanta Server over real HTTP (the binary runs under tests/fixtures/with-keyring, because
// Connect keeps the token in the Secret Service).

#include <gtest/gtest.h>

#include "eventually.h"
#include "files.h"
#include "recording_shell.h"
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/errors.h"
#include "app/app.h"
#include "app/dispatcher.h"
#include "creds/keyring.h"
#include "test_server.h"
#include "test_server_state.h"

using namespace orvanta;
using namespace std::chrono_literals;
namespace fixture = orvanta::testing;
using fixture::CannedReply;
using nlohmann::json;
namespace fs = std::filesystem;
using Statuses = std::vector<std::string>;

namespace {

using orvanta::testing::RecordingShell;

// Expected refusal texts, compared character for character. Most are matched against failureText,
// while kSaveFailed is compared with the message of the error itself and also appears as a status
// line.
const std::string kConnectFirst = "Connect to an Orvanta Server first.";
const std::string kWorkspaceFirst = "Import a saved Source or upload a file first.";
const std::string kConvertFirst = "Convert the workspace first.";
const std::string kSaveFailed = "Could not save the converted file.";

// The values are chosen for the tests below: a filter of lanes above 2 keeps only High St, and the
// box 9,49,11,51 holds only the Main St point at 10,50.
const char* kRoads = R"({"type":"FeatureCollection","features":[
  {"type":"Feature","properties":{"name":"Main St","lanes":2},"geometry":{"type":"Point","coordinates":[10,50]}},
  {"type":"Feature","properties":{"name":"High St","lanes":4},"geometry":{"type":"Point","coordinates":[30,60]}}]})";

// Every test gets its own server, shell, App and home folder. The shell is declared before the App
// that holds its address. The dispatcher's operations belong to that App, so they may only be
// called between SetUp and TearDown.
struct WorkspaceTest : ::testing::Test {
    fs::path home;
    fixture::TestServer server;
    RecordingShell shell;
    std::unique_ptr<app::App> app;
    app::Dispatcher dispatcher;

    orvanta::testing::TempDir tmp{"orvanta-app-ws"};  // removed with the fixture

    // The order matters: the environment is redirected before the App is built, so that settings
    // looked up through it land in the temporary folder. The server is started before any test
    // asks for its address.
    void SetUp() override {
        home = tmp.path();
        // An empty home would turn the config path into a relative one, in the working directory
        // of the test run. A fatal failure here also keeps the test body from running.
        ASSERT_FALSE(home.empty());
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ASSERT_TRUE(server.start());
        app = std::make_unique<app::App>(std::make_shared<creds::Keyring>());
        app->startup(&shell);
        app->registerOperations(dispatcher);
    }
    void TearDown() override {
        // The App is destroyed first, while the server and the shell it was given still exist.
        app.reset();
        server.stop();
    }

    // Connecting leaves statuses and requests of its own. Both are drained here, so a test that
    // counts or compares them afterwards sees only what it caused itself.
    void connect() {
        auto s = call("Connect", {server.url(), server.options().token});
        ASSERT_TRUE(s) << api::FormatError(s.error());
        shell.take();
        server.clearRequests();
    }
    // The arguments are a positional JSON array. In a braced call the outer pair is that array,
    // and an inner list of key and value pairs becomes an object: {"src-1", {{"table", "places"}}}
    // is a string followed by an object.
    util::Result<json> call(const std::string& name, json args = json::array()) { return dispatcher.call(name, args); }
    // A call that should have failed but succeeded gives a fixed text instead of an error, so
    // comparisons with a refusal text fail with a readable message and never read an error that is
    // not there.
    std::string failureText(const util::Result<json>& r) { return r ? std::string("(succeeded)") : api::FormatError(r.error()); }

    // Binary mode keeps the bytes exactly as given, which the size and content comparisons rely
    // on. The stream is a temporary, so the file is flushed and closed before the path is
    // returned. A second call with the same name overwrites the file.
    fs::path file(const std::string& name, const std::string& content) {
        fs::path p = home / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string read(const fs::path& p) { return fixture::readFile(p); }
    // Setup step for tests that need a workspace but do not examine the upload. It clears statuses
    // and requests like connect(), so request counts start again at zero after it. A failed upload
    // is reported and gives null, which has no id to convert to a string.
    json upload(const std::string& name, const std::string& content) {
        auto ws = call("UploadWorkspace", {file(name, content).string()});
        EXPECT_TRUE(ws) << failureText(ws);
        shell.take();
        server.clearRequests();
        return ws ? *ws : json();
    }
    // Returned by value, so indexing a missing key only adds a null to this copy and leaves the
    // App alone. Use contains() where absent and null must be told apart.
    json session() { return app->connection().session(); }
    // Method and path in the order the server recorded them, so that one comparison covers which
    // requests were made, how many, and in what sequence.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
};

struct Op {
    std::string name;
    json args;
};

// The operations that need both a connection and a workspace. Their arguments are filled in so
// that a refusal comes from the missing state and not from a missing argument. The static list is
// built on first use, and the reference stays valid for the whole run.
const std::vector<Op>& workspaceOps() {
    static const std::vector<Op> ops = {
        {"PrepareWorkspace", {json::object()}},
        {"DataPreview", {"roads"}},
        {"SpatialPreview", {"roads", ""}},
        {"GetTransformations", json::array()},
        {"SetTransformations", {json::object()}},
        {"TransformDataPreview", {"roads"}},
        {"TransformSpatialPreview", {"roads", "1,2,3,4"}},
        {"PreviewResult", {"roads", json::object()}},
        {"ConvertWorkspace", {{{"output_format", "gpkg"}}}},
        {"SaveConvertedFile", json::array()},
        {"DeliverWorkspace", {"dst-1", json::object()}},
    };
    return ops;
}

}  // namespace

// Without a connection there is no workspace either, so the first loop also shows which guard
// wins: the workspace operations ask for a connection. Once connected, the same calls fall through
// to the workspace guard.
TEST_F(WorkspaceTest, GuardsComeFirstAndEmitNothing) {
    std::vector<Op> clientOps = workspaceOps();
    // This file is never created. The answer must still be about the connection, which shows that
    // the connection is checked before the path is.
    clientOps.push_back({"UploadWorkspace", {(home / "x.csv").string()}});
    clientOps.push_back({"ImportFromSource", {"src-1", json::object()}});
    clientOps.push_back({"ImportPreparedSource", {"src-1", json::object(), {{"layers", {"a"}}}}});
    clientOps.push_back({"TransformationCatalog", json::array()});
    clientOps.push_back({"Formats", json::array()});
    for (const Op& op : clientOps) {
        // Checked first so that a renamed or unregistered operation is reported as such and not as
        // a wrong refusal text.
        ASSERT_TRUE(dispatcher.has(op.name)) << op.name;
        auto r = call(op.name, op.args);
        EXPECT_EQ(failureText(r), kConnectFirst) << op.name;
    }
    // Choosing a file needs no connection.
    shell.openAnswer = "/data/roads.gpkg";
    EXPECT_EQ(*call("ChooseUploadFile"), json("/data/roads.gpkg"));
    auto dialogs = shell.takeDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Upload spatial data");
    // The dialog suggests no name and restricts no type, unlike the save dialog, which derives
    // both from the converted file.
    EXPECT_TRUE(dialogs[0].defaultFilename.empty());
    EXPECT_TRUE(dialogs[0].filters.empty());

    connect();
    for (const Op& op : workspaceOps()) EXPECT_EQ(failureText(call(op.name, op.args)), kWorkspaceFirst) << op.name;
    // The catalog and the format list depend only on the server, so a connection is enough for
    // them. They are silent too, as the empty status list below covers them as well.
    EXPECT_TRUE(call("TransformationCatalog"));
    EXPECT_TRUE(call("Formats"));
    EXPECT_TRUE(shell.take().empty());
    EXPECT_TRUE(shell.takeDialogs().empty());
}

// The steps build on each other: conversion needs the uploaded workspace, and saving and
// delivering need the converted output recorded in it. After each step the session is compared as
// well as the reply, because the next step works from the session.
TEST_F(WorkspaceTest, UploadConvertSaveAndDeliver) {
    connect();
    const fs::path roads = file("roads.geojson", kRoads);
    auto ws = call("UploadWorkspace", {roads.string()});
    ASSERT_TRUE(ws) << failureText(ws);
    // The client's own progress comes between the operation's first and last message.
    EXPECT_EQ(shell.take(), (Statuses{"Uploading roads.geojson…", "Uploading roads.geojson…", "Inspecting…", "Ready", "Ready"}));
    // The uploaded record must also have become the current workspace, not just the return value.
    EXPECT_EQ(session()["workspace"]["id"], (*ws)["id"]);
    EXPECT_EQ((*ws)["layers"][0]["name"], "roads");
    // The page receives the record with its keys in wire order, not sorted.
    auto again = dispatcher.reply("UploadWorkspace", json::array({roads.string()}));
    ASSERT_TRUE(again) << again.error().text();
    // A nlohmann::json object sorts its keys, so the result of call() could not show this; reply()
    // keeps the order. This upload also replaces the workspace made above, and the steps below run
    // on the new one.
    EXPECT_EQ(again->begin().key(), "id");
    shell.take();

    auto converted = call("ConvertWorkspace", {{{"output_format", " GPKG "}, {"target_crs", " "}}});
    ASSERT_TRUE(converted) << failureText(converted);
    EXPECT_EQ(*converted, json({{"filename", "roads.gpkg"}, {"status", "completed"}}));
    EXPECT_EQ(shell.take(), (Statuses{"Converting…", "Converting…", "Conversion complete"}));
    // The body shows the cleaning of the options: the blanks around the format are trimmed, its
    // case is kept, and the target_crs that holds only a blank is left out entirely.
    EXPECT_EQ(json::parse(server.requests().back().body), json({{"output_format", "GPKG"}}));
    EXPECT_EQ(session()["workspace"]["output"]["filename"], "roads.gpkg");
    EXPECT_EQ(session()["workspace"]["status"], "completed");

    // Cancelled: nothing said, nothing saved.
    shell.saveAnswer = "  ";
    // An answer of nothing but blanks counts as cancelled. That is a success with an empty path,
    // not an error, and no "Saving…" is said although the dialog was shown.
    EXPECT_EQ(*call("SaveConvertedFile"), json(""));
    EXPECT_TRUE(shell.take().empty());
    auto dialogs = shell.takeDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Save converted file");
    EXPECT_EQ(dialogs[0].defaultFilename, "roads.gpkg");
    ASSERT_EQ(dialogs[0].filters.size(), 1u);
    // Label and pattern both come from the extension of the converted file name: roads.gpkg gives
    // *.gpkg.
    EXPECT_EQ(dialogs[0].filters[0].displayName, "Converted dataset (*.gpkg)");
    EXPECT_EQ(dialogs[0].filters[0].pattern, "*.gpkg");

    const fs::path dest = home / "saved.gpkg";
    shell.saveAnswer = dest.string();
    auto saved = call("SaveConvertedFile");
    ASSERT_TRUE(saved) << failureText(saved);
    EXPECT_EQ(*saved, json(dest.string()));
    // The test server hands back the uploaded bytes as the converted file, so the saved content
    // can be compared with the original text whatever the extension says.
    EXPECT_EQ(read(dest), kRoads);
    // After saving, the status returns to that of the conversion, since the workspace is still a
    // converted one.
    EXPECT_EQ(shell.take(), (Statuses{"Saving…", "Saving…", "Conversion complete"}));

    // A Destination of blanks is refused before anything is said. The status list compared after
    // the real delivery would otherwise start with an extra entry.
    EXPECT_EQ(failureText(call("DeliverWorkspace", {"  ", json::object()})), "Select a saved Destination.");
    auto delivered = call("DeliverWorkspace", {"dst-1", {{"path", "/team"}}});
    ASSERT_TRUE(delivered) << failureText(delivered);
    EXPECT_EQ(*delivered, json({{"type", "filesystem"},
                                {"status", "completed"},
                                {"result",
                                 {{"type", "filesystem"},
                                  {"path", "/team/roads.gpkg"},
                                  {"filename", "roads.gpkg"},
                                  {"status", "delivered"}}}}));
    EXPECT_EQ(shell.take(), (Statuses{"Delivering…", "Delivering…", "Delivery complete"}));
    EXPECT_EQ(session()["workspace"]["delivery"]["path"], "/team/roads.gpkg");
}

// Covers two kinds of refusal: arguments that are unusable by themselves, and operations called
// before the workspace has reached the state they need.
TEST_F(WorkspaceTest, BadInputIsRefusedBeforeAnyServerCall) {
    connect();
    EXPECT_EQ(failureText(call("UploadWorkspace", {""})), "Choose a file to upload.");
    EXPECT_EQ(failureText(call("UploadWorkspace", {(home / "missing.csv").string()})),
              "The selected file could not be opened.");
    EXPECT_EQ(failureText(call("ImportFromSource", {" ", json::object()})), "Select a saved Source.");
    // The plan is a filled object here, so the empty Source id is the only thing left to refuse.
    EXPECT_EQ(failureText(call("ImportPreparedSource", {"", json::object(), {{"a", 1}}})), "Select a saved Source.");
    EXPECT_TRUE(shell.take().empty());

    upload("roads.geojson", kRoads);
    // Saving or delivering before converting: no dialog, no request.
    EXPECT_EQ(failureText(call("SaveConvertedFile")), kConvertFirst);
    // The workspace guard passes after the upload, and the valid Destination id rules out that
    // refusal too, so what answers is the check for a converted output.
    EXPECT_EQ(failureText(call("DeliverWorkspace", {"dst-1", json::object()})), kConvertFirst);
    EXPECT_TRUE(shell.takeDialogs().empty());
    EXPECT_TRUE(shell.take().empty());
    EXPECT_TRUE(server.requests().empty());
}

// The server's conversion replies are scripted, so that file names and statuses the test server
// would not produce by itself can be tried. Each case checks the status line, the cleaned name and
// the filter offered in the dialog.
TEST_F(WorkspaceTest, SaveDialogOffersTheConvertedExtension) {
    connect();
    const std::string id = upload("roads.geojson", kRoads)["id"];
    struct Case {
        std::string output, status;
        std::string defaultName;
        std::vector<app::FileFilter> filters;
        Statuses said;
    };
    // The filter uses the part after the last dot in lower case: data.tar.GZ gives *.gz, while
    // archive and trailing. have no extension and get no filter. The default name keeps its case
    // but loses folders and unsuitable characters: ../x:y.shp becomes x_y.shp. A status is trimmed
    // before use, and an empty one reads as complete.
    const std::vector<Case> cases = {
        {"Roads.GPKG", "completed", "Roads.GPKG", {{"Converted dataset (*.gpkg)", "*.gpkg"}}, {"Conversion complete"}},
        {"archive", " queued ", "archive", {}, {"Conversion queued"}},
        {"data.tar.GZ", "", "data.tar.GZ", {{"Converted dataset (*.gz)", "*.gz"}}, {"Conversion complete"}},
        {"trailing.", "completed", "trailing.", {}, {"Conversion complete"}},
        {"../x:y.shp", "completed", "x_y.shp", {{"Converted dataset (*.shp)", "*.shp"}}, {"Conversion complete"}},
    };
    // An empty answer cancels every dialog, so no file is written and one workspace can serve all
    // the cases.
    shell.saveAnswer = "";
    for (const Case& c : cases) {
        // The scripted reply answers one request and repeats the current id, so it describes a new
        // state of the same workspace.
        server.respondNext({"POST", "/api/v1/workspaces/" + id + "/convert"},
                           CannedReply::json(200, {{"id", id}, {"status", c.status}, {"output", {{"filename", c.output}}}}));
        auto converted = call("ConvertWorkspace", {{{"output_format", "gpkg"}}});
        ASSERT_TRUE(converted) << failureText(converted);
        // The name is already cleaned in the conversion's own result, not only when the dialog
        // opens.
        EXPECT_EQ((*converted)["filename"], c.defaultName);
        Statuses said = {"Converting…", "Converting…"};
        said.insert(said.end(), c.said.begin(), c.said.end());
        EXPECT_EQ(shell.take(), said) << c.output;

        EXPECT_EQ(*call("SaveConvertedFile"), json(""));
        auto dialogs = shell.takeDialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].defaultFilename, c.defaultName);
        // Fatal on a mismatch, because the loop below indexes both lists by the expected length.
        ASSERT_EQ(dialogs[0].filters.size(), c.filters.size()) << c.output;
        for (std::size_t i = 0; i < c.filters.size(); ++i) {
            EXPECT_EQ(dialogs[0].filters[i].displayName, c.filters[i].displayName);
            EXPECT_EQ(dialogs[0].filters[i].pattern, c.filters[i].pattern);
        }
    }
}

// A repeated import is recognised by Source id, resource and plan together. Changing one of them,
// or replacing the workspace by other means, makes the next import go to the server.
TEST_F(WorkspaceTest, RepeatedImportsOfTheSameResourceAreNotSentAgain) {
    connect();
    const json resource = {{"table", "places"}, {"schema", "public"}};
    // The blanks around the id are trimmed before it is remembered, so the plain src-1 below
    // counts as the same Source.
    auto first = call("ImportFromSource", {" src-1 ", resource});
    ASSERT_TRUE(first) << failureText(first);
    EXPECT_EQ(shell.take(), (Statuses{"Importing saved Source…", "Importing saved Source…", "Ready", "Ready"}));

    // The same resource, its keys written in another order: the current workspace, silently.
    auto again = call("ImportFromSource", {"src-1", json::parse(R"({"schema":"public","table":"places"})")});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(shell.take().empty());
    // Requests are counted from connect(), so this one is the first import and the repetition sent
    // nothing.
    EXPECT_EQ(server.requests().size(), 1u);

    // One value changed, then the same resource with a plan: both import again.
    ASSERT_TRUE(call("ImportFromSource", {"src-1", {{"table", "places"}, {"schema", "other"}}}));
    const json plan = {{"layers", {"places"}}};
    auto prepared = call("ImportPreparedSource", {"src-1", resource, plan});
    ASSERT_TRUE(prepared) << failureText(prepared);
    EXPECT_EQ((*prepared)["status"], "prepared");
    ASSERT_TRUE(call("ImportPreparedSource", {"src-1", resource, plan}));
    // The three are the first import, the one with the changed schema and the first prepared
    // import. The second prepared import has the same resource and plan and adds none.
    EXPECT_EQ(server.requests().size(), 3u);
    shell.take();

    // An upload in between forgets where the workspace came from.
    upload("roads.geojson", kRoads);
    ASSERT_TRUE(call("ImportPreparedSource", {"src-1", resource, plan}));
    // upload() has emptied both records, so these four statuses and the single request below
    // belong to this import alone, although it repeats the last prepared one exactly.
    EXPECT_EQ(shell.take(), (Statuses{"Preparing saved Source…", "Importing saved Source…", "Ready", "Ready"}));
    EXPECT_EQ(server.requests().size(), 1u);
}

// Expiry has to clear two things: the workspace in the session and the memory of where it came
// from. If the second stayed, repeating the import would be taken for a duplicate and answered
// with a workspace the server no longer has.
TEST_F(WorkspaceTest, AnExpiredWorkspaceIsDroppedSoTheNextImportImports) {
    connect();
    const json resource = {{"table", "places"}};
    ASSERT_TRUE(call("ImportFromSource", {"src-1", resource}));
    const std::string id = session()["workspace"]["id"];
    shell.take();
    server.respondNext({"GET", "/api/v1/workspaces/" + id + "/data-preview"},
                       CannedReply::error(404, "job_expired", "Workspace expired."));
    auto preview = call("DataPreview", {"places"});
    ASSERT_FALSE(preview);
    // The page gets advice on how to go on instead of the server's short "Workspace expired.".
    EXPECT_EQ(api::asError(preview.error())->message,
              "This workspace has expired. Import the saved Source or upload the file again to continue.");
    EXPECT_EQ(shell.take(), (Statuses{"Loading data preview…", "Data preview failed"}));
    EXPECT_FALSE(session().contains("workspace"));

    server.clearRequests();
    auto again = call("ImportFromSource", {"src-1", resource});
    ASSERT_TRUE(again) << failureText(again);
    EXPECT_NE((*again)["id"], id);
    // Exactly one request, which creates the workspace: the repeated import neither reuses the old
    // id nor asks for it first.
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /api/v1/workspaces"}));
}

// One call saves the pipeline and then fetches whichever previews suit the layer. Each case
// predicts the requests, the statuses and the keys of the bundle from the same two flags.
TEST_F(WorkspaceTest, PreviewResultAsksOnlyForWhatTheWorkspaceCanShow) {
    connect();
    // The value is text while lanes is a number, as a form field would send it. The comparison
    // still works by number: of lanes 2 and 4 in the roads, and 1 and 3 in the table, one row each
    // is above 2.
    const json pipeline = {{"operations", {{{"type", "filter_rows"}, {"column", "lanes"}, {"operator", ">"}, {"value", "2"}}}}};
    struct Case {
        std::string file, content, layer;
        json pipeline;
        // Whether the bundle is expected to carry a table preview and a map preview.
        bool data, spatial;
    };
    // In turn: a spatial layer with operations gets both previews, a table without geometry only
    // the rows, a pipeline without operations none, and a raster none. The blanks around the first
    // layer name must be trimmed.
    const std::vector<Case> cases = {
        {"roads.geojson", kRoads, " roads ", pipeline, true, true},
        {"table.csv", "name,lanes\nA,1\nB,3\n", "table", pipeline, true, false},
        {"roads.geojson", kRoads, "roads", {{"layers", {"roads"}}}, false, false},
        {"dem.tif", "not really a raster", "dem", pipeline, false, false},
    };
    for (const Case& c : cases) {
        const std::string id = upload(c.file, c.content)["id"];
        auto bundle = call("PreviewResult", {c.layer, c.pipeline});
        ASSERT_TRUE(bundle) << c.file << ": " << failureText(bundle);
        EXPECT_EQ((*bundle)["state"]["layers"], json({c.layer == " roads " ? "roads" : c.layer})) << c.file;
        EXPECT_EQ(bundle->contains("data"), c.data) << c.file;
        EXPECT_EQ(bundle->contains("spatial"), c.spatial) << c.file;
        // The pipeline is saved in every case and before any preview, because the previews are
        // computed from the saved pipeline.
        std::vector<std::string> asked = {"PUT /api/v1/workspaces/" + id + "/transformations"};
        Statuses said = {"Saving pipeline…"};
        if (c.data) {
            asked.push_back("GET /api/v1/workspaces/" + id + "/transform-preview");
            said.push_back("Generating preview…");
        }
        // The map preview adds a request but no status, as "Generating preview…" is said once for
        // both.
        if (c.spatial) asked.push_back("GET /api/v1/workspaces/" + id + "/transform-spatial-preview");
        said.push_back("Preview ready");
        EXPECT_EQ(paths(), asked) << c.file;
        EXPECT_EQ(shell.take(), said) << c.file;
        if (c.data) {
            EXPECT_EQ((*bundle)["data"]["rows"].size(), 1u) << c.file;
        }
    }
}

// Walks through the operations one after another on a single workspace, so the order of the cases
// matters: later ones see the pipeline that earlier ones saved.
TEST_F(WorkspaceTest, PreviewsAndThePipelineCarryTheStatusTexts) {
    connect();
    upload("roads.geojson", kRoads);
    struct Case {
        Op op;
        Statuses said;
    };
    // Failing cases have a closing text of their own, and reading the pipeline says nothing at
    // all. The malformed pipeline comes after the good one on purpose for the checks at the end:
    // keep_columns must still be in force after it.
    const std::vector<Case> cases = {
        {{"DataPreview", {"roads"}}, {"Loading data preview…", "Ready"}},
        {{"SpatialPreview", {"roads", "9,49,11,51"}}, {"Loading map preview…", "Ready"}},
        {{"GetTransformations", json::array()}, {}},
        {{"SetTransformations", {{{"keep_columns", {"name"}}}}}, {"Saving pipeline…", "Ready"}},
        {{"TransformDataPreview", {"roads"}}, {"Generating preview…", "Preview ready"}},
        {{"TransformSpatialPreview", {"roads", ""}}, {"Generating preview…", "Preview ready"}},
        {{"DataPreview", {"rivers"}}, {"Loading data preview…", "Data preview failed"}},
        {{"SpatialPreview", {"roads", "a,b"}}, {"Loading map preview…", "Map preview failed"}},
        {{"TransformDataPreview", {"rivers"}}, {"Generating preview…", "Preview failed"}},
        {{"SetTransformations", {{{"operations", {{{"no_type", 1}}}}}}}, {"Saving pipeline…", "Could not save pipeline"}},
        {{"PrepareWorkspace", {{{"layers", {"roads"}}}}}, {"Preparing source…", "Preparing source…", "Source prepared"}},
        {{"PrepareWorkspace", {nullptr}}, {"Preparing source…", "Preparing source…", "Preparation failed"}},
    };
    for (const Case& c : cases) {
        (void)call(c.op.name, c.op.args);
        EXPECT_EQ(shell.take(), c.said) << c.op.name << " " << c.op.args.dump();
    }
    auto spatial = call("SpatialPreview", {"roads", "9,49,11,51"});
    ASSERT_TRUE(spatial);
    // The box 9,49,11,51 contains the point 10,50 but not 30,60.
    EXPECT_EQ((*spatial)["returned_count"], 1);
    auto data = call("TransformDataPreview", {"roads"});
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["rows"][0]["name"], "Main St");
    // The saved pipeline keeps only the name column, so lanes must be gone from the preview even
    // though the upload has it.
    EXPECT_FALSE((*data)["rows"][0].contains("lanes"));
    EXPECT_EQ((*call("GetTransformations"))["keep_columns"], json({"name"}));
}

// An operation that was started on one workspace, or on one connection, may finish after it has
// been replaced. Its result must then not be written into the session that is current by that
// time.
TEST_F(WorkspaceTest, LateResultsDoNotTouchANewerWorkspace) {
    connect();
    const fs::path second = file("second.geojson", kRoads);
    // What replaces the workspace while the first call is still running.
    const std::vector<std::pair<std::string, std::function<void()>>> replacements = {
        {"a new upload", [&] { ASSERT_TRUE(call("UploadWorkspace", {second.string()})); }},
        {"NewWorkspace", [&] { (void)call("NewWorkspace"); }},
    };
    for (const auto& [what, replace] : replacements) {
        const std::string id = upload("roads.geojson", kRoads)["id"];
        const std::string convertPath = "/api/v1/workspaces/" + id + "/convert";
        // The delay keeps the conversion open long enough for the replacement to finish in
        // between.
        server.respondNext({"POST", convertPath}, CannedReply::slow(1500ms));
        util::Result<json> converted = json();
        // The thread writes converted by reference, so the variable may be read only after the
        // join below.
        std::thread running([&] { converted = call("ConvertWorkspace", {{{"output_format", "gpkg"}}}); });
        // Once the server holds the conversion, the workspace is replaced.
        for (int i = 0; i < 500 && paths().empty(); ++i) std::this_thread::sleep_for(10ms);
        // The wait above lasts at most 500 times 10 ms, five seconds. A recorded request means
        // that the conversion has reached the server and is now waiting for its delayed reply.
        ASSERT_EQ(paths(), std::vector<std::string>{"POST " + convertPath}) << what;
        replace();
        running.join();
        // The conversion itself still succeeds for its caller. Only its effect on the session is
        // dropped.
        ASSERT_TRUE(converted) << what << ": " << failureText(converted);
        // After NewWorkspace there is no such key, so an empty object stands in and its id reads
        // as empty, which also differs from the old one.
        const json ws = session().value("workspace", json::object());
        EXPECT_FALSE(ws.contains("output")) << what;
        EXPECT_NE(ws.value("id", ""), id) << what;
        // Only a new upload leaves a workspace that can be asked to convert first. After
        // NewWorkspace the refusal would be the one about a missing workspace.
        if (what == "a new upload") {
            EXPECT_EQ(failureText(call("SaveConvertedFile")), kConvertFirst);
        }
        shell.take();
        // The wait in the next round ends at the first recorded request, so the list must be empty
        // again by then.
        server.clearRequests();
    }

    // An upload that ends after the connection changed does not become the next one's workspace.
    server.respondNext({"POST", "/api/v1/workspaces"}, CannedReply::slow(1500ms));
    util::Result<json> uploaded = json();
    std::thread running([&] { uploaded = call("UploadWorkspace", {second.string()}); });
    for (int i = 0; i < 500 && paths().empty(); ++i) std::this_thread::sleep_for(10ms);
    (void)call("Disconnect");
    connect();
    running.join();
    ASSERT_FALSE(uploaded);
    // The connection the upload ran on is gone, so even a good reply from the server is turned
    // into an error of this kind instead of a workspace.
    EXPECT_EQ(api::asError(uploaded.error())->kind, api::Kind::Config);
    EXPECT_FALSE(session().contains("workspace"));
}

// A failed save must keep the file already at the destination and leave no partial file next to
// it. Two failures are tried, one from the server and one from the disk, and then a save that
// succeeds.
TEST_F(WorkspaceTest, FailedSavesLeaveNothingBehind) {
    connect();
    // Three MiB, so that a cut after one MiB falls well inside the download.
    const std::string content(3u << 20, 'x');
    upload("big.csv", content);
    ASSERT_TRUE(call("ConvertWorkspace", {{{"output_format", "csv"}}}));
    const fs::path folder = home / "out";
    fs::create_directory(folder);
    const fs::path dest = folder / "big.csv";
    std::ofstream(dest) << "previous";
    shell.take();

    // The server ends the connection in the middle of the file.
    {
        // The server's own threads use this state too, so it is changed under the lock. The block
        // ends before the save, which needs the server to get at the same state.
        std::lock_guard lock(server.state().mu);
        server.state().cutDownloadAfter = 1 << 20;
    }
    shell.saveAnswer = dest.string();
    auto cut = call("SaveConvertedFile");
    ASSERT_FALSE(cut);
    EXPECT_EQ(api::asError(cut.error())->message, kSaveFailed);
    // Both failures show the same message. The kind tells them apart: Network for the broken
    // download here, Config for the folder that cannot be written below.
    EXPECT_EQ(api::asError(cut.error())->kind, api::Kind::Network);
    EXPECT_EQ(shell.take(), (Statuses{"Saving…", "Saving…", kSaveFailed}));
    {
        std::lock_guard lock(server.state().mu);
        // A negative value turns the cut off again, so the failures after this have another cause.
        server.state().cutDownloadAfter = -1;
    }

    // A folder that does not exist.
    shell.saveAnswer = (home / "nowhere" / "big.csv").string();
    auto unwritable = call("SaveConvertedFile");
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(api::asError(unwritable.error())->message, kSaveFailed);
    EXPECT_EQ(api::asError(unwritable.error())->kind, api::Kind::Config);
    // The missing folder is not created on the way to the failure.
    EXPECT_FALSE(fs::exists(home / "nowhere"));

    EXPECT_EQ(read(dest), "previous");
    // The one entry is the earlier big.csv. A leftover temporary file in the folder would make it
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // And then it works.
    shell.saveAnswer = dest.string();
    ASSERT_TRUE(call("SaveConvertedFile"));
    EXPECT_EQ(read(dest), content);
}

// ---- transfers: progress and cancel ---------------------------------------------------------

struct TransferTest : WorkspaceTest {
    // Events arrive from the threads that run operations, so the list is read under the shell's
    // lock and copied out.
    std::vector<json> transfers() {
        std::lock_guard lock(shell.mu);
        std::vector<json> out;
        for (const auto& [name, args] : shell.events) {
            if (name == "transfer") out.push_back(args.at(0));
        }
        return out;
    }
    // The events of the newest transfer.
    std::vector<json> lastTransfer() {
        auto all = transfers();
        if (all.empty()) return all;
        // A copy, not a reference: erase_if moves elements of the same vector while the comparison
        // is still using the id.
        const json id = all.back()["id"];
        std::erase_if(all, [&](const json& e) { return e["id"] != id; });
        return all;
    }
    // Slows the server's transfers so that there is time to observe or cancel them. A negative
    // rate lifts the limit.
    void pace(std::int64_t bytesPerSecond) {
        std::lock_guard lock(server.state().mu);
        server.state().transferRate = bytesPerSecond;
    }
    std::size_t serverWorkspaces() {
        std::lock_guard lock(server.state().mu);
        return server.state().workspaces.size();
    }
    // Runs `name` on a thread of its own, as the shell runs every bound call.
    std::thread start(const std::string& name, json args, util::Result<json>& out) {
        // Name and arguments are copied into the thread, but the result is written through a
        // reference. The caller has to keep it alive and join before reading it.
        return std::thread([this, name, args, &out] { out = call(name, args); });
    }
    // The id of the newest transfer once it has moved some bytes.
    std::string underWay() {
        std::string id;
        EXPECT_TRUE(fixture::eventually([&] {
            auto events = lastTransfer();
            // The first event reports zero bytes, so waiting for more than that makes sure a
            // cancel lands in the middle. An earlier transfer that has ended is not "running", so
            // its events do not satisfy the wait.
            if (events.empty() || events.back()["state"] != "running" || events.back()["done"].get<std::int64_t>() == 0) return false;
            id = events.back()["id"].get<std::string>();
            return true;
        }));
        return id;
    }
};

// What every transfer's events must show: one id, a first event that announces it, bytes that
// never go back, running events at most ten a second, and a last event in `end`, at the total
// when it is done. Nothing names a folder.
void checkEvents(const std::vector<json>& events, const std::string& operation, const std::string& direction,
                 const std::string& name, const std::string& end, std::chrono::milliseconds took) {
    // At least the announcement and the closing event, even for a transfer too quick to report
    // anything in between.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["done"], 0);
    std::int64_t last = 0;
    std::size_t running = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e["id"], events.front()["id"]);
        EXPECT_EQ(e["operation"], operation);
        EXPECT_EQ(e["direction"], direction);
        EXPECT_EQ(e["name"], name);
        EXPECT_GE(e["done"].get<std::int64_t>(), last) << e.dump();
        last = e["done"].get<std::int64_t>();
        // The total is null while the size is not known, and only a known total can bound the
        // bytes.
        if (!e["total"].is_null()) {
            EXPECT_LE(e["done"].get<std::int64_t>(), e["total"].get<std::int64_t>());
        }
        EXPECT_GE(e["rate"].get<std::int64_t>(), 0);
        if (e["state"] == "running") ++running;
    }
    // Together with the check of the last state, this means that the closing event comes once and
    // nothing follows it.
    EXPECT_EQ(running, events.size() - 1);
    // At ten a second, a transfer of 500 ms may show 500 / 100 + 2 = 7 running events. The extra
    // two allow for the announcement and for rounding.
    EXPECT_LE(running, static_cast<std::size_t>(took.count() / 100 + 2));
    EXPECT_EQ(events.back()["state"], end);
    if (end == "done") {
        EXPECT_EQ(events.back()["done"], events.back()["total"]);
    }
}

TEST_F(TransferTest, UploadsAndSavesReportProgressUpToTheTotal) {
    connect();
    const std::string content(1u << 20, 'x');
    const fs::path source = file("big.csv", content);
    pace(2 << 20);  // about half a second each way

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("UploadWorkspace", {source.string()}));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    auto up = lastTransfer();
    checkEvents(up, "UploadWorkspace", "upload", "big.csv", "done", took);
    // The total is the whole request body: the file and its multipart framing.
    EXPECT_GT(up.back()["total"].get<std::int64_t>(), static_cast<std::int64_t>(content.size()));
    // The announcement alone would pass the checks above, so this asks for a running event with
    // bytes already moved.
    EXPECT_TRUE(std::any_of(up.begin(), up.end(), [](const json& e) { return e["state"] == "running" && e["done"] > 0; }))
        << "a paced upload reports along the way";
    EXPECT_EQ(shell.take(), (Statuses{"Uploading big.csv…", "Uploading big.csv…", "Inspecting…", "Ready", "Ready"}));

    ASSERT_TRUE(call("ConvertWorkspace", {{{"output_format", "csv"}}}));
    const fs::path dest = home / "out" / "saved.csv";
    fs::create_directory(dest.parent_path());
    shell.saveAnswer = dest.string();
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("SaveConvertedFile"));
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    auto down = lastTransfer();
    // The name is that of the chosen destination, saved.csv, without its folder, and not the
    // big.csv that was uploaded.
    checkEvents(down, "SaveConvertedFile", "download", "saved.csv", "done", took);
    // Exact here, unlike for the upload: a download counts only the bytes of the file, with no
    // framing around them.
    EXPECT_EQ(down.back()["total"], content.size());
    EXPECT_NE(down.front()["id"], up.front()["id"]);
    EXPECT_EQ(read(dest), content);
    // A finished transfer can no longer be cancelled.
    EXPECT_EQ(*call("CancelTransfer", {down.front()["id"]}), json(false));
    // An unknown id gets the same plain false as a finished one, not an error.
    EXPECT_EQ(*call("CancelTransfer", {"transfer-999"}), json(false));
}

TEST_F(TransferTest, CancelledTransfersLeaveEverythingAsItWas) {
    connect();
    const std::string content(1u << 20, 'x');
    const json before = upload("first.csv", content);
    ASSERT_TRUE(call("ConvertWorkspace", {{{"output_format", "csv"}}}));
    // The count to return to, taken before the transfers are slowed and cancelled.
    const std::size_t onServer = serverWorkspaces();
    shell.take();
    pace(256 << 10);  // four seconds for the whole file

    // An upload cancelled mid-way: the session keeps its workspace and the server makes none.
    util::Result<json> uploaded;
    std::thread uploading = start("UploadWorkspace", {file("second.csv", content).string()}, uploaded);
    const std::string upID = underWay();
    // True means that the cancel reached a transfer still running. The operation then ends on its
    // own thread, so its result is read after the join.
    EXPECT_EQ(*call("CancelTransfer", {upID}), json(true));
    uploading.join();
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(api::FormatError(uploaded.error()), "Upload canceled");
    EXPECT_EQ(shell.take().back(), "Upload canceled");
    EXPECT_EQ(lastTransfer().back()["state"], "canceled");
    EXPECT_EQ(session()["workspace"]["id"], before["id"]);
    // The server notices the broken upload on its own threads, so the count is polled instead of
    // read once.
    EXPECT_TRUE(fixture::eventually([&] { return serverWorkspaces() == onServer; }));
    EXPECT_EQ(*call("CancelTransfer", {upID}), json(false));

    // A download cancelled mid-way: the previous file stays, and no temporary file is left.
    const fs::path folder = home / "out";
    fs::create_directory(folder);
    const fs::path dest = folder / "saved.csv";
    std::ofstream(dest) << "previous";
    shell.saveAnswer = dest.string();
    util::Result<json> saved;
    std::thread saving = start("SaveConvertedFile", json::array(), saved);
    const std::string downID = underWay();
    EXPECT_NE(downID, upID);
    EXPECT_EQ(*call("CancelTransfer", {downID}), json(true));
    saving.join();
    ASSERT_FALSE(saved);
    EXPECT_EQ(api::FormatError(saved.error()), "Download canceled");
    EXPECT_EQ(shell.take().back(), "Download canceled");
    EXPECT_EQ(lastTransfer().back()["state"], "canceled");
    EXPECT_EQ(read(dest), "previous");
    // Only the earlier saved.csv is in the folder, so the partial download has been removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // Without the pace, both go through.
    pace(-1);
    ASSERT_TRUE(call("SaveConvertedFile"));
    // The cancelled save has left the workspace converted and its output still available, so
    // saving again needs no new conversion.
    EXPECT_EQ(read(dest), content);
}

TEST_F(TransferTest, ATransferWhoseConnectionChangesIsStopped) {
    connect();
    // Uploaded before the slowdown, so that there is a workspace which the new connection has to
    // drop.
    const json before = upload("first.csv", "name\nx\n");
    pace(256 << 10);
    util::Result<json> uploaded;
    std::thread uploading = start("UploadWorkspace", {file("second.csv", std::string(1u << 20, 'x')).string()}, uploaded);
    // The id is not needed. The wait only makes sure that the upload is moving bytes when the
    // connection is replaced.
    underWay();
    // A new connection to the same server replaces the client the upload runs on.
    ASSERT_TRUE(call("Connect", {server.url(), server.options().token}));
    uploading.join();
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(api::FormatError(uploaded.error()), "The connection changed before the workspace was ready. Try again.");
    // These statuses are still here because Connect was called directly; the connect() helper
    // would have drained them.
    const Statuses said = shell.take();
    // Searched for instead of compared as a whole list, since the statuses of Connect are mixed in
    // with those of the upload.
    EXPECT_NE(std::find(said.begin(), said.end(), "Upload failed"), said.end());
    // The transfer event says canceled while the status says failed: the transfer was stopped, but
    // not because the user asked for it.
    EXPECT_EQ(lastTransfer().back()["state"], "canceled");
    // Neither the first workspace nor the interrupted one is carried over. Indexing gives null for
    // a missing key as well, so both forms of absence pass.
    EXPECT_TRUE(session()["workspace"].is_null());
}
