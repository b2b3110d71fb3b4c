// Saved resources, identity, jobs and the assistant as the page calls them: through the
// dispatcher table, against the test Orvanta Server over real HTTP, with the real Secret Service
// (the binary runs under tests/fixtures/with-keyring).

#include <gtest/gtest.h>

#include "eventually.h"
#include "files.h"
#include "recording_shell.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "api/errors.h"
#include "app/app.h"
#include "creds/keyring.h"
#include "test_server.h"
#include "test_server_state.h"

using namespace orvanta;
using namespace std::chrono_literals;
namespace fixture = orvanta::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using Statuses = std::vector<std::string>;

namespace {

using orvanta::testing::readFile;

// Canned replies are chosen by method and path, so this has to equal the path the client posts a
// generation to.
constexpr const char* kGenerate = "/api/v1/pipelines/authoring/assistant/generate";

using orvanta::testing::RecordingShell;

// Every operation of these families with arguments of the right form.
struct OpCall {
    const char* name;
    // Holds the argument list, one array element per parameter. With nested braces the outermost
    // pair is this list: {{{"prompt", "x"}}} is a list holding one object with one key.
    json args;
};

// The arguments have the right count and types, so a call gets past the dispatcher's conversion
// and a refusal comes from the operation itself. The list is built on first use and shared by
// reference afterwards.
const std::vector<OpCall>& allOperations() {
    static const std::vector<OpCall> ops = {
        {"ListSources", json::array()},
        {"GetSource", {"src-1"}},
        {"CreateSource", {"n", "postgis", json::object()}},
        {"UpdateSource", {"src-1", "n", "postgis", json::object()}},
        {"DeleteSource", {"src-1"}},
        {"TestSource", {"postgis", json::object()}},
        {"TestSavedSource", {"src-1"}},
        {"ListSourceProjects", {"src-1"}},
        {"InspectSourceProject", {"src-1", json::object()}},
        {"DiscoverSource", {"src-1", ""}},
        {"ListDestinations", json::array()},
        {"GetDestination", {"dst-1"}},
        {"CreateDestination", {"n", "postgis", json::object()}},
        {"UpdateDestination", {"dst-1", "n", "postgis", json::object()}},
        {"DeleteDestination", {"dst-1"}},
        {"TestDestination", {"postgis", json::object()}},
        {"TestSavedDestination", {"dst-1"}},
        {"DiscoverDestination", {"dst-1", "public"}},
        {"Identity", json::array()},
        {"ListJobs", json::array()},
        {"GetJob", {"job-1"}},
        {"PreviewSchedule", {json::object(), true}},
        {"ListTimezones", {"eu"}},
        {"CreateJob", {json::object()}},
        {"UpdateJob", {"job-1", json::object()}},
        {"DeleteJob", {"job-1"}},
        {"EnableJob", {"job-1"}},
        {"DisableJob", {"job-1"}},
        {"CloneJob", {"job-1"}},
        {"RunJob", {"job-1"}},
        {"ListJobRuns", {"job-1"}},
        {"RetryJobRun", {"job-1", "run-1"}},
        {"ListJobSyncFiles", {"job-1"}},
        {"SaveJobSyncFile", {"job-1", "f", "name"}},
        {"ResetJobSync", {"job-1"}},
        {"ReinitializeJobSync", {"job-1", "schema"}},
        {"GetJobMap", {"job-1"}},
        {"GetJobMapGeoJSON", {"job-1", "layer", "", 0, 0}},
        {"GetJobMapRows", {"job-1", "layer", 10, 0}},
        {"SaveJobMapCSV", {"job-1", "layer", "x"}},
        {"ListAssistantProviders", json::array()},
        {"GenerateAssistant", {json::object()}},
        {"CancelAssistant", json::array()},
    };
    return ops;
}

// Gives each test a fresh app with a recording shell, a filled dispatcher and a configuration
// folder of its own. There is no server until the test calls connect, so server stays null in a
// test that never does.
struct ResourcesApp : ::testing::Test {
    fs::path home;
    std::unique_ptr<fixture::TestServer> server;
    RecordingShell shell;
    std::unique_ptr<app::App> app;
    app::Dispatcher dispatcher;

