// Jobs against the test Orvanta Server: the body rules, id checks, masking of jobs and runs, the
// synchronisation map with its pages, and downloads to disk that never leave a partial file.

#include "files.h"
#include "api/jobs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "api/errors.h"
#include "test_server.h"
#include "test_server_state.h"
#include "util/build_config.h"

using namespace orvanta;
namespace fixture = orvanta::testing;
namespace fs = std::filesystem;
using fixture::CannedReply;
using nlohmann::json;

namespace {

using orvanta::testing::readFile;
using orvanta::testing::writeFile;

// Gives tests an api::Error to read without a null check. A failure that carries none yields the
// static fallback, whose kind is Unexpected, so a test that expects Unexpected should check
// technical as well to tell the two apart. The reference may point into the failure passed in, so
// read it while that failure is still alive.
const api::Error& errorOf(const util::Failure& f) {
    static const api::Error none{api::Kind::Unexpected, "not an Error"};
    const api::Error* e = api::asError(f);
    return e != nullptr ? *e : none;
}

// Directory iteration has no defined order, so the names are sorted to let tests compare the whole
// folder with one fixed list. Because everything in the folder is listed, a leftover temporary
// file fails such a comparison too. The folder must exist, or the iterator throws.
std::vector<std::string> folderEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own server, client and folder, so no stored job or request log carries over.
// Members are destroyed in reverse order: the folder goes first and the server last, after the
// client that talks to it.
struct Jobs : ::testing::Test {
    fixture::TestServer server;
    api::ClientPtr client;
    util::Context ctx = util::Context::background();
    fs::path dir;

    orvanta::testing::TempDir tmp{"orvanta-jobs"};  // removed with the fixture

    // Starts the server before building the client, because the client needs the server's address
    // and token. A failed ASSERT here makes the framework skip the test body, so tests can use
    // client and dir unchecked.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        auto c = api::Client::New(server.url(), server.options().token);
        ASSERT_TRUE(c) << c.error().text();
        client = *c;
        {
            auto& data = server.state().resources;
            // Server state is changed only with mu held. The inner block releases it before any
            // test sends a request.
            std::lock_guard lock(server.state().mu);
            data.sources.push_back({{"id", "src"}, {"name", "Field DB"}, {"type", "postgis"},
                                    {"configuration", {{"host", "db"}, {"password", "pw-source"}}}});
            // A source whose runs must fail: names under .invalid are reserved and never resolve.
            // It has a user as well as a password, so the masking test can see that only the
            // password disappears from the error text.
            data.sources.push_back({{"id", "down"}, {"name", "Old"}, {"type", "postgis"},
                                    {"configuration", {{"host", "old.invalid"}, {"user", "sync"}, {"password", "letmein"}}}});
            data.destinations.push_back({{"id", "dst"}, {"name", "Warehouse"}, {"type", "postgis"},
                                         {"configuration", {{"host", "w"}}}});
        }
        dir = tmp.path();
        ASSERT_FALSE(dir.empty());
    }

    // Creates a job and records a failure without stopping, since ASSERT cannot be used in a
    // function that returns a value. On failure the caller gets an empty Job, so a test that
    // depends on the ID should check it. The text after << is evaluated only when the check fails,
    // so error() is not read on a successful result.
    api::Job create(json body) {
        auto job = api::CreateJob(*client, ctx, body);
        EXPECT_TRUE(job) << job.error().text();
        return job ? *job : api::Job{};
    }
    // The kind is given because a job without one becomes "convert", and the map and sync tests
    // need a job that has a map.
    api::Job syncJob() { return create({{"name", "Trees"}, {"kind", "sync"}, {"source_id", "src"}, {"destination_id", "dst"}}); }
};

}  // namespace

