/*
 * Declares the data types and calls through which a client works with jobs: their definitions,
 * runs, schedules, sync files and synchronisation map. Each struct is a plain record paired with a
 * wireFields overload that ties its members to wire keys, so a member takes part in the JSON
 * exchange through that table and not through its C++ name. The calls take a Client and a Context
 * first, then the identifiers that pick the job, run, file or layer. They answer with a Result
 * holding a typed record, or with a bare Status where there is nothing to hand back. A run started
 * here is followed through its own record, using the job ID together with the run ID.
 */
#pragma once
// Jobs: saved, repeatable pipelines from a saved Source to a saved Destination, with their runs,
// schedules, and, for field-data synchronisation jobs, their sync files and synchronisation map.
// Job bodies from the page are open objects: only a few keys are checked and normalised, the
// rest pass through. Every object that comes back inside a job or a run is masked.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/record.h"

namespace orvanta::api {

// One record serves every kind of schedule, so a given schedule may fill only some of the members;
// the table below decides which unfilled ones leave the JSON.
struct JobSchedule {
    std::string Kind;
    std::string Timezone;
    std::int64_t Minute = 0;
    // Optional because 0 is a real hour: midnight is a present 0, while a schedule without an hour
    // holds nullopt. A plain integer could not tell the two apart.
    std::optional<std::int64_t> Hour;
    std::string Weekday;
    std::vector<std::string> Weekdays;
    // Here 0 can stand for "not set", since no month has a day 0; the key is tagged OmitEmpty for
    // that reason, unlike minute, where 0 is a valid value and is kept.
    std::int64_t DayOfMonth = 0;
    std::int64_t Interval = 0;
    std::string Cron;
};

// A short reference to a Source or Destination. Job holds it as an optional beside SourceID and
// DestinationID, so the ID can be there without the name and type.
struct JobRef {
    std::string ID;
    std::string Name;
    std::string Type;
};

// The reduced form of a run that a Job carries as LastRun. It has no job ID, snapshot, result or
// error; those are in JobRun, which GetJobRun returns for this ID.
struct JobRunSummary {
    std::string ID;
    std::string Status;
    std::string Trigger;
    std::string Outcome;
    std::string QueuedAt;
    std::string StartedAt;
    std::string FinishedAt;
    // Absent means no duration is known, which differs from a run that took 0 ms.
    std::optional<std::int64_t> DurationMS;
};

// Members stand in the same order as the entries of the Job table below. A new member needs an
// entry there too, or it stays out of the JSON.
struct Job {
    std::string ID;
    std::string Name;
    std::string Description;
    bool Enabled = false;
    std::string Kind;
    std::string CreatedAt;
    std::string UpdatedAt;
    std::string SourceID;
    // Because the value may arrive as text, its table entry lacks the Object flag that pipeline,
    // notifications and review carry.
    nlohmann::json SourceResource;  // object (some servers send it as JSON text); null or {} is omitted
    std::string TransformMode;
    std::string RecipeID;
    std::string RecipeName;
    std::vector<nlohmann::json> Operations;  // objects; a null item is read as {}
    // Three states matter: nullopt for no list given, an empty vector for a list with nothing in
    // it, and a filled list. Turning this into a plain vector would merge the first two.
    std::optional<std::vector<std::string>> OutputFields;
    std::string SQL;
    std::string PythonScript;
    std::string PythonFilename;
    std::string OutputFormat;
    std::string TargetCRS;
    nlohmann::json Pipeline;
    std::string DestinationID;
    nlohmann::json DestinationTarget;  // as SourceResource
    JobSchedule Schedule;
    nlohmann::json Notifications;
    std::string NextRunAt;
    std::string ProspectiveNextRunAt;
    std::optional<JobRef> Source;
    std::optional<JobRef> Destination;
    // Absent when the job comes without a last run, so test it before reading.
    std::optional<JobRunSummary> LastRun;
    nlohmann::json Review;
    bool MapAvailable = false;
    // The preparation plan: an object, read also from a JSON text of one; null when there is none.
    nlohmann::json Prepare;
};

// The full record of one run. The timestamps are plain strings in which empty means not given, so
// a run that has not finished can have an empty FinishedAt and no DurationMS.
struct JobRun {
    std::string ID;
    std::string JobID;
    std::string Trigger;
    std::string Status;
    std::string QueuedAt;
    std::string StartedAt;
    std::string FinishedAt;
    std::optional<std::int64_t> DurationMS;
    // These three values start as JSON null, not as {}; check the type before looking up keys in
    // them.
    nlohmann::json Snapshot;
    nlohmann::json Result;
    nlohmann::json Error;
};

struct SyncFile {
    std::string ID;
    std::string Name;
    std::string Category;
    std::int64_t Size = 0;
    std::string ModifiedAt;
    std::string MediaType;
};

// Describes one layer of a job's map. FeatureCount and SpatialCount are kept apart, so code must
// not take one for the other.
struct JobMapLayer {
    std::string Name;
    std::string GeometryColumn;
    std::string GeometryType;
    std::int64_t SRID = 0;
    std::int64_t FeatureCount = 0;
    std::int64_t SpatialCount = 0;
    std::vector<double> Extent;
};

// The counts here belong to the map as a whole and repeat the names used per layer in Layers.
struct JobMap {
    std::string JobID;
    std::string Name;
    std::string Schema;
    std::int64_t FeatureCount = 0;
    std::int64_t SpatialCount = 0;
    std::vector<JobMapLayer> Layers;
};

struct JobMapFeature {
    std::string Type;
    std::string ID;
    // Starts as null, and its table entry has no flag, so a feature without geometry still shows
    // the key. Properties instead starts as an empty object.
    nlohmann::json Geometry;
    nlohmann::json Properties = nlohmann::json::object();
};

// A slice of features with the Limit and Offset that go with it. It has no total; Truncated is the
// only sign here that the features are not the whole set.
struct JobMapGeoJSON {
    std::string Type;
    std::string CRS;
    std::vector<JobMapFeature> Features;
    bool Truncated = false;
    std::int64_t Limit = 0;
    std::int64_t Offset = 0;
};

// A table row for a feature. HasGeometry says outright whether there is a geometry, so an empty
// BBox need not be interpreted.
struct JobMapRow {
    std::string ID;
    bool HasGeometry = false;
    std::vector<double> BBox;
    nlohmann::json Values = nlohmann::json::object();
};

// Unlike the GeoJSON slice, this carries Total, so a pager can work out the end: with Total 250
// and Limit 100, the pages start at offsets 0, 100 and 200.
struct JobMapPage {
    std::string Layer;
    std::vector<std::string> Columns;
    std::vector<JobMapRow> Rows;
    std::int64_t Total = 0;
    std::int64_t Limit = 0;
    std::int64_t Offset = 0;
};

// Field tables: wire keys in wire order, with their null/absent rules (util/wire.h).

constexpr auto wireFields(const JobSchedule*) {
    using namespace wire;
    using R = JobSchedule;
    // The parameter is an unnamed pointer used only to select the overload by type; it is never
    // dereferenced, so a typed null pointer will do. The return type is auto because each entry's
    // type depends on the member it points to. Being constexpr makes the function implicitly
    // inline, so the header can be included in many source files.
    return std::tuple{field("kind", &R::Kind),
                      field("timezone", &R::Timezone),
                      field("minute", &R::Minute),
                      field("hour", &R::Hour, OmitAbsent),
                      field("weekday", &R::Weekday, OmitEmpty),
                      field("weekdays", &R::Weekdays, OmitEmpty),
                      field("day_of_month", &R::DayOfMonth, OmitEmpty),
                      field("interval", &R::Interval, OmitEmpty),
                      field("cron", &R::Cron, OmitEmpty)};
}

constexpr auto wireFields(const JobRef*) {
    return std::tuple{wire::field("id", &JobRef::ID), wire::field("name", &JobRef::Name), wire::field("type", &JobRef::Type)};
}

// Only id and status are written without a flag; the rest may be left out.
constexpr auto wireFields(const JobRunSummary*) {
    using namespace wire;
    using R = JobRunSummary;
    return std::tuple{field("id", &R::ID),
                      field("status", &R::Status),
                      field("trigger", &R::Trigger, OmitEmpty),
                      field("outcome", &R::Outcome, OmitEmpty),
                      field("queued_at", &R::QueuedAt, OmitEmpty),
                      field("started_at", &R::StartedAt, OmitEmpty),
                      field("finished_at", &R::FinishedAt, OmitEmpty),
                      field("duration_ms", &R::DurationMS, OmitAbsent)};
}

constexpr auto wireFields(const Job*) {
    using namespace wire;
    using R = Job;
    // The flags carry the rules. Enabled has none, so false is still written, while map_available
    // is OmitEmpty and disappears when false. OmitAbsent goes with the std::optional members and
    // tests presence, not content: an output_fields list that is present but empty is kept. Flags
    // combine with |, as in OmitEmpty | Object for pipeline.
    return std::tuple{field("id", &R::ID),
                      field("name", &R::Name),
                      field("description", &R::Description, OmitEmpty),
                      field("enabled", &R::Enabled),
                      field("kind", &R::Kind),
                      field("created_at", &R::CreatedAt, OmitEmpty),
                      field("updated_at", &R::UpdatedAt, OmitEmpty),
                      field("source_id", &R::SourceID),
                      field("source_resource", &R::SourceResource, OmitEmpty),
                      field("transform_mode", &R::TransformMode, OmitEmpty),
                      field("recipe_id", &R::RecipeID, OmitEmpty),
                      field("recipe_name", &R::RecipeName, OmitEmpty),
                      field("operations", &R::Operations, Object),
                      field("output_fields", &R::OutputFields, OmitAbsent),
                      field("sql", &R::SQL, OmitEmpty),
                      field("python_script", &R::PythonScript, OmitEmpty),
                      field("python_filename", &R::PythonFilename, OmitEmpty),
                      field("output_format", &R::OutputFormat, OmitEmpty),
                      field("target_crs", &R::TargetCRS, OmitEmpty),
                      field("pipeline", &R::Pipeline, OmitEmpty | Object),
                      field("destination_id", &R::DestinationID),
                      field("destination_target", &R::DestinationTarget, OmitEmpty),
                      field("schedule", &R::Schedule),
                      field("notifications", &R::Notifications, OmitEmpty | Object),
                      field("next_run_at", &R::NextRunAt, OmitEmpty),
                      field("prospective_next_run_at", &R::ProspectiveNextRunAt, OmitEmpty),
                      field("source", &R::Source, OmitAbsent),
                      field("destination", &R::Destination, OmitAbsent),
                      field("last_run", &R::LastRun, OmitAbsent),
                      field("review", &R::Review, OmitEmpty | Object),
                      field("map_available", &R::MapAvailable, OmitEmpty),
                      field("prepare", &R::Prepare, OmitEmpty)};
}

constexpr auto wireFields(const JobRun*) {
    using namespace wire;
    using R = JobRun;
    // Trigger is unconditional here but OmitEmpty in the run summary, so the two tables are not
    // interchangeable even where the keys match.
    return std::tuple{field("id", &R::ID),
                      field("job_id", &R::JobID),
                      field("trigger", &R::Trigger),
                      field("status", &R::Status),
                      field("queued_at", &R::QueuedAt, OmitEmpty),
                      field("started_at", &R::StartedAt, OmitEmpty),
                      field("finished_at", &R::FinishedAt, OmitEmpty),
                      field("duration_ms", &R::DurationMS, OmitAbsent),
                      field("snapshot", &R::Snapshot, OmitEmpty | Object),
                      field("result", &R::Result, OmitEmpty | Object),
                      field("error", &R::Error, OmitEmpty | Object)};
}

constexpr auto wireFields(const SyncFile*) {
    using namespace wire;
    using R = SyncFile;
    return std::tuple{field("id", &R::ID),
                      field("name", &R::Name),
                      field("category", &R::Category),
                      field("size", &R::Size),
                      field("modified_at", &R::ModifiedAt, OmitEmpty),
                      field("media_type", &R::MediaType, OmitEmpty)};
}

constexpr auto wireFields(const JobMapLayer*) {
    using namespace wire;
    using R = JobMapLayer;
    // No entry has a flag, so extent stays in the JSON even when the vector is empty, unlike bbox
    // in a map row.
    return std::tuple{field("name", &R::Name),
                      field("geometry_column", &R::GeometryColumn),
                      field("geometry_type", &R::GeometryType),
                      field("srid", &R::SRID),
                      field("feature_count", &R::FeatureCount),
                      field("spatial_count", &R::SpatialCount),
                      field("extent", &R::Extent)};
}

constexpr auto wireFields(const JobMap*) {
    using namespace wire;
    using R = JobMap;
    return std::tuple{field("job_id", &R::JobID),
                      field("name", &R::Name),
                      field("schema", &R::Schema),
                      field("feature_count", &R::FeatureCount),
                      field("spatial_count", &R::SpatialCount),
                      field("layers", &R::Layers)};
}

constexpr auto wireFields(const JobMapFeature*) {
    using namespace wire;
    using R = JobMapFeature;
    return std::tuple{field("type", &R::Type), field("id", &R::ID), field("geometry", &R::Geometry),
                      field("properties", &R::Properties, Object)};
}

constexpr auto wireFields(const JobMapGeoJSON*) {
    using namespace wire;
    using R = JobMapGeoJSON;
    return std::tuple{field("type", &R::Type),           field("crs", &R::CRS),     field("features", &R::Features),
                      field("truncated", &R::Truncated), field("limit", &R::Limit), field("offset", &R::Offset)};
}

constexpr auto wireFields(const JobMapRow*) {
    using namespace wire;
    using R = JobMapRow;
    // Only bbox may be left out; has_geometry stays, so a reader can still tell a row without
    // geometry.
    return std::tuple{field("id", &R::ID), field("has_geometry", &R::HasGeometry), field("bbox", &R::BBox, OmitEmpty),
                      field("values", &R::Values, Object)};
}

constexpr auto wireFields(const JobMapPage*) {
    using namespace wire;
    using R = JobMapPage;
    return std::tuple{field("layer", &R::Layer), field("columns", &R::Columns), field("rows", &R::Rows),
                      field("total", &R::Total), field("limit", &R::Limit),     field("offset", &R::Offset)};
}

util::Result<std::vector<Job>> ListJobs(const Client& client, const util::Context& ctx);
util::Result<Job> GetJob(const Client& client, const util::Context& ctx, std::string_view jobID);
// The server's preview of the next runs of `schedule`, handed on unchanged.
util::Result<nlohmann::json> PreviewSchedule(const Client& client, const util::Context& ctx,
                                             const nlohmann::json& schedule, bool enabled);
util::Result<std::vector<std::string>> ListTimezones(const Client& client, const util::Context& ctx,
                                                     std::string_view search);
// The body is raw JSON and not a Job, so keys that Job does not model can still be sent. The
// answer is a typed Job.
util::Result<Job> CreateJob(const Client& client, const util::Context& ctx, const nlohmann::json& body);
util::Result<Job> UpdateJob(const Client& client, const util::Context& ctx, std::string_view jobID,
                            const nlohmann::json& body);
// Returns only a Status, so any Job the caller still holds is stale after success.
util::Status DeleteJob(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<Job> CloneJob(const Client& client, const util::Context& ctx, std::string_view jobID);
// The answer is the Job itself, so a caller can replace its copy instead of flipping Enabled by
// hand.
util::Result<Job> EnableJob(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<Job> DisableJob(const Client& client, const util::Context& ctx, std::string_view jobID);
// Hands back a JobRun and not a Job. Keep its ID: GetJobRun needs it along with the job ID to read
// the run's later state.
util::Result<JobRun> RunJob(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<std::vector<JobRun>> ListJobRuns(const Client& client, const util::Context& ctx, std::string_view jobID);
// Both identifiers are string_views, so swapping them compiles; the job ID comes first.
util::Result<JobRun> GetJobRun(const Client& client, const util::Context& ctx, std::string_view jobID,
                               std::string_view runID);
util::Result<JobRun> RetryJobRun(const Client& client, const util::Context& ctx, std::string_view jobID,
                                 std::string_view runID);
util::Result<std::vector<SyncFile>> ListJobSyncFiles(const Client& client, const util::Context& ctx,
                                                     std::string_view jobID);
// Streams the file to `destination` through a temporary file in the same folder; on any failure
// the destination is left as it was. `progress`, when set, follows the body as it arrives (also
// for the CSV export below).
util::Status DownloadJobSyncFileToFile(const Client& client, const util::Context& ctx, std::string_view jobID,
                                       std::string_view fileID, const std::string& destination,
                                       ProgressFunc progress = {});
// Neither this nor the reinitialise call returns a job or map; fetch them again to see the state
// afterwards.
util::Status ResetJobSync(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Status ReinitializeJobSync(const Client& client, const util::Context& ctx, std::string_view jobID,
                                 std::string_view schema);
util::Result<JobMap> GetJobMap(const Client& client, const util::Context& ctx, std::string_view jobID);
// The bbox narrows by area and exists only for this call; the row listing below pages with limit
// and offset alone. Both of those are 64-bit integers, so a swapped pair would compile unnoticed.
util::Result<JobMapGeoJSON> GetJobMapGeoJSON(const Client& client, const util::Context& ctx, std::string_view jobID,
                                             std::string_view layerID, std::string_view bbox, std::int64_t limit,
                                             std::int64_t offset);
util::Result<JobMapPage> GetJobMapRows(const Client& client, const util::Context& ctx, std::string_view jobID,
                                       std::string_view layerID, std::int64_t limit, std::int64_t offset);
util::Status DownloadJobMapCSV(const Client& client, const util::Context& ctx, std::string_view jobID,
                               std::string_view layerID, const std::string& destination, ProgressFunc progress = {});

// Internal steps, exposed for tests.
util::Result<nlohmann::json> normalizeJobWrite(const nlohmann::json& body);
// Returns a plain string and not a Result, so it has no way to report a bad bbox, limit or offset
// to its caller.
std::string mapQuery(std::string_view bbox, std::int64_t limit, std::int64_t offset);
// Takes the job by value and returns the cleaned one, so the caller's original is untouched unless
// moved in; use the return value, not the argument.
Job sanitizeJob(Job job);
JobRun sanitizeJobRun(JobRun run);

}  // namespace orvanta::api