    // As the last member it is destroyed first, but TearDown has already ended the app by then.
    orvanta::testing::TempDir tmp{"orvanta-resources"};  // removed with the fixture

    void SetUp() override {
        home = tmp.path();
        ASSERT_FALSE(home.empty());
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        // The app is created after XDG_CONFIG_HOME is set, so it finds the temporary folder
        // whenever it looks for its configuration.
        app = std::make_unique<app::App>(std::make_shared<creds::Keyring>());
        app->startup(&shell);
        app->registerOperations(dispatcher);
    }
    void TearDown() override {
        // The app ends first, while the server it may be connected to is still running.
        app.reset();
        if (server) server->stop();
    }

    // Starts a server and connects the app to it.
    void connect(fixture::Options options = {}) {
        // A test may connect several times, for example to change the token's scopes. The previous
        // server is stopped and the app moves to the new one.
        if (server) server->stop();
        server = std::make_unique<fixture::TestServer>(std::move(options));
        // ASSERT macros return from connect only, not from the test that called it.
        ASSERT_TRUE(server->start());
        // The token is read back from the server because options has been moved from.
        auto s = call("Connect", {server->url(), server->options().token});
        ASSERT_TRUE(s) << s.error().text();
        // Connecting produces statuses and requests of its own. Both records are emptied here so
        // that a test sees only what its own calls cause.
        shell.take();
        server->clearRequests();
    }

    // The default is an empty array, meaning no arguments.
    util::Result<json> call(const std::string& name, json args = json::array()) { return dispatcher.call(name, args); }

    // The diagnostic text the page would show.
    std::string failureOf(const std::string& name, json args) {
        auto r = call(name, std::move(args));
        // An unexpected success turns into a text that matches no expected message, so the
        // comparison fails without asking a good result for its error.
        return r ? std::string("(succeeded)") : api::FormatError(r.error());
    }

    // Refers to live server state guarded by state().mu, so hold that lock while using it. The
    // reference ends with the server, which the next connect replaces.
    fixture::ResourceData& data() { return server->state().resources; }
};

}  // namespace

TEST_F(ResourcesApp, EveryOperationIsBoundAndNeedsAConnection) {
    for (const auto& op : allOperations()) {
        ASSERT_TRUE(dispatcher.has(op.name)) << op.name;
        auto r = call(op.name, op.args);
        if (std::string(op.name) == "CancelAssistant") {
            EXPECT_TRUE(r) << "cancelling with nothing running just returns";
            continue;
        }
        ASSERT_FALSE(r) << op.name;
        // The missing connection is noticed before anything is announced: the check after the loop
        // finds no status at all, not even a "Saving Job…".
        EXPECT_EQ(api::FormatError(r.error()), "Connect to an Orvanta Server first.") << op.name;
    }
    // Guards the list itself, since an entry lost from it would otherwise go untested without
    // notice.
    EXPECT_EQ(allOperations().size(), 43u);
    EXPECT_EQ(shell.take(), Statuses{});
}

