// Workspace operations: upload, import, previews, pipeline, conversion, saving and delivery.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "api/errors.h"
#include "api/system.h"
#include "app/app.h"

namespace orvanta::app {

using nlohmann::json;

namespace {

constexpr const char* kSaveFailed = "Could not save the converted file.";
constexpr const char* kConvertFirst = "Convert the workspace first.";
constexpr int kPreviewRows = 100;

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The last element of a path, trailing slashes ignored.
std::string lastElement(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return ".";
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compact JSON with keys in sorted order (the order nlohmann keeps objects in); empty for an
// absent or empty object and for anything that cannot be encoded.
std::string fingerprint(const json& value) {
    if (value.is_null() || (value.is_object() && value.empty())) return {};
    try {
        return value.dump();
    } catch (const std::exception&) {
        return {};
    }
}

bool isRasterWorkspace(const json& ws) {
    auto it = ws.find("dataset_type");
    return it != ws.end() && it->is_string() && lower(trim(it->get<std::string>())) == "raster";
}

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

// One filter for the extension of the default name, lower-cased; none without an extension.
std::vector<FileFilter> saveFilters(const std::string& name) {
    const std::string base = lastElement(name);
    auto dot = base.rfind('.');
    if (dot == std::string::npos) return {};
    const std::string ext = lower(base.substr(dot));
    if (ext == ".") return {};
    return {FileFilter{"Converted dataset (*" + ext + ")", "*" + ext}};
}

std::string statusOr(std::string_view status) {
    std::string s = trim(status);
    return s.empty() ? "completed" : s;
}

util::Failure connectionChanged() {
    return api::configFailure("The connection changed before the workspace was ready. Try again.");
}

}  // namespace

std::string App::WorkspaceSnapshot::id() const {
    auto it = workspace.find("id");
    return it != workspace.end() && it->is_string() ? it->get<std::string>() : std::string();
}

util::Result<App::WorkspaceSnapshot> App::workspaceSnapshot() const {
    // requireWorkspace, with the generation read under the same lock.
    std::lock_guard lock(mu_);
    WorkspaceSnapshot snap{client_, workspace_, workspaceGen_};
    if (!snap.client) return std::unexpected(api::configFailure("Connect to an Orvanta Server first."));
    if (snap.id().empty()) return std::unexpected(api::configFailure("Import a saved Source or upload a file first."));
    return snap;
}

void App::dropWorkspaceLocked() {
    ++workspaceGen_;
    workspace_ = nullptr;
    converted_ = false;
    convertedFilename_.clear();
    importedSourceID_.clear();
    importedResource_.clear();
}

util::Failure App::workspaceFailure(const WorkspaceSnapshot& snap, util::Failure failure) {
    if (const api::Error* e = api::asError(failure); e != nullptr && e->IsExpiredWorkspace()) {
        std::lock_guard lock(mu_);
        if (workspaceGen_ == snap.gen) dropWorkspaceLocked();
    }
    return failure;
}

util::Result<std::string> App::ChooseUploadFile() {
    Shell* shell = ctx_.load();
    if (shell == nullptr) return util::fail("The window is not ready yet.");
    DialogOptions options;
    options.title = "Upload spatial data";
    return shell->openFileDialog(options);
}

util::Result<json> App::UploadWorkspace(const std::string& path) {
    auto client = requireClient();
    if (!client) return std::unexpected(client.error());
    if (path.empty()) return std::unexpected(api::configFailure("Choose a file to upload."));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(api::configFailure("The selected file could not be opened."));
    emitStatus("Uploading " + lastElement(path) + "…");
    auto ws = api::CreateWorkspace(**client, lifetime_, path);
    if (!ws) {
        emitStatus("Upload failed");
        return std::unexpected(ws.error());
    }
    json record = *ws;
    {
        std::lock_guard lock(mu_);
        // A workspace of the previous connection must not become the current one of the next.
        if (client_ != *client) {
            emitStatus("Upload failed");
            return std::unexpected(connectionChanged());
        }
        dropWorkspaceLocked();
        workspace_ = record;
    }
    emitStatus("Ready");
    return record;
}

util::Result<json> App::importWorkspace(const std::string& sourceID, const json& resource, const json* plan) {
    auto client = requireClient();
    if (!client) return std::unexpected(client.error());
    const std::string id = trim(sourceID);
    if (id.empty()) return std::unexpected(api::configFailure("Select a saved Source."));
    std::string print = fingerprint(resource);
    if (plan != nullptr) print += "\nprepare:" + fingerprint(*plan);
    {
        std::lock_guard lock(mu_);
        const bool current = workspace_.is_object() && workspace_.contains("id") && workspace_["id"].is_string() &&
                             !workspace_["id"].get<std::string>().empty();
        if (current && importedSourceID_ == id && importedResource_ == print) return workspace_;
    }
    emitStatus(plan != nullptr ? "Preparing saved Source…" : "Importing saved Source…");
    auto ws = plan != nullptr ? api::CreatePreparedWorkspace(**client, lifetime_, id, resource, *plan)
                              : api::CreateWorkspaceFromSource(**client, lifetime_, id, resource);
    if (!ws) {
        emitStatus("Import failed");
        return std::unexpected(ws.error());
    }
    json record = *ws;
    {
        std::lock_guard lock(mu_);
        if (client_ != *client) {
            emitStatus("Import failed");
            return std::unexpected(connectionChanged());
        }
        dropWorkspaceLocked();
        workspace_ = record;
        importedSourceID_ = id;
        importedResource_ = print;
    }
    emitStatus("Ready");
    return record;
}

util::Result<json> App::ImportFromSource(const std::string& sourceID, const json& resource) {
    return importWorkspace(sourceID, resource, nullptr);
}

util::Result<json> App::ImportPreparedSource(const std::string& sourceID, const json& resource, const json& plan) {
    return importWorkspace(sourceID, resource, &plan);
}

util::Result<json> App::PrepareWorkspace(const json& plan) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    emitStatus("Preparing source…");
    std::string raw;
    try {
        raw = plan.dump();
    } catch (const std::exception&) {
        raw = "null";  // not UTF-8: the server refuses what it cannot read
    }
    auto ws = api::PrepareWorkspace(*snap->client, lifetime_, snap->id(), raw);
    if (!ws) {
        emitStatus("Preparation failed");
        return std::unexpected(workspaceFailure(*snap, ws.error()));
    }
    json record = *ws;
    {
        std::lock_guard lock(mu_);
        if (workspaceGen_ == snap->gen) workspace_ = record;
    }
    emitStatus("Source prepared");
    return record;
}

util::Result<api::DataPreview> App::DataPreview(const std::string& layer) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    emitStatus("Loading data preview…");
    auto preview = api::GetDataPreview(*snap->client, lifetime_, snap->id(), layer, kPreviewRows);
    if (!preview) {
        emitStatus("Data preview failed");
        return std::unexpected(workspaceFailure(*snap, preview.error()));
    }
    emitStatus("Ready");
    return preview;
}

