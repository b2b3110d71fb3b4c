// Saved sources and destinations, identity, jobs and the assistant. Each operation forwards to
// one server call, reports progress in the status line and turns a refusal that names a token
// scope into a sentence naming the action and the missing scope.

#include <type_traits>

#include "api/assistant.h"
#include "api/errors.h"
#include "api/jobs.h"
#include "api/resources.h"
#include "api/system.h"
#include "api/workspaces.h"
#include "app/app.h"

namespace orvanta::app {

namespace {

using nlohmann::json;

constexpr const char* kFileSaveFailed = "Could not save the file.";

// How one operation reports itself: the scope the server is expected to require with the phrase
// for what the user tried, and the status texts before the call, on failure and on success
// (empty: none).
struct Op {
    std::string_view scope;
    std::string_view phrase;
    std::vector<std::string_view> before;
    std::string_view failed;
    std::string_view succeeded;
};

// The common pattern: client guard, statuses, the call under the program's lifetime (no deadline
// of its own), and the scope hint on failure. Records come back as JSON for the page.
template <class Call>
auto serverCall(const App& app, const Op& op, Call&& call) {
    using R = std::invoke_result_t<Call, const api::Client&, const util::Context&>;
    using T = typename R::value_type;
    using Out = std::conditional_t<std::is_void_v<T>, util::Status, util::Result<json>>;
    auto client = app.requireClient();
    if (!client) return Out(std::unexpected(client.error()));
    for (std::string_view status : op.before) app.emitStatus(status);
    R result = call(**client, app.lifetime());
    if (!result) {
        app.emitStatus(op.failed);
        if (op.scope.empty()) return Out(std::unexpected(result.error()));
        return Out(std::unexpected(api::ScopeHint(result.error(), op.scope, op.phrase)));
    }
    app.emitStatus(op.succeeded);
    if constexpr (std::is_void_v<T>) {
        return Out();
    } else {
        return Out(json(std::move(*result)));
    }
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The filter for the extension of the offered name, as the converted-file dialog offers it.
std::vector<FileFilter> saveFilters(const std::string& name) {
    const auto slash = name.find_last_of('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string::npos) return {};
    const std::string ext = lower(base.substr(dot));
    if (ext == ".") return {};
    return {FileFilter{"Converted dataset (*" + ext + ")", "*" + ext}};
}

// The name offered in a save dialog: the server's name made safe, or `fallback` when nothing of
// it is usable.
std::string offeredName(const std::string& filename, const std::string& fallback) {
    std::string name = api::SanitizeFilename(filename);
    return name.empty() || name == "orvanta-output" ? fallback : name;
}

// Discovery lists schemas; with a schema name it lists that schema's tables as well.
std::vector<std::string_view> discoverStatuses(const std::string& schema) {
    if (blank(schema)) return {"Listing PostGIS schemas…"};
    return {"Listing PostGIS schemas…", "Listing PostGIS tables…"};
}

const Op kReadSources{"sources:read", "read saved Sources", {}, {}, {}};
const Op kReadDestinations{"destinations:read", "read saved Destinations", {}, {}, {}};
const Op kViewJobs{"jobs:read", "view Jobs", {}, {}, {}};
const Op kViewMap{"jobs:read", "view the synchronization map", {}, {}, {}};
const Op kCompose{"pipelines:compose", "generate a pipeline", {}, {}, {}};

}  // namespace

std::optional<std::string> App::askSavePath(const DialogOptions& options) const {
    Shell* shell = ctx_.load();
    if (shell == nullptr) return std::nullopt;
    return shell->saveFileDialog(options);
}

// ---- saved sources ------------------------------------------------------------------------------

util::Result<json> App::ListSources() {
    return serverCall(*this, kReadSources, [](const api::Client& c, const util::Context& ctx) { return api::ListSources(c, ctx); });
}

util::Result<json> App::GetSource(const std::string& id) {
    return serverCall(*this, kReadSources,
                      [&](const api::Client& c, const util::Context& ctx) { return api::GetSource(c, ctx, id); });
}

util::Result<json> App::CreateSource(const std::string& name, const std::string& type, const json& configuration) {
    const Op op{"sources:write", "create saved Sources", {"Saving Source…"}, "Could not save Source", "Source saved"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::CreateSource(c, ctx, name, type, configuration);
    });
}

util::Result<json> App::UpdateSource(const std::string& id, const std::string& name, const std::string& type,
                                     const json& configuration) {
    const Op op{"sources:write", "change saved Sources", {"Saving Source…"}, "Could not save Source", "Source saved"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::UpdateSource(c, ctx, id, name, type, configuration);
    });
}

util::Status App::DeleteSource(const std::string& id) {
    const Op op{"sources:write", "delete saved Sources", {"Deleting Source…"}, "Could not delete Source", "Source deleted"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::DeleteSource(c, ctx, id); });
}