// For each scope the app connects with a token that lacks just that one, then runs the operations
// that depend on it. The plain 403 has to reach the page as a sentence that says what was refused
// and which scope to add.
TEST_F(ResourcesApp, RefusalsNamingAScopeNameTheActionAndTheScope) {
    struct Case {
        OpCall op;
        // Completes "permission to …" in the message. Several operations may share one phrase, as
        // UpdateJob, EnableJob and CloneJob do.
        std::string phrase;
        Statuses statuses;
    };
    struct Scope {
        std::string scope;
        std::vector<Case> cases;
    };
    // The job needs a name, because a blank one is refused with a text of its own, as the end of
    // this test shows, and the scope refusal would never appear.
    const json job = {{"name", "n"}, {"source_id", "src-1"}, {"destination_id", "dst-4"}};
    // Plain reads announce nothing, while changes announce a start and a failure. Discovery with a
    // blank schema announces the schema listing only; with "field" it announces the table listing
    // too, hence three statuses for DiscoverDestination.
    const std::vector<Scope> table = {
        {"jobs:write",
         {{{"CreateJob", {job}}, "save Jobs", {"Saving Job…", "Could not save Job"}},
          {{"UpdateJob", {"job-6", job}}, "change Jobs", {"Saving Job…", "Could not save Job"}},
          {{"DeleteJob", {"job-6"}}, "delete Jobs", {"Deleting Job…", "Could not delete Job"}},
          {{"EnableJob", {"job-6"}}, "change Jobs", {"Enabling Job…", "Could not enable Job"}},
          {{"DisableJob", {"job-6"}}, "change Jobs", {"Disabling Job…", "Could not disable Job"}},
          {{"CloneJob", {"job-6"}}, "change Jobs", {"Cloning Job…", "Could not clone Job"}},
          {{"ResetJobSync", {"job-8"}}, "change Jobs", {"Resetting sync state…", "Could not reset sync state"}},
          {{"ReinitializeJobSync", {"job-8", "s"}}, "change Jobs",
           {"Reinitializing sync schema…", "Could not reinitialize sync schema"}}}},
        {"jobs:read",
         {{{"ListJobs", json::array()}, "view Jobs", {}},
          {{"GetJob", {"job-6"}}, "view this Job", {}},
          {{"PreviewSchedule", {json::object(), false}}, "preview a schedule", {}},
          {{"ListTimezones", {""}}, "list timezones", {}},
          {{"ListJobRuns", {"job-6"}}, "view Job history", {}},
          {{"ListJobSyncFiles", {"job-8"}}, "view Field Sync files", {}},
          {{"GetJobMap", {"job-8"}}, "view the synchronization map", {}},
          {{"GetJobMapGeoJSON", {"job-8", "parcels", "", 0, 0}}, "view the synchronization map", {}},
          {{"GetJobMapRows", {"job-8", "parcels", 0, 0}}, "view the synchronization map", {}}}},
        {"jobs:run",
         {{{"RunJob", {"job-6"}}, "run Jobs", {"Running Job…", "Could not run Job"}},
          {{"RetryJobRun", {"job-6", "run-7"}}, "run Jobs", {"Retrying Job…", "Could not retry Job"}}}},
        {"sources:read",
         {{{"ListSources", json::array()}, "read saved Sources", {}},
          {{"GetSource", {"src-1"}}, "read saved Sources", {}},
          {{"ListSourceProjects", {"src-3"}}, "list remote projects", {"Listing projects…", "Could not list projects"}},
          {{"InspectSourceProject", {"src-3", {{"id", "7d1c5e2a"}}}}, "inspect remote projects",
           {"Inspecting project…", "Could not inspect project"}},
          {{"DiscoverSource", {"src-1", " "}}, "discover PostGIS schemas and tables",
           {"Listing PostGIS schemas…", "Could not list PostGIS"}}}},
        {"sources:write",
         {{{"CreateSource", {"n", "postgis", json::object()}}, "create saved Sources", {"Saving Source…", "Could not save Source"}},
          {{"UpdateSource", {"src-1", "n", "postgis", json::object()}}, "change saved Sources",
           {"Saving Source…", "Could not save Source"}},
          {{"DeleteSource", {"src-1"}}, "delete saved Sources", {"Deleting Source…", "Could not delete Source"}},
          {{"TestSource", {"postgis", json::object()}}, "test Sources", {"Testing Source…", "Source test failed"}},
          {{"TestSavedSource", {"src-1"}}, "test Sources", {"Testing Source…", "Source test failed"}}}},
        {"destinations:read",
         {{{"ListDestinations", json::array()}, "read saved Destinations", {}},
          {{"GetDestination", {"dst-4"}}, "read this resource", {}},
          {{"DiscoverDestination", {"dst-4", "field"}}, "discover PostGIS schemas and tables",
           {"Listing PostGIS schemas…", "Listing PostGIS tables…", "Could not list PostGIS"}}}},
        {"destinations:write",
         {{{"CreateDestination", {"n", "s3", json::object()}}, "create saved Destinations",
           {"Saving Destination…", "Could not save Destination"}},
          {{"UpdateDestination", {"dst-4", "n", "s3", json::object()}}, "change saved Destinations",
           {"Saving Destination…", "Could not save Destination"}},
          {{"DeleteDestination", {"dst-4"}}, "delete saved Destinations",
           {"Deleting Destination…", "Could not delete Destination"}},
          {{"TestDestination", {"s3", json::object()}}, "test Destinations", {"Testing Destination…", "Destination test failed"}},
          {{"TestSavedDestination", {"dst-4"}}, "test Destinations", {"Testing Destination…", "Destination test failed"}}}},
        {"pipelines:compose",
         {{{"ListAssistantProviders", json::array()}, "generate a pipeline", {}},
          {{"GenerateAssistant", {{{"prompt", "x"}}}}, "generate a pipeline",
           {"Generating pipeline…", "Could not generate a pipeline"}}}},
        {"account:read", {{{"Identity", json::array()}, "read account details", {}}}},
    };
    for (const auto& row : table) {
        fixture::Options options;
        options.demo = true;
        // The other default scopes stay, so a refusal can be put down to this one. Scopes are
        // given when the server is built, which is why each row connects again. The account:read
        // row also requires Connect to succeed without that scope.
        std::erase(options.scopes, row.scope);
        connect(options);
        for (const auto& c : row.cases) {
            auto r = call(c.op.name, c.op.args);
            ASSERT_FALSE(r) << c.op.name;
            // The general error has to contain an API error, whose fields are read below.
            const api::Error* e = api::asError(r.error());
            ASSERT_NE(e, nullptr) << c.op.name;
            // CreateJob without jobs:write gives "Your token does not have permission to save
            // Jobs. Add the jobs:write scope."
            EXPECT_EQ(e->message, "Your token does not have permission to " + c.phrase + ". Add the " + row.scope + " scope.")
                << c.op.name;
            // Only the message is reworded. Kind, HTTP status and code still describe the server's
            // refusal.
            EXPECT_EQ(e->kind, api::Kind::Forbidden);
            EXPECT_EQ(e->status, 403);
            EXPECT_EQ(e->code, "insufficient_scope");
            EXPECT_EQ(shell.take(), c.statuses) << c.op.name;
        }
    }

    // A refusal that names another scope, and other failures, pass unchanged.
    fixture::Options options;
    options.demo = true;
    std::erase(options.scopes, "jobs:write");
    connect(options);
    // This 403 carries the code forbidden instead of insufficient_scope, and the server's own
    // words are kept.
    server->respondNext({"GET", "/api/v1/jobs"}, fixture::CannedReply::error(403, "forbidden", "Read-only token."));
    EXPECT_EQ(failureOf("ListJobs", json::array()), "Read-only token. (forbidden, HTTP 403)");
    EXPECT_EQ(failureOf("GetJob", {"job-404"}), "Job not found. (not_found, HTTP 404)");
    // The token lacks jobs:write, yet the answer is about the name and shows no code or HTTP
    // status: the blank name is refused before the permission matters.
    EXPECT_EQ(failureOf("CreateJob", {{{"name", " "}}}), "Enter a Job name.");
    // All three statuses-free reads aside, the two lines here come from CreateJob, which announces
    // its start even when the input is refused.
    EXPECT_EQ(shell.take(), (Statuses{"Saving Job…", "Could not save Job"}));
}