TEST(JobBody, Normalisation) {
    const std::string prefix = build::kTokenPrefix;
    const json base = {{"name", "Nightly"}, {"source_id", "src"}, {"destination_id", "dst"}};
    // Copies the valid base and overlays the patch, so each case breaks one field and leaves the
    // rest valid. In a JSON merge patch a null removes the key, so this helper cannot set a field
    // to null.
    auto with = [&](json patch) {
        json b = base;
        b.merge_patch(patch);
        return b;
    };
    // 120 letters of two UTF-8 bytes each make 240 bytes. The case below expects this name to pass
    // while 121 plain letters fail, so the limit counts characters and not bytes.
    std::string twoByteLetters;
    for (int i = 0; i < 120; ++i) twoByteLetters += "é";
    // An empty error means the body must be accepted.
    struct Case {
        json body;
        std::string error;
    };
    // The blank name and the blank destination id show that text is trimmed before the emptiness
    // check. The token prefix sits after an "x", so the id is searched throughout and not just at
    // its start.
    const Case cases[] = {
        {nullptr, "A Job body is required."},
        {json::array(), "A Job body is required."},
        {with({{"name", "   "}}), "Enter a Job name."},
        {with({{"name", 42}}), "Enter a Job name."},
        {with({{"name", std::string(121, 'a')}}), "Job name must be 120 characters or fewer."},
        {with({{"name", twoByteLetters}}), ""},
        {with({{"source_id", 7}}), "Jobs require a saved Source and saved Destination."},
        {with({{"destination_id", " "}}), "Jobs require a saved Source and saved Destination."},
        {with({{"destination_id", "x" + prefix + "1"}}), "That Job request is not valid."},
        {with({{"kind", " SYNC "}}), ""},
        {with({{"kind", "batch"}}), "That Job kind is not valid."},
    };
    // The ASSERT comes before error() is read, because reading the error of a successful result is
    // undefined. Every refusal must also be of kind Config, the kind for input rejected on the
    // client side.
    for (const auto& c : cases) {
        auto got = api::normalizeJobWrite(c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.body.dump();
            EXPECT_EQ(got.error().text(), c.error) << c.body.dump();
            EXPECT_EQ(errorOf(got.error()).kind, api::Kind::Config);
        } else {
            EXPECT_TRUE(got) << c.body.dump() << ": " << got.error().text();
        }
    }

    // Defaults filled in, text trimmed and lower-cased; the caller's object is left alone and
    // keys the rules do not name pass through.
    json body = {{"name", "  Nightly "},   {"source_id", " src "},       {"destination_id", "dst"}, {"kind", " SYNC "},
                 {"source_resource", nullptr}, {"schedule", {{"kind", "daily"}}}, {"notifications", {{"email", "a@b"}}}};
    const json before = body;
    auto normalized = api::normalizeJobWrite(body);
    ASSERT_TRUE(normalized);
    EXPECT_EQ(body, before);
    // An explicit null and a missing key end up alike: source_resource was null and
    // destination_target was absent, and both become empty objects. The absent operations becomes
    // an empty array.
    EXPECT_EQ(*normalized, json({{"name", "Nightly"},
                                 {"source_id", "src"},
                                 {"destination_id", "dst"},
                                 {"kind", "sync"},
                                 {"source_resource", json::object()},
                                 {"destination_target", json::object()},
                                 {"operations", json::array()},
                                 {"schedule", {{"kind", "daily"}}},
                                 {"notifications", {{"email", "a@b"}}}}));
    EXPECT_EQ((*api::normalizeJobWrite(base))["kind"], "convert");
}

TEST(JobMapQuery, SortedKeysOnlyWhenSet) {
    // With nothing to send there is not even a "?", so the result can be appended to a path as it
    // is. The outer spaces of a box are trimmed, while one inside is encoded as "+". A negative
    // limit is left out just like zero, so limit -1 with offset 5 leaves only the offset.
    EXPECT_EQ(api::mapQuery("  ", 0, 0), "");
    EXPECT_EQ(api::mapQuery(" 10.7,59.9,10.8,60 ", 0, 0), "?bbox=10.7%2C59.9%2C10.8%2C60");
    EXPECT_EQ(api::mapQuery("", 100, 200), "?limit=100&offset=200");
    EXPECT_EQ(api::mapQuery("1 2", -1, 5), "?bbox=1+2&offset=5");
}