util::Result<api::SpatialPreview> App::SpatialPreview(const std::string& layer, const std::string& bbox) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    emitStatus("Loading map preview…");
    auto preview = api::GetSpatialPreviewAt(*snap->client, lifetime_, snap->id(), layer, bbox);
    if (!preview) {
        emitStatus("Map preview failed");
        return std::unexpected(workspaceFailure(*snap, preview.error()));
    }
    emitStatus("Ready");
    return preview;
}

util::Result<api::Catalog> App::TransformationCatalog() {
    auto client = requireClient();
    if (!client) return std::unexpected(client.error());
    return api::Transformations(**client, lifetime_);
}

util::Result<api::FormatCatalog> App::Formats() {
    auto client = requireClient();
    if (!client) return std::unexpected(client.error());
    return api::Formats(**client, lifetime_);
}

util::Result<api::TransformState> App::GetTransformations() {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    auto state = api::GetTransformations(*snap->client, lifetime_, snap->id());
    if (!state) return std::unexpected(workspaceFailure(*snap, state.error()));
    return state;
}

util::Result<api::TransformState> App::SetTransformations(const api::TransformState& state) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    emitStatus("Saving pipeline…");
    auto saved = api::SetTransformations(*snap->client, lifetime_, snap->id(), state);
    if (!saved) {
        emitStatus("Could not save pipeline");
        return std::unexpected(workspaceFailure(*snap, saved.error()));
    }
    emitStatus("Ready");
    return saved;
}