TEST_F(ResourcesApp, SecretsNeverReachThePage) {
    fixture::Options options;
    options.demo = true;
    connect(options);
    // Everything the demo server holds that is secret, and what the user types below.
    const std::vector<std::string> secrets = {"s3cret-db", "wJalrXUtnFEMI", "AKIAEXAMPLE", "qfc-7f3a9b", "hunter2",
                                              "AKIA2", "letmein", "typed-secret", server->options().token};
    // Collects the replies and searches them at the end as dumped text, so a secret is found at
    // any depth and under any key.
    std::vector<json> seen;
    // EXPECT is used because ASSERT does not compile in a lambda that returns a value. The
    // streamed error text is evaluated only on failure, so a good result is not asked for its
    // error.
    auto keep = [&](const std::string& name, json args) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << r.error().text();
        if (!r) return json();
        seen.push_back(*r);
        return *r;
    };
    keep("ListSources", json::array());
    keep("ListDestinations", json::array());
    keep("GetSource", {"src-1"});
    keep("GetDestination", {"dst-5"});
    const json created = keep("CreateSource", {"Typed", "postgis", {{"host", "h"}, {"Password", "typed-secret"}}});
    // The key was sent as "Password" and is still recognised. The value is replaced by
    // has_password, which tells the page that a password is stored without showing it.
    EXPECT_EQ(created["configuration"], json({{"host", "h"}, {"has_password", true}}));
    keep("UpdateDestination", {"dst-4", "Warehouse", "postgis", {{"host", "w"}, {"password", "typed-secret"}}});
    keep("ListJobs", json::array());
    keep("GetJob", {"job-10"});
    keep("ListJobRuns", {"job-10"});
    keep("RetryJobRun", {"job-10", "run-11"});
    keep("RunJob", {"job-6"});
    for (const auto& record : seen) {
        const std::string text = record.dump();
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    // Statuses reach the page by another way than replies, so they are searched as well.
    for (const auto& status : shell.take()) {
        for (const auto& secret : secrets) EXPECT_EQ(status.find(secret), std::string::npos) << status;
    }
    // The failed run's message keeps its words and loses the value.
    const json runs = *call("ListJobRuns", {"job-10"});
    EXPECT_EQ(runs[0]["error"]["message"], "could not connect to host=old-field.invalid user=sync password=••••");
}

