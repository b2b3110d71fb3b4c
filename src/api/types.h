#pragma once
// Records of the server's system, identity and catalog endpoints, with their wire keys.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::api {

struct SystemInfo {
    std::string GDALVersion;
    std::string Runtime;
    std::string Deployment;
    std::int64_t GDALDriverCount = 0;
    std::int64_t VectorDriverCount = 0;
    std::int64_t RasterDriverCount = 0;
    std::map<std::string, bool> Features;
};

struct Identity {
    bool Authenticated = false;
    std::string Username;
    std::string AuthMethod;
    std::vector<std::string> Scopes;

    bool HasScope(std::string_view scope) const;
};

struct Connection {
    std::string ServerURL;
    std::string Host;
    bool Authenticated = false;
    std::string Username;
    std::string Deployment;
    std::string GDALVersion;
    std::optional<SystemInfo> System;
    std::optional<api::Identity> Identity;
};

struct PublicFormat {
    std::string ID;
    std::string Name;
    std::vector<std::string> Extensions;
    bool Read = false;
    bool Write = false;
    std::string Driver;
    bool Common = false;
    bool MultiFile = false;
    bool Directory = false;
    std::string Label;
};

struct FormatPair {
    std::optional<std::vector<PublicFormat>> Input;
    std::optional<std::vector<PublicFormat>> Output;
};

struct FormatCatalog {
    FormatPair Vector;
    FormatPair Raster;
};

struct CatalogParam {
    std::string Name;
    std::string Type;
    bool Required = false;
    nlohmann::json Default;  // null: absent
    std::vector<std::string> Enum;
    std::string Description;
};

struct CatalogOp {
    std::string ID;
    std::string Name;
    std::string Category;
    std::vector<std::string> DatasetTypes;
    bool RequiresGeometry = false;
    bool ChangesSchema = false;
    bool ChangesCRS = false;
    bool Previewable = false;
    std::string Representation;
    bool LayerScoped = false;
    std::optional<std::vector<CatalogParam>> Parameters;
};

struct Catalog {
    std::optional<std::vector<CatalogOp>> Transformations;
};

void decode(const nlohmann::json& j, SystemInfo& v);
void decode(const nlohmann::json& j, PublicFormat& v);
void decode(const nlohmann::json& j, FormatPair& v);
void decode(const nlohmann::json& j, FormatCatalog& v);
void decode(const nlohmann::json& j, CatalogParam& v);
void decode(const nlohmann::json& j, CatalogOp& v);
void decode(const nlohmann::json& j, Catalog& v);

void to_json(nlohmann::json& j, const SystemInfo& v);
void to_json(nlohmann::json& j, const Identity& v);
void to_json(nlohmann::json& j, const Connection& v);
void to_json(nlohmann::json& j, const PublicFormat& v);
void to_json(nlohmann::json& j, const FormatPair& v);
void to_json(nlohmann::json& j, const FormatCatalog& v);
void to_json(nlohmann::json& j, const CatalogParam& v);
void to_json(nlohmann::json& j, const CatalogOp& v);
void to_json(nlohmann::json& j, const Catalog& v);

// Page-side records come back as JSON too (for example a Connection kept in the session).
void from_json(const nlohmann::json& j, Identity& v);

}  // namespace orvanta::api
