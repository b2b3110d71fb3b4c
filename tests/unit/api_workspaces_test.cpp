// Workspace endpoints against the test Orvanta Server over real HTTP: the streamed upload, the id
// checks, the request bodies, and downloads to disk with their failure paths.

#include "files.h"
#include "api/workspaces.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/errors.h"
#include "test_server.h"
#include "test_server_state.h"
#include "util/build_config.h"

using namespace orvanta;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fixture = orvanta::testing;
namespace fs = std::filesystem;
using fixture::CannedReply;

namespace {

using orvanta::testing::readFile;

util::Context ctx() { return util::Context::background(); }

// Replaces any existing content. The stream is closed on return, so the bytes can be read back or
// uploaded straight away.
void writeFile(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Bytes that differ from position to position, so a shifted or truncated copy shows.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    // 131 is odd, so the low byte takes all 256 values before it repeats, and `i / 4096` moves
    // each 4 KiB block on by one. Offset 1 gives 131, offset 256 gives 0 again, and offset 4096
    // gives 1 where the first block began with 0.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
}

// Records a test failure when the error is of another type, but still returns a usable object, so
// the checks that follow report wrong values instead of dereferencing null. Callers keep the
// failure alive while they use the reference.
const api::Error& errorOf(const util::Failure& f) {
    static const api::Error none{};
    const api::Error* e = api::asError(f);
    EXPECT_NE(e, nullptr) << f.text();
    return e != nullptr ? *e : none;
}

// A running test server, a client for it and an empty folder for each test. `mu` guards
// `statuses`, which the client's callback fills and takeStatuses empties; the server's own state
// has a separate mutex.
struct Workspaces : ::testing::Test {
    fixture::TestServer server;
    api::ClientPtr client;
    fs::path dir;
    std::mutex mu;
    std::vector<std::string> statuses;

    orvanta::testing::TempDir tmp{"orvanta-ws-test"};  // removed with the fixture

    void SetUp() override {
        ASSERT_TRUE(server.start());
        // The callback captures `this` and appends to the fixture's list, so the client must not
        // report anything once the fixture is gone. It copies the message because a string_view
        // does not own its text.
        auto c = api::Client::New(server.url(), fixture::defaultTestToken(), std::nullopt, {}, {},
                                  [this](std::string_view m) {
                                      std::lock_guard lock(mu);
                                      statuses.emplace_back(m);
                                  });
        ASSERT_TRUE(c) << c.error().text();
        client = *c;
        dir = tmp.path();
        // An empty path means that no temporary folder could be made. Going on would place the
        // test files relative to the working directory.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // Runs before any member is destroyed, so the server has been stopped by the time the
        // temporary folder is removed.
        server.stop();
    }

    std::vector<std::string> takeStatuses() {
        std::lock_guard lock(mu);
        // Hands over the messages and leaves the list empty, so each call shows only what was
        // reported since the last one.
        return std::exchange(statuses, {});
    }
    // Everything in `dir` but the names given.
    std::vector<std::string> strayFiles(std::initializer_list<std::string> expected) const {
        std::vector<std::string> out;
        // Looks at the top level only and compares bare names. Tests use it to show that a
        // download left no temporary file behind.
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
        }
        return out;
    }
    // Returns a copy made while the lock is held, so the caller can inspect it without locking. An
    // unknown id makes `at` throw, which gtest reports as a failure.
    fixture::WorkspaceEntry entry(const std::string& id) {
        std::lock_guard lock(server.state().mu);
        return server.state().workspaces.at(id);
    }
    // An uploaded and converted workspace whose output is `content`.
    std::string convertedWorkspace(const std::string& content) {
        writeFile(dir / "source.bin", content);
        auto ws = api::CreateWorkspace(*client, ctx(), (dir / "source.bin").string());
        EXPECT_TRUE(ws) << (ws ? "" : api::FormatError(ws.error()));
        // The arguments are output format, target CRS and layers; here only the format is set. The
        // upload was called source.bin, so the output is named source.gpkg.
        auto converted = api::Convert(*client, ctx(), ws->ID, api::ConvertRequest{"gpkg", "", {}});
        EXPECT_TRUE(converted) << (converted ? "" : api::FormatError(converted.error()));
        // Clears the traces of the preparation: the source file, the status messages and the
        // recorded requests. Tests can then count from zero, and strayFiles does not report
        // source.bin.
        fs::remove(dir / "source.bin");
        takeStatuses();
        server.clearRequests();
        return ws->ID;
    }
};

}  // namespace