// The page gets a configuration with masked parts and sends it back when the user renames the
// resource. Writing those bullets to the server would destroy the real value, so the update has to
// leave such fields out.
TEST_F(ResourcesApp, AnUpdateNeverWritesBackAMaskedValue) {
    fixture::Options options;
    options.demo = true;
    connect(options);
    // The server's own token is placed in the URL because the app masks it in what it shows, which
    // makes an ordinary field come back with bullets.
    const std::string url = "https://data.example/feed?key=" + server->options().token;
    const json created = *call("CreateSource", {"Feed", "url", {{"url", url}, {"layer", "a"}}});
    const json shown = created["configuration"];
    // U+2022 is the bullet the mask is made of. Without one in the URL the rest of the test would
    // prove nothing.
    ASSERT_NE(shown["url"].get<std::string>().find("\u2022"), std::string::npos) << shown.dump();
    for (const char* family : {"Source", "Destination"}) {
        server->clearRequests();
        const std::string id = std::string(family) == "Source" ? created["id"].get<std::string>() : "dst-4";
        json config = shown;
        // A bullet inside a nested object counts too, and the object left empty goes with it. From
        // url, layer and nested only layer is sent.
        config["nested"] = {{"k", "a\u2022b"}};
        ASSERT_TRUE(call(std::string("Update") + family, {id, "Renamed", "url", config}));
        // The record was cleared just before the call, so the update has to be the first request.
        const auto sent = json::parse(server->requests().at(0).body);
        EXPECT_EQ(sent["configuration"], json({{"layer", "a"}})) << family;
    }
    // The server kept the URL the page only ever saw masked.
    std::lock_guard lock(server->state().mu);
    EXPECT_EQ(data().sources.back()["configuration"]["url"], url);
}