TEST_F(Jobs, IdsAreCheckedBeforeAnyRequest) {
    const std::string prefix = build::kTokenPrefix;
    const fs::path target = dir / "out.csv";
    // The calls are stored unexecuted so that the loop can run each one and check its error in the
    // same way.
    struct Case {
        std::function<util::Status()> call;
        std::string error;
    };
    // Reduces results of different types to a plain Status so they fit one table. The download and
    // reinitialize calls already return a Status and are used without it.
    auto status = [](auto r) -> util::Status {
        if (r) return {};
        return std::unexpected(r.error());
    };
    // Characters such as "/", "?", "#" and ".." would change the request path if they were let
    // through, so they are refused. A blank id gets the "required" wording instead of "not valid".
    // The last two cases pass a bad job id as well as a bad target, so the save error shows which
    // check ran first.
    const Case cases[] = {
        {[&] { return status(api::GetJob(*client, ctx, "a/b")); }, "That job id is not valid."},
        {[&] { return status(api::UpdateJob(*client, ctx, "..", {{"name", "x"}})); }, "That job id is not valid."},
        {[&] { return status(api::RunJob(*client, ctx, "x?y")); }, "That job id is not valid."},
        {[&] { return status(api::CloneJob(*client, ctx, prefix + "abc")); }, "That job id is not valid."},
        {[&] { return status(api::EnableJob(*client, ctx, " ")); }, "A job id is required."},
        {[&] { return status(api::RetryJobRun(*client, ctx, "job-1", "r#1")); }, "That run id is not valid."},
        {[&] { return status(api::GetJobRun(*client, ctx, "job-1", "")); }, "A run id is required."},
        {[&] { return api::DownloadJobSyncFileToFile(*client, ctx, "job-1", "../f", target.string()); },
         "That file id is not valid."},
        {[&] { return status(api::GetJobMapRows(*client, ctx, "job-1", "a/b", 0, 0)); }, "That layer id is not valid."},
        {[&] { return status(api::GetJobMapGeoJSON(*client, ctx, "job-1", "trees'--", "", 0, 0)); },
         "That layer id is not valid."},
        {[&] { return api::DownloadJobMapCSV(*client, ctx, "job-1", "x;drop", target.string()); },
         "That layer id is not valid."},
        {[&] { return api::ReinitializeJobSync(*client, ctx, "job-1", "  "); },
         "Reinitialize requires confirming the destination schema name."},
        // The destination is checked before the ids.
        {[&] { return api::DownloadJobMapCSV(*client, ctx, "a/b", "l", " "); }, "Could not save the file."},
        {[&] { return api::DownloadJobSyncFileToFile(*client, ctx, "a/b", "f", dir.string()); }, "Could not save the file."},
    };
    // The index identifies the failing case, since a stored function has nothing useful to print.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto r = cases[i].call();
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().text(), cases[i].error) << i;
        EXPECT_EQ(errorOf(r.error()).kind, api::Kind::Config) << i;
    }
    // The log must be empty after all the calls, which shows that every refusal above happened
    // before anything was sent. The folder check shows that a refused download creates no file
    // either.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{});
}