TEST_F(Workspaces, UploadStreamsTheFileWithItsLengthAndAnEscapedName) {
    // A name with every character that could break the part header.
    const std::string name = "we\"ird\\name\r\n.bin";
    // 3 MiB, or 3,145,728 bytes.
    const std::string content = pattern(3u << 20);
    writeFile(dir / name, content);

    auto ws = api::CreateWorkspace(*client, ctx(), (dir / name).string());
    ASSERT_TRUE(ws) << api::FormatError(ws.error());
    EXPECT_FALSE(ws->ID.empty());
    // The status shows the local name as it is, line break included; escaping applies only to what
    // is sent.
    EXPECT_EQ(takeStatuses(), (std::vector<std::string>{"Uploading " + name + "…", "Inspecting…", "Ready"}));

    const auto stored = entry(ws->ID);
    // Inside the quoted header value the quote and the backslash get a backslash in front, while
    // CR and LF become %0D and %0A. A raw line break would end the header line in the middle of
    // the name.
    EXPECT_EQ(stored.wireFilename, "we\\\"ird\\\\name%0D%0A.bin");
    // The server undoes the backslash escapes but keeps the percent codes, so the name it reports
    // differs from the local one where the line break was.
    EXPECT_EQ(ws->Filename, "we\"ird\\name%0D%0A.bin");
    EXPECT_EQ(readFile(stored.upload), content);
    // Sent with a length, not chunked: the multipart framing around the file's bytes.
    EXPECT_GT(stored.declaredLength, static_cast<std::int64_t>(content.size()));
    // The framing may add fewer than 512 bytes, so the declared length has to lie strictly between
    // 3,145,728 and 3,146,240.
    EXPECT_LT(stored.declaredLength, static_cast<std::int64_t>(content.size()) + 512);

    const auto requests = server.requests();
    // Three status messages, yet a single request: "Inspecting…" does not stand for a call of its
    // own.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/workspaces");
    // Only the start is compared, since the boundary that follows is not fixed by the test.
    EXPECT_TRUE(requests[0].header("Content-Type").starts_with("multipart/form-data; boundary="));
}

TEST_F(Workspaces, UploadOfAMissingFileOrAFolderSendsNothing) {
    // A missing file, a folder and an empty path. Linux lets a folder be opened for reading, so
    // that case needs more than a check that the open succeeded.
    for (const std::string& path : {(dir / "missing.csv").string(), dir.string(), std::string()}) {
        auto ws = api::CreateWorkspace(*client, ctx(), path);
        ASSERT_FALSE(ws) << path;
        EXPECT_EQ(errorOf(ws.error()).kind, api::Kind::Config);
        EXPECT_EQ(ws.error().text(), "The selected file could not be opened.");
    }
    EXPECT_TRUE(server.requests().empty());
    // The file is checked before "Uploading" is announced, so a refused path leaves no message
    // either.
    EXPECT_TRUE(takeStatuses().empty());
}

TEST_F(Workspaces, UploadCutByTheServerFailsAsAClosedConnection) {
    writeFile(dir / "big.bin", pattern(16u << 20));
    {
        std::lock_guard lock(server.state().mu);
        // The server drops the connection after 1 MiB of the 16 MiB file, while the client still
        // has most of it to send. The braces release the lock before the upload starts, since a
        // handler needing the same mutex would otherwise wait for this thread.
        server.state().cutUploadAfter = 1 << 20;
    }
    auto ws = api::CreateWorkspace(*client, ctx(), (dir / "big.bin").string());
    ASSERT_FALSE(ws);
    const auto& e = errorOf(ws.error());
    // The message names the server and says that the connection closed, so the cut is not reported
    // as a problem with the file.
    EXPECT_EQ(api::FormatError(ws.error()), "The connection to Orvanta at " + server.url() + " was closed unexpectedly.");
    EXPECT_EQ(e.kind, api::Kind::Network);
    EXPECT_TRUE(e.retryable);
    // Nothing of that upload holds the next one back.
    {
        std::lock_guard lock(server.state().mu);
        EXPECT_TRUE(server.state().workspaces.empty());
        // -1 turns the cut off again, so the second upload can run to its end.
        server.state().cutUploadAfter = -1;
    }
    // Uses the same client and the same file, which shows that the failed upload left neither of
    // them unusable.
    auto again = api::CreateWorkspace(*client, ctx(), (dir / "big.bin").string());
    EXPECT_TRUE(again) << api::FormatError(again.error());
}