TEST_F(ResourcesApp, StatusTextsOfTheCommonPattern) {
    fixture::Options options;
    options.demo = true;
    connect(options);
    struct Case {
        OpCall op;
        Statuses statuses;
    };
    // The cases run in order on one server, so later ones see what earlier ones changed. job-6 is
    // enabled, cloned and run here and may be deleted only after the loop.
    const Case cases[] = {
        {{"DiscoverSource", {"src-1", "  "}}, {"Listing PostGIS schemas…", "Ready"}},
        {{"DiscoverSource", {"src-1", "field"}}, {"Listing PostGIS schemas…", "Listing PostGIS tables…", "Ready"}},
        {{"TestSavedSource", {"src-1"}}, {"Testing Source…", "Ready"}},
        {{"TestDestination", {"postgis", {{"host", "x.invalid"}}}}, {"Testing Destination…", "Ready"}},
        {{"CreateJob", {{{"name", "J"}, {"source_id", "src-1"}, {"destination_id", "dst-4"}}}}, {"Saving Job…", "Job saved"}},
        {{"EnableJob", {"job-6"}}, {"Enabling Job…", "Job enabled"}},
        {{"CloneJob", {"job-6"}}, {"Cloning Job…", "Job cloned"}},
        {{"RunJob", {"job-6"}}, {"Running Job…", "Job started"}},
        {{"RetryJobRun", {"job-10", "run-11"}}, {"Retrying Job…", "Retry started"}},
        {{"ResetJobSync", {"job-8"}}, {"Resetting sync state…", "Sync state reset"}},
        {{"ReinitializeJobSync", {"job-8", "fieldloop_job-8"}}, {"Reinitializing sync schema…", "Sync schema reinitialized"}},
        {{"DeleteSource", {"src-2"}}, {"Deleting Source…", "Source deleted"}},
        {{"ListJobs", json::array()}, {}},
        {{"GetJobMapRows", {"job-8", "notes", 2, 4}}, {}},
    };
    for (const auto& c : cases) {
        auto r = call(c.op.name, c.op.args);
        ASSERT_TRUE(r) << c.op.name << ": " << r.error().text();
        EXPECT_EQ(shell.take(), c.statuses) << c.op.name;
    }
    auto tested = call("TestDestination", {"postgis", {{"host", "x.invalid"}}});
    // A resource that cannot be reached is still a successful call. The outcome is in ok, and the
    // status for the same call above ends with "Ready".
    EXPECT_EQ((*tested)["ok"], false);
    auto deleted = call("DeleteJob", {"job-6"});
    ASSERT_TRUE(deleted);
    // Deleting has no value to return, so the page receives null.
    EXPECT_TRUE(deleted->is_null());
}

TEST_F(ResourcesApp, IdentityRefreshesTheSession) {
    connect();
    EXPECT_EQ(app->connection().session().username, "ada");
    // Queued after connect, so that it answers the Identity call and not a request made while
    // connecting.
    server->respondNext({"GET", "/api/v1/auth/me"},
                        fixture::CannedReply::json(200, {{"authenticated", true},
                                                         {"username", "grace"},
                                                         {"auth_method", "personal_access_token"},
                                                         {"scopes", {"jobs:read"}}}));
    auto identity = call("Identity", json::array());
    ASSERT_TRUE(identity) << identity.error().text();
    EXPECT_EQ((*identity)["username"], "grace");
    // This is a copy taken now. It does not follow later changes, so the checks further down fetch
    // the session again.
    const json session = app->connection().session();
    EXPECT_EQ(session["username"], "grace");
    EXPECT_EQ(session["identity"]["scopes"], json({"jobs:read"}));

    // An identity without a name keeps the name the session had.
    server->respondNext({"GET", "/api/v1/auth/me"}, fixture::CannedReply::json(200, {{"authenticated", false}}));
    ASSERT_TRUE(call("Identity", json::array()));
    EXPECT_EQ(app->connection().session().username, "grace");
    // Only the name is carried over. The rest of the new identity replaces the old, so
    // authenticated turns false.
    EXPECT_EQ(json(app->connection().session())["identity"]["authenticated"], false);
}

