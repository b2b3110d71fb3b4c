#pragma once
// The one long-lived application object. Every operation the page can call is a bound operation of
// App, registered in the dispatcher table by registerOperations.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "api/previews.h"
#include "api/types.h"
#include "api/workspaces.h"
#include "app/dispatcher.h"
#include "app/session.h"
#include "app/shell.h"
#include "creds/store.h"
#include "util/context.h"

namespace orvanta::app {

inline constexpr std::string_view kStatusEvent = "status";
inline constexpr std::string_view kFilesDroppedEvent = "files-dropped";

class App {
public:
    explicit App(std::shared_ptr<creds::Store> cred);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // Shell hooks.
    void startup(Shell* ctx);
    void shutdown(Shell* ctx);

    // Sends one redacted progress text to the page; dropped before start-up and when empty.
    void emitStatus(std::string_view message) const;

    // Adds every bound operation to the table.
    void registerOperations(Dispatcher& dispatcher);

    // Ends when the program is closing; operations derive their contexts from it so that nothing
    // outlives the window by more than a moment.
    const util::Context& lifetime() const { return lifetime_; }

    // Bound operations: entry.
    std::string Version() const;
    std::string DefaultServerURL() const;

    // Bound operations: session and direct connection.
    Session GetSession() const;
    Session RestoreSession();
    util::Result<Session> TestConnection(const std::string& serverURL, const std::string& token);
    util::Result<Session> Connect(const std::string& serverURL, const std::string& token);
    Session ChangeConnection();
    Session Disconnect();
    Session NewWorkspace();

    // Bound operations: workspace (workspace.cpp).
    util::Result<std::string> ChooseUploadFile();
    util::Result<nlohmann::json> UploadWorkspace(const std::string& path);
    util::Result<nlohmann::json> ImportFromSource(const std::string& sourceID, const nlohmann::json& resource);
    util::Result<nlohmann::json> ImportPreparedSource(const std::string& sourceID, const nlohmann::json& resource,
                                                      const nlohmann::json& plan);
    util::Result<nlohmann::json> PrepareWorkspace(const nlohmann::json& plan);
    util::Result<api::DataPreview> DataPreview(const std::string& layer);
    util::Result<api::SpatialPreview> SpatialPreview(const std::string& layer, const std::string& bbox);
    util::Result<api::Catalog> TransformationCatalog();
    util::Result<api::FormatCatalog> Formats();
    util::Result<api::TransformState> GetTransformations();
    util::Result<api::TransformState> SetTransformations(const api::TransformState& state);
    util::Result<api::DataPreview> TransformDataPreview(const std::string& layer);
    util::Result<api::SpatialPreview> TransformSpatialPreview(const std::string& layer, const std::string& bbox);
    util::Result<api::TransformPreviewBundle> PreviewResult(const std::string& layer, api::TransformState state);
    util::Result<api::ConvertResult> ConvertWorkspace(const api::ConvertRequest& request);
    util::Result<std::string> SaveConvertedFile();
    util::Result<api::DeliverResult> DeliverWorkspace(const std::string& destinationID, const nlohmann::json& options);

