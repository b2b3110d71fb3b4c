#include "api/types.h"

#include <algorithm>

#include "api/decode.h"

namespace orvanta::api {

using wire::get;
using wire::putNonEmpty;
using nlohmann::json;

bool Identity::HasScope(std::string_view scope) const {
    return std::find(Scopes.begin(), Scopes.end(), scope) != Scopes.end();
}

void decode(const json& j, SystemInfo& v) {
    get(j, "gdal_version", v.GDALVersion);
    get(j, "runtime", v.Runtime);
    get(j, "deployment", v.Deployment);
    get(j, "gdal_driver_count", v.GDALDriverCount);
    get(j, "vector_driver_count", v.VectorDriverCount);
    get(j, "raster_driver_count", v.RasterDriverCount);
    get(j, "features", v.Features);
}

void to_json(json& j, const SystemInfo& v) {
    j = json{{"gdal_version", v.GDALVersion},
             {"runtime", v.Runtime},
             {"deployment", v.Deployment},
             {"gdal_driver_count", v.GDALDriverCount},
             {"vector_driver_count", v.VectorDriverCount},
             {"raster_driver_count", v.RasterDriverCount}};
    putNonEmpty(j, "features", v.Features);
}

void to_json(json& j, const Identity& v) {
    j = json{{"authenticated", v.Authenticated}};
    putNonEmpty(j, "username", v.Username);
    putNonEmpty(j, "auth_method", v.AuthMethod);
    putNonEmpty(j, "scopes", v.Scopes);
}

void from_json(const json& j, Identity& v) {
    get(j, "authenticated", v.Authenticated);
    get(j, "username", v.Username);
    get(j, "auth_method", v.AuthMethod);
    get(j, "scopes", v.Scopes);
}

void to_json(json& j, const Connection& v) {
    j = json{{"server_url", v.ServerURL}, {"host", v.Host}, {"authenticated", v.Authenticated}};
    putNonEmpty(j, "username", v.Username);
    putNonEmpty(j, "deployment", v.Deployment);
    putNonEmpty(j, "gdal_version", v.GDALVersion);
    if (v.System) j["system"] = *v.System;
    if (v.Identity) j["identity"] = *v.Identity;
}

void decode(const json& j, PublicFormat& v) {
    get(j, "id", v.ID);
    get(j, "name", v.Name);
    get(j, "extensions", v.Extensions);
    get(j, "read", v.Read);
    get(j, "write", v.Write);
    get(j, "driver", v.Driver);
    get(j, "common", v.Common);
    get(j, "multi_file", v.MultiFile);
    get(j, "directory", v.Directory);
    get(j, "label", v.Label);
}

void to_json(json& j, const PublicFormat& v) {
    j = json{{"id", v.ID},     {"name", v.Name},   {"extensions", v.Extensions}, {"read", v.Read},
             {"write", v.Write}, {"driver", v.Driver}};
    putNonEmpty(j, "common", v.Common);
    putNonEmpty(j, "multi_file", v.MultiFile);
    putNonEmpty(j, "directory", v.Directory);
    j["label"] = v.Label;
}

void decode(const json& j, FormatPair& v) {
    get(j, "input", v.Input);
    get(j, "output", v.Output);
}

static json listOrNull(const auto& list) { return list ? json(*list) : json(nullptr); }

void to_json(json& j, const FormatPair& v) { j = json{{"input", listOrNull(v.Input)}, {"output", listOrNull(v.Output)}}; }

void decode(const json& j, FormatCatalog& v) {
    if (auto* f = wire::field(j, "vector")) decode(*f, v.Vector);
    if (auto* f = wire::field(j, "raster")) decode(*f, v.Raster);
}

void to_json(json& j, const FormatCatalog& v) { j = json{{"vector", v.Vector}, {"raster", v.Raster}}; }

void decode(const json& j, CatalogParam& v) {
    get(j, "name", v.Name);
    get(j, "type", v.Type);
    get(j, "required", v.Required);
    get(j, "default", v.Default);
    get(j, "enum", v.Enum);
    get(j, "description", v.Description);
}

void to_json(json& j, const CatalogParam& v) {
    j = json{{"name", v.Name}, {"type", v.Type}, {"required", v.Required}};
    if (!v.Default.is_null()) j["default"] = v.Default;
    putNonEmpty(j, "enum", v.Enum);
    putNonEmpty(j, "description", v.Description);
}

void decode(const json& j, CatalogOp& v) {
    get(j, "id", v.ID);
    get(j, "name", v.Name);
    get(j, "category", v.Category);
    get(j, "dataset_types", v.DatasetTypes);
    get(j, "requires_geometry", v.RequiresGeometry);
    get(j, "changes_schema", v.ChangesSchema);
    get(j, "changes_crs", v.ChangesCRS);
    get(j, "previewable", v.Previewable);
    get(j, "representation", v.Representation);
    get(j, "layer_scoped", v.LayerScoped);
    get(j, "parameters", v.Parameters);
}

void to_json(json& j, const CatalogOp& v) {
    j = json{{"id", v.ID},
             {"name", v.Name},
             {"category", v.Category},
             {"dataset_types", v.DatasetTypes},
             {"requires_geometry", v.RequiresGeometry},
             {"changes_schema", v.ChangesSchema},
             {"changes_crs", v.ChangesCRS},
             {"previewable", v.Previewable},
             {"representation", v.Representation},
             {"layer_scoped", v.LayerScoped},
             {"parameters", listOrNull(v.Parameters)}};
}

void decode(const json& j, Catalog& v) { get(j, "transformations", v.Transformations); }

void to_json(json& j, const Catalog& v) { j = json{{"transformations", listOrNull(v.Transformations)}}; }

}  // namespace orvanta::api