TEST_F(ResourcesApp, SaveDialogsOfferSafeNamesAndSaveWholeFilesOnly) {
    fixture::Options options;
    options.demo = true;
    connect(options);
    const fs::path folder = home / "downloads";
    fs::create_directories(folder);

    // Cancelled dialogs: nothing happens, nothing is said.
    shell.saveAnswer = "";
    // An empty answer from the dialog means cancelled, and the operation succeeds with an empty
    // path.
    EXPECT_EQ(*call("SaveJobMapCSV", {"job-8", "notes", "survey"}), "");
    EXPECT_EQ(*call("SaveJobMapCSV", {"job-8", "notes", "  "}), "");
    EXPECT_EQ(*call("SaveJobMapCSV", {"job-8", "notes", "Notes.CSV"}), "");
    EXPECT_EQ(*call("SaveJobSyncFile", {"job-8", "log-1", ""}), "");
    EXPECT_EQ(*call("SaveJobSyncFile", {"job-8", "log-1", "../logs/sync: May?.txt"}), "");
    EXPECT_EQ(shell.take(), Statuses{});
    // The dialog comes before the transfer, so a cancelled save costs no request.
    EXPECT_TRUE(server->requests().empty());
    struct Offer {
        std::string title, name, filter;
    };
    // "survey" gains .csv, a blank name becomes features.csv, and Notes.CSV keeps its ending
    // because case is ignored. An empty sync file name becomes download, with no filter for want
    // of an extension. From "../logs/sync: May?.txt" only the last path part is kept, and the
    // colon and question mark become underscores.
    const std::vector<Offer> offers = {
        {"Export CSV", "survey.csv", "Converted dataset (*.csv) *.csv"},
        {"Export CSV", "features.csv", "Converted dataset (*.csv) *.csv"},
        {"Export CSV", "Notes.CSV", "Converted dataset (*.csv) *.csv"},
        {"Save Field Sync file", "download", ""},
        {"Save Field Sync file", "sync_ May_.txt", "Converted dataset (*.txt) *.txt"},
    };
    // Checked first because the loop below indexes both lists together.
    ASSERT_EQ(shell.dialogs.size(), offers.size());
    for (std::size_t i = 0; i < offers.size(); ++i) {
        const auto& d = shell.dialogs[i];
        EXPECT_EQ(d.title, offers[i].title) << i;
        EXPECT_EQ(d.defaultFilename, offers[i].name) << i;
        std::string filter;
        for (const auto& f : d.filters) filter += f.displayName + " " + f.pattern;
        EXPECT_EQ(filter, offers[i].filter) << i;
    }

    // Saved.
    const fs::path csv = folder / "notes.csv";
    shell.saveAnswer = csv.string();
    EXPECT_EQ(*call("SaveJobMapCSV", {"job-8", "notes", "notes"}), csv.string());
    EXPECT_EQ(shell.take(), (Statuses{"Saving…", "CSV saved"}));
    EXPECT_TRUE(readFile(csv).starts_with("id,author,text,bbox\n"));

    const fs::path gpkg = folder / "field.gpkg";
    shell.saveAnswer = gpkg.string();
    EXPECT_EQ(*call("SaveJobSyncFile", {"job-8", "gpkg-1", "field_data.gpkg"}), gpkg.string());
    // The client adds its own "Saving…" on a direct connection.
    EXPECT_EQ(shell.take(), (Statuses{"Saving…", "Saving…", "File saved"}));
    std::string content;
    {
        // The lock lives in this block only, so it is not held during the next call to the server.
        std::lock_guard lock(server->state().mu);
        content = data().sync["job-8"].files[0]["content"].get<std::string>();
        // Set after the first download, so that one completes and the next breaks off.
        data().sync["job-8"].files[0]["cut_after"] = 100000;
    }
    EXPECT_EQ(readFile(gpkg), content);

    // A transfer that breaks off leaves the saved file as it was, and nothing beside it.
    auto broken = call("SaveJobSyncFile", {"job-8", "gpkg-1", "field_data.gpkg"});
    ASSERT_FALSE(broken);
    EXPECT_EQ(api::asError(broken.error())->message, "Could not save the converted file.");
    EXPECT_EQ(shell.take(), (Statuses{"Saving…", "Saving…", "Could not save the file."}));
    // The second save went to the same path, so a transfer written straight into the target would
    // have damaged the file.
    EXPECT_EQ(readFile(gpkg), content);

    // A refused export names its scope; the file stays.
    fixture::Options readOnly;
    readOnly.demo = true;
    std::erase(readOnly.scopes, "jobs:read");
    connect(readOnly);
    // The same path as the first export, so the check below shows that a refusal does not empty an
    // existing file.
    shell.saveAnswer = csv.string();
    auto refused = call("SaveJobMapCSV", {"job-8", "notes", "notes"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(api::asError(refused.error())->message,
              "Your token does not have permission to export the synchronization map. Add the jobs:read scope.");
    EXPECT_EQ(shell.take(), (Statuses{"Saving…", "Could not save the file."}));
    EXPECT_TRUE(readFile(csv).starts_with("id,author,text,bbox\n"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted. A partial file left by either
    // failed save would appear in this list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"field.gpkg", "notes.csv"}));
}

TEST_F(ResourcesApp, SaveDialogWithoutAWindowFails) {
    fixture::Options options;
    options.demo = true;
    connect(options);
    // This app never gets startup and so has no shell to show a dialog.
    app::App headless(std::make_shared<creds::Keyring>());
    app::Dispatcher operations;
    headless.registerOperations(operations);
    // It connects on its own, since without a connection the call would fail with the connect
    // message before reaching the dialog.
    ASSERT_TRUE(operations.call("Connect", {server->url(), server->options().token}));
    auto r = operations.call("SaveJobMapCSV", {"job-8", "notes", "n"});
    ASSERT_FALSE(r);
    EXPECT_EQ(api::FormatError(r.error()), "Could not save the file.");
    EXPECT_EQ(api::asError(r.error())->kind, api::Kind::Config);
}

TEST_F(ResourcesApp, ANewGenerationCancelsTheOneInFlight) {
    connect();
    // Returns once the server has received the request, which puts the first generation in flight
    // before the second starts. The exact count then rules out extra requests.
    auto waitForRequests = [&](std::size_t n) {
        fixture::eventually([&] { return server->requests().size() >= n; }, 5s);
        ASSERT_EQ(server->requests().size(), n);
    };
    // The server would think for far longer than this test waits.
    server->respondNext({"POST", kGenerate}, fixture::CannedReply::slow(60s), 2);
    // The async policy starts a thread at once; a deferred call would send nothing until get().
    // The future's destructor also waits for the call, so after a failed ASSERT the test ends only
    // when the call returns.
    auto first = std::async(std::launch::async, [&] { return call("GenerateAssistant", {{{"prompt", "buffer roads"}}}); });
    waitForRequests(1);
    auto second = std::async(std::launch::async, [&] { return call("GenerateAssistant", {{{"prompt", "filter"}}}); });
    waitForRequests(2);

    // Thirty seconds is well below the 60 s reply, so a finished call was aborted, not answered.
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the first request was not aborted";
    auto firstResult = first.get();
    ASSERT_FALSE(firstResult);
    EXPECT_EQ(api::FormatError(firstResult.error()), "Generation was canceled.");

    // The first call's clean-up has run; the cancel slot still belongs to the second.
    (void)call("CancelAssistant");
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "CancelAssistant did not reach the newer generation";
    auto secondResult = second.get();
    ASSERT_FALSE(secondResult);
    EXPECT_EQ(api::FormatError(secondResult.error()), "Generation was canceled.");

    // Two slow replies were queued and both are used up, so this one gets the server's normal
    // answer. It also shows that a cancellation does not carry over to the next generation.
    auto third = call("GenerateAssistant", {{{"prompt", "reproject to EPSG:3857"}}});
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ((*third)["pipeline"]["operations"][0]["target_crs"], "EPSG:3857");

    // Cancelled calls say nothing after they started; only the finished one reports its result.
    EXPECT_EQ(shell.take(), (Statuses{"Generating pipeline…", "Generating pipeline…", "Generating pipeline…",
                                      "Review the assistant result"}));
}

TEST_F(ResourcesApp, CancelAssistantEndsTheRunningGeneration) {
    connect();
    server->respondNext({"POST", kGenerate}, fixture::CannedReply::slow(60s));
    auto running = std::async(std::launch::async, [&] { return call("GenerateAssistant", {{{"prompt", "x"}}}); });
    // Waits up to 500 times 10 ms, or 5 s, for the request to arrive. Cancelling earlier could
    // find nothing running and simply return, leaving the generation to go on.
    for (int i = 0; i < 500 && server->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(call("CancelAssistant", json::array()));
    // The request is aborted at once, not when the server (holding it for a minute) answers.
    ASSERT_EQ(running.wait_for(3s), std::future_status::ready) << "the request was not aborted at once";
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(api::FormatError(result.error()), "Generation was canceled.");
    // The start is announced, but the user's own cancellation is not followed by a failure status.
    EXPECT_EQ(shell.take(), Statuses{"Generating pipeline…"});

    // A failure that is not a cancellation is reported.
    server->respondNext({"POST", kGenerate}, fixture::CannedReply::error(500, "internal_error", "model crashed"));
    auto failed = call("GenerateAssistant", {{{"prompt", "x"}}});
    ASSERT_FALSE(failed);
    // The same operation failing on the server does add the failure status.
    EXPECT_EQ(shell.take(), (Statuses{"Generating pipeline…", "Could not generate a pipeline"}));
}
