#include "api/previews.h"

#include <fmt/format.h>

#include "api/decode.h"
#include "api/errors.h"
#include "util/text.h"
#include "api/url.h"

namespace orvanta::api {

using nlohmann::json;
using util::text::isBlank;
using util::text::trimSpace;
using wire::get;
using wire::putNonEmpty;

namespace {

// Each item an object; null items stay null, as the server sent them.
void getObjects(const json& j, std::string_view key, std::vector<json>& out) {
    if (auto* v = wire::field(j, key)) {
        if (!v->is_array()) throw wire::DecodeError(std::string(key));
        out.clear();
        for (const auto& item : *v) {
            if (!item.is_object() && !item.is_null()) throw wire::DecodeError(std::string(key));
            out.push_back(item);
        }
    }
}

// A form-encoded query value: unreserved characters stay, a blank becomes "+".
std::string formEscape(std::string_view value) {
    std::string escaped = queryEscape(value);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

util::Result<std::string> workspacePath(std::string_view id, std::string_view tail) {
    std::string_view trimmed = trimSpace(id);
    if (trimmed.empty()) return std::unexpected(configFailure("A workspace id is required."));
    auto segment = pathSegment(trimmed);
    if (!segment) return std::unexpected(segment.error());
    return "/api/v1/workspaces/" + *segment + std::string(tail);
}

template <class T>
util::Result<T> getPreview(const Client& client, const util::Context& ctx, std::string_view id, std::string_view kind,
                           const std::string& query) {
    std::string tail = "/";
    tail.append(kind).append(query);
    auto path = workspacePath(id, tail);
    if (!path) return std::unexpected(path.error());
    auto raw = client.doJSON(ctx, "GET", *path, std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return wire::decodeReply<T>(*raw, kind);
}

util::Result<TransformState> parseTransformState(std::string_view raw) {
    // A missing or null "operations" is decoded as an empty list already.
    return wire::decodeReply<TransformState>(raw, "transformations");
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

void decode(const json& j, PreviewField& v) {
    get(j, "name", v.Name);
    get(j, "type", v.Type);
    get(j, "geometry", v.Geometry);
}

void decode(const json& j, DataPreview& v) {
    get(j, "workspace_id", v.WorkspaceID);
    get(j, "layer", v.Layer);
    std::optional<std::vector<PreviewField>> fields;
    get(j, "fields", fields);
    if (fields) v.Fields = std::move(*fields);
    get(j, "has_geometry", v.HasGeometry);
    get(j, "geometry_type", v.GeometryType);
    get(j, "crs", v.CRS);
    get(j, "row_count", v.RowCount);
    get(j, "preview_row_count", v.PreviewRowCount);
    get(j, "limit", v.Limit);
    get(j, "truncated", v.Truncated);
    getObjects(j, "rows", v.Rows);
}

void decode(const json& j, SpatialPreview& v) {
    get(j, "workspace_id", v.WorkspaceID);
    get(j, "layer", v.Layer);
    get(j, "source_crs", v.SourceCRS);
    get(j, "preview_crs", v.PreviewCRS);
    get(j, "returned_count", v.ReturnedCount);
    get(j, "feature_count", v.FeatureCount);
    get(j, "truncated", v.Truncated);
    if (auto* b = wire::field(j, "bbox")) {
        if (!b->is_array()) throw wire::DecodeError("bbox");
        v.BBox.clear();
        for (const auto& n : *b) {
            if (!n.is_number()) throw wire::DecodeError("bbox");
            v.BBox.push_back(n.get<double>());
        }
    }
    get(j, "geojson", v.GeoJSON);
}

void decode(const json& j, TransformState& v) {
    get(j, "workspace_id", v.WorkspaceID);
    get(j, "layers", v.Layers);
    if (wire::field(j, "keep_columns") != nullptr) {
        std::vector<std::string> columns;
        get(j, "keep_columns", columns);
        v.KeepColumns = std::move(columns);
    }
    getObjects(j, "operations", v.Operations);
    get(j, "sql", v.SQL);
    if (auto* p = wire::field(j, "python")) {
        if (!p->is_object()) throw wire::DecodeError("python");
        v.Python = *p;
    }
}

void to_json(json& j, const PreviewField& v) {
    j = json{{"name", v.Name}, {"type", v.Type}};
    putNonEmpty(j, "geometry", v.Geometry);
}

void to_json(json& j, const DataPreview& v) {
    j = json{{"workspace_id", v.WorkspaceID}, {"layer", v.Layer}, {"fields", v.Fields}, {"has_geometry", v.HasGeometry}};
    putNonEmpty(j, "geometry_type", v.GeometryType);
    putNonEmpty(j, "crs", v.CRS);
    j["row_count"] = v.RowCount;
    j["preview_row_count"] = v.PreviewRowCount;
    j["limit"] = v.Limit;
    j["truncated"] = v.Truncated;
    j["rows"] = v.Rows;
}

void to_json(json& j, const SpatialPreview& v) {
    j = json{{"workspace_id", v.WorkspaceID},     {"layer", v.Layer},
             {"source_crs", v.SourceCRS},         {"preview_crs", v.PreviewCRS},
             {"returned_count", v.ReturnedCount}, {"feature_count", v.FeatureCount},
             {"truncated", v.Truncated}};
    putNonEmpty(j, "bbox", v.BBox);
    j["geojson"] = v.GeoJSON;
}

void to_json(json& j, const TransformState& v) {
    j = json::object();
    putNonEmpty(j, "workspace_id", v.WorkspaceID);
    putNonEmpty(j, "layers", v.Layers);
    if (v.KeepColumns) j["keep_columns"] = *v.KeepColumns;
    j["operations"] = json::array();
    for (const auto& op : v.Operations) j["operations"].push_back(op);
    putNonEmpty(j, "sql", v.SQL);
    if (v.Python.is_object() && !v.Python.empty()) j["python"] = v.Python;
}

void to_json(json& j, const TransformPreviewBundle& v) {
    j = json{{"state", v.State}};
    if (v.Data) j["data"] = *v.Data;
    if (v.Spatial) j["spatial"] = *v.Spatial;
}

void from_json(const json& j, TransformState& v) {
    v = {};
    if (!j.is_null()) decode(j, v);
}

bool TransformState::Empty() const {
    if (!isBlank(SQL)) return false;
    if (Python.is_object()) {
        auto script = Python.find("script");
        if (script != Python.end() && script->is_string() && !isBlank(script->get_ref<const std::string&>())) return false;
    }
    if (KeepColumns) return false;
    for (const auto& op : Operations) {
        if (!op.is_object()) continue;
        auto type = op.find("type");
        if (type != op.end() && type->is_string() && !isBlank(type->get_ref<const std::string&>())) return false;
    }
    return true;
}

// ---- calls ------------------------------------------------------------------------------------

std::string previewQuery(std::string_view layer, int limit, std::string_view bbox) {
    std::vector<std::string> pairs;  // in key order: bbox, layer, limit
    if (!isBlank(bbox)) pairs.push_back("bbox=" + formEscape(trimSpace(bbox)));
    if (!isBlank(layer)) pairs.push_back("layer=" + formEscape(trimSpace(layer)));
    if (limit > 0) pairs.push_back(fmt::format("limit={}", limit));
    std::string out;
    for (const auto& pair : pairs) out += (out.empty() ? "?" : "&") + pair;
    return out;
}

std::optional<std::string> encodeTransformState(const TransformState& state) {
    json body = {{"operations", json::array()}};
    for (const auto& op : state.Operations) body["operations"].push_back(op);
    if (!state.Layers.empty()) body["layers"] = state.Layers;
    if (!isBlank(state.SQL)) body["sql"] = std::string(trimSpace(state.SQL));
    if (state.Python.is_object() && !state.Python.empty()) body["python"] = state.Python;
    if (state.KeepColumns) body["keep_columns"] = *state.KeepColumns;
    try {
        return body.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

util::Result<DataPreview> GetDataPreview(const Client& client, const util::Context& ctx, std::string_view id,
                                         std::string_view layer, int limit) {
    return getPreview<DataPreview>(client, ctx, id, "data-preview", previewQuery(layer, limit, {}));
}

util::Result<SpatialPreview> GetSpatialPreviewAt(const Client& client, const util::Context& ctx, std::string_view id,
                                                 std::string_view layer, std::string_view bbox) {
    return getPreview<SpatialPreview>(client, ctx, id, "spatial-preview", previewQuery(layer, 0, bbox));
}

util::Result<SpatialPreview> GetSpatialPreview(const Client& client, const util::Context& ctx, std::string_view id,
                                               std::string_view layer) {
    return GetSpatialPreviewAt(client, ctx, id, layer, {});
}

util::Result<DataPreview> GetTransformDataPreview(const Client& client, const util::Context& ctx, std::string_view id,
                                                  std::string_view layer, int limit) {
    return getPreview<DataPreview>(client, ctx, id, "transform-preview", previewQuery(layer, limit, {}));
}

util::Result<SpatialPreview> GetTransformSpatialPreviewAt(const Client& client, const util::Context& ctx,
                                                          std::string_view id, std::string_view layer,
                                                          std::string_view bbox) {
    return getPreview<SpatialPreview>(client, ctx, id, "transform-spatial-preview", previewQuery(layer, 0, bbox));
}

util::Result<SpatialPreview> GetTransformSpatialPreview(const Client& client, const util::Context& ctx,
                                                        std::string_view id, std::string_view layer) {
    return GetTransformSpatialPreviewAt(client, ctx, id, layer, {});
}

util::Result<TransformState> GetTransformations(const Client& client, const util::Context& ctx, std::string_view id) {
    auto path = workspacePath(id, "/transformations");
    if (!path) return std::unexpected(path.error());
    auto raw = client.doJSON(ctx, "GET", *path, std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseTransformState(*raw);
}

util::Result<TransformState> SetTransformations(const Client& client, const util::Context& ctx, std::string_view id,
                                                const TransformState& state) {
    auto path = workspacePath(id, "/transformations");
    if (!path) return std::unexpected(path.error());
    auto body = encodeTransformState(state);
    if (!body) return std::unexpected(configFailure("The transformation pipeline could not be encoded."));
    auto raw = client.doJSON(ctx, "PUT", *path, *body, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseTransformState(*raw);
}

}  // namespace orvanta::api
