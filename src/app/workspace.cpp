// Workspace operations: upload, import, previews, pipeline, conversion, saving and delivery.

#include <sys/stat.h>

#include "api/errors.h"
#include "api/previews.h"
#include "api/system.h"
#include "api/workspaces.h"
#include "app/features.h"
#include "app/operation.h"
#include "util/text.h"
#include "util/wire.h"

namespace orvanta::app {

using nlohmann::json;

namespace {

using util::Result;

// Serves both as the status line and as the failure text, for a dialog that fails as well as for a
// failed download.
constexpr const char* kSaveFailed = "Could not save the converted file.";
constexpr const char* kConvertFirst = "Convert the workspace first.";
constexpr int kPreviewRows = 100;

std::string trimmed(std::string_view s) { return std::string(util::text::trimSpace(s)); }

// Compact JSON with keys in sorted order (the order nlohmann keeps objects in); empty for an
// absent or empty object and for anything that cannot be encoded.
std::string fingerprint(const json& value) {
    // Null and {} give the same text, so importing with no resource and importing with an empty
    // one count as the same import.
    if (value.is_null() || (value.is_object() && value.empty())) return {};
    try {
        return value.dump();
    } catch (const std::exception&) {
        return {};
    }
}

// Ignores case and surrounding spaces, so " Raster " matches. A record without a text
// "dataset_type" counts as not raster.
bool isRasterWorkspace(const json& ws) {
    auto it = ws.find("dataset_type");
    return it != ws.end() && it->is_string() &&
           util::text::lowerASCII(util::text::trimSpace(it->get_ref<const std::string&>())) == "raster";
}

// The name must match exactly, and the first layer that carries it decides. A missing or
// non-boolean "has_geometry" counts as no geometry.
bool layerHasGeometry(const json& ws, const std::string& name) {
    auto layers = ws.find("layers");
    if (layers == ws.end() || !layers->is_array()) return false;
    for (const auto& layer : *layers) {
        if (!layer.is_object()) continue;
        auto n = layer.find("name");
        if (n == layer.end() || !n->is_string() || n->get<std::string>() != name) continue;
        auto g = layer.find("has_geometry");
        return g != layer.end() && g->is_boolean() && g->get<bool>();
    }
    return false;
}

// A blank status is read as success, so a server answer without one is reported as "completed".
std::string statusOr(std::string_view status) {
    std::string s = trimmed(status);
    return s.empty() ? "completed" : s;
}

util::Failure connectionChanged() {
    return api::configFailure("The connection changed before the workspace was ready. Try again.");
}

// The current client and workspace, and the generation they belong to.
struct Snapshot {
    // A copy taken under the connection's lock, so that the slow server calls can run without it.
    // Whatever comes back must be checked against gen before it is written to the live state.
    api::ClientPtr client;
    json workspace;
    std::uint64_t gen = 0;
    std::string id;
};

// requireWorkspace, with the generation read under the same lock.
Result<Snapshot> workspaceSnapshot(Services& app) {
    // The connection is checked before the workspace, so with neither present the user is told to
    // connect first.
    return app.connection().withWorkspace([](const api::ClientPtr& client, WorkspaceState& ws) -> Result<Snapshot> {
        if (!client) return std::unexpected(connectFirst());
        std::string id = ws.id();
        if (id.empty()) return std::unexpected(workspaceFirst());
        return Snapshot{client, ws.record, ws.gen, std::move(id)};
    });
}

// Makes `record` the current workspace, imported from `sourceID` and `resource` when given. False
// when the connection changed since `client` was taken: a workspace of the previous connection
// must not become the current one of the next.
bool adoptWorkspace(Services& app, const api::ClientPtr& client, const json& record, const std::string& sourceID = {},
                    const std::string& resource = {}) {
    // The comparison and the replacement happen under one lock, so the connection cannot change
    // between them. An upload passes no source id, which leaves importedSourceID empty;
    // importWorkspace refuses an empty id, so an uploaded workspace is never taken for an earlier
    // import.
    return app.connection().withWorkspace([&](const api::ClientPtr& current, WorkspaceState& state) {
        if (current != client) return false;
        // Comes before the assignments: dropping afterwards would throw away the record that was
        // just adopted.
        state.drop();
        state.record = record;
        state.importedSourceID = sourceID;
        state.importedResource = resource;
        return true;
    });
}

// A failure of a call on `snap`: an expired workspace is dropped so that the next import really
// imports. Returns the failure unchanged.
util::Failure workspaceFailure(Services& app, const Snapshot& snap, util::Failure failure) {
    if (const api::Error* e = api::asError(failure); e != nullptr && e->IsExpiredWorkspace()) {
        app.connection().withWorkspace([&](const api::ClientPtr&, WorkspaceState& ws) {
            // Only the workspace the call ran on is dropped. If another one was adopted while the
            // call was running, gen differs and the new one stays.
            if (ws.gen == snap.gen) ws.drop();
        });
    }
    return failure;
}

// Records the status and output of a finished conversion or delivery on the workspace it ran on.
void applyResult(WorkspaceState& ws, const api::Workspace& result, bool withDelivery) {
    // Without this, indexing a null record would turn it into an object holding only a status and
    // output, a workspace without an id.
    if (!ws.record.is_object()) return;
    ws.record["status"] = result.Status;
    if (result.Output) {
        ws.record["output"] = *result.Output;
    } else {
        // An output left from an earlier run would otherwise be shown as if it belonged to this
        // result.
        ws.record.erase("output");
    }
    // A conversion passes false and leaves any recorded delivery as it was; a delivery passes true
    // and replaces or erases it.
    if (!withDelivery) return;
    if (result.Delivery) {
        ws.record["delivery"] = *result.Delivery;
    } else {
        ws.record.erase("delivery");
    }
}

// Fails only when the dialog could not be shown. An empty path is handed on as a success, and
// uploadWorkspace refuses it.
Result<std::string> chooseUploadFile(Services& app) {
    DialogOptions options;
    options.title = "Upload spatial data";
    auto path = app.askOpenPath(options);
    if (!path) return util::fail("The window is not ready yet.");
    return *path;
}

// Uploads the file under a transfer that can be canceled, then makes the answer the current
// workspace. The client taken at the start is used throughout: for the request, for the transfer's
// connection check and for the adoption at the end.
Result<nlohmann::ordered_json> uploadWorkspace(Services& app, const std::string& path) {
    auto client = app.requireClient();
    if (!client) return std::unexpected(client.error());
    if (path.empty()) return std::unexpected(api::configFailure("Choose a file to upload."));
    struct stat st{};
    // The path is checked before begin(), so a missing file produces neither a status nor a
    // transfer event.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(api::configFailure("The selected file could not be opened."));
    const std::string name(lastElement(path));
    app.emitStatus("Uploading " + name + "…");
    auto transfer = app.transfers().begin(app.lifetime(), "UploadWorkspace", Direction::upload, name,
                                          onConnectionOf(app, *client));
    // The call runs under the transfer's context rather than app.lifetime(), which is how a cancel
    // or a connection change interrupts it.
    auto ws = api::CreateWorkspace(**client, transfer->context(), path, transfer->listener());
    // A cancel that comes after the server's answer still wins: the workspace is not adopted.
    switch (transfer->stopped()) {
        case Transfer::Stop::user:
            transfer->finish(Transfer::End::canceled);
            app.emitStatus(canceledText(Direction::upload));
            return std::unexpected(canceledTransfer(Direction::upload));
        case Transfer::Stop::connection:
            transfer->finish(Transfer::End::canceled);
            app.emitStatus("Upload failed");
            return std::unexpected(connectionChanged());
        case Transfer::Stop::none:
            break;
    }
    // Reached only when nobody stopped the transfer, so the error is the request's own and is
    // returned as it is.
    if (!ws) {
        transfer->finish(Transfer::End::failed);
        app.emitStatus("Upload failed");
        return std::unexpected(ws.error());
    }
    json record = *ws;
    // The transfer notices a connection change only while progress is reported. A change after the
    // last report is caught here, and the transfer ends as canceled.
    if (!adoptWorkspace(app, *client, record)) {
        transfer->finish(Transfer::End::canceled);
        app.emitStatus("Upload failed");
        return std::unexpected(connectionChanged());
    }
    transfer->finish(Transfer::End::done);
    app.emitStatus("Ready");
    return util::wire::ordered(*ws);
}

// Imports a saved Source, with a plan through the preparing call and without one through the plain
// call. Repeating the import that produced the current workspace returns that workspace without
// asking the server.
Result<nlohmann::ordered_json> importWorkspace(Services& app, const std::string& sourceID, const json& resource,
                                               const json* plan) {
    auto client = app.requireClient();
    if (!client) return std::unexpected(client.error());
    const std::string id = trimmed(sourceID);
    if (id.empty()) return std::unexpected(api::configFailure("Select a saved Source."));
    std::string print = fingerprint(resource);
    // The marker is added even when the plan is empty, so a prepared import never matches a plain
    // one. Resource {"layer":"a"} with plan {"x":1} gives {"layer":"a"}, a line break, then
    // prepare:{"x":1}.
    if (plan != nullptr) print += "\nprepare:" + fingerprint(*plan);
    auto same = app.connection().withWorkspace([&](const api::ClientPtr&, WorkspaceState& ws) -> std::optional<json> {
        // The id test matters after a drop: without a current workspace there is nothing to reuse,
        // whatever was imported before. The record is copied while the lock is held.
        if (!ws.id().empty() && ws.importedSourceID == id && ws.importedResource == print) return ws.record;
        return std::nullopt;
    });
    // The reused record may have changed since the import, because preparation, conversion and
    // delivery write to it. No status is emitted on this path.
    if (same) return util::wire::ordered(same->get<api::Workspace>());
    app.emitStatus(plan != nullptr ? "Preparing saved Source…" : "Importing saved Source…");
    auto ws = plan != nullptr ? api::CreatePreparedWorkspace(**client, app.lifetime(), id, resource, *plan)
                              : api::CreateWorkspaceFromSource(**client, app.lifetime(), id, resource);
    if (!ws) {
        app.emitStatus("Import failed");
        return std::unexpected(ws.error());
    }
    json record = *ws;
    if (!adoptWorkspace(app, *client, record, id, print)) {
        app.emitStatus("Import failed");
        return std::unexpected(connectionChanged());
    }
    app.emitStatus("Ready");
    return util::wire::ordered(*ws);
}

// Sends the plan for the current workspace and stores the record that comes back. Unlike an import
// it does not go through adoptWorkspace, so the remembered source and resource stay as they are.
Result<nlohmann::ordered_json> prepareWorkspace(Services& app, const json& plan) {
    auto snap = workspaceSnapshot(app);
    if (!snap) return std::unexpected(snap.error());
    app.emitStatus("Preparing source…");
    std::string raw;
    try {
        raw = plan.dump();
    } catch (const std::exception&) {
        raw = "null";  // not UTF-8: the server refuses what it cannot read
    }
    auto ws = api::PrepareWorkspace(*snap->client, app.lifetime(), snap->id, raw);
    if (!ws) {
        app.emitStatus("Preparation failed");
        return std::unexpected(workspaceFailure(app, *snap, ws.error()));
    }
    json record = *ws;
    app.connection().withWorkspace([&](const api::ClientPtr&, WorkspaceState& state) {
        // If the workspace was replaced during the call, the live record is left alone; the caller
        // still receives the prepared one.
        if (state.gen == snap->gen) state.record = record;
    });
    app.emitStatus("Source prepared");
    return util::wire::ordered(*ws);
}

// One call on the current workspace with its statuses (empty: none); an expired workspace is
// dropped on failure.
template <class Call>
auto workspaceCall(Services& app, std::string_view before, std::string_view failed, std::string_view succeeded,
                   Call&& call) -> std::invoke_result_t<Call, const api::Client&, const std::string&> {
    // The call works on the snapshot's client and id and runs without the connection's lock. Its
    // result is returned but not stored in the workspace state, so this suits calls whose answer
    // does not change the record. The return type is spelled out because std::unexpected and the
    // call's result are different types, which plain auto could not deduce.
    auto snap = workspaceSnapshot(app);
    if (!snap) return std::unexpected(snap.error());
    app.emitStatus(before);
    auto result = call(*snap->client, snap->id);
    if (!result) {
        app.emitStatus(failed);
        return std::unexpected(workspaceFailure(app, *snap, result.error()));
    }
    app.emitStatus(succeeded);
    return result;
}

// Saves the pipeline first and then asks for previews, which depend on the server already having
// it. When a preview fails the whole bundle is lost to the caller, but the pipeline stays saved.
Result<api::TransformPreviewBundle> previewResult(Services& app, const std::string& layer, api::TransformState state) {
    auto snap = workspaceSnapshot(app);
    if (!snap) return std::unexpected(snap.error());
    const std::string name = trimmed(layer);
    // The requested layer is filled in only when the state names none; a state with its own layers
    // is sent unchanged.
    if (!name.empty() && state.Layers.empty()) state.Layers = {name};
    app.emitStatus("Saving pipeline…");
    auto saved = api::SetTransformations(*snap->client, app.lifetime(), snap->id, state);
    if (!saved) {
        app.emitStatus("Could not save pipeline");
        return std::unexpected(workspaceFailure(app, *snap, saved.error()));
    }
    api::TransformPreviewBundle bundle;
    bundle.State = std::move(*saved);
    // Decided on the state the server returned, not the one sent. For an empty pipeline or a
    // raster workspace the bundle carries the state alone, and that still counts as "Preview
    // ready".
    if (!bundle.State.Empty() && !isRasterWorkspace(snap->workspace)) {
        app.emitStatus("Generating preview…");
        auto data = api::GetTransformDataPreview(*snap->client, app.lifetime(), snap->id, name, kPreviewRows);
        if (!data) {
            app.emitStatus("Preview failed");
            return std::unexpected(workspaceFailure(app, *snap, data.error()));
        }
        bundle.Data = std::move(*data);
        // Looks at the layers recorded in the snapshot. A blank layer name normally matches none
        // of them, so only the data preview is fetched then.
        if (layerHasGeometry(snap->workspace, name)) {
            auto spatial = api::GetTransformSpatialPreview(*snap->client, app.lifetime(), snap->id, name);
            if (!spatial) {
                app.emitStatus("Preview failed");
                return std::unexpected(workspaceFailure(app, *snap, spatial.error()));
            }
            bundle.Spatial = std::move(*spatial);
        }
    }
    app.emitStatus("Preview ready");
    return bundle;
}

// Converts the current workspace and remembers the suggested file name, which saveConvertedFile
// later offers as its default. Format and CRS are trimmed first, so stray spaces from the page do
// not reach the server.
Result<api::ConvertResult> convertWorkspace(Services& app, api::ConvertRequest req) {
    auto snap = workspaceSnapshot(app);
    if (!snap) return std::unexpected(snap.error());
    req.OutputFormat = trimmed(req.OutputFormat);
    req.TargetCRS = trimmed(req.TargetCRS);
    app.emitStatus("Converting…");
    auto ws = api::Convert(*snap->client, app.lifetime(), snap->id, req);
    if (!ws) {
        app.emitStatus("Conversion failed");
        return std::unexpected(workspaceFailure(app, *snap, ws.error()));
    }
    api::ConvertResult result{api::SuggestedDownloadName(&*ws), statusOr(ws->Status)};
    app.connection().withWorkspace([&](const api::ClientPtr&, WorkspaceState& state) {
        // A conversion that ends after the workspace was replaced belongs to the old one.
        if (state.gen != snap->gen) return;
        // Set for any successful answer, whatever its status text says. Saving and delivering both
        // refuse to run until this flag is set.
        state.converted = true;
        state.convertedFilename = result.Filename;
        applyResult(state, *ws, false);
    });
    // A blank server status was already turned into "completed" and shows "Conversion complete"; a
    // status of "queued" shows "Conversion queued".
    app.emitStatus(result.Status == "completed" ? std::string("Conversion complete") : "Conversion " + result.Status);
    return result;
}

// Asks for a path and downloads the converted file there under a transfer that can be canceled. An
// empty string is a success too: it means that no path was chosen and nothing was saved.
Result<std::string> saveConvertedFile(Services& app) {
    auto snap = workspaceSnapshot(app);
    if (!snap) return std::unexpected(snap.error());
    auto [converted, filename] = app.connection().withWorkspace([&](const api::ClientPtr&, WorkspaceState& state) {
        // This is a second lock after the snapshot, so the workspace may have been replaced in
        // between. A different generation counts as not converted, which keeps another workspace's
        // file name out of the dialog.
        return state.gen == snap->gen ? std::pair{state.converted, state.convertedFilename}
                                      : std::pair{false, std::string()};
    });
    if (!converted) return std::unexpected(api::configFailure(kConvertFirst));
    const std::string defaultName = filename.empty() ? std::string("orvanta-output") : filename;
    auto path = app.askSavePath(DialogOptions{"Save converted file", defaultName, saveFilters(defaultName)});
    if (!path) {
        app.emitStatus(kSaveFailed);
        return std::unexpected(api::configFailure(kSaveFailed));
    }
    // Checked before begin(), so closing the dialog without a path announces no transfer and
    // changes no status.
    if (util::text::isBlank(*path)) return std::string();
    app.emitStatus("Saving…");
    auto transfer = app.transfers().begin(app.lifetime(), "SaveConvertedFile", Direction::download,
                                          lastElement(*path), onConnectionOf(app, snap->client));
    auto saved = api::DownloadToFile(*snap->client, transfer->context(), snap->id, *path, transfer->listener());
    // Has to come before the plain error check: a stopped download also fails, and would otherwise
    // be reported as an ordinary save failure. It finishes the transfer in each case, so nothing
    // below calls finish().
    if (auto stopped = stoppedTransfer(app, *transfer, saved, kSaveFailed)) return std::unexpected(*stopped);
    if (!saved) {
        app.emitStatus(kSaveFailed);
        return std::unexpected(workspaceFailure(app, *snap, saved.error()));
    }
    app.emitStatus("Conversion complete");
    return *path;
}

// Sends the converted output to a saved Destination and records the outcome on the workspace. The
// conversion is checked before the destination, so an unconverted workspace is reported first even
// when both are missing.
Result<api::DeliverResult> deliverWorkspace(Services& app, const std::string& destinationID, const json& options) {
    auto snap = workspaceSnapshot(app);
    if (!snap) return std::unexpected(snap.error());
    const bool converted = app.connection().withWorkspace(
        [&](const api::ClientPtr&, WorkspaceState& state) { return state.gen == snap->gen && state.converted; });
    if (!converted) return std::unexpected(api::configFailure(kConvertFirst));
    const std::string dest = trimmed(destinationID);
    if (dest.empty()) return std::unexpected(api::configFailure("Select a saved Destination."));
    app.emitStatus("Delivering…");
    auto ws = api::Deliver(*snap->client, app.lifetime(), snap->id, dest, options);
    if (!ws) {
        app.emitStatus("Delivery failed");
        return std::unexpected(workspaceFailure(app, *snap, ws.error()));
    }
    const std::string status = statusOr(ws->Status);
    app.connection().withWorkspace([&](const api::ClientPtr&, WorkspaceState& state) {
        // Passing true also updates the delivery entry. If the workspace was replaced meanwhile
        // nothing is recorded, though the caller still gets the result.
        if (state.gen == snap->gen) applyResult(state, *ws, true);
    });
    app.emitStatus(status == "completed" ? std::string("Delivery complete") : "Delivery " + status);
    // The type is left empty when the server's answer has no delivery part.
    return api::DeliverResult{ws->Delivery ? ws->Delivery->Type : std::string(), status, ws->Delivery};
}

// A catalog call: needs a connection, not a workspace.
template <class Call>
auto catalogCall(Services& app, Call&& call) -> std::invoke_result_t<Call, const api::Client&> {
    // The client is held for the whole call, so a change of connection meanwhile does not take it
    // away.
    auto client = app.requireClient();
    if (!client) return std::unexpected(client.error());
    return call(**client);
}

}  // namespace

// Connects the names the page calls to the functions above. The handlers keep a reference to app,
// so app must outlive the dispatcher's use of them.
void registerWorkspaceOperations(Dispatcher& d, Services& app) {
    using api::TransformState;
    using S = const std::string&;
    using C = const api::Client&;
    d.add("ChooseUploadFile", [&app]() { return chooseUploadFile(app); });
    d.add("UploadWorkspace", [&app](S path) { return uploadWorkspace(app, path); });
    d.add("ImportFromSource", [&app](S id, json resource) { return importWorkspace(app, id, resource, nullptr); });
    // The plan is passed by address to select the prepared import. It is the handler's own
    // parameter and lives until importWorkspace returns, which does not keep the pointer.
    d.add("ImportPreparedSource",
          [&app](S id, json resource, json plan) { return importWorkspace(app, id, resource, &plan); });
    d.add("PrepareWorkspace", [&app](json plan) { return prepareWorkspace(app, plan); });
    d.add("DataPreview", [&app](S layer) {
        return workspaceCall(app, "Loading data preview…", "Data preview failed", "Ready", [&](C c, S id) {
            return api::GetDataPreviewForPage(c, app.lifetime(), id, layer, kPreviewRows, false);
        });
    });
    d.add("SpatialPreview", [&app](S layer, S bbox) {
        return workspaceCall(app, "Loading map preview…", "Map preview failed", "Ready", [&](C c, S id) {
            return api::GetSpatialPreviewForPage(c, app.lifetime(), id, layer, bbox, false);
        });
    });
    d.add("TransformationCatalog",
          [&app]() { return catalogCall(app, [&](C c) { return api::Transformations(c, app.lifetime()); }); });
    d.add("Formats", [&app]() { return catalogCall(app, [&](C c) { return api::Formats(c, app.lifetime()); }); });
    d.add("GetTransformations", [&app]() {
        // The empty texts make this read silent, so it does not overwrite the status of other
        // work.
        return workspaceCall(app, {}, {}, {}, [&](C c, S id) { return api::GetTransformations(c, app.lifetime(), id); });
    });
    d.add("SetTransformations", [&app](TransformState state) {
        return workspaceCall(app, "Saving pipeline…", "Could not save pipeline", "Ready", [&](C c, S id) {
            return api::SetTransformations(c, app.lifetime(), id, state);
        });
    });
    // Uses the same page call as DataPreview, with true instead of false as the last argument and
    // its own status texts. It does not save a pipeline first, as PreviewResult does.
    d.add("TransformDataPreview", [&app](S layer) {
        return workspaceCall(app, "Generating preview…", "Preview failed", "Preview ready", [&](C c, S id) {
            return api::GetDataPreviewForPage(c, app.lifetime(), id, layer, kPreviewRows, true);
        });
    });
    d.add("TransformSpatialPreview", [&app](S layer, S bbox) {
        return workspaceCall(app, "Generating preview…", "Preview failed", "Preview ready", [&](C c, S id) {
            return api::GetSpatialPreviewForPage(c, app.lifetime(), id, layer, bbox, true);
        });
    });
    d.add("PreviewResult", [&app](S layer, TransformState state) { return previewResult(app, layer, std::move(state)); });
    d.add("ConvertWorkspace", [&app](api::ConvertRequest request) { return convertWorkspace(app, std::move(request)); });
    d.add("SaveConvertedFile", [&app]() { return saveConvertedFile(app); });
    d.add("DeliverWorkspace", [&app](S id, json options) { return deliverWorkspace(app, id, options); });
}

}  // namespace orvanta::app