util::Result<json> App::TestSource(const std::string& type, const json& configuration) {
    const Op op{"sources:write", "test Sources", {"Testing Source…"}, "Source test failed", "Ready"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::TestSourceDraft(c, ctx, type, configuration);
    });
}

util::Result<json> App::TestSavedSource(const std::string& id) {
    const Op op{"sources:write", "test Sources", {"Testing Source…"}, "Source test failed", "Ready"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::TestSource(c, ctx, id); });
}

util::Result<json> App::ListSourceProjects(const std::string& id) {
    const Op op{"sources:read", "list remote projects", {"Listing projects…"}, "Could not list projects", "Ready"};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::ListSourceProjects(c, ctx, id); });
}

util::Result<json> App::InspectSourceProject(const std::string& id, const json& project) {
    const Op op{"sources:read", "inspect remote projects", {"Inspecting project…"}, "Could not inspect project", "Ready"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::InspectSourceProject(c, ctx, id, project);
    });
}

util::Result<json> App::DiscoverSource(const std::string& id, const std::string& schema) {
    const Op op{"sources:read", "discover PostGIS schemas and tables", discoverStatuses(schema), "Could not list PostGIS",
                "Ready"};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::DiscoverSource(c, ctx, id, schema); });
}

// ---- saved destinations -------------------------------------------------------------------------

util::Result<json> App::ListDestinations() {
    return serverCall(*this, kReadDestinations,
                      [](const api::Client& c, const util::Context& ctx) { return api::ListDestinations(c, ctx); });
}

util::Result<json> App::GetDestination(const std::string& id) {
    const Op op{"destinations:read", "read this resource", {}, {}, {}};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::GetDestination(c, ctx, id); });
}

util::Result<json> App::CreateDestination(const std::string& name, const std::string& type, const json& configuration) {
    const Op op{"destinations:write", "create saved Destinations", {"Saving Destination…"}, "Could not save Destination",
                "Destination saved"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::CreateDestination(c, ctx, name, type, configuration);
    });
}

util::Result<json> App::UpdateDestination(const std::string& id, const std::string& name, const std::string& type,
                                          const json& configuration) {
    const Op op{"destinations:write", "change saved Destinations", {"Saving Destination…"}, "Could not save Destination",
                "Destination saved"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::UpdateDestination(c, ctx, id, name, type, configuration);
    });
}

util::Status App::DeleteDestination(const std::string& id) {
    const Op op{"destinations:write", "delete saved Destinations", {"Deleting Destination…"},
                "Could not delete Destination", "Destination deleted"};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::DeleteDestination(c, ctx, id); });
}

util::Result<json> App::TestDestination(const std::string& type, const json& configuration) {
    const Op op{"destinations:write", "test Destinations", {"Testing Destination…"}, "Destination test failed", "Ready"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::TestDestinationDraft(c, ctx, type, configuration);
    });
}

util::Result<json> App::TestSavedDestination(const std::string& id) {
    const Op op{"destinations:write", "test Destinations", {"Testing Destination…"}, "Destination test failed", "Ready"};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::TestDestination(c, ctx, id); });
}

util::Result<json> App::DiscoverDestination(const std::string& id, const std::string& schema) {
    const Op op{"destinations:read", "discover PostGIS schemas and tables", discoverStatuses(schema),
                "Could not list PostGIS", "Ready"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::DiscoverDestination(c, ctx, id, schema);
    });
}

// ---- identity -----------------------------------------------------------------------------------

util::Result<api::Identity> App::Identity() {
    auto client = requireClient();
    if (!client) return std::unexpected(client.error());
    auto identity = api::GetIdentity(**client, lifetime());
    if (!identity) return std::unexpected(api::ScopeHint(identity.error(), "account:read", "read account details"));
    {
        // The next GetSession reports the fresh identity.
        std::lock_guard lock(mu_);
        if (conn_) {
            conn_->Identity = *identity;
            if (!identity->Username.empty()) conn_->Username = identity->Username;
        }
    }
    return identity;
}

