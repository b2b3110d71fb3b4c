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
#include "api/json_text.h"
#include "api/record.h"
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

// Field tables: wire keys in wire order, with their null/absent rules (util/wire.h).

constexpr auto wireFields(const PreviewField*) {
    using namespace wire;
    using R = PreviewField;
    return std::tuple{field("name", &R::Name), field("type", &R::Type), field("geometry", &R::Geometry, OmitEmpty)};
}

constexpr auto wireFields(const DataPreview*) {
    using namespace wire;
    using R = DataPreview;
    return std::tuple{field("workspace_id", &R::WorkspaceID),
                      field("layer", &R::Layer),
                      field("fields", &R::Fields),
                      field("has_geometry", &R::HasGeometry),
                      field("geometry_type", &R::GeometryType, OmitEmpty),
                      field("crs", &R::CRS, OmitEmpty),
                      field("row_count", &R::RowCount),
                      field("preview_row_count", &R::PreviewRowCount),
                      field("limit", &R::Limit),
                      field("truncated", &R::Truncated),
                      field("rows", &R::Rows, Object)};
}

constexpr auto wireFields(const SpatialPreview*) {
    using namespace wire;
    using R = SpatialPreview;
    return std::tuple{field("workspace_id", &R::WorkspaceID),
                      field("layer", &R::Layer),
                      field("source_crs", &R::SourceCRS),
                      field("preview_crs", &R::PreviewCRS),
                      field("returned_count", &R::ReturnedCount),
                      field("feature_count", &R::FeatureCount),
                      field("truncated", &R::Truncated),
                      field("bbox", &R::BBox, OmitEmpty),
                      field("geojson", &R::GeoJSON)};
}

constexpr auto wireFields(const TransformState*) {
    using namespace wire;
    using R = TransformState;
    return std::tuple{field("workspace_id", &R::WorkspaceID, OmitEmpty),
                      field("layers", &R::Layers, OmitEmpty),
                      field("keep_columns", &R::KeepColumns, OmitAbsent),
                      field("operations", &R::Operations, Object),
                      field("sql", &R::SQL, OmitEmpty),
                      field("python", &R::Python, OmitEmpty | Object)};
}

constexpr auto wireFields(const TransformPreviewBundle*) {
    using namespace wire;
    using R = TransformPreviewBundle;
    return std::tuple{field("state", &R::State), field("data", &R::Data, OmitAbsent),
                      field("spatial", &R::Spatial, OmitAbsent)};
}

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

// The same previews as the page receives them: the JSON text of the record, its rows or GeoJSON
// handed on as the server wrote them (checked, never built into a document). `transformed` asks
// for the preview with the pipeline applied.
util::Result<RawJSON> GetDataPreviewForPage(const Client& client, const util::Context& ctx, std::string_view id,
                                            std::string_view layer, int limit, bool transformed);
util::Result<RawJSON> GetSpatialPreviewForPage(const Client& client, const util::Context& ctx, std::string_view id,
                                               std::string_view layer, std::string_view bbox, bool transformed);

// Internal steps, exposed for tests.
// A data or spatial preview reply (checked JSON text) as the page receives it; failures are
// unexpected replies named by `word`.
util::Result<RawJSON> DataPreviewText(std::string_view raw, std::string_view word);
util::Result<RawJSON> SpatialPreviewText(std::string_view raw, std::string_view word);
// "?bbox=..&layer=..&limit=.." with the keys that are set, form-encoded; empty when none is.
std::string previewQuery(std::string_view layer, int limit, std::string_view bbox);
// The request body of a pipeline save; nullopt when it cannot be encoded.
std::optional<std::string> encodeTransformState(const TransformState& state);

}  // namespace orvanta::api
