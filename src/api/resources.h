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

void to_json(nlohmann::json& j, const SavedResource& v);
void to_json(nlohmann::json& j, const ProbeResult& v);
void to_json(nlohmann::json& j, const PostGISTable& v);
void to_json(nlohmann::json& j, const PostGISDiscovery& v);
void to_json(nlohmann::json& j, const SourceProject& v);
void to_json(nlohmann::json& j, const SourceGeoPackage& v);
void to_json(nlohmann::json& j, const SourceProjectInfo& v);

void decode(const nlohmann::json& j, SavedResource& v);
void decode(const nlohmann::json& j, ProbeResult& v);
void decode(const nlohmann::json& j, PostGISTable& v);
void decode(const nlohmann::json& j, PostGISDiscovery& v);
void decode(const nlohmann::json& j, SourceProject& v);
void decode(const nlohmann::json& j, SourceGeoPackage& v);
void decode(const nlohmann::json& j, SourceProjectInfo& v);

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
