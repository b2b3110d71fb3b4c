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

namespace orvanta::api {

struct JobSchedule {
    std::string Kind;
    std::string Timezone;
    std::int64_t Minute = 0;
    std::optional<std::int64_t> Hour;
    std::string Weekday;
    std::vector<std::string> Weekdays;
    std::int64_t DayOfMonth = 0;
    std::int64_t Interval = 0;
    std::string Cron;
};

struct JobRef {
    std::string ID;
    std::string Name;
    std::string Type;
};

struct JobRunSummary {
    std::string ID;
    std::string Status;
    std::string Trigger;
    std::string Outcome;
    std::string QueuedAt;
    std::string StartedAt;
    std::string FinishedAt;
    std::optional<std::int64_t> DurationMS;
};

struct Job {
    std::string ID;
    std::string Name;
    std::string Description;
    bool Enabled = false;
    std::string Kind;
    std::string CreatedAt;
    std::string UpdatedAt;
    std::string SourceID;
    nlohmann::json SourceResource;  // object; null or {} is omitted
    std::string TransformMode;
    std::string RecipeID;
    std::string RecipeName;
    std::vector<nlohmann::json> Operations;
    std::optional<std::vector<std::string>> OutputFields;
    std::string SQL;
    std::string PythonScript;
    std::string PythonFilename;
    std::string OutputFormat;
    std::string TargetCRS;
    nlohmann::json Pipeline;
    std::string DestinationID;
    nlohmann::json DestinationTarget;
    JobSchedule Schedule;
    nlohmann::json Notifications;
    std::string NextRunAt;
    std::string ProspectiveNextRunAt;
    std::optional<JobRef> Source;
    std::optional<JobRef> Destination;
    std::optional<JobRunSummary> LastRun;
    nlohmann::json Review;
    bool MapAvailable = false;
};

struct JobRun {
    std::string ID;
    std::string JobID;
    std::string Trigger;
    std::string Status;
    std::string QueuedAt;
    std::string StartedAt;
    std::string FinishedAt;
    std::optional<std::int64_t> DurationMS;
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

struct JobMapLayer {
    std::string Name;
    std::string GeometryColumn;
    std::string GeometryType;
    std::int64_t SRID = 0;
    std::int64_t FeatureCount = 0;
    std::int64_t SpatialCount = 0;
    std::vector<double> Extent;
};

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
    nlohmann::json Geometry;
    nlohmann::json Properties = nlohmann::json::object();
};

struct JobMapGeoJSON {
    std::string Type;
    std::string CRS;
    std::vector<JobMapFeature> Features;
    bool Truncated = false;
    std::int64_t Limit = 0;
    std::int64_t Offset = 0;
};

struct JobMapRow {
    std::string ID;
    bool HasGeometry = false;
    std::vector<double> BBox;
    nlohmann::json Values = nlohmann::json::object();
};

struct JobMapPage {
    std::string Layer;
    std::vector<std::string> Columns;
    std::vector<JobMapRow> Rows;
    std::int64_t Total = 0;
    std::int64_t Limit = 0;
    std::int64_t Offset = 0;
};

void decode(const nlohmann::json& j, JobSchedule& v);
void decode(const nlohmann::json& j, JobRef& v);
void decode(const nlohmann::json& j, JobRunSummary& v);
void decode(const nlohmann::json& j, Job& v);
void decode(const nlohmann::json& j, JobRun& v);
void decode(const nlohmann::json& j, SyncFile& v);
void decode(const nlohmann::json& j, JobMapLayer& v);
void decode(const nlohmann::json& j, JobMap& v);
void decode(const nlohmann::json& j, JobMapFeature& v);
void decode(const nlohmann::json& j, JobMapGeoJSON& v);
void decode(const nlohmann::json& j, JobMapRow& v);
void decode(const nlohmann::json& j, JobMapPage& v);

void to_json(nlohmann::json& j, const JobSchedule& v);
void to_json(nlohmann::json& j, const JobRef& v);
void to_json(nlohmann::json& j, const JobRunSummary& v);
void to_json(nlohmann::json& j, const Job& v);
void to_json(nlohmann::json& j, const JobRun& v);
void to_json(nlohmann::json& j, const SyncFile& v);
void to_json(nlohmann::json& j, const JobMapLayer& v);
void to_json(nlohmann::json& j, const JobMap& v);
void to_json(nlohmann::json& j, const JobMapFeature& v);
void to_json(nlohmann::json& j, const JobMapGeoJSON& v);
void to_json(nlohmann::json& j, const JobMapRow& v);
void to_json(nlohmann::json& j, const JobMapPage& v);

util::Result<std::vector<Job>> ListJobs(const Client& client, const util::Context& ctx);
util::Result<Job> GetJob(const Client& client, const util::Context& ctx, std::string_view jobID);
// The server's preview of the next runs of `schedule`, handed on unchanged.
util::Result<nlohmann::json> PreviewSchedule(const Client& client, const util::Context& ctx,
                                             const nlohmann::json& schedule, bool enabled);
util::Result<std::vector<std::string>> ListTimezones(const Client& client, const util::Context& ctx,
                                                     std::string_view search);
util::Result<Job> CreateJob(const Client& client, const util::Context& ctx, const nlohmann::json& body);
util::Result<Job> UpdateJob(const Client& client, const util::Context& ctx, std::string_view jobID,
                            const nlohmann::json& body);
util::Status DeleteJob(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<Job> CloneJob(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<Job> EnableJob(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<Job> DisableJob(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<JobRun> RunJob(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<std::vector<JobRun>> ListJobRuns(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<JobRun> GetJobRun(const Client& client, const util::Context& ctx, std::string_view jobID,
                               std::string_view runID);
util::Result<JobRun> RetryJobRun(const Client& client, const util::Context& ctx, std::string_view jobID,
                                 std::string_view runID);
util::Result<std::vector<SyncFile>> ListJobSyncFiles(const Client& client, const util::Context& ctx,
                                                     std::string_view jobID);
// Streams the file to `destination` through a temporary file in the same folder; on any failure
// the destination is left as it was.
util::Status DownloadJobSyncFileToFile(const Client& client, const util::Context& ctx, std::string_view jobID,
                                       std::string_view fileID, const std::string& destination);
util::Status ResetJobSync(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Status ReinitializeJobSync(const Client& client, const util::Context& ctx, std::string_view jobID,
                                 std::string_view schema);
util::Result<JobMap> GetJobMap(const Client& client, const util::Context& ctx, std::string_view jobID);
util::Result<JobMapGeoJSON> GetJobMapGeoJSON(const Client& client, const util::Context& ctx, std::string_view jobID,
                                             std::string_view layerID, std::string_view bbox, std::int64_t limit,
                                             std::int64_t offset);
util::Result<JobMapPage> GetJobMapRows(const Client& client, const util::Context& ctx, std::string_view jobID,
                                       std::string_view layerID, std::int64_t limit, std::int64_t offset);
util::Status DownloadJobMapCSV(const Client& client, const util::Context& ctx, std::string_view jobID,
                               std::string_view layerID, const std::string& destination);

// Internal steps, exposed for tests.
util::Result<nlohmann::json> normalizeJobWrite(const nlohmann::json& body);
std::string mapQuery(std::string_view bbox, std::int64_t limit, std::int64_t offset);
Job sanitizeJob(Job job);
JobRun sanitizeJobRun(JobRun run);

}  // namespace orvanta::api
