#pragma once
// Saved Sources and Destinations: named connection settings kept on the server. The two families
// differ only in their path, the word used in messages and the default test message; only
// Sources have remote projects. Every configuration that comes back is masked before the caller
// sees it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/record.h"

namespace orvanta::api {

struct SavedResource {
    std::string ID;
    std::string Name;
    std::string Type;
    nlohmann::json Configuration = nlohmann::json::object();
    std::string CreatedAt;
    std::string UpdatedAt;
};
using SavedSource = SavedResource;
using SavedDestination = SavedResource;

struct ProbeResult {
    bool OK = false;
    std::string Message;
};

struct PostGISTable {
    std::string Schema;
    std::string Name;
    bool HasGeometry = false;
    std::string GeometryType;
    std::string GeometryColumn;
};

struct PostGISDiscovery {
    std::string Host;
    std::string Database;
    std::vector<std::string> Schemas;
    std::vector<PostGISTable> Tables;
    std::string Schema;
};

struct SourceProject {
    std::string ID;
    std::string Name;
    std::string Path;
    std::string Namespace;
    std::string Version;
    std::string Description;
};

struct SourceGeoPackage {
    std::string Name;
    std::string Path;
    std::string MD5;
    std::string Checksum;
    std::int64_t Size = 0;
};

struct SourceProjectInfo {
    SourceProject Project;
    std::vector<SourceGeoPackage> GeoPackages;
    std::string ChangeToken;
};

// Field tables: wire keys in wire order, with their null/absent rules (util/wire.h).

constexpr auto wireFields(const SavedResource*) {
    using namespace wire;
    using R = SavedResource;
    return std::tuple{field("id", &R::ID),
                      field("name", &R::Name),
                      field("type", &R::Type),
                      field("configuration", &R::Configuration, Object),
                      field("created_at", &R::CreatedAt, OmitEmpty),
                      field("updated_at", &R::UpdatedAt, OmitEmpty)};
}

constexpr auto wireFields(const ProbeResult*) {
    return std::tuple{wire::field("ok", &ProbeResult::OK), wire::field("message", &ProbeResult::Message)};
}

constexpr auto wireFields(const PostGISTable*) {
    using namespace wire;
    using R = PostGISTable;
    return std::tuple{field("schema", &R::Schema), field("name", &R::Name), field("has_geometry", &R::HasGeometry),
                      field("geometry_type", &R::GeometryType, OmitEmpty),
                      field("geometry_column", &R::GeometryColumn, OmitEmpty)};
}

constexpr auto wireFields(const PostGISDiscovery*) {
    using namespace wire;
    using R = PostGISDiscovery;
    return std::tuple{field("host", &R::Host), field("database", &R::Database), field("schemas", &R::Schemas),
                      field("tables", &R::Tables, OmitEmpty), field("schema", &R::Schema, OmitEmpty)};
}

constexpr auto wireFields(const SourceProject*) {
    using namespace wire;
    using R = SourceProject;
    return std::tuple{field("id", &R::ID),
                      field("name", &R::Name),
                      field("path", &R::Path, OmitEmpty),
                      field("namespace", &R::Namespace, OmitEmpty),
                      field("version", &R::Version, OmitEmpty),
                      field("description", &R::Description, OmitEmpty)};
}

constexpr auto wireFields(const SourceGeoPackage*) {
    using namespace wire;
    using R = SourceGeoPackage;
    return std::tuple{field("name", &R::Name), field("path", &R::Path), field("md5", &R::MD5, OmitEmpty),
                      field("checksum", &R::Checksum, OmitEmpty), field("size", &R::Size, OmitEmpty)};
}

constexpr auto wireFields(const SourceProjectInfo*) {
    using namespace wire;
    using R = SourceProjectInfo;
    return std::tuple{field("project", &R::Project), field("geopackages", &R::GeoPackages),
                      field("change_token", &R::ChangeToken, OmitEmpty)};
}

// The id check shared by every saved-resource and job path: trimmed, not empty, free of path
// and query delimiters, ".." and anything token-like; then escaped as one path segment. `word`
// names the id in the messages ("A job id is required.", "That job id is not valid.").
util::Result<std::string> resourcePathID(std::string_view id, std::string_view word);

// A query value in form encoding (a blank is "+"), as the server's query parser reads it.
std::string formQueryValue(std::string_view value);

// A configuration or request object given by the page: null means absent and is sent as {}.
// Fails (with `message`, kind "config") when the object cannot be written as JSON text.
util::Result<std::string> encodeBody(const nlohmann::json& body, std::string_view message);

// Sources. `configuration` and `request` may be null (absent).
util::Result<std::vector<SavedSource>> ListSources(const Client& client, const util::Context& ctx);
util::Result<SavedSource> GetSource(const Client& client, const util::Context& ctx, std::string_view id);
util::Result<SavedSource> CreateSource(const Client& client, const util::Context& ctx, std::string_view name,
                                       std::string_view type, const nlohmann::json& configuration);
util::Result<SavedSource> UpdateSource(const Client& client, const util::Context& ctx, std::string_view id,
                                       std::string_view name, std::string_view type,
                                       const nlohmann::json& configuration);
util::Status DeleteSource(const Client& client, const util::Context& ctx, std::string_view id);
util::Result<ProbeResult> TestSource(const Client& client, const util::Context& ctx, std::string_view id);
util::Result<ProbeResult> TestSourceDraft(const Client& client, const util::Context& ctx, std::string_view type,
                                          const nlohmann::json& configuration);
util::Result<PostGISDiscovery> DiscoverSource(const Client& client, const util::Context& ctx, std::string_view id,
                                              std::string_view schema);
util::Result<std::vector<SourceProject>> ListSourceProjects(const Client& client, const util::Context& ctx,
                                                            std::string_view id);
util::Result<SourceProjectInfo> InspectSourceProject(const Client& client, const util::Context& ctx,
                                                     std::string_view id, const nlohmann::json& request);

// Destinations.
util::Result<std::vector<SavedDestination>> ListDestinations(const Client& client, const util::Context& ctx);
util::Result<SavedDestination> GetDestination(const Client& client, const util::Context& ctx, std::string_view id);
util::Result<SavedDestination> CreateDestination(const Client& client, const util::Context& ctx,
                                                 std::string_view name, std::string_view type,
                                                 const nlohmann::json& configuration);
util::Result<SavedDestination> UpdateDestination(const Client& client, const util::Context& ctx, std::string_view id,
                                                 std::string_view name, std::string_view type,
                                                 const nlohmann::json& configuration);
util::Status DeleteDestination(const Client& client, const util::Context& ctx, std::string_view id);
util::Result<ProbeResult> TestDestination(const Client& client, const util::Context& ctx, std::string_view id);
util::Result<ProbeResult> TestDestinationDraft(const Client& client, const util::Context& ctx,
                                               std::string_view type, const nlohmann::json& configuration);
util::Result<PostGISDiscovery> DiscoverDestination(const Client& client, const util::Context& ctx,
                                                   std::string_view id, std::string_view schema);

}  // namespace orvanta::api