TEST_F(Jobs, LifecycleSendsNormalisedBodies) {
    api::Job job = create({{"name", " Nightly "}, {"source_id", "src"}, {"destination_id", "dst"},
                           {"schedule", {{"kind", "daily"}, {"hour", 2}, {"minute", 30}, {"timezone", "Europe/Oslo"}}}});
    ASSERT_FALSE(job.ID.empty());
    // back() is the latest request, so each check on it has to follow its call directly; a call
    // inserted in between would make it look at the wrong request.
    const json sent = json::parse(server.requests().back().body);
    EXPECT_EQ(sent["name"], "Nightly");
    EXPECT_EQ(sent["kind"], "convert");
    EXPECT_EQ(sent["operations"], json::array());
    EXPECT_EQ(sent["source_resource"], json::object());
    EXPECT_EQ(sent["schedule"]["timezone"], "Europe/Oslo");
    // Turning the Job back into JSON shows what the client passes on. The source appears only as
    // id, name and type, without its configuration, and map_available is left out entirely for
    // this convert job.
    const json j = job;
    EXPECT_EQ(j["schedule"], json({{"kind", "daily"}, {"hour", 2}, {"minute", 30}, {"timezone", "Europe/Oslo"}}));
    EXPECT_EQ(j["operations"], json::array());
    EXPECT_EQ(j["source"], json({{"id", "src"}, {"name", "Field DB"}, {"type", "postgis"}}));
    EXPECT_FALSE(j.contains("map_available"));

    auto enabled = api::EnableJob(*client, ctx, job.ID);
    ASSERT_TRUE(enabled) << enabled.error().text();
    EXPECT_TRUE(enabled->Enabled);
    EXPECT_FALSE(enabled->NextRunAt.empty());
    EXPECT_EQ(server.requests().back().path, "/api/v1/jobs/" + job.ID + "/enable");
    // Enabling sends an empty body; the job id and the action are both in the path.
    EXPECT_EQ(server.requests().back().body, "");
    EXPECT_FALSE(api::DisableJob(*client, ctx, job.ID)->Enabled);
    auto copy = api::CloneJob(*client, ctx, job.ID);
    ASSERT_TRUE(copy) << copy.error().text();
    EXPECT_NE(copy->ID, job.ID);
    EXPECT_EQ(copy->Name, "Nightly (copy)");

    auto updated = api::UpdateJob(*client, ctx, job.ID, {{"name", "Weekly"}, {"source_id", "src"}, {"destination_id", "dst"}});
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->Name, "Weekly");
    // The two jobs are the original and its clone, so the update changed the existing record and
    // did not add one.
    EXPECT_EQ(api::ListJobs(*client, ctx)->size(), 2u);

    ASSERT_TRUE(api::DeleteJob(*client, ctx, job.ID));  // 204, no body
    auto gone = api::GetJob(*client, ctx, job.ID);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "Job not found.");

    auto timezones = api::ListTimezones(*client, ctx, "america/new ");
    ASSERT_TRUE(timezones) << timezones.error().text();
    // The trailing space reaches the server as %20 and makes the search match nothing, hence the
    // empty list below. The search ignores case: "europe/o" finds Europe/Oslo.
    EXPECT_EQ(server.requests().back().query, "q=america%2Fnew%20");  // not trimmed
    EXPECT_EQ(*timezones, std::vector<std::string>{});
    EXPECT_EQ(*api::ListTimezones(*client, ctx, "europe/o"), std::vector<std::string>{"Europe/Oslo"});

    auto preview = api::PreviewSchedule(*client, ctx, {{"kind", "hourly"}, {"minute", 5}}, true);
    ASSERT_TRUE(preview) << preview.error().text();
    // The caller passes only the schedule and the enabled flag; the client adds the count of 3,
    // which is why three next runs come back.
    EXPECT_EQ(json::parse(server.requests().back().body),
              json({{"schedule", {{"kind", "hourly"}, {"minute", 5}}}, {"enabled", true}, {"count", 3}}));
    EXPECT_EQ((*preview)["next_runs"].size(), 3u);
}