// ---- jobs ---------------------------------------------------------------------------------------

util::Result<json> App::ListJobs() {
    return serverCall(*this, kViewJobs, [](const api::Client& c, const util::Context& ctx) { return api::ListJobs(c, ctx); });
}

util::Result<json> App::GetJob(const std::string& id) {
    const Op op{"jobs:read", "view this Job", {}, {}, {}};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::GetJob(c, ctx, id); });
}

util::Result<json> App::PreviewSchedule(const json& schedule, bool enabled) {
    const Op op{"jobs:read", "preview a schedule", {}, {}, {}};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::PreviewSchedule(c, ctx, schedule, enabled);
    });
}

util::Result<json> App::ListTimezones(const std::string& search) {
    const Op op{"jobs:read", "list timezones", {}, {}, {}};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::ListTimezones(c, ctx, search); });
}

util::Result<json> App::CreateJob(const json& job) {
    const Op op{"jobs:write", "save Jobs", {"Saving Job…"}, "Could not save Job", "Job saved"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::CreateJob(c, ctx, job); });
}

util::Result<json> App::UpdateJob(const std::string& id, const json& job) {
    const Op op{"jobs:write", "change Jobs", {"Saving Job…"}, "Could not save Job", "Job saved"};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::UpdateJob(c, ctx, id, job); });
}

util::Status App::DeleteJob(const std::string& id) {
    const Op op{"jobs:write", "delete Jobs", {"Deleting Job…"}, "Could not delete Job", "Job deleted"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::DeleteJob(c, ctx, id); });
}

util::Result<json> App::EnableJob(const std::string& id) {
    const Op op{"jobs:write", "change Jobs", {"Enabling Job…"}, "Could not enable Job", "Job enabled"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::EnableJob(c, ctx, id); });
}

util::Result<json> App::DisableJob(const std::string& id) {
    const Op op{"jobs:write", "change Jobs", {"Disabling Job…"}, "Could not disable Job", "Job disabled"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::DisableJob(c, ctx, id); });
}

util::Result<json> App::CloneJob(const std::string& id) {
    const Op op{"jobs:write", "change Jobs", {"Cloning Job…"}, "Could not clone Job", "Job cloned"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::CloneJob(c, ctx, id); });
}

util::Result<json> App::RunJob(const std::string& id) {
    const Op op{"jobs:run", "run Jobs", {"Running Job…"}, "Could not run Job", "Job started"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::RunJob(c, ctx, id); });
}

util::Result<json> App::ListJobRuns(const std::string& id) {
    const Op op{"jobs:read", "view Job history", {}, {}, {}};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::ListJobRuns(c, ctx, id); });
}

util::Result<json> App::RetryJobRun(const std::string& jobID, const std::string& runID) {
    const Op op{"jobs:run", "run Jobs", {"Retrying Job…"}, "Could not retry Job", "Retry started"};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::RetryJobRun(c, ctx, jobID, runID); });
}

util::Result<json> App::ListJobSyncFiles(const std::string& id) {
    const Op op{"jobs:read", "view Field Sync files", {}, {}, {}};
    return serverCall(*this, op,
                      [&](const api::Client& c, const util::Context& ctx) { return api::ListJobSyncFiles(c, ctx, id); });
}

util::Result<std::string> App::SaveJobSyncFile(const std::string& jobID, const std::string& fileID,
                                               const std::string& filename) {
    auto client = requireClient();
    if (!client) return std::unexpected(client.error());
    const std::string name = offeredName(filename, "download");
    auto path = askSavePath(DialogOptions{"Save Field Sync file", name, saveFilters(name)});
    if (!path) {
        emitStatus(kFileSaveFailed);
        return std::unexpected(api::configFailure(kFileSaveFailed));
    }
    if (blank(*path)) return std::string();
    emitStatus("Saving…");
    if (auto saved = api::DownloadJobSyncFileToFile(**client, lifetime(), jobID, fileID, *path); !saved) {
        emitStatus(kFileSaveFailed);
        return std::unexpected(saved.error());
    }
    emitStatus("File saved");
    return *path;
}

