/*
 * Defines plain records for the server's replies and, for each, a table that ties its members to
 * their JSON keys. The tables are overloads of wireFields chosen by a pointer to the record type;
 * the pointer is unnamed and never read, so it serves as a tag. Each entry pairs a key with a
 * member pointer and, in places, a flag for empty or absent values. Nested records such as a
 * catalog, its operations and their parameters each have their own table. A member without an
 * entry has no key in its record's table.
 */
#pragma once
// Records of the server's system, identity and catalog endpoints, with their wire keys.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/record.h"

namespace orvanta::api {

struct SystemInfo {
    std::string GDALVersion;
    std::string Runtime;
    std::string Deployment;
    // Signed 64-bit counts that start at zero. looksLikeSystem takes a GDAL or vector count above
    // zero as evidence of a system reply; the raster count plays no part there.
    std::int64_t GDALDriverCount = 0;
    std::int64_t VectorDriverCount = 0;
    std::int64_t RasterDriverCount = 0;
    std::map<std::string, bool> Features;
};

// A default-constructed value means "not logged in": GetIdentity returns exactly that when the
// server reports no authenticated account.
struct Identity {
    bool Authenticated = false;
    std::string Username;
    std::string AuthMethod;
    std::vector<std::string> Scopes;

    bool HasScope(std::string_view scope) const;
};

// What Verify learned about a server. Username and Identity are filled together or not at all,
// whereas System is set on each successful Verify.
struct Connection {
    std::string ServerURL;
    std::string Host;
    bool Authenticated = false;
    std::string Username;
    std::string Deployment;
    std::string GDALVersion;
    std::optional<SystemInfo> System;
    // The type is written with its namespace because the member has the same name; inside this
    // struct a plain Identity would clash with it.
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

// The optional wrapper keeps a missing list (nullopt) apart from a list that is present but empty,
// a difference a plain vector would lose.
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
    // Optional for the same reason as the lists of FormatPair: "no list" and "a list of zero
    // parameters" stay different values.
    std::optional<std::vector<CatalogParam>> Parameters;
};

struct Catalog {
    std::optional<std::vector<CatalogOp>> Transformations;
};

// Field tables: wire keys in wire order, with their null/absent rules (util/wire.h).

constexpr auto wireFields(const SystemInfo*) {
    using namespace wire;
    using R = SystemInfo;
    // The strings are the contract with the server, and the member pointers tie them to C++ names,
    // so renaming a member leaves the JSON unchanged while editing a string changes it.
    return std::tuple{field("gdal_version", &R::GDALVersion),
                      field("runtime", &R::Runtime),
                      field("deployment", &R::Deployment),
                      field("gdal_driver_count", &R::GDALDriverCount),
                      field("vector_driver_count", &R::VectorDriverCount),
                      field("raster_driver_count", &R::RasterDriverCount),
                      field("features", &R::Features, OmitEmpty)};
}

constexpr auto wireFields(const Identity*) {
    using namespace wire;
    using R = Identity;
    return std::tuple{field("authenticated", &R::Authenticated),
                      field("username", &R::Username, OmitEmpty),
                      field("auth_method", &R::AuthMethod, OmitEmpty),
                      field("scopes", &R::Scopes, OmitEmpty)};
}

constexpr auto wireFields(const Connection*) {
    using namespace wire;
    using R = Connection;
    // The two optional records carry OmitAbsent, which goes by whether they are set; the strings
    // that may be blank carry OmitEmpty. ServerURL, Host and Authenticated have no flag.
    return std::tuple{field("server_url", &R::ServerURL),
                      field("host", &R::Host),
                      field("authenticated", &R::Authenticated),
                      field("username", &R::Username, OmitEmpty),
                      field("deployment", &R::Deployment, OmitEmpty),
                      field("gdal_version", &R::GDALVersion, OmitEmpty),
                      field("system", &R::System, OmitAbsent),
                      field("identity", &R::Identity, OmitAbsent)};
}

constexpr auto wireFields(const PublicFormat*) {
    using namespace wire;
    using R = PublicFormat;
    // Common, MultiFile and Directory are flagged OmitEmpty, but Read and Write are not, so the
    // two groups of booleans follow different rules when false.
    return std::tuple{field("id", &R::ID),
                      field("name", &R::Name),
                      field("extensions", &R::Extensions),
                      field("read", &R::Read),
                      field("write", &R::Write),
                      field("driver", &R::Driver),
                      field("common", &R::Common, OmitEmpty),
                      field("multi_file", &R::MultiFile, OmitEmpty),
                      field("directory", &R::Directory, OmitEmpty),
                      field("label", &R::Label)};
}

// A missing list reaches the page as null.
constexpr auto wireFields(const FormatPair*) {
    return std::tuple{wire::field("input", &FormatPair::Input), wire::field("output", &FormatPair::Output)};
}

constexpr auto wireFields(const FormatCatalog*) {
    return std::tuple{wire::field("vector", &FormatCatalog::Vector), wire::field("raster", &FormatCatalog::Raster)};
}

constexpr auto wireFields(const CatalogParam*) {
    using namespace wire;
    using R = CatalogParam;
    // Default holds any JSON value, as a parameter's default may be a number, a string or a list;
    // null stands for "none", hence OmitAbsent rather than OmitEmpty.
    return std::tuple{field("name", &R::Name),
                      field("type", &R::Type),
                      field("required", &R::Required),
                      field("default", &R::Default, OmitAbsent),
                      field("enum", &R::Enum, OmitEmpty),
                      field("description", &R::Description, OmitEmpty)};
}

constexpr auto wireFields(const CatalogOp*) {
    using namespace wire;
    using R = CatalogOp;
    // No entry here has an omit flag, Parameters included, although that member is optional.
    return std::tuple{field("id", &R::ID),
                      field("name", &R::Name),
                      field("category", &R::Category),
                      field("dataset_types", &R::DatasetTypes),
                      field("requires_geometry", &R::RequiresGeometry),
                      field("changes_schema", &R::ChangesSchema),
                      field("changes_crs", &R::ChangesCRS),
                      field("previewable", &R::Previewable),
                      field("representation", &R::Representation),
                      field("layer_scoped", &R::LayerScoped),
                      field("parameters", &R::Parameters)};
}

constexpr auto wireFields(const Catalog*) { return std::tuple{wire::field("transformations", &Catalog::Transformations)}; }

}  // namespace orvanta::api