TEST_F(Jobs, ResourcesAndPlansArriveAsObjectsOrAsJsonText) {
    const json plan = {{"version", 1}, {"operations", json::array({{{"op", "extract_json"}}})}};
    // The json(...) calls around strings build JSON strings and do not parse them, so those rows
    // store text where the first row stores objects. The second row also holds a password inside
    // the text, which must be gone after parsing. Text that is broken, or that parses to something
    // other than an object, must read as absent and not fail the whole job.
    const struct {
        const char* name;
        json resource;
        json prepare;
        json wantResource;
        json wantPrepare;
    } cases[] = {
        {"objects", {{"table", "t"}}, plan, {{"table", "t"}}, plan},
        {"texts", json(R"({"table":"t","password":"pw"})"), json(plan.dump()), {{"table", "t"}}, plan},
        {"a text that is no object", json("[1]"), json("null"), nullptr, nullptr},
        {"broken text", json("{"), json("not json"), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api::Job job = create({{"name", c.name}, {"source_id", "src"}, {"destination_id", "dst"}});
        // Stored as another server would send them back.
        {
            // The stored record is edited directly because creating a job would normalise the
            // values first. Jobs from earlier rows are still in the list, so the id picks out the
            // right one.
            std::lock_guard lock(server.state().mu);
            for (auto& stored : server.state().resources.jobs) {
                if (stored["id"] != job.ID) continue;
                stored["source_resource"] = c.resource;
                stored["destination_target"] = c.resource;
                stored["prepare"] = c.prepare;
            }
        }
        auto got = api::GetJob(*client, ctx, job.ID);
        ASSERT_TRUE(got) << got.error().text();
        const json j = *got;
        // value() returns null when the key is missing, so a null in the table stands for a field
        // that was dropped.
        EXPECT_EQ(j.value("source_resource", json()), c.wantResource);
        EXPECT_EQ(j.value("destination_target", json()), c.wantResource);
        EXPECT_EQ(j.value("prepare", json()), c.wantPrepare);
    }
}

TEST_F(Jobs, SecretsInJobsAndRunsAreMasked) {
    api::Job job = create({{"name", "Legacy"}, {"source_id", "down"}, {"destination_id", "dst"},
                           {"source_resource", {{"host", "old.invalid"}, {"password", "typed-pw"}}},
                           {"destination_target", {{"schema", "s"}, {"creds", {{"Token", "t"}}}}}});
    // Sent as typed, returned masked.
    EXPECT_EQ(json::parse(server.requests().back().body)["source_resource"]["password"], "typed-pw");
    const json j = job;
    // In structured data the secret key is removed, not blanked. The nested "Token" shows that the
    // search goes into inner objects and ignores case; its parent stays behind as an empty object.
    // The list call below must mask in the same way as the single job.
    EXPECT_EQ(j["source_resource"], json({{"host", "old.invalid"}}));
    EXPECT_EQ(j["destination_target"], json({{"schema", "s"}, {"creds", json::object()}}));
    EXPECT_EQ(json(api::ListJobs(*client, ctx)->at(0))["source_resource"], json({{"host", "old.invalid"}}));

    // The run fails, and the server's message quotes the connection settings.
    auto run = api::RunJob(*client, ctx, job.ID);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->Status, "failed");
    // In free text there is no key to remove, so the value after "password=" is replaced by dots
    // while host and user remain readable. The snapshots below are structured, so there the key
    // disappears instead.
    EXPECT_EQ(run->Error["message"], "could not connect to host=old.invalid user=sync password=••••");
    EXPECT_EQ(run->Snapshot["source_resource"], json({{"host", "old.invalid"}}));
    EXPECT_EQ(run->Snapshot["source_configuration"], json({{"host", "old.invalid"}, {"user", "sync"}}));

    auto retried = api::RetryJobRun(*client, ctx, job.ID, run->ID);
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(retried->Trigger, "retry");
    auto runs = api::ListJobRuns(*client, ctx, job.ID);
    ASSERT_TRUE(runs) << runs.error().text();
    // The retry creates a second run beside the failed one.
    ASSERT_EQ(runs->size(), 2u);
    // Searches the whole serialised run, so a password leaking through a field that no other check
    // names is caught too.
    for (const auto& r : *runs) EXPECT_EQ(json(r).dump().find("letmein"), std::string::npos);
    EXPECT_EQ(api::GetJobRun(*client, ctx, job.ID, run->ID)->Error["code"], "source_unreachable");

    auto done = api::GetJob(*client, ctx, job.ID);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->LastRun);
    EXPECT_EQ(done->LastRun->Status, "failed");
}