util::Status App::ResetJobSync(const std::string& id) {
    const Op op{"jobs:write", "change Jobs", {"Resetting sync state…"}, "Could not reset sync state", "Sync state reset"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) { return api::ResetJobSync(c, ctx, id); });
}

util::Status App::ReinitializeJobSync(const std::string& id, const std::string& schema) {
    const Op op{"jobs:write", "change Jobs", {"Reinitializing sync schema…"}, "Could not reinitialize sync schema",
                "Sync schema reinitialized"};
    return serverCall(*this, op, [&](const api::Client& c, const util::Context& ctx) {
        return api::ReinitializeJobSync(c, ctx, id, schema);
    });
}

util::Result<json> App::GetJobMap(const std::string& id) {
    return serverCall(*this, kViewMap, [&](const api::Client& c, const util::Context& ctx) { return api::GetJobMap(c, ctx, id); });
}

util::Result<json> App::GetJobMapGeoJSON(const std::string& id, const std::string& layer, const std::string& bbox,
                                         std::int64_t limit, std::int64_t offset) {
    return serverCall(*this, kViewMap, [&](const api::Client& c, const util::Context& ctx) {
        return api::GetJobMapGeoJSON(c, ctx, id, layer, bbox, limit, offset);
    });
}

util::Result<json> App::GetJobMapRows(const std::string& id, const std::string& layer, std::int64_t limit,
                                      std::int64_t offset) {
    return serverCall(*this, kViewMap, [&](const api::Client& c, const util::Context& ctx) {
        return api::GetJobMapRows(c, ctx, id, layer, limit, offset);
    });
}

util::Result<std::string> App::SaveJobMapCSV(const std::string& id, const std::string& layer,
                                             const std::string& filename) {
    auto client = requireClient();
    if (!client) return std::unexpected(client.error());
    std::string name = offeredName(filename, "features.csv");
    if (!lower(name).ends_with(".csv")) name += ".csv";
    auto path = askSavePath(DialogOptions{"Export CSV", name, saveFilters(name)});
    if (!path) {
        emitStatus(kFileSaveFailed);
        return std::unexpected(api::configFailure(kFileSaveFailed));
    }
    if (blank(*path)) return std::string();
    emitStatus("Saving…");
    if (auto saved = api::DownloadJobMapCSV(**client, lifetime(), id, layer, *path); !saved) {
        emitStatus(kFileSaveFailed);
        return std::unexpected(api::ScopeHint(saved.error(), "jobs:read", "export the synchronization map"));
    }
    emitStatus("CSV saved");
    return *path;
}

// ---- assistant ----------------------------------------------------------------------------------

util::Result<json> App::ListAssistantProviders() {
    return serverCall(*this, kCompose,
                      [](const api::Client& c, const util::Context& ctx) { return api::ListAssistantProviders(c, ctx); });
}

util::Result<json> App::GenerateAssistant(const json& request) {
    auto client = requireClient();
    if (!client) return std::unexpected(client.error());
    const util::Context ctx = lifetime().withCancel();
    std::uint64_t gen = 0;
    {
        std::lock_guard lock(mu_);
        // Cancelling only marks the context and wakes its request: cheap enough under the lock.
        if (assistantCancel_) assistantCancel_();
        gen = ++assistantGen_;
        assistantCancel_ = [ctx] { ctx.cancel(); };
    }
    struct Cleanup {
        App& app;
        const util::Context& ctx;
        std::uint64_t gen;
        ~Cleanup() {
            ctx.cancel();
            std::lock_guard lock(app.mu_);
            if (app.assistantGen_ == gen) app.assistantCancel_ = nullptr;
        }
    } cleanup{*this, ctx, gen};

    emitStatus("Generating pipeline…");
    auto result = api::GenerateAssistant(**client, ctx, request);
    if (!result) {
        if (ctx.done()) return util::fail("Generation was canceled.");
        emitStatus("Could not generate a pipeline");
        return std::unexpected(api::ScopeHint(result.error(), "pipelines:compose", "generate a pipeline"));
    }
    emitStatus("Review the assistant result");
    return result;
}

void App::CancelAssistant() {
    std::function<void()> cancel;
    {
        std::lock_guard lock(mu_);
        cancel = std::exchange(assistantCancel_, nullptr);
        ++assistantGen_;
    }
    if (cancel) cancel();
}