util::Result<api::DataPreview> App::TransformDataPreview(const std::string& layer) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    emitStatus("Generating preview…");
    auto preview = api::GetTransformDataPreview(*snap->client, lifetime_, snap->id(), layer, kPreviewRows);
    if (!preview) {
        emitStatus("Preview failed");
        return std::unexpected(workspaceFailure(*snap, preview.error()));
    }
    emitStatus("Preview ready");
    return preview;
}

util::Result<api::SpatialPreview> App::TransformSpatialPreview(const std::string& layer, const std::string& bbox) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    emitStatus("Generating preview…");
    auto preview = api::GetTransformSpatialPreviewAt(*snap->client, lifetime_, snap->id(), layer, bbox);
    if (!preview) {
        emitStatus("Preview failed");
        return std::unexpected(workspaceFailure(*snap, preview.error()));
    }
    emitStatus("Preview ready");
    return preview;
}

util::Result<api::TransformPreviewBundle> App::PreviewResult(const std::string& layer, api::TransformState state) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    const std::string name = trim(layer);
    if (!name.empty() && state.Layers.empty()) state.Layers = {name};
    emitStatus("Saving pipeline…");
    auto saved = api::SetTransformations(*snap->client, lifetime_, snap->id(), state);
    if (!saved) {
        emitStatus("Could not save pipeline");
        return std::unexpected(workspaceFailure(*snap, saved.error()));
    }
    api::TransformPreviewBundle bundle;
    bundle.State = std::move(*saved);
    if (!bundle.State.Empty() && !isRasterWorkspace(snap->workspace)) {
        emitStatus("Generating preview…");
        auto data = api::GetTransformDataPreview(*snap->client, lifetime_, snap->id(), name, kPreviewRows);
        if (!data) {
            emitStatus("Preview failed");
            return std::unexpected(workspaceFailure(*snap, data.error()));
        }
        bundle.Data = std::move(*data);
        if (layerHasGeometry(snap->workspace, name)) {
            auto spatial = api::GetTransformSpatialPreview(*snap->client, lifetime_, snap->id(), name);
            if (!spatial) {
                emitStatus("Preview failed");
                return std::unexpected(workspaceFailure(*snap, spatial.error()));
            }
            bundle.Spatial = std::move(*spatial);
        }
    }
    emitStatus("Preview ready");
    return bundle;
}

util::Result<api::ConvertResult> App::ConvertWorkspace(const api::ConvertRequest& request) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    api::ConvertRequest req = request;
    req.OutputFormat = trim(req.OutputFormat);
    req.TargetCRS = trim(req.TargetCRS);
    emitStatus("Converting…");
    auto ws = api::Convert(*snap->client, lifetime_, snap->id(), req);
    if (!ws) {
        emitStatus("Conversion failed");
        return std::unexpected(workspaceFailure(*snap, ws.error()));
    }
    api::ConvertResult result{api::SuggestedDownloadName(&*ws), statusOr(ws->Status)};
    {
        std::lock_guard lock(mu_);
        // A conversion that ends after the workspace was replaced belongs to the old one.
        if (workspaceGen_ == snap->gen) {
            converted_ = true;
            convertedFilename_ = result.Filename;
            if (workspace_.is_object()) {
                workspace_["status"] = ws->Status;
                if (ws->Output) {
                    workspace_["output"] = *ws->Output;
                } else {
                    workspace_.erase("output");
                }
            }
        }
    }
    emitStatus(result.Status == "completed" ? std::string("Conversion complete") : "Conversion " + result.Status);
    return result;
}

