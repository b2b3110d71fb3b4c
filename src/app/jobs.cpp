// Jobs: definitions, schedules, runs, Field Sync files and the synchronization map.

#include "api/jobs.h"
#include "api/workspaces.h"
#include "app/features.h"
#include "app/operation.h"
#include "util/text.h"

namespace orvanta::app {

namespace {

using nlohmann::json;
using util::Result;

constexpr const char* kFileSaveFailed = "Could not save the file.";

// The fields are, in order, the scope, the action in words, and the progress, failure and success
// texts. The read operations in this file leave the last three empty.
const Op kViewJobs{"jobs:read", "view Jobs", {}, {}, {}};
const Op kViewMap{"jobs:read", "view the synchronization map", {}, {}, {}};

// The name offered in a save dialog: the server's name made safe, or `fallback` when nothing of
// it is usable.
std::string offeredName(const std::string& filename, const std::string& fallback) {
    // A sanitized name of "orvanta-output" counts as nothing usable, just like an empty one, so
    // that the caller's fallback, which says more about the file, is offered instead.
    std::string name = api::SanitizeFilename(filename);
    return name.empty() || name == "orvanta-output" ? fallback : name;
}

// Asks where to save `name`, then downloads there with `download(client, path, ctx, progress)`
// as the transfer of `operation`. An empty path means the user cancelled.
template <class Download>
Result<std::string> saveAs(Services& app, std::string_view operation, const std::string& title, const std::string& name,
                           std::string_view saved, Download&& download) {
    // Taken before the dialog opens, for two reasons: without a connection the user is not asked
    // for a path in vain, and the download uses this same client even if the current connection
    // changes while the dialog is open.
    auto client = app.requireClient();
    if (!client) return std::unexpected(client.error());
    auto path = app.askSavePath(DialogOptions{title, name, saveFilters(name)});
    if (!path) {
        app.emitStatus(kFileSaveFailed);
        return std::unexpected(api::configFailure(kFileSaveFailed));
    }
    // Cancelling is a success with an empty path and no status text, so the page can tell it from
    // the failed dialog above.
    if (util::text::isBlank(*path)) return std::string();
    app.emitStatus("Saving…");
    // Begun after the dialog, so a cancelled save starts no transfer. The transfer supplies the
    // context and the progress listener that the download runs with.
    auto transfer = app.transfers().begin(app.lifetime(), operation, Direction::download, lastElement(*path),
                                          onConnectionOf(app, *client));
    util::Status done = download(**client, *path, transfer->context(), transfer->listener());
    // Tested before the plain failure: a stopped transfer can also leave `done` failed, and the
    // general branch below would then report it as an ordinary error.
    if (auto stopped = stoppedTransfer(app, *transfer, done, kFileSaveFailed)) return std::unexpected(*stopped);
    if (!done) {
        app.emitStatus(kFileSaveFailed);
        return std::unexpected(done.error());
    }
    app.emitStatus(saved);
    return *path;
}

}  // namespace

void registerJobOperations(Dispatcher& d, Services& app) {
    using S = const std::string&;
    using J = const json&;
    using C = const api::Client&;
    using X = const util::Context&;
    using I = std::int64_t;

    d.add("ListJobs", [&app]() { return serverCall(app, kViewJobs, [](C c, X ctx) { return api::ListJobs(c, ctx); }); });
    d.add("GetJob", [&app](S id) {
        const Op op{"jobs:read", "view this Job", {}, {}, {}};
        return serverCall(app, op, [&](C c, X ctx) { return api::GetJob(c, ctx, id); });
    });
    // Needs the read scope although it takes a schedule as input. The schedule may be any JSON
    // value here; its form is not checked before api::PreviewSchedule gets it.
    d.add("PreviewSchedule", [&app](J schedule, bool enabled) {
        const Op op{"jobs:read", "preview a schedule", {}, {}, {}};
        return serverCall(app, op, [&](C c, X ctx) { return api::PreviewSchedule(c, ctx, schedule, enabled); });
    });
    d.add("ListTimezones", [&app](S search) {
        const Op op{"jobs:read", "list timezones", {}, {}, {}};
        return serverCall(app, op, [&](C c, X ctx) { return api::ListTimezones(c, ctx, search); });
    });
    // `job` is passed on just as the page sent it. Neither the dispatcher nor this handler looks
    // at its fields, so a malformed definition has to be refused further down.
    d.add("CreateJob", [&app](J job) {
        const Op op{"jobs:write", "save Jobs", {"Saving Job…"}, "Could not save Job", "Job saved"};
        return serverCall(app, op, [&](C c, X ctx) { return api::CreateJob(c, ctx, job); });
    });
    d.add("UpdateJob", [&app](S id, J job) {
        const Op op{"jobs:write", "change Jobs", {"Saving Job…"}, "Could not save Job", "Job saved"};
        return serverCall(app, op, [&](C c, X ctx) { return api::UpdateJob(c, ctx, id, job); });
    });
    d.add("DeleteJob", [&app](S id) {
        const Op op{"jobs:write", "delete Jobs", {"Deleting Job…"}, "Could not delete Job", "Job deleted"};
        return serverCall(app, op, [&](C c, X ctx) { return api::DeleteJob(c, ctx, id); });
    });
    d.add("EnableJob", [&app](S id) {
        const Op op{"jobs:write", "change Jobs", {"Enabling Job…"}, "Could not enable Job", "Job enabled"};
        return serverCall(app, op, [&](C c, X ctx) { return api::EnableJob(c, ctx, id); });
    });
    d.add("DisableJob", [&app](S id) {
        const Op op{"jobs:write", "change Jobs", {"Disabling Job…"}, "Could not disable Job", "Job disabled"};
        return serverCall(app, op, [&](C c, X ctx) { return api::DisableJob(c, ctx, id); });
    });
    d.add("CloneJob", [&app](S id) {
        const Op op{"jobs:write", "change Jobs", {"Cloning Job…"}, "Could not clone Job", "Job cloned"};
        return serverCall(app, op, [&](C c, X ctx) { return api::CloneJob(c, ctx, id); });
    });
    // Starting a run has a scope of its own, "jobs:run"; "jobs:write" is asked for when a
    // definition or its sync state changes.
    d.add("RunJob", [&app](S id) {
        const Op op{"jobs:run", "run Jobs", {"Running Job…"}, "Could not run Job", "Job started"};
        return serverCall(app, op, [&](C c, X ctx) { return api::RunJob(c, ctx, id); });
    });
    d.add("ListJobRuns", [&app](S id) {
        const Op op{"jobs:read", "view Job history", {}, {}, {}};
        return serverCall(app, op, [&](C c, X ctx) { return api::ListJobRuns(c, ctx, id); });
    });
    // Both arguments are strings, so the dispatcher cannot notice them swapped: the Job's id comes
    // first, then the run's.
    d.add("RetryJobRun", [&app](S jobID, S runID) {
        const Op op{"jobs:run", "run Jobs", {"Retrying Job…"}, "Could not retry Job", "Retry started"};
        return serverCall(app, op, [&](C c, X ctx) { return api::RetryJobRun(c, ctx, jobID, runID); });
    });
    d.add("ListJobSyncFiles", [&app](S id) {
        const Op op{"jobs:read", "view Field Sync files", {}, {}, {}};
        return serverCall(app, op, [&](C c, X ctx) { return api::ListJobSyncFiles(c, ctx, id); });
    });
    // Goes through saveAs() rather than serverCall(), because it needs a path from the user and a
    // transfer with progress. The page gets the chosen path back, or an empty string after a
    // cancel. The filename serves just as the suggestion in the dialog; the file itself is found
    // by the two ids.
    d.add("SaveJobSyncFile", [&app](S jobID, S fileID, S filename) {
        return saveAs(app, "SaveJobSyncFile", "Save Field Sync file", offeredName(filename, "download"), "File saved",
                      [&](C c, S path, X ctx, api::ProgressFunc progress) {
                          return api::DownloadJobSyncFileToFile(c, ctx, jobID, fileID, path, std::move(progress));
                      });
    });
    d.add("ResetJobSync", [&app](S id) {
        const Op op{"jobs:write", "change Jobs", {"Resetting sync state…"}, "Could not reset sync state",
                    "Sync state reset"};
        return serverCall(app, op, [&](C c, X ctx) { return api::ResetJobSync(c, ctx, id); });
    });
    // Unlike ResetJobSync, this also takes a schema, as a string that is handed on unparsed.
    d.add("ReinitializeJobSync", [&app](S id, S schema) {
        const Op op{"jobs:write", "change Jobs", {"Reinitializing sync schema…"}, "Could not reinitialize sync schema",
                    "Sync schema reinitialized"};
        return serverCall(app, op, [&](C c, X ctx) { return api::ReinitializeJobSync(c, ctx, id, schema); });
    });
    d.add("GetJobMap", [&app](S id) {
        return serverCall(app, kViewMap, [&](C c, X ctx) { return api::GetJobMap(c, ctx, id); });
    });
    // Arguments are matched by position. A limit sent as 100.0 or "100" is refused before any
    // request, with "Argument 4 of GetJobMapGeoJSON must be a whole number." The range of limit
    // and offset is not checked here, and bbox is passed on as text.
    d.add("GetJobMapGeoJSON", [&app](S id, S layer, S bbox, I limit, I offset) {
        return serverCall(app, kViewMap,
                          [&](C c, X ctx) { return api::GetJobMapGeoJSON(c, ctx, id, layer, bbox, limit, offset); });
    });
    // Has no bbox, so limit is the third argument here and not the fourth.
    d.add("GetJobMapRows", [&app](S id, S layer, I limit, I offset) {
        return serverCall(app, kViewMap, [&](C c, X ctx) { return api::GetJobMapRows(c, ctx, id, layer, limit, offset); });
    });
    d.add("SaveJobMapCSV", [&app](S id, S layer, S filename) {
        std::string name = offeredName(filename, "features.csv");
        // The comparison ignores ASCII case: "ROADS.CSV" stays as it is, while "roads" becomes
        // "roads.csv" and "roads.txt" becomes "roads.txt.csv". This has to happen before saveAs(),
        // which derives the dialog's filters from the name.
        if (!util::text::lowerASCII(name).ends_with(".csv")) name += ".csv";
        return saveAs(app, "SaveJobMapCSV", "Export CSV", name, "CSV saved",
                      [&](C c, S path, X ctx, api::ProgressFunc progress) -> util::Status {
            auto saved = api::DownloadJobMapCSV(c, ctx, id, layer, path, std::move(progress));
            // saveAs() receives no Op, so the scope and the action in words are added to the error
            // here.
            if (!saved) return std::unexpected(api::ScopeHint(saved.error(), "jobs:read", "export the synchronization map"));
            return saved;
        });
    });
}

}  // namespace orvanta::app