// ---- the dispatcher table -----------------------------------------------------------------------

void App::registerResourceOperations(Dispatcher& d) {
    using S = const std::string&;
    using J = const json&;
    d.add("ListSources", [this]() { return ListSources(); });
    d.add("GetSource", [this](S id) { return GetSource(id); });
    d.add("CreateSource", [this](S name, S type, J config) { return CreateSource(name, type, config); });
    d.add("UpdateSource", [this](S id, S name, S type, J config) { return UpdateSource(id, name, type, config); });
    d.add("DeleteSource", [this](S id) { return DeleteSource(id); });
    d.add("TestSource", [this](S type, J config) { return TestSource(type, config); });
    d.add("TestSavedSource", [this](S id) { return TestSavedSource(id); });
    d.add("ListSourceProjects", [this](S id) { return ListSourceProjects(id); });
    d.add("InspectSourceProject", [this](S id, J project) { return InspectSourceProject(id, project); });
    d.add("DiscoverSource", [this](S id, S schema) { return DiscoverSource(id, schema); });
    d.add("ListDestinations", [this]() { return ListDestinations(); });
    d.add("GetDestination", [this](S id) { return GetDestination(id); });
    d.add("CreateDestination", [this](S name, S type, J config) { return CreateDestination(name, type, config); });
    d.add("UpdateDestination",
          [this](S id, S name, S type, J config) { return UpdateDestination(id, name, type, config); });
    d.add("DeleteDestination", [this](S id) { return DeleteDestination(id); });
    d.add("TestDestination", [this](S type, J config) { return TestDestination(type, config); });
    d.add("TestSavedDestination", [this](S id) { return TestSavedDestination(id); });
    d.add("DiscoverDestination", [this](S id, S schema) { return DiscoverDestination(id, schema); });

    d.add("Identity", [this]() { return Identity(); });

    d.add("ListJobs", [this]() { return ListJobs(); });
    d.add("GetJob", [this](S id) { return GetJob(id); });
    d.add("PreviewSchedule", [this](J schedule, bool enabled) { return PreviewSchedule(schedule, enabled); });
    d.add("ListTimezones", [this](S search) { return ListTimezones(search); });
    d.add("CreateJob", [this](J job) { return CreateJob(job); });
    d.add("UpdateJob", [this](S id, J job) { return UpdateJob(id, job); });
    d.add("DeleteJob", [this](S id) { return DeleteJob(id); });
    d.add("EnableJob", [this](S id) { return EnableJob(id); });
    d.add("DisableJob", [this](S id) { return DisableJob(id); });
    d.add("CloneJob", [this](S id) { return CloneJob(id); });
    d.add("RunJob", [this](S id) { return RunJob(id); });
    d.add("ListJobRuns", [this](S id) { return ListJobRuns(id); });
    d.add("RetryJobRun", [this](S jobID, S runID) { return RetryJobRun(jobID, runID); });
    d.add("ListJobSyncFiles", [this](S id) { return ListJobSyncFiles(id); });
    d.add("SaveJobSyncFile", [this](S jobID, S fileID, S name) { return SaveJobSyncFile(jobID, fileID, name); });
    d.add("ResetJobSync", [this](S id) { return ResetJobSync(id); });
    d.add("ReinitializeJobSync", [this](S id, S schema) { return ReinitializeJobSync(id, schema); });
    d.add("GetJobMap", [this](S id) { return GetJobMap(id); });
    d.add("GetJobMapGeoJSON", [this](S id, S layer, S bbox, std::int64_t limit, std::int64_t offset) {
        return GetJobMapGeoJSON(id, layer, bbox, limit, offset);
    });
    d.add("GetJobMapRows", [this](S id, S layer, std::int64_t limit, std::int64_t offset) {
        return GetJobMapRows(id, layer, limit, offset);
    });
    d.add("SaveJobMapCSV", [this](S id, S layer, S name) { return SaveJobMapCSV(id, layer, name); });

    d.add("ListAssistantProviders", [this]() { return ListAssistantProviders(); });
    d.add("GenerateAssistant", [this](J request) { return GenerateAssistant(request); });
    d.add("CancelAssistant", [this]() -> util::Status {
        CancelAssistant();
        return {};
    });
}

}  // namespace orvanta::app
