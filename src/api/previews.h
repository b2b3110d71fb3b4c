#pragma once
// Table and map previews of a workspace, raw and with its pipeline applied, and the pipeline
// itself as the server keeps it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "util/context.h"
#include "util/failure.h"

namespace orvanta::api {

struct PreviewField {
    std::string Name;
    std::string Type;
    bool Geometry = false;
};

struct DataPreview {
    std::string WorkspaceID;
    std::string Layer;
    std::vector<PreviewField> Fields;
    bool HasGeometry = false;
    std::string GeometryType;
    std::string CRS;
    std::int64_t RowCount = 0;
    std::int64_t PreviewRowCount = 0;
    std::int64_t Limit = 0;
    bool Truncated = false;
    std::vector<nlohmann::json> Rows;  // objects: column name -> value
};

struct SpatialPreview {
    std::string WorkspaceID;
    std::string Layer;
    std::string SourceCRS;
    std::string PreviewCRS;
    std::int64_t ReturnedCount = 0;
    std::int64_t FeatureCount = 0;
    bool Truncated = false;
    std::vector<double> BBox;
    nlohmann::json GeoJSON;  // passed through untouched
};

// The pipeline of a workspace.
struct TransformState {
    std::string WorkspaceID;  // never sent back to the server
    std::vector<std::string> Layers;
    // Absent: every column. An empty list is a real choice.
    std::optional<std::vector<std::string>> KeepColumns;
    std::vector<nlohmann::json> Operations;  // objects; "type" names the operation
    std::string SQL;
    nlohmann::json Python;  // object ("script" and passed-through keys) or null

    // Nothing that changes the data: no SQL, no Python script, no column choice and no operation
    // with a type. Layers do not count.
    bool Empty() const;
};

struct TransformPreviewBundle {
    TransformState State;
    std::optional<DataPreview> Data;
    std::optional<SpatialPreview> Spatial;
};

void decode(const nlohmann::json& j, PreviewField& v);
void decode(const nlohmann::json& j, DataPreview& v);
void decode(const nlohmann::json& j, SpatialPreview& v);
void decode(const nlohmann::json& j, TransformState& v);

void to_json(nlohmann::json& j, const PreviewField& v);
void to_json(nlohmann::json& j, const DataPreview& v);
void to_json(nlohmann::json& j, const SpatialPreview& v);
void to_json(nlohmann::json& j, const TransformState& v);
void to_json(nlohmann::json& j, const TransformPreviewBundle& v);
// The page sends pipelines back.
void from_json(const nlohmann::json& j, TransformState& v);

util::Result<DataPreview> GetDataPreview(const Client& client, const util::Context& ctx, std::string_view id,
                                         std::string_view layer, int limit);
util::Result<SpatialPreview> GetSpatialPreviewAt(const Client& client, const util::Context& ctx, std::string_view id,
                                                 std::string_view layer, std::string_view bbox);
util::Result<SpatialPreview> GetSpatialPreview(const Client& client, const util::Context& ctx, std::string_view id,
                                               std::string_view layer);
util::Result<DataPreview> GetTransformDataPreview(const Client& client, const util::Context& ctx, std::string_view id,
                                                  std::string_view layer, int limit);
util::Result<SpatialPreview> GetTransformSpatialPreviewAt(const Client& client, const util::Context& ctx,
                                                          std::string_view id, std::string_view layer,
                                                          std::string_view bbox);
util::Result<SpatialPreview> GetTransformSpatialPreview(const Client& client, const util::Context& ctx,
                                                        std::string_view id, std::string_view layer);
util::Result<TransformState> GetTransformations(const Client& client, const util::Context& ctx, std::string_view id);
util::Result<TransformState> SetTransformations(const Client& client, const util::Context& ctx, std::string_view id,
                                                const TransformState& state);

// Internal steps, exposed for tests.
// "?bbox=..&layer=..&limit=.." with the keys that are set, form-encoded; empty when none is.
std::string previewQuery(std::string_view layer, int limit, std::string_view bbox);
// The request body of a pipeline save; nullopt when it cannot be encoded.
std::optional<std::string> encodeTransformState(const TransformState& state);

}  // namespace orvanta::api