TEST_F(Workspaces, AnEarlyRefusalEndsTheUploadWithThatAnswer) {
    // The server answers before it reads the body: the upload ends with that answer and does not
    // wait to hand over the rest of the file.
    writeFile(dir / "big.bin", pattern(64u << 20));
    // The empty body gives the client no error code or message to read, so all it can report is
    // the status.
    server.respondNext({"POST", "/api/v1/workspaces"}, CannedReply::text(413, ""));
    const auto started = std::chrono::steady_clock::now();
    auto ws = api::CreateWorkspace(*client, ctx(), (dir / "big.bin").string());
    ASSERT_FALSE(ws);
    const auto& e = errorOf(ws.error());
    // HTTP 413 appears twice in the brackets because, without a code from the server, it serves as
    // the technical text as well as the status.
    EXPECT_EQ(api::FormatError(ws.error()), "Unexpected HTTP 413. (HTTP 413, HTTP 413)");
    EXPECT_EQ(e.kind, api::Kind::Unexpected);
    // A wide limit: it is there to catch an upload that stalls after the answer, not to measure
    // speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(Workspaces, SourceImportBodiesAndIdChecks) {
    // An id that begins with the token prefix is refused, so an access token entered in the wrong
    // field does not leave the machine as an id.
    const std::string prefix = build::kTokenPrefix;
    struct Case {
        std::string id, error;
    };
    // Blank ids count as missing. The slash, question mark and hash have a meaning of their own in
    // a URL, so an id containing one could point a request at another address.
    for (const Case& c : std::initializer_list<Case>{{"", "A source id is required."},
                                                     {"   ", "A source id is required."},
                                                     {"a/b", "That source id is not valid."},
                                                     {"a\\b", "That source id is not valid."},
                                                     {"a?b", "That source id is not valid."},
                                                     {"a#b", "That source id is not valid."},
                                                     {prefix + "123", "That source id is not valid."}}) {
        auto ws = api::CreateWorkspaceFromSource(*client, ctx(), c.id, json::object());
        ASSERT_FALSE(ws) << c.id;
        EXPECT_EQ(ws.error().text(), c.error) << c.id;
    }
    // An empty plan object counts as no plan and is refused by the client itself.
    auto noPlan = api::CreatePreparedWorkspace(*client, ctx(), "src-1", json::object(), json::object());
    ASSERT_FALSE(noPlan);
    EXPECT_EQ(noPlan.error().text(), "A preparation plan is required.");
    // Covers all eight calls above, the seven ids and the missing plan: each was refused before
    // anything was sent.
    EXPECT_TRUE(server.requests().empty());

    // The blanks around the id are trimmed, and the body checked below holds the plain "src-1".
    auto plain = api::CreateWorkspaceFromSource(*client, ctx(), "  src-1 ", json::object());
    ASSERT_TRUE(plain) << api::FormatError(plain.error());
    EXPECT_EQ(takeStatuses(), (std::vector<std::string>{"Importing saved Source…", "Ready"}));
    const json resource = {{"table", "places"}, {"schema", "public"}};
    auto prepared = api::CreatePreparedWorkspace(*client, ctx(), "src-1", resource, {{"layers", {"places"}}});
    ASSERT_TRUE(prepared) << api::FormatError(prepared.error());
    EXPECT_EQ(prepared->Status, "prepared");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Comparing parsed JSON ignores key order and spacing. It also shows that an empty resource is
    // left out of the body altogether, not sent as an empty object.
    EXPECT_EQ(json::parse(requests[0].body), json({{"source_id", "src-1"}}));
    EXPECT_EQ(json::parse(requests[1].body),
              json({{"source_id", "src-1"}, {"source_resource", resource}, {"prepare", {{"layers", {"places"}}}}}));
}