TEST_F(Jobs, RepliesThatAreNotRecords) {
    // A null list counts as an empty one and not as a malformed reply.
    server.respondNext({"GET", "/api/v1/jobs"}, CannedReply::json(200, {{"jobs", nullptr}}));
    EXPECT_TRUE(api::ListJobs(*client, ctx)->empty());

    // A job without an id passes in a list, but not as the answer about one job.
    const json idless = {{"name", "x"}, {"last_run", {{"id", "r"}, {"status", "  running \n"}}}};
    server.respondNext({"GET", "/api/v1/jobs"}, CannedReply::json(200, {{"jobs", json::array({idless})}}));
    auto listed = api::ListJobs(*client, ctx);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->at(0).LastRun->Status, "running");
    server.respondNext({"GET", "/api/v1/jobs/job-1"}, CannedReply::json(200, idless));
    EXPECT_EQ(errorOf(api::GetJob(*client, ctx, "job-1").error()).technical, "job id");
    server.respondNext({"POST", "/api/v1/jobs/job-1/run"}, CannedReply::json(202, {{"status", "queued"}}));
    EXPECT_EQ(errorOf(api::RunJob(*client, ctx, "job-1").error()).technical, "job run id");

    // Each reply is valid JSON of the wrong shape, and technical must name the part that did not
    // fit.
    struct Case {
        std::string path;
        json reply;
        std::function<util::Status()> call;
        std::string technical;
    };
    auto status = [](auto r) -> util::Status {
        if (r) return {};
        return std::unexpected(r.error());
    };
    // Among the mismatches are runs given as an object instead of a list, timezones given as
    // numbers, a preview that is an array, and a total that is a word. None may be quietly read as
    // an empty result.
    const Case cases[] = {
        {"/api/v1/jobs/j/runs", {{"runs", {{"id", 1}}}}, [&] { return status(api::ListJobRuns(*client, ctx, "j")); }, "job runs"},
        {"/api/v1/jobs/j/sync/files", {{"files", "x"}}, [&] { return status(api::ListJobSyncFiles(*client, ctx, "j")); }, "sync files"},
        {"/api/v1/jobs/timezones", {{"timezones", {1, 2}}}, [&] { return status(api::ListTimezones(*client, ctx, "")); }, "timezones"},
        {"/api/v1/jobs/schedules/preview", json::array(), [&] { return status(api::PreviewSchedule(*client, ctx, {}, false)); }, "schedule preview"},
        {"/api/v1/jobs/j/map", {{"layers", {{"extent", "x"}}}}, [&] { return status(api::GetJobMap(*client, ctx, "j")); }, "map"},
        {"/api/v1/jobs/j/map/layers/l/geojson", {{"features", {{{"id", 7}}}}}, [&] { return status(api::GetJobMapGeoJSON(*client, ctx, "j", "l", "", 0, 0)); }, "map features"},
        {"/api/v1/jobs/j/map/layers/l/rows", {{"total", "many"}}, [&] { return status(api::GetJobMapRows(*client, ctx, "j", "l", 0, 0)); }, "map rows"},
    };
    for (const auto& c : cases) {
        // The table holds only paths, so the method is left empty. The reply is queued right
        // before the call that should receive it.
        server.respondNext({"", c.path}, CannedReply::json(200, c.reply));
        auto r = c.call();
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(errorOf(r.error()).kind, api::Kind::Unexpected) << c.path;
        // This check matters because errorOf's fallback is also of kind Unexpected; the technical
        // text shows that a real api::Error arrived.
        EXPECT_EQ(errorOf(r.error()).technical, c.technical) << c.path;
    }

    // Calls that return nothing accept a blank reply but not a reply that is not JSON.
    server.respondNext({"POST", "/api/v1/jobs/j/sync/reset"}, CannedReply::text(200, "done", "text/html"));
    EXPECT_EQ(errorOf(api::ResetJobSync(*client, ctx, "j").error()).technical, "content-type");
}