    // Bound operations: saved resources, identity, jobs and the assistant (resources.cpp).
    // Records travel to the page as the JSON the server's records make.
    util::Result<nlohmann::json> ListSources();
    util::Result<nlohmann::json> GetSource(const std::string& id);
    util::Result<nlohmann::json> CreateSource(const std::string& name, const std::string& type,
                                              const nlohmann::json& configuration);
    util::Result<nlohmann::json> UpdateSource(const std::string& id, const std::string& name, const std::string& type,
                                              const nlohmann::json& configuration);
    util::Status DeleteSource(const std::string& id);
    util::Result<nlohmann::json> TestSource(const std::string& type, const nlohmann::json& configuration);
    util::Result<nlohmann::json> TestSavedSource(const std::string& id);
    util::Result<nlohmann::json> ListSourceProjects(const std::string& id);
    util::Result<nlohmann::json> InspectSourceProject(const std::string& id, const nlohmann::json& project);
    util::Result<nlohmann::json> DiscoverSource(const std::string& id, const std::string& schema);
    util::Result<nlohmann::json> ListDestinations();
    util::Result<nlohmann::json> GetDestination(const std::string& id);
    util::Result<nlohmann::json> CreateDestination(const std::string& name, const std::string& type,
                                                   const nlohmann::json& configuration);
    util::Result<nlohmann::json> UpdateDestination(const std::string& id, const std::string& name,
                                                   const std::string& type, const nlohmann::json& configuration);
    util::Status DeleteDestination(const std::string& id);
    util::Result<nlohmann::json> TestDestination(const std::string& type, const nlohmann::json& configuration);
    util::Result<nlohmann::json> TestSavedDestination(const std::string& id);
    util::Result<nlohmann::json> DiscoverDestination(const std::string& id, const std::string& schema);
    util::Result<api::Identity> Identity();
    util::Result<nlohmann::json> ListJobs();
    util::Result<nlohmann::json> GetJob(const std::string& id);
    util::Result<nlohmann::json> PreviewSchedule(const nlohmann::json& schedule, bool enabled);
    util::Result<nlohmann::json> ListTimezones(const std::string& search);
    util::Result<nlohmann::json> CreateJob(const nlohmann::json& job);
    util::Result<nlohmann::json> UpdateJob(const std::string& id, const nlohmann::json& job);
    util::Status DeleteJob(const std::string& id);
    util::Result<nlohmann::json> EnableJob(const std::string& id);
    util::Result<nlohmann::json> DisableJob(const std::string& id);
    util::Result<nlohmann::json> CloneJob(const std::string& id);
    util::Result<nlohmann::json> RunJob(const std::string& id);
    util::Result<nlohmann::json> ListJobRuns(const std::string& id);
    util::Result<nlohmann::json> RetryJobRun(const std::string& jobID, const std::string& runID);
    util::Result<nlohmann::json> ListJobSyncFiles(const std::string& id);
    util::Result<std::string> SaveJobSyncFile(const std::string& jobID, const std::string& fileID,
                                              const std::string& filename);
    util::Status ResetJobSync(const std::string& id);
    util::Status ReinitializeJobSync(const std::string& id, const std::string& schema);
    util::Result<nlohmann::json> GetJobMap(const std::string& id);
    util::Result<nlohmann::json> GetJobMapGeoJSON(const std::string& id, const std::string& layer,
                                                  const std::string& bbox, std::int64_t limit, std::int64_t offset);
    util::Result<nlohmann::json> GetJobMapRows(const std::string& id, const std::string& layer, std::int64_t limit,
                                               std::int64_t offset);
    util::Result<std::string> SaveJobMapCSV(const std::string& id, const std::string& layer,
                                            const std::string& filename);
    util::Result<nlohmann::json> ListAssistantProviders();
    // Cancels the generation still running, if any; at most one runs at a time.
    util::Result<nlohmann::json> GenerateAssistant(const nlohmann::json& request);
    void CancelAssistant();

    // Guards with which every server operation begins.
    util::Result<api::ClientPtr> requireClient() const;
    util::Result<std::pair<api::ClientPtr, nlohmann::json>> requireWorkspace() const;
    bool live() const;

private:
    void registerWorkspaceOperations(Dispatcher& dispatcher);
    void registerResourceOperations(Dispatcher& dispatcher);

    struct Resolved {
        std::string url;
        util::Secret token;
    };
    std::string savedURL() const;
    util::Result<Resolved> tokenForDirect(const std::string& url, const std::string& token) const;
    // A client for the resolved address and token, proven by Verify; emits "Could not connect".
    util::Result<std::pair<api::ClientPtr, api::Connection>> verifyDirect(const Resolved& resolved);
    util::Result<Session> connectResolved(const Resolved& resolved);
    util::Status persistDirect(const std::string& url) const;
    void clearSessionLocked();
    Session sessionLocked() const;
    void stopAllTunnels();

    std::atomic<Shell*> ctx_{nullptr};
    util::Context lifetime_;
    mutable std::mutex mu_;
    const std::shared_ptr<creds::Store> cred_;

    // Guarded by mu_.
    api::ClientPtr client_;
    std::optional<api::Connection> conn_;
    nlohmann::json workspace_;  // null when there is none
    std::string mode_;
    std::string profileID_, profileName_, sshHost_;
    std::int64_t sshPort_ = 0;
    std::string authMethod_;
    std::int64_t localPort_ = 0;
    std::string remoteTarget_;
    bool converted_ = false;
    std::string convertedFilename_;
    std::string importedSourceID_;
    std::string importedResource_;
    // Counts replacements of the workspace (new upload or import, NewWorkspace, connection
    // change): a late result is applied only to the workspace it was started on.
    std::uint64_t workspaceGen_ = 0;

    // The current client and workspace, and the generation they belong to.
    struct WorkspaceSnapshot {
        api::ClientPtr client;
        nlohmann::json workspace;
        std::uint64_t gen = 0;
        std::string id() const;
    };
    util::Result<WorkspaceSnapshot> workspaceSnapshot() const;
    util::Result<nlohmann::json> importWorkspace(const std::string& sourceID, const nlohmann::json& resource,
                                                 const nlohmann::json* plan);
    // Empties the workspace fields and starts a new generation (caller holds mu_).
    void dropWorkspaceLocked();
    // A failure of a call on `snap`: an expired workspace is dropped so that the next import
    // really imports. Returns the failure unchanged.
    util::Failure workspaceFailure(const WorkspaceSnapshot& snap, util::Failure failure);
    // The running assistant generation's cancel function (empty when none runs) and the
    // generation counter: a new generation or CancelAssistant raises it, so the clean-up of a
    // superseded generation never clears the slot of a newer one.
    std::function<void()> assistantCancel_;
    std::uint64_t assistantGen_ = 0;
    // The shell's save dialog; nullopt when no dialog can be shown, empty text when cancelled.
    std::optional<std::string> askSavePath(const DialogOptions& options) const;
};

}  // namespace orvanta::app