TEST_F(Workspaces, PrepareConvertAndDeliverBodies) {
    auto ws = api::CreateWorkspaceFromSource(*client, ctx(), "src-1", json::object());
    ASSERT_TRUE(ws);
    // Drops the import request, so that the indexes below start at the prepare call.
    server.clearRequests();

    // A blank plan goes out as null; the server refuses it.
    auto blank = api::PrepareWorkspace(*client, ctx(), ws->ID, "  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(errorOf(blank.error()).kind, api::Kind::Validation);
    auto missingID = api::PrepareWorkspace(*client, ctx(), " ", "{}");
    ASSERT_FALSE(missingID);
    EXPECT_EQ(missingID.error().text(), "A workspace id is required.");

    // Delivering before a conversion is the server's refusal; the checks before it are ours.
    const std::string prefix = build::kTokenPrefix;
    struct Case {
        std::string workspace, destination, error;
    };
    // The workspace id is checked for being present, and the destination id for being present and
    // well formed. None of these four calls reaches the server, although the workspace has no
    // output yet.
    for (const Case& c : std::initializer_list<Case>{{"", "dst", "A workspace id is required."},
                                                     {ws->ID, " ", "A destination id is required."},
                                                     {ws->ID, "d/1", "That destination id is not valid."},
                                                     {ws->ID, prefix + "1", "That destination id is not valid."}}) {
        auto r = api::Deliver(*client, ctx(), c.workspace, c.destination, json::object());
        ASSERT_FALSE(r) << c.destination;
        EXPECT_EQ(r.error().text(), c.error);
    }

    // The format is sent in upper case just as given; the output still gets a lower-case
    // extension.
    auto converted = api::Convert(*client, ctx(), ws->ID, api::ConvertRequest{"GPKG", "EPSG:3857", {"places"}});
    ASSERT_TRUE(converted) << api::FormatError(converted.error());
    ASSERT_TRUE(converted->Output);
    EXPECT_EQ(converted->Output->Filename, "places.gpkg");
    // Checks two things at once: the destination id is trimmed, and an empty target is left out of
    // the body.
    auto plainDelivery = api::Deliver(*client, ctx(), ws->ID, " dst-1 ", json::object());
    ASSERT_TRUE(plainDelivery) << api::FormatError(plainDelivery.error());
    auto delivered = api::Deliver(*client, ctx(), ws->ID, "dst-1", {{"path", "/exports/team"}});
    ASSERT_TRUE(delivered) << api::FormatError(delivered.error());
    ASSERT_TRUE(delivered->Delivery);
    // The delivered path is the target folder followed by the output's file name.
    EXPECT_EQ(delivered->Delivery->Path, "/exports/team/places.gpkg");

    const auto requests = server.requests();
    // One prepare, one convert and two deliveries. The calls refused locally add nothing.
    ASSERT_EQ(requests.size(), 4u);
    // Preparing goes through the jobs path, with the workspace id in the place of the job id.
    EXPECT_EQ(requests[0].path, "/api/v1/jobs/" + ws->ID + "/prepare");
    EXPECT_EQ(requests[0].body, "null");
    EXPECT_EQ(json::parse(requests[1].body),
              json({{"output_format", "GPKG"}, {"target_crs", "EPSG:3857"}, {"layers", {"places"}}}));
    EXPECT_EQ(json::parse(requests[2].body), json({{"destination_id", "dst-1"}}));
    EXPECT_EQ(json::parse(requests[3].body),
              json({{"destination_id", "dst-1"}, {"destination_target", {{"path", "/exports/team"}}}}));
}

TEST_F(Workspaces, RepliesWithoutAnIdAreUnexpected) {
    // The path given here is only the beginning of the one requested, which goes on with the id.
    // Since the reply is canned, ws-1 does not have to exist on the server.
    server.respondNext({"POST", "/api/v1/workspaces/"}, CannedReply::json(200, {{"status", "completed"}}));
    auto converted = api::Convert(*client, ctx(), "ws-1", api::ConvertRequest{"gpkg", "", {}});
    ASSERT_FALSE(converted);
    EXPECT_EQ(errorOf(converted.error()).kind, api::Kind::Unexpected);
    EXPECT_EQ(errorOf(converted.error()).technical, "workspace id");

    // Here the id is present but is a number, so decoding the workspace itself fails. The
    // technical text is then "workspace" and not "workspace id", which stands for a reply without
    // an id.
    server.respondNext({"GET", "/api/v1/workspaces/"}, CannedReply::json(200, {{"id", 5}}));
    auto got = api::GetWorkspace(*client, ctx(), "ws-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(errorOf(got.error()).technical, "workspace");
}

TEST(Filenames, SanitizeSuggestAndDisposition) {
    struct Case {
        std::string in, want;
    };
    // Only the last path component is kept, blanks around it are trimmed, and each unsuitable
    // character becomes one underscore. In the sixth case the backslash is replaced, not treated
    // as a separator, and the run `>|"` gives the three underscores before `d`. A name with
    // nothing usable left falls back to "orvanta-output", while letters outside ASCII stay.
    for (const Case& c : std::initializer_list<Case>{{"../x:y?.shp", "x_y_.shp"},
                                                     {"   ", "orvanta-output"},
                                                     {"..", "orvanta-output"},
                                                     {"a\tb.csv", "a_b.csv"},
                                                     {" dir/sub/Straße ü.gpkg ", "Straße ü.gpkg"},
                                                     {"a\\b<c>|\"d\".zip", "a_b_c___d_.zip"},
                                                     {"trailing/", "trailing"}}) {
        EXPECT_EQ(api::SanitizeFilename(c.in), c.want) << c.in;
    }

    api::Workspace ws;
    EXPECT_EQ(api::SuggestedDownloadName(nullptr), "orvanta-output");
    EXPECT_EQ(api::SuggestedDownloadName(&ws), "orvanta-output");
    ws.Filename = "roads.geojson";
    EXPECT_EQ(api::SuggestedDownloadName(&ws), "roads.geojson");
    // A blank output name counts as missing, so the uploaded name is still suggested.
    ws.Output = api::ConvertOutput{" ", "gpkg", 0};
    EXPECT_EQ(api::SuggestedDownloadName(&ws), "roads.geojson");
    // Once the output has a name it comes before the uploaded one, and it is sanitized too: the
    // folder is dropped and the colon becomes an underscore.
    ws.Output->Filename = "out/roads:v2.gpkg";
    EXPECT_EQ(api::SuggestedDownloadName(&ws), "roads_v2.gpkg");

    struct Disposition {
        std::string value;
        std::optional<std::string> want;
    };
    // The extended `filename*` wins over `filename`, even when it comes second. Its charset may be
    // in lower case, its language tag is ignored, and its percent codes are decoded as UTF-8, so
    // %E2%82%AC gives the euro sign. In quoted names the backslash escapes are undone. A header
    // without a name gives nullopt, which leaves the fallback to the caller.
    for (const Disposition& c : std::initializer_list<Disposition>{
             {"attachment; filename=\"out.zip\"", "out.zip"},
             {"attachment; filename=out.zip", "out.zip"},
             {"attachment; filename=out.zip;", "out.zip"},
             // Not a media type the parser takes; the name is still found.
             {"attachment; filename=out.zip; ; x", "out.zip; ; x"},
             {"attachment filename=out.zip;", "out.zip"},
             {"attachment; filename=\"a \\\"q\\\".txt\"", "a \"q\".txt"},
             {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''na%C3%AFve%20file.txt", "naïve file.txt"},
             {"attachment; filename*=utf-8'en'%E2%82%AC.csv", "€.csv"},
             {"inline", std::nullopt},
             {"", std::nullopt}}) {
        EXPECT_EQ(api::filenameFromDisposition(c.value), c.want) << c.value;
    }
}

TEST_F(Workspaces, DownloadToMemoryNamesTheResult) {
    const std::string id = convertedWorkspace("converted bytes");
    auto d = api::Download(*client, ctx(), id);
    ASSERT_TRUE(d) << api::FormatError(d.error());
    EXPECT_EQ(d->Body, "converted bytes");
    // The extension belongs to the converted output; the upload itself was source.bin.
    EXPECT_EQ(d->Filename, "source.gpkg");
    EXPECT_EQ(d->ContentType, "application/octet-stream");
    // Index 0 is the download, because convertedWorkspace cleared the requests that led up to it.
    EXPECT_EQ(server.requests().at(0).header("Accept"), "application/octet-stream");

    server.respondNext({"GET", "/api/v1/workspaces/"}, CannedReply::text(200, "x", "application/octet-stream"));
    auto unnamed = api::Download(*client, ctx(), id);
    ASSERT_TRUE(unnamed);
    // The workspace still has an output called source.gpkg, yet the fallback is used: the name is
    // taken from the reply alone.
    EXPECT_EQ(unnamed->Filename, "orvanta-output");
}

TEST_F(Workspaces, DownloadToFileReplacesTheDestinationOnlyWhenComplete) {
    const std::string content = pattern(5u << 20);
    const std::string id = convertedWorkspace(content);
    const fs::path dest = dir / "out.gpkg";
    // Gives the destination old content, so the test covers replacing a file and not just creating
    // one.
    writeFile(dest, "previous");

    // Blanks around the destination path are trimmed; otherwise the file would end up under
    // another name.
    ASSERT_TRUE(api::DownloadToFile(*client, ctx(), id, "  " + dest.string() + " "));
    EXPECT_EQ(readFile(dest), content);
    // The finished file is readable and writable by its owner alone, whatever mode the replaced
    // file had.
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(takeStatuses(), std::vector<std::string>{"Saving…"});
    // A temporary file still in the folder would be listed here.
    EXPECT_TRUE(strayFiles({"out.gpkg"}).empty());

    // A destination that is a link is replaced by the file; what it pointed to stays as it was.
    writeFile(dir / "elsewhere", "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "linked.gpkg");
    // Opening the path for writing would follow the link and overwrite "elsewhere". Moving a
    // finished file onto the path replaces the link itself, and the checks below hold the download
    // to that result.
    ASSERT_TRUE(api::DownloadToFile(*client, ctx(), id, (dir / "linked.gpkg").string()));
    EXPECT_FALSE(fs::is_symlink(dir / "linked.gpkg"));
    EXPECT_EQ(readFile(dir / "linked.gpkg"), content);
    EXPECT_EQ(readFile(dir / "elsewhere"), "elsewhere");
}

TEST_F(Workspaces, FailedDownloadsLeaveTheDestinationAsItWas) {
    const std::string id = convertedWorkspace(pattern(4u << 20));
    const fs::path dest = dir / "out.gpkg";
    writeFile(dest, "previous");
    // A link planted where a fixed temporary name would be: nothing may write through it.
    const fs::path victim = dir / "victim";
    writeFile(victim, "victim");
    fs::create_symlink(victim, dir / "out.gpkg.part");

    // The server ends the connection half-way through the body.
    {
        std::lock_guard lock(server.state().mu);
        // The connection ends after 1 MiB of the 4 MiB body, when part of the data has already
        // arrived.
        server.state().cutDownloadAfter = 1 << 20;
    }
    auto cut = api::DownloadToFile(*client, ctx(), id, dest.string());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "Could not save the converted file.");
    // The visible text speaks only of saving, but the kind still gives the cause, so callers can
    // tell a lost connection from a folder that cannot be written.
    EXPECT_EQ(errorOf(cut.error()).kind, api::Kind::Network) << api::FormatError(cut.error());
    {
        std::lock_guard lock(server.state().mu);
        server.state().cutDownloadAfter = -1;
    }

    // An HTTP failure keeps the server's reason as technical text and its code.
    server.respondNext({"GET", "/api/v1/workspaces/"},
                       CannedReply::error(404, "job_expired", "This workspace has expired."));
    auto expired = api::DownloadToFile(*client, ctx(), id, dest.string());
    ASSERT_FALSE(expired);
    // The brackets hold the code, the status and then the explanation, which here is the client's
    // own longer advice for an expired workspace instead of the sentence sent by the server.
    EXPECT_EQ(api::FormatError(expired.error()),
              "Could not save the converted file. (job_expired, HTTP 404, This workspace has expired. Import the saved "
              "Source or upload the file again to continue.)");
    // Wrapping the error in the message about saving must not hide the code that callers use to
    // recognise an expired workspace.
    EXPECT_TRUE(errorOf(expired.error()).IsExpiredWorkspace());

    // The connection closed before any reply (twice: the HTTP layer tries a reused connection again).
    server.respondNext({"GET", "/api/v1/workspaces/"}, CannedReply::close(), 2);
    auto closed = api::DownloadToFile(*client, ctx(), id, dest.string());
    ASSERT_FALSE(closed);
    EXPECT_TRUE(errorOf(closed.error()).retryable);

    // Checked once after all three failures, so none of them may have touched the old file.
    EXPECT_EQ(readFile(dest), "previous");
    EXPECT_EQ(readFile(victim), "victim");
    // The .part link is expected because the test made it; any other extra name would be a
    // leftover of a failed download.
    EXPECT_TRUE(strayFiles({"out.gpkg", "victim", "out.gpkg.part"}).empty());
}

TEST_F(Workspaces, DownloadErrorBodiesStopAtTheirLimitAndNeverReachTheFolder) {
    const std::string id = convertedWorkspace("data");
    const fs::path dest = dir / "out.gpkg";
    // Every file made in the folder shows here.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watches for files created in place as well as files moved in from elsewhere. The watch
    // starts after convertedWorkspace, which writes its own source.bin into this folder.
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // A client whose downloads wait 3 s: reading past the error limit would wait for the rest of
    // the body and end as a timeout instead of the server's error.
    auto c = api::Client::New(server.url(), fixture::defaultTestToken(), std::nullopt, {}, std::chrono::seconds(3));
    ASSERT_TRUE(c);
    // 32 KiB more than the client reads of an error body, so the limit is reached while the
    // connection is still open.
    const std::string big(api::kErrorBodyLimit + (32u << 10), 'x');
    const std::string want = "Orvanta Server encountered an error. (internal_error, HTTP 500)";

    // The server holds the connection for 60 s, far longer than the 3 s this client waits, so a
    // read that went on past the limit would show up as a timeout.
    server.respondNext({"GET", "/api/v1/workspaces/"}, CannedReply::cut(500, big, "text/html", std::chrono::seconds(60)));
    auto toFile = api::DownloadToFile(**c, ctx(), id, dest.string());
    ASSERT_FALSE(toFile);
    // When saving to a file, the server error's sentence moves into the brackets behind the
    // message about saving. The in-memory download below returns the same error unwrapped.
    EXPECT_EQ(api::FormatError(toFile.error()),
              "Could not save the converted file. (internal_error, HTTP 500, Orvanta Server encountered an error.)");
    server.respondNext({"GET", "/api/v1/workspaces/"}, CannedReply::cut(500, big, "text/html", std::chrono::seconds(60)));
    auto inMemory = api::Download(**c, ctx(), id);
    ASSERT_FALSE(inMemory);
    EXPECT_EQ(api::FormatError(inMemory.error()), want);

    // An error reply cut short is classified by its status, and its body is not saved either.
    server.respondNext({"GET", "/api/v1/workspaces/"}, CannedReply::cut(503, "<html>Unavail", "text/html"));
    auto cut = api::DownloadToFile(*client, ctx(), id, dest.string());
    ASSERT_FALSE(cut);
    // The status had already arrived when the body broke off, so the result is the server's 503
    // and not a closed connection.
    EXPECT_EQ(errorOf(cut.error()).status, 503);

    char events[4096];
    // The descriptor is non-blocking, so a read with no events waiting returns -1 at once. A
    // result above zero would mean that a file appeared at some point, even if it was removed
    // again.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "a file was made in the destination folder";
    ::close(watch);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Workspaces, DownloadToFileRefusesPlacesItCannotWrite) {
    const std::string id = convertedWorkspace("data");
    writeFile(dir / "plain-file", "x");
    struct Case {
        std::string dest;
        bool sendsRequest;
    };
    // An empty path and an existing folder are refused before any request. A missing parent
    // folder, or a parent that is a plain file, shows only when the file is to be created, which
    // happens after the request has gone out.
    for (const Case& c : std::initializer_list<Case>{{"", false},
                                                     {dir.string(), false},
                                                     {(dir / "no-such-folder" / "out.gpkg").string(), true},
                                                     {(dir / "plain-file" / "out.gpkg").string(), true}}) {
        // Each case looks at whether its own call sent something, so earlier requests must be
        // gone.
        server.clearRequests();
        auto r = api::DownloadToFile(*client, ctx(), id, c.dest);
        ASSERT_FALSE(r) << c.dest;
        EXPECT_EQ(r.error().text(), "Could not save the converted file.");
        EXPECT_EQ(errorOf(r.error()).kind, api::Kind::Config);
        EXPECT_EQ(server.requests().empty(), !c.sendsRequest) << c.dest;
        // These two failures come from creating the file, and the technical text must give a
        // reason, because the visible message is the same in all four cases.
        if (c.sendsRequest) {
            EXPECT_FALSE(errorOf(r.error()).technical.empty());
        }
    }
    EXPECT_TRUE(strayFiles({"plain-file"}).empty());
    // A blank workspace id keeps its own message and is not wrapped in the one about saving, since
    // the destination is not at fault.
    auto noID = api::DownloadToFile(*client, ctx(), " ", (dir / "x").string());
    ASSERT_FALSE(noID);
    EXPECT_EQ(noID.error().text(), "A workspace id is required.");
}