TEST_F(Jobs, SyncMapPagesCoverEveryFeatureOnce) {
    api::Job job = syncJob();
    EXPECT_TRUE(job.MapAvailable);
    auto map = api::GetJobMap(*client, ctx, job.ID);
    ASSERT_TRUE(map) << map.error().text();
    ASSERT_EQ(map->Layers.size(), 3u);
    const api::JobMapLayer& points = map->Layers[0];
    EXPECT_EQ(points.Name, "survey points");
    EXPECT_EQ(points.Extent.size(), 4u);

    // Walk the GeoJSON pages of a layer whose name needs escaping.
    std::set<std::string> seen;
    std::int64_t offset = 0;
    // The page limit keeps the test from running forever if the server keeps reporting more. If a
    // layer had 250 features, the offsets would be 0, 100 and 200, and the third page would end
    // the loop.
    for (int page = 0; page < 20; ++page) {
        auto features = api::GetJobMapGeoJSON(*client, ctx, job.ID, "survey points", "", 100, offset);
        ASSERT_TRUE(features) << features.error().text();
        EXPECT_EQ(server.requests().back().path, "/api/v1/jobs/" + job.ID + "/map/layers/survey%20points/geojson");
        EXPECT_EQ(features->Offset, offset);
        // insert() reports false for an id already seen, so overlapping pages fail here, while a
        // gap between pages shows up in the count after the loop.
        for (const auto& f : features->Features) EXPECT_TRUE(seen.insert(f.ID).second) << f.ID;
        // The offset grows by what actually arrived, not by the requested 100, so a shorter page
        // does not skip features.
        offset += static_cast<std::int64_t>(features->Features.size());
        if (!features->Truncated) break;
    }
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), points.SpatialCount);

    // A box keeps only what lies in it.
    auto boxed = api::GetJobMapGeoJSON(*client, ctx, job.ID, "survey points", "10.699,59.899,10.711,59.9005", 0, 0);
    ASSERT_TRUE(boxed) << boxed.error().text();
    // Limit and offset are zero, so only the box is in the query.
    EXPECT_EQ(server.requests().back().query, "bbox=10.699%2C59.899%2C10.711%2C59.9005");
    EXPECT_EQ(boxed->Features.size(), 3u);
    EXPECT_FALSE(boxed->Truncated);

    // Row pages include the features without geometry and end at the total.
    std::int64_t rows = 0;
    // With 5 rows and a limit of 2, the pages start at 0, 2 and 4 and hold 2, 2 and 1 rows. The
    // check for an empty page stops the loop if the server sends nothing before the total is
    // reached.
    for (int page = 0; page < 10; ++page) {
        auto got = api::GetJobMapRows(*client, ctx, job.ID, "notes", 2, rows);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->Total, 5);
        for (const auto& row : got->Rows) {
            EXPECT_FALSE(row.HasGeometry);
            EXPECT_FALSE(json(row).contains("bbox"));
        }
        rows += static_cast<std::int64_t>(got->Rows.size());
        if (got->Rows.empty() || rows >= got->Total) break;
    }
    EXPECT_EQ(rows, 5);

    // "roads" is a well-formed layer id, so it passes the local check and the refusal comes from
    // the server as NotFound instead of Config.
    auto missing = api::GetJobMapRows(*client, ctx, job.ID, "roads", 0, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(errorOf(missing.error()).kind, api::Kind::NotFound);

    // The sync actions.
    ASSERT_TRUE(api::ResetJobSync(*client, ctx, job.ID));
    // A wrong schema name is refused as Validation, whereas a blank one is stopped earlier as
    // Config without a request. The correct name is trimmed before it is sent.
    auto wrong = api::ReinitializeJobSync(*client, ctx, job.ID, "public");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(errorOf(wrong.error()).kind, api::Kind::Validation);
    ASSERT_TRUE(api::ReinitializeJobSync(*client, ctx, job.ID, "  " + map->Schema + " "));
    EXPECT_EQ(json::parse(server.requests().back().body), json({{"confirm_schema", map->Schema}}));
}

