/*
 * Checks what a caller asks of Jobs, sends it to the server and cleans what comes back. A call
 * first turns its ids into path segments and, for writes, its body into a normalized copy; the
 * first refusal returns before a request is made. Then Client::doJSON sends, decodeReply or
 * decodeList reads the JSON, and the sanitize functions clean Jobs and runs before the caller sees
 * them. Downloads differ: they check the destination first, build a Request themselves and write
 * to disk. No state is kept here between calls.
 */
#include "api/jobs.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "api/decode.h"
#include "api/errors.h"
#include "api/redact.h"
#include "api/resources.h"
#include "util/text.h"
#include "api/url.h"
#include "api/workspaces.h"
#include "util/build_config.h"

namespace orvanta::api {

using nlohmann::json;
using util::text::isBlank;
using util::text::trimSpace;

namespace {

constexpr const char* kJobsPath = "/api/v1/jobs";
constexpr const char* kFileSaveFailed = "Could not save the file.";
constexpr std::size_t kMaxJobName = 120;

// Counts characters, not bytes, by skipping UTF-8 continuation bytes: "é" is two bytes and counts
// as one.
std::size_t utf8Length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += util::text::isContinuationByte(c) ? 0 : 1;
    return n;
}

// The text value under `key`, trimmed; a value that is not text counts as empty.
std::string trimmedText(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    return std::string(trimSpace(it->get_ref<const std::string&>()));
}

// Job ids enter a path only through here; jobPath adds no escaping of its own and relies on that.
util::Result<std::string> jobSegment(std::string_view jobID) { return resourcePathID(jobID, "job"); }

std::string jobPath(const std::string& segment) { return fmt::format("{}/{}", kJobsPath, segment); }

// A blank reply decodes to a zero Job rather than to a failure, so the id test is what rejects it.
// Without that test a caller would receive an empty Job as a success.
util::Result<Job> parseJob(std::string_view raw) {
    auto job = decodeReply<Job>(raw, "job");
    if (!job) return job;
    if (isBlank(job->ID)) return fail(unexpectedResponse("job id"));
    return sanitizeJob(std::move(*job));
}

util::Result<JobRun> parseJobRun(std::string_view raw) {
    auto run = decodeReply<JobRun>(raw, "job run");
    if (!run) return run;
    if (isBlank(run->ID)) return fail(unexpectedResponse("job run id"));
    return sanitizeJobRun(std::move(*run));
}

// Shared by CreateJob and UpdateJob, so both obey the rules of normalizeJobWrite. Only the
// normalized copy is encoded and sent, and the Job returned is the one in the server's reply, not
// the one that was sent.
util::Result<Job> writeJob(const Client& client, const util::Context& ctx, std::string_view method,
                           const std::string& path, const json& body) {
    auto normalized = normalizeJobWrite(body);
    if (!normalized) return std::unexpected(normalized.error());
    auto encoded = encodeBody(*normalized, "The Job request could not be encoded.");
    if (!encoded) return std::unexpected(encoded.error());
    auto raw = client.doJSON(ctx, method, path, *encoded, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseJob(*raw);
}

// action goes into the path as it is, so it must be a fixed word such as "clone", not text from
// outside.
util::Result<Job> postJobAction(const Client& client, const util::Context& ctx, std::string_view jobID,
                                std::string_view action) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto raw = client.doJSON(ctx, "POST", jobPath(*segment) + "/" + std::string(action), std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseJob(*raw);
}

// A call whose reply carries nothing: it still has to be blank or JSON (doJSON checks that).
util::Status postNoReply(const Client& client, const util::Context& ctx, const std::string& path,
                         const std::optional<std::string>& body) {
    auto raw = client.doJSON(ctx, "POST", path, body, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return {};
}

// The job id is checked before the layer id, so with two bad ids the job's failure is the one
// returned. The test for quoting characters reads the layer id as given, not the segment made from
// it, where such characters may already be encoded.
util::Result<std::string> jobMapLayerPath(std::string_view jobID, std::string_view layerID) {
    auto job = jobSegment(jobID);
    if (!job) return std::unexpected(job.error());
    auto layer = resourcePathID(layerID, "layer");
    if (!layer) return std::unexpected(layer.error());
    // Layer names end up in the server's SQL; quoting characters are never part of a real one.
    if (trimSpace(layerID).find_first_of(";'\"`") != std::string_view::npos) {
        return fail(configFailure("That layer id is not valid."));
    }
    return jobPath(*job) + "/map/layers/" + *layer;
}

// The destination must name a file: empty text or an existing folder is refused before anything
// else happens.
util::Result<std::string> checkedDestination(const std::string& destination) {
    const std::string_view dest = trimSpace(destination);
    if (dest.empty()) return fail(configFailure(kFileSaveFailed));
    // A failing stat is not a refusal: a file that does not exist yet is the normal case. stat
    // follows links, so a link to a folder is refused as well.
    struct stat st{};
    if (::stat(std::string(dest).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(configFailure(kFileSaveFailed));
    return std::string(dest);
}

// The shared download to disk reports every failure as a save error. Network and HTTP failures
// keep their kind; only local file failures come back as kind "config" (the ids and the origin
// were checked before, so no request is refused locally), and those read as this family's own
// sentence.
util::Status downloadJobFile(const Client& client, const util::Context& ctx, Request request,
                             const std::string& destination) {
    auto done = downloadToFile(client, ctx, std::move(request), std::filesystem::path(destination));
    if (done) return done;
    // A 404 during the download keeps its not_found kind and passes through. A failure that
    // carries no Error counts as a local one.
    if (const Error* e = asError(done.error()); e == nullptr || e->kind == Kind::Config) {
        return fail(configFailure(kFileSaveFailed));
    }
    return done;
}

}  // namespace

// ---- rules ------------------------------------------------------------------------------------

util::Result<json> normalizeJobWrite(const json& body) {
    // Other keys in the body are passed on untouched; only those handled below are checked or
    // filled in.
    if (!body.is_object()) return fail(configFailure("A Job body is required."));
    json out = body;  // a copy: the caller's object stays as it was

    const std::string name = trimmedText(out, "name");
    if (name.empty()) return fail(configFailure("Enter a Job name."));
    // Measured after trimming and in characters: 120 times "é" is 240 bytes and still passes.
    if (utf8Length(name) > kMaxJobName) return fail(configFailure("Job name must be 120 characters or fewer."));
    out["name"] = name;

    const std::string sourceID = trimmedText(out, "source_id");
    const std::string destinationID = trimmedText(out, "destination_id");
    if (sourceID.empty() || destinationID.empty()) {
        return fail(configFailure("Jobs require a saved Source and saved Destination."));
    }
    // An id holding the token prefix is treated as a token put in the wrong field. It is refused
    // before it can be sent, and the sentence does not repeat it.
    if (util::text::contains(sourceID, build::kTokenPrefix) || util::text::contains(destinationID, build::kTokenPrefix)) {
        return fail(configFailure("That Job request is not valid."));
    }
    out["source_id"] = sourceID;
    out["destination_id"] = destinationID;

    // A missing, blank or non-text kind becomes "convert". Case and outer spaces do not matter: "
    // Sync " is sent as "sync".
    std::string kind = util::text::lowerForMatch(trimmedText(out, "kind"));
    if (kind.empty()) kind = "convert";
    if (kind != "convert" && kind != "sync") return fail(configFailure("That Job kind is not valid."));
    out["kind"] = kind;

    // Only a missing or null value is replaced; a value of another type is sent as it came.
    for (const char* key : {"source_resource", "destination_target"}) {
        if (!out.contains(key) || out[key].is_null()) out[key] = json::object();
    }
    if (!out.contains("operations") || out["operations"].is_null()) out["operations"] = json::array();
    return out;
}

// A limit or offset of zero or below is left out, which leaves it to the server. Limit 100 with
// offset 200 gives "?limit=100&offset=200". With nothing set the result is empty, without a "?",
// so it can be appended to a path in either case.
std::string mapQuery(std::string_view bbox, std::int64_t limit, std::int64_t offset) {
    // Keys in sorted order: bbox, limit, offset.
    std::vector<std::string> pairs;
    const std::string_view box = trimSpace(bbox);
    if (!box.empty()) pairs.push_back("bbox=" + formQueryValue(box));
    if (limit > 0) pairs.push_back(fmt::format("limit={}", limit));
    if (offset > 0) pairs.push_back(fmt::format("offset={}", offset));
    if (pairs.empty()) return {};
    std::string out = "?";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += '&';
        out += pairs[i];
    }
    return out;
}

namespace {

// An object as it is; a JSON text of an object as that object; anything else as null. Servers
// disagree on whether resources and plans travel as objects or as texts, the page gets objects.
json objectOrText(const json& value) {
    if (value.is_object()) return value;
    if (!value.is_string()) return nullptr;
    // Parsing without exceptions turns broken text into a discarded value. That is not an object,
    // so it ends as null, as the text of an array or a number does.
    json parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
    return parsed.is_object() ? parsed : json(nullptr);
}

}  // namespace

// The two configurations are brought to object form first, so that sanitizeConfiguration works on
// keys and values even when the server sent them as one JSON text.
Job sanitizeJob(Job job) {
    job.SourceResource = sanitizeConfiguration(objectOrText(job.SourceResource));
    job.DestinationTarget = sanitizeConfiguration(objectOrText(job.DestinationTarget));
    job.Prepare = objectOrText(job.Prepare);
    if (job.LastRun) job.LastRun->Status = std::string(trimSpace(job.LastRun->Status));
    // Null entries become empty objects instead of being dropped, which keeps the number and order
    // of the operations.
    for (auto& op : job.Operations) {
        if (op.is_null()) op = json::object();
    }
    return job;
}

JobRun sanitizeJobRun(JobRun run) {
    run.Snapshot = sanitizeConfiguration(run.Snapshot);
    run.Result = sanitizeConfiguration(run.Result);
    if (run.Error.is_object()) {
        json error = sanitizeConfiguration(run.Error);
        // The message is free text, so it gets a pass of its own for secrets within a sentence, on
        // top of the pass over the whole error object.
        if (auto it = error.find("message"); it != error.end() && it->is_string()) {
            *it = sanitizeSecretText(it->get_ref<const std::string&>());
        }
        run.Error = std::move(error);
    }
    return run;
}

// ---- operations -------------------------------------------------------------------------------

util::Result<std::vector<Job>> ListJobs(const Client& client, const util::Context& ctx) {
    auto raw = client.doJSON(ctx, "GET", kJobsPath, std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    // A reply without a "jobs" key is an empty list, not a failure. Listed Jobs do not go through
    // the id test of parseJob.
    auto jobs = decodeList<Job>(*raw, "jobs", "jobs");
    if (!jobs) return jobs;
    for (auto& job : *jobs) job = sanitizeJob(std::move(job));
    return jobs;
}

util::Result<Job> GetJob(const Client& client, const util::Context& ctx, std::string_view jobID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto raw = client.doJSON(ctx, "GET", jobPath(*segment), std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseJob(*raw);
}

util::Result<json> PreviewSchedule(const Client& client, const util::Context& ctx, const json& schedule,
                                   bool enabled) {
    auto body = encodeBody(json{{"schedule", schedule}, {"enabled", enabled}, {"count", 3}},
                           "The Job request could not be encoded.");
    if (!body) return std::unexpected(body.error());
    auto raw = client.doJSON(ctx, "POST", fmt::format("{}/schedules/preview", kJobsPath), *body, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    // Broken JSON is neither null nor an object here, so it falls to the unexpectedResponse
    // branch; a null reply becomes an empty object.
    auto doc = json::parse(*raw, nullptr, false);
    if (doc.is_null()) return json::object();
    if (!doc.is_object()) return fail(unexpectedResponse("schedule preview"));
    return doc;
}

util::Result<std::vector<std::string>> ListTimezones(const Client& client, const util::Context& ctx,
                                                     std::string_view search) {
    // queryEscape keeps a character such as & in the search from starting a new parameter. An
    // empty search still sends "?q=".
    const std::string path = fmt::format("{}/timezones?q={}", kJobsPath, queryEscape(search));
    auto raw = client.doJSON(ctx, "GET", path, std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return decodeList<std::string>(*raw, "timezones", "timezones");
}

util::Result<Job> CreateJob(const Client& client, const util::Context& ctx, const json& body) {
    return writeJob(client, ctx, "POST", kJobsPath, body);
}

// The body has to describe the whole Job, not just the changes: name and both ids are required
// again, and leaving out kind on a sync Job would send "convert".
util::Result<Job> UpdateJob(const Client& client, const util::Context& ctx, std::string_view jobID,
                            const json& body) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    return writeJob(client, ctx, "PUT", jobPath(*segment), body);
}

util::Status DeleteJob(const Client& client, const util::Context& ctx, std::string_view jobID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto raw = client.doJSON(ctx, "DELETE", jobPath(*segment), std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return {};
}

// Clone, enable and disable differ only in the last path segment, and each expects a Job with an
// id in the reply.
util::Result<Job> CloneJob(const Client& client, const util::Context& ctx, std::string_view jobID) {
    return postJobAction(client, ctx, jobID, "clone");
}

util::Result<Job> EnableJob(const Client& client, const util::Context& ctx, std::string_view jobID) {
    return postJobAction(client, ctx, jobID, "enable");
}

util::Result<Job> DisableJob(const Client& client, const util::Context& ctx, std::string_view jobID) {
    return postJobAction(client, ctx, jobID, "disable");
}

// Waits up to the client's longWait instead of the 30 seconds of kShortWait, as RetryJobRun does.
util::Result<JobRun> RunJob(const Client& client, const util::Context& ctx, std::string_view jobID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto raw = client.doJSON(ctx, "POST", jobPath(*segment) + "/run", std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return parseJobRun(*raw);
}

util::Result<std::vector<JobRun>> ListJobRuns(const Client& client, const util::Context& ctx,
                                              std::string_view jobID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto raw = client.doJSON(ctx, "GET", jobPath(*segment) + "/runs", std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    auto runs = decodeList<JobRun>(*raw, "runs", "job runs");
    if (!runs) return runs;
    for (auto& run : *runs) run = sanitizeJobRun(std::move(run));
    return runs;
}

util::Result<JobRun> GetJobRun(const Client& client, const util::Context& ctx, std::string_view jobID,
                               std::string_view runID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto run = resourcePathID(runID, "run");
    if (!run) return std::unexpected(run.error());
    auto raw = client.doJSON(ctx, "GET", jobPath(*segment) + "/runs/" + *run, std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseJobRun(*raw);
}

// The run returned is read from the reply and its id is not compared with runID, so a caller
// should go by the returned id.
util::Result<JobRun> RetryJobRun(const Client& client, const util::Context& ctx, std::string_view jobID,
                                 std::string_view runID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto run = resourcePathID(runID, "run");
    if (!run) return std::unexpected(run.error());
    auto raw = client.doJSON(ctx, "POST", jobPath(*segment) + "/runs/" + *run + "/retry", std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return parseJobRun(*raw);
}

util::Result<std::vector<SyncFile>> ListJobSyncFiles(const Client& client, const util::Context& ctx,
                                                     std::string_view jobID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto raw = client.doJSON(ctx, "GET", jobPath(*segment) + "/sync/files", std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    auto files = decodeList<SyncFile>(*raw, "files", "sync files");
    if (!files) return files;
    // The names come from the server, so they go through SanitizeFilename before a caller can use
    // them as file names.
    for (auto& file : *files) file.Name = SanitizeFilename(file.Name);
    return files;
}

// Destination, job id and file id are checked in that order, and the first one refused decides the
// failure.
util::Status DownloadJobSyncFileToFile(const Client& client, const util::Context& ctx, std::string_view jobID,
                                       std::string_view fileID, const std::string& destination,
                                       ProgressFunc progress) {
    auto dest = checkedDestination(destination);
    if (!dest) return std::unexpected(dest.error());
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto file = resourcePathID(fileID, "file");
    if (!file) return std::unexpected(file.error());
    // Set only after the checks, so a refused call does not announce a save that never starts.
    client.setStatus("Saving…");
    Request request = client.newRequest("GET", jobPath(*segment) + "/sync/files/" + *file + "/download");
    request.setHeader("Accept", "application/octet-stream");
    request.progress = std::move(progress);
    return downloadJobFile(client, ctx, std::move(request), *dest);
}

util::Status ResetJobSync(const Client& client, const util::Context& ctx, std::string_view jobID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    return postNoReply(client, ctx, jobPath(*segment) + "/sync/reset", std::nullopt);
}

util::Status ReinitializeJobSync(const Client& client, const util::Context& ctx, std::string_view jobID,
                                 std::string_view schema) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    // The name is only tested for being present; whether it matches the Job's schema is not
    // checked here. " sales " is sent as {"confirm_schema":"sales"}.
    const std::string_view confirmed = trimSpace(schema);
    if (confirmed.empty()) return fail(configFailure("Reinitialize requires confirming the destination schema name."));
    auto body = encodeBody(json{{"confirm_schema", std::string(confirmed)}}, "The Job request could not be encoded.");
    if (!body) return std::unexpected(body.error());
    return postNoReply(client, ctx, jobPath(*segment) + "/sync/reinitialize", *body);
}

util::Result<JobMap> GetJobMap(const Client& client, const util::Context& ctx, std::string_view jobID) {
    auto segment = jobSegment(jobID);
    if (!segment) return std::unexpected(segment.error());
    auto raw = client.doJSON(ctx, "GET", jobPath(*segment) + "/map", std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    // There is no id test for a map, so a blank reply gives a zero JobMap as a success.
    return decodeReply<JobMap>(*raw, "map");
}

// jobMapLayerPath checks both ids, then the query is added. Job J and layer L with a limit of 100,
// no box and no offset ask for /api/v1/jobs/J/map/layers/L/geojson?limit=100.
util::Result<JobMapGeoJSON> GetJobMapGeoJSON(const Client& client, const util::Context& ctx, std::string_view jobID,
                                             std::string_view layerID, std::string_view bbox, std::int64_t limit,
                                             std::int64_t offset) {
    auto path = jobMapLayerPath(jobID, layerID);
    if (!path) return std::unexpected(path.error());
    auto raw = client.doJSON(ctx, "GET", *path + "/geojson" + mapQuery(bbox, limit, offset), std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return decodeReply<JobMapGeoJSON>(*raw, "map features");
}

// Rows are not filtered by area: the empty box makes mapQuery leave bbox out. Limit 50 with offset
// 100 ends the path in /rows?limit=50&offset=100.
util::Result<JobMapPage> GetJobMapRows(const Client& client, const util::Context& ctx, std::string_view jobID,
                                       std::string_view layerID, std::int64_t limit, std::int64_t offset) {
    auto path = jobMapLayerPath(jobID, layerID);
    if (!path) return std::unexpected(path.error());
    auto raw = client.doJSON(ctx, "GET", *path + "/rows" + mapQuery({}, limit, offset), std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return decodeReply<JobMapPage>(*raw, "map rows");
}

// Destination and ids are checked in the same order as for a sync file, but no status is set here;
// a caller who wants one sets it.
util::Status DownloadJobMapCSV(const Client& client, const util::Context& ctx, std::string_view jobID,
                               std::string_view layerID, const std::string& destination, ProgressFunc progress) {
    auto dest = checkedDestination(destination);
    if (!dest) return std::unexpected(dest.error());
    auto path = jobMapLayerPath(jobID, layerID);
    if (!path) return std::unexpected(path.error());
    Request request = client.newRequest("GET", *path + "/export.csv");
    request.setHeader("Accept", "text/csv");
    request.progress = std::move(progress);
    return downloadJobFile(client, ctx, std::move(request), *dest);
}

}  // namespace orvanta::api