util::Result<std::string> App::SaveConvertedFile() {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    bool converted = false;
    std::string filename;
    {
        std::lock_guard lock(mu_);
        if (workspaceGen_ == snap->gen) {
            converted = converted_;
            filename = convertedFilename_;
        }
    }
    if (!converted) return std::unexpected(api::configFailure(kConvertFirst));
    const std::string defaultName = filename.empty() ? std::string("orvanta-output") : filename;
    Shell* shell = ctx_.load();
    if (shell == nullptr) {
        emitStatus(kSaveFailed);
        return std::unexpected(api::configFailure(kSaveFailed));
    }
    DialogOptions options;
    options.title = "Save converted file";
    options.defaultFilename = defaultName;
    options.filters = saveFilters(defaultName);
    const std::string path = shell->saveFileDialog(options);
    if (trim(path).empty()) return std::string();
    emitStatus("Saving…");
    auto saved = api::DownloadToFile(*snap->client, lifetime_, snap->id(), path);
    if (!saved) {
        emitStatus(kSaveFailed);
        return std::unexpected(workspaceFailure(*snap, saved.error()));
    }
    emitStatus("Conversion complete");
    return path;
}

util::Result<api::DeliverResult> App::DeliverWorkspace(const std::string& destinationID, const json& options) {
    auto snap = workspaceSnapshot();
    if (!snap) return std::unexpected(snap.error());
    bool converted = false;
    {
        std::lock_guard lock(mu_);
        converted = workspaceGen_ == snap->gen && converted_;
    }
    if (!converted) return std::unexpected(api::configFailure(kConvertFirst));
    const std::string dest = trim(destinationID);
    if (dest.empty()) return std::unexpected(api::configFailure("Select a saved Destination."));
    emitStatus("Delivering…");
    auto ws = api::Deliver(*snap->client, lifetime_, snap->id(), dest, options);
    if (!ws) {
        emitStatus("Delivery failed");
        return std::unexpected(workspaceFailure(*snap, ws.error()));
    }
    const std::string status = statusOr(ws->Status);
    {
        std::lock_guard lock(mu_);
        if (workspaceGen_ == snap->gen && workspace_.is_object()) {
            workspace_["status"] = ws->Status;
            if (ws->Output) {
                workspace_["output"] = *ws->Output;
            } else {
                workspace_.erase("output");
            }
            if (ws->Delivery) {
                workspace_["delivery"] = *ws->Delivery;
            } else {
                workspace_.erase("delivery");
            }
        }
    }
    emitStatus(status == "completed" ? std::string("Delivery complete") : "Delivery " + status);
    return api::DeliverResult{ws->Delivery ? ws->Delivery->Type : std::string(), status, ws->Delivery};
}

void App::registerWorkspaceOperations(Dispatcher& d) {
    using api::TransformState;
    d.add("ChooseUploadFile", [this]() { return ChooseUploadFile(); });
    d.add("UploadWorkspace", [this](std::string path) { return UploadWorkspace(path); });
    d.add("ImportFromSource", [this](std::string id, json resource) { return ImportFromSource(id, resource); });
    d.add("ImportPreparedSource",
          [this](std::string id, json resource, json plan) { return ImportPreparedSource(id, resource, plan); });
    d.add("PrepareWorkspace", [this](json plan) { return PrepareWorkspace(plan); });
    d.add("DataPreview", [this](std::string layer) { return DataPreview(layer); });
    d.add("SpatialPreview", [this](std::string layer, std::string bbox) { return SpatialPreview(layer, bbox); });
    d.add("TransformationCatalog", [this]() { return TransformationCatalog(); });
    d.add("Formats", [this]() { return Formats(); });
    d.add("GetTransformations", [this]() { return GetTransformations(); });
    d.add("SetTransformations", [this](TransformState state) { return SetTransformations(state); });
    d.add("TransformDataPreview", [this](std::string layer) { return TransformDataPreview(layer); });
    d.add("TransformSpatialPreview",
          [this](std::string layer, std::string bbox) { return TransformSpatialPreview(layer, bbox); });
    d.add("PreviewResult",
          [this](std::string layer, TransformState state) { return PreviewResult(layer, std::move(state)); });
    d.add("ConvertWorkspace", [this](api::ConvertRequest request) { return ConvertWorkspace(request); });
    d.add("SaveConvertedFile", [this]() { return SaveConvertedFile(); });
    d.add("DeliverWorkspace", [this](std::string id, json options) { return DeliverWorkspace(id, options); });
}

}  // namespace orvanta::app