TEST_F(Jobs, SyncFilesDownloadOverTheOldFileOrNotAtAll) {
    api::Job job = syncJob();
    auto files = api::ListJobSyncFiles(*client, ctx, job.ID);
    ASSERT_TRUE(files) << files.error().text();
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[1].Name, "sync_ May_.txt");  // the server's "../logs/sync: May?.txt" made safe

    std::string content;
    {
        std::lock_guard lock(server.state().mu);
        // Copies the expected bytes while holding the lock, so the comparison below needs no
        // access to server state.
        content = server.state().resources.sync[job.ID].files[0]["content"].get<std::string>();
    }
    const fs::path target = dir / "field.gpkg";
    // Starting with an old file shows that a download replaces existing content. The folder
    // listing afterwards must hold that one name, so no working file remains.
    writeFile(target, "old version");
    ASSERT_TRUE(api::DownloadJobSyncFileToFile(*client, ctx, job.ID, "gpkg-1", target.string()));
    EXPECT_EQ(readFile(target), content);
    EXPECT_EQ(server.requests().back().header("Accept"), "application/octet-stream");
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"field.gpkg"});

    // The server dies half-way: the old file stays as it was and nothing else is left.
    writeFile(target, "old version");
    {
        std::lock_guard lock(server.state().mu);
        // Makes the server stop after half of the bytes, which gives a failure in the middle of
        // the body and not at the start.
        server.state().resources.sync[job.ID].files[0]["cut_after"] = content.size() / 2;
    }
    auto cut = api::DownloadJobSyncFileToFile(*client, ctx, job.ID, "gpkg-1", target.string());
    ASSERT_FALSE(cut);
    EXPECT_EQ(errorOf(cut.error()).kind, api::Kind::Network);
    EXPECT_EQ(errorOf(cut.error()).message, "Could not save the converted file.");
    EXPECT_EQ(readFile(target), "old version");
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"field.gpkg"});

    // An HTTP refusal keeps the server's reason as technical text.
    auto missing = api::DownloadJobSyncFileToFile(*client, ctx, job.ID, "nope", target.string());
    ASSERT_FALSE(missing);
    // The user-facing sentence is the same as for the broken transfer; the code, the status and
    // the server's own words follow in brackets.
    EXPECT_EQ(api::FormatError(missing.error()), "Could not save the converted file. (not_found, HTTP 404, File not found.)");
    EXPECT_EQ(readFile(target), "old version");

    // A folder that cannot take the file is a local failure of its own wording.
    auto nowhere = api::DownloadJobSyncFileToFile(*client, ctx, job.ID, "log-1", (dir / "no-such" / "x.txt").string());
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(api::FormatError(nowhere.error()), "Could not save the file.");
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"field.gpkg"});

    // A link planted where the file goes is replaced, never written through.
    const fs::path victim = dir / "victim.txt";
    writeFile(victim, "keep me");
    const fs::path link = dir / "log.txt";
    fs::create_symlink(victim, link);
    ASSERT_TRUE(api::DownloadJobSyncFileToFile(*client, ctx, job.ID, "log-1", link.string()));
    // The link's target keeps its text, and is_symlink looks at the link path itself without
    // following it.
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(link));
}

TEST_F(Jobs, MapCSVExport) {
    api::Job job = syncJob();
    const fs::path target = dir / "notes.csv";
    ASSERT_TRUE(api::DownloadJobMapCSV(*client, ctx, job.ID, "notes", target.string()));
    EXPECT_EQ(server.requests().back().path, "/api/v1/jobs/" + job.ID + "/map/layers/notes/export.csv");
    EXPECT_EQ(server.requests().back().header("Accept"), "text/csv");
    const std::string csv = readFile(target);
    // The bbox column is in the header even though the rows of this layer have no geometry. The
    // next check covers CSV quoting: a field with commas is wrapped in quotes and each quote
    // inside it is doubled.
    EXPECT_TRUE(csv.starts_with("id,author,text,bbox\n")) << csv;
    EXPECT_NE(csv.find("\"Gate locked, \"\"call first\"\", north side\""), std::string::npos) << csv;

    writeFile(target, "old");
    // Asks for an unknown layer over an existing file: the refusal must leave the old content in
    // place and add nothing to the folder.
    auto refused = api::DownloadJobMapCSV(*client, ctx, job.ID, "roads", target.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(errorOf(refused.error()).kind, api::Kind::NotFound);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"notes.csv"});
}
