#include "api/resources.h"

#include <fmt/format.h>

#include "api/decode.h"
#include "api/redact.h"
#include "util/text.h"
#include "api/url.h"
#include "util/build_config.h"

namespace orvanta::api {

namespace {

using nlohmann::json;
using wire::get;
using wire::putNonEmpty;

// What tells the two twin families apart.
struct Family {
    std::string_view base;        // "/api/v1/sources"
    std::string_view word;        // "source", in messages and unexpected-reply words
    std::string_view listKey;     // key of the list reply
    std::string_view probeDefault;  // test message when the server sends none
};

constexpr Family kSources{"/api/v1/sources", "source", "sources", "Reached the source."};
constexpr Family kDestinations{"/api/v1/destinations", "destination", "destinations", "Connected."};

std::string itemPath(const Family& f, const std::string& id) { return fmt::format("{}/{}", f.base, id); }

util::Result<SavedResource> parseSaved(const Family& f, std::string_view raw) {
    auto item = wire::decodeReply<SavedResource>(raw, f.word);
    if (!item) return std::unexpected(item.error());
    if (util::text::isBlank(item->ID)) return fail(unexpectedResponse(fmt::format("{} id", f.word)));
    item->Configuration = sanitizeConfiguration(item->Configuration);
    return item;
}

util::Result<std::vector<SavedResource>> listSaved(const Client& client, const util::Context& ctx, const Family& f) {
    auto raw = client.doJSON(ctx, "GET", f.base, std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    auto doc = json::parse(*raw, nullptr, false);
    std::vector<SavedResource> out;
    try {
        if (doc.is_discarded()) throw wire::DecodeError("not json");
        std::optional<std::vector<SavedResource>> items;
        if (!doc.is_null()) get(doc, f.listKey, items);
        if (items) out = std::move(*items);
    } catch (const std::exception&) {
        return fail(unexpectedResponse(f.listKey));
    }
    for (auto& item : out) item.Configuration = sanitizeConfiguration(item.Configuration);
    return out;
}

util::Result<SavedResource> getSaved(const Client& client, const util::Context& ctx, const Family& f,
                                     std::string_view id) {
    auto checked = resourcePathID(id, f.word);
    if (!checked) return std::unexpected(checked.error());
    auto raw = client.doJSON(ctx, "GET", itemPath(f, *checked), std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseSaved(f, *raw);
}

// Create (no id) and update share the body rules; what the user typed is sent unmasked.
util::Result<SavedResource> writeSavedResource(const Client& client, const util::Context& ctx, const Family& f,
                                               const std::optional<std::string_view>& id, std::string_view name,
                                               std::string_view type, const json& configuration) {
    const std::string_view trimmedName = util::text::trimSpace(name);
    const std::string_view trimmedType = util::text::trimSpace(type);
    if (trimmedName.empty()) return fail(configFailure(fmt::format("Enter a {} name.", f.word)));
    if (trimmedType.empty()) return fail(configFailure(fmt::format("A {} type is required.", f.word)));
    json doc = {{"name", std::string(trimmedName)},
                {"type", std::string(trimmedType)},
                {"configuration", configuration.is_null() ? json::object() : configuration}};
    auto body = encodeBody(doc, fmt::format("The {} request could not be encoded.", f.word));
    if (!body) return std::unexpected(body.error());
    std::string method = "POST";
    std::string path(f.base);
    if (id) {
        auto checked = resourcePathID(*id, f.word);
        if (!checked) return std::unexpected(checked.error());
        method = "PUT";
        path = itemPath(f, *checked);
    }
    auto raw = client.doJSON(ctx, method, path, *body, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseSaved(f, *raw);
}

util::Status deleteSaved(const Client& client, const util::Context& ctx, const Family& f, std::string_view id) {
    auto checked = resourcePathID(id, f.word);
    if (!checked) return std::unexpected(checked.error());
    auto raw = client.doJSON(ctx, "DELETE", itemPath(f, *checked), std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return {};
}

util::Result<ProbeResult> parseProbe(const Family& f, std::string_view raw) {
    auto probe = wire::decodeReply<ProbeResult>(raw, fmt::format("{} test", f.word));
    if (!probe) return std::unexpected(probe.error());
    probe->Message = std::string(util::text::trimSpace(probe->Message));
    if (probe->Message.empty()) probe->Message = std::string(f.probeDefault);
    return probe;
}

util::Result<ProbeResult> testSaved(const Client& client, const util::Context& ctx, const Family& f,
                                    std::string_view id) {
    auto checked = resourcePathID(id, f.word);
    if (!checked) return std::unexpected(checked.error());
    auto raw = client.doJSON(ctx, "POST", itemPath(f, *checked) + "/test", std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return parseProbe(f, *raw);
}

util::Result<ProbeResult> testDraft(const Client& client, const util::Context& ctx, const Family& f,
                                    std::string_view type, const json& configuration) {
    const std::string_view trimmedType = util::text::trimSpace(type);
    if (trimmedType.empty()) return fail(configFailure(fmt::format("A {} type is required.", f.word)));
    json doc = {{"type", std::string(trimmedType)},
                {"configuration", configuration.is_null() ? json::object() : configuration}};
    auto body = encodeBody(doc, fmt::format("The {} test request could not be encoded.", f.word));
    if (!body) return std::unexpected(body.error());
    auto raw = client.doJSON(ctx, "POST", fmt::format("{}/test", f.base), *body, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return parseProbe(f, *raw);
}

util::Result<PostGISDiscovery> discoverPostGIS(const Client& client, const util::Context& ctx, const Family& f,
                                               std::string_view id, std::string_view schema) {
    auto checked = resourcePathID(id, f.word);
    if (!checked) return std::unexpected(checked.error());
    std::string path = itemPath(f, *checked) + "/discover";
    const std::string_view trimmedSchema = util::text::trimSpace(schema);
    if (!trimmedSchema.empty()) {
        path += "?schema=" + formQueryValue(trimmedSchema);
    }
    auto raw = client.doJSON(ctx, "GET", path, std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return wire::decodeReply<PostGISDiscovery>(*raw, fmt::format("{} discover", f.word));
}

struct ProjectList {
    std::optional<std::vector<SourceProject>> projects;
};

void decode(const json& j, ProjectList& v) { get(j, "projects", v.projects); }

}  // namespace

// ---- records ----------------------------------------------------------------------------------

void decode(const json& j, SavedResource& v) {
    get(j, "id", v.ID);
    get(j, "name", v.Name);
    get(j, "type", v.Type);
    if (auto* c = wire::field(j, "configuration")) {
        if (!c->is_object()) throw wire::DecodeError("configuration");
        v.Configuration = *c;
    }
    get(j, "created_at", v.CreatedAt);
    get(j, "updated_at", v.UpdatedAt);
}

void to_json(json& j, const SavedResource& v) {
    j = json{{"id", v.ID}, {"name", v.Name}, {"type", v.Type},
             {"configuration", v.Configuration.is_object() ? v.Configuration : json::object()}};
    putNonEmpty(j, "created_at", v.CreatedAt);
    putNonEmpty(j, "updated_at", v.UpdatedAt);
}

void decode(const json& j, ProbeResult& v) {
    get(j, "ok", v.OK);
    get(j, "message", v.Message);
}

void to_json(json& j, const ProbeResult& v) { j = json{{"ok", v.OK}, {"message", v.Message}}; }

void decode(const json& j, PostGISTable& v) {
    get(j, "schema", v.Schema);
    get(j, "name", v.Name);
    get(j, "has_geometry", v.HasGeometry);
    get(j, "geometry_type", v.GeometryType);
    get(j, "geometry_column", v.GeometryColumn);
}

void to_json(json& j, const PostGISTable& v) {
    j = json{{"schema", v.Schema}, {"name", v.Name}, {"has_geometry", v.HasGeometry}};
    putNonEmpty(j, "geometry_type", v.GeometryType);
    putNonEmpty(j, "geometry_column", v.GeometryColumn);
}

void decode(const json& j, PostGISDiscovery& v) {
    get(j, "host", v.Host);
    get(j, "database", v.Database);
    get(j, "schemas", v.Schemas);
    std::optional<std::vector<PostGISTable>> tables;
    get(j, "tables", tables);
    if (tables) v.Tables = std::move(*tables);
    get(j, "schema", v.Schema);
}

void to_json(json& j, const PostGISDiscovery& v) {
    j = json{{"host", v.Host}, {"database", v.Database}, {"schemas", v.Schemas}};
    putNonEmpty(j, "tables", v.Tables);
    putNonEmpty(j, "schema", v.Schema);
}

void decode(const json& j, SourceProject& v) {
    get(j, "id", v.ID);
    get(j, "name", v.Name);
    get(j, "path", v.Path);
    get(j, "namespace", v.Namespace);
    get(j, "version", v.Version);
    get(j, "description", v.Description);
}

void to_json(json& j, const SourceProject& v) {
    j = json{{"id", v.ID}, {"name", v.Name}};
    putNonEmpty(j, "path", v.Path);
    putNonEmpty(j, "namespace", v.Namespace);
    putNonEmpty(j, "version", v.Version);
    putNonEmpty(j, "description", v.Description);
}

void decode(const json& j, SourceGeoPackage& v) {
    get(j, "name", v.Name);
    get(j, "path", v.Path);
    get(j, "md5", v.MD5);
    get(j, "checksum", v.Checksum);
    get(j, "size", v.Size);
}

void to_json(json& j, const SourceGeoPackage& v) {
    j = json{{"name", v.Name}, {"path", v.Path}};
    putNonEmpty(j, "md5", v.MD5);
    putNonEmpty(j, "checksum", v.Checksum);
    putNonEmpty(j, "size", v.Size);
}

void decode(const json& j, SourceProjectInfo& v) {
    if (auto* p = wire::field(j, "project")) decode(*p, v.Project);
    std::optional<std::vector<SourceGeoPackage>> packages;
    get(j, "geopackages", packages);
    if (packages) v.GeoPackages = std::move(*packages);
    get(j, "change_token", v.ChangeToken);
}

void to_json(json& j, const SourceProjectInfo& v) {
    j = json{{"project", v.Project}, {"geopackages", v.GeoPackages}};
    putNonEmpty(j, "change_token", v.ChangeToken);
}

// ---- shared checks ----------------------------------------------------------------------------

util::Result<std::string> resourcePathID(std::string_view id, std::string_view word) {
    const std::string_view trimmed = util::text::trimSpace(id);
    if (trimmed.empty()) return fail(configFailure(fmt::format("A {} id is required.", word)));
    const bool bad = trimmed.find_first_of("/\\?#") != std::string_view::npos ||
                     util::text::contains(trimmed, "..") || util::text::contains(trimmed, build::kTokenPrefix);
    if (bad) return fail(configFailure(fmt::format("That {} id is not valid.", word)));
    // Control characters are refused here too.
    auto segment = pathSegment(trimmed);
    if (!segment) return fail(configFailure(fmt::format("That {} id is not valid.", word)));
    return segment;
}

std::string formQueryValue(std::string_view value) {
    const std::string out = queryEscape(value);
    // queryEscape writes a blank as %20 and a plus sign as %2B, so every %20 is a blank.
    std::string form;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 3, "%20") == 0) {
            form += '+';
            i += 2;
        } else {
            form += out[i];
        }
    }
    return form;
}

util::Result<std::string> encodeBody(const json& body, std::string_view message) {
    try {
        return (body.is_null() ? json::object() : body).dump();
    } catch (const std::exception&) {
        return fail(configFailure(std::string(message)));
    }
}

// ---- sources ----------------------------------------------------------------------------------

util::Result<std::vector<SavedSource>> ListSources(const Client& client, const util::Context& ctx) {
    return listSaved(client, ctx, kSources);
}

util::Result<SavedSource> GetSource(const Client& client, const util::Context& ctx, std::string_view id) {
    return getSaved(client, ctx, kSources, id);
}

util::Result<SavedSource> CreateSource(const Client& client, const util::Context& ctx, std::string_view name,
                                       std::string_view type, const json& configuration) {
    return writeSavedResource(client, ctx, kSources, std::nullopt, name, type, configuration);
}

util::Result<SavedSource> UpdateSource(const Client& client, const util::Context& ctx, std::string_view id,
                                       std::string_view name, std::string_view type, const json& configuration) {
    return writeSavedResource(client, ctx, kSources, id, name, type, configuration);
}

util::Status DeleteSource(const Client& client, const util::Context& ctx, std::string_view id) {
    return deleteSaved(client, ctx, kSources, id);
}

util::Result<ProbeResult> TestSource(const Client& client, const util::Context& ctx, std::string_view id) {
    return testSaved(client, ctx, kSources, id);
}

util::Result<ProbeResult> TestSourceDraft(const Client& client, const util::Context& ctx, std::string_view type,
                                          const json& configuration) {
    return testDraft(client, ctx, kSources, type, configuration);
}

util::Result<PostGISDiscovery> DiscoverSource(const Client& client, const util::Context& ctx, std::string_view id,
                                              std::string_view schema) {
    return discoverPostGIS(client, ctx, kSources, id, schema);
}

util::Result<std::vector<SourceProject>> ListSourceProjects(const Client& client, const util::Context& ctx,
                                                            std::string_view id) {
    auto checked = resourcePathID(id, kSources.word);
    if (!checked) return std::unexpected(checked.error());
    auto raw = client.doJSON(ctx, "POST", itemPath(kSources, *checked) + "/projects", std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    auto list = wire::decodeReply<ProjectList>(*raw, "source projects");
    if (!list) return std::unexpected(list.error());
    return list->projects.value_or(std::vector<SourceProject>{});
}

util::Result<SourceProjectInfo> InspectSourceProject(const Client& client, const util::Context& ctx,
                                                     std::string_view id, const json& request) {
    auto checked = resourcePathID(id, kSources.word);
    if (!checked) return std::unexpected(checked.error());
    auto body = encodeBody(request, "The project request could not be encoded.");
    if (!body) return std::unexpected(body.error());
    auto raw = client.doJSON(ctx, "POST", itemPath(kSources, *checked) + "/inspect-project", *body, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return wire::decodeReply<SourceProjectInfo>(*raw, "source project");
}

// ---- destinations -----------------------------------------------------------------------------

util::Result<std::vector<SavedDestination>> ListDestinations(const Client& client, const util::Context& ctx) {
    return listSaved(client, ctx, kDestinations);
}

util::Result<SavedDestination> GetDestination(const Client& client, const util::Context& ctx, std::string_view id) {
    return getSaved(client, ctx, kDestinations, id);
}

util::Result<SavedDestination> CreateDestination(const Client& client, const util::Context& ctx,
                                                 std::string_view name, std::string_view type,
                                                 const json& configuration) {
    return writeSavedResource(client, ctx, kDestinations, std::nullopt, name, type, configuration);
}

util::Result<SavedDestination> UpdateDestination(const Client& client, const util::Context& ctx, std::string_view id,
                                                 std::string_view name, std::string_view type,
                                                 const json& configuration) {
    return writeSavedResource(client, ctx, kDestinations, id, name, type, configuration);
}

util::Status DeleteDestination(const Client& client, const util::Context& ctx, std::string_view id) {
    return deleteSaved(client, ctx, kDestinations, id);
}

util::Result<ProbeResult> TestDestination(const Client& client, const util::Context& ctx, std::string_view id) {
    return testSaved(client, ctx, kDestinations, id);
}

util::Result<ProbeResult> TestDestinationDraft(const Client& client, const util::Context& ctx,
                                               std::string_view type, const json& configuration) {
    return testDraft(client, ctx, kDestinations, type, configuration);
}

util::Result<PostGISDiscovery> DiscoverDestination(const Client& client, const util::Context& ctx,
                                                   std::string_view id, std::string_view schema) {
    return discoverPostGIS(client, ctx, kDestinations, id, schema);
}

}  // namespace orvanta::api
