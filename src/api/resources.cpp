/*
 * Turns calls on two kinds of saved connection settings into HTTP requests and decodes the
 * replies. Most public functions only pass a constant Family to a shared helper, which takes its
 * path and message words from it. A helper checks and encodes its input first, so refused input
 * comes back as an error before a request is sent; then it calls the client and decodes the raw
 * reply. Saved records pass through sanitizeConfiguration on both the single-record and the list
 * path. Nothing is kept between calls, and failures travel back as Result or Status values.
 */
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

// What tells the two twin families apart.
struct Family {
    // Must not end in a slash: itemPath and the draft test add their own.
    std::string_view base;        // "/api/v1/sources"
    std::string_view word;        // "source", in messages and unexpected-reply words
    // Also serves as the label that listSaved gives decodeList.
    std::string_view listKey;     // key of the list reply
    std::string_view probeDefault;  // test message when the server sends none
};

// The initializers are positional and all four fields have the same type, so two swapped strings
// would still compile.
constexpr Family kSources{"/api/v1/sources", "source", "sources", "Reached the source."};
constexpr Family kDestinations{"/api/v1/destinations", "destination", "destinations", "Connected."};

// Inserts `id` as it is, so callers pass the escaped result of resourcePathID, not the raw
// argument.
std::string itemPath(const Family& f, const std::string& id) { return fmt::format("{}/{}", f.base, id); }

// Shared end of get, create and update, so a single record cannot reach the caller through them
// without the id check and the masking.
util::Result<SavedResource> parseSaved(const Family& f, std::string_view raw) {
    auto item = decodeReply<SavedResource>(raw, f.word);
    if (!item) return std::unexpected(item.error());
    if (util::text::isBlank(item->ID)) return fail(unexpectedResponse(fmt::format("{} id", f.word)));
    // Drops entries with secret key names at any depth and masks strings that contain the token
    // prefix: {"host":"db","password":"x"} becomes {"host":"db"}. A configuration that is not an
    // object becomes {}.
    item->Configuration = sanitizeConfiguration(item->Configuration);
    return item;
}

util::Result<std::vector<SavedResource>> listSaved(const Client& client, const util::Context& ctx, const Family& f) {
    auto raw = client.doJSON(ctx, "GET", f.base, std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    auto items = decodeList<SavedResource>(*raw, f.listKey, f.listKey);
    if (!items) return items;
    // A reference into the result, so the masking below changes the very records that are
    // returned.
    std::vector<SavedResource>& out = *items;
    for (auto& item : out) item.Configuration = sanitizeConfiguration(item.Configuration);
    return items;
}

// The order matters: the id is checked and escaped before it becomes part of the path, and a
// refused id ends the call without a request.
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
    // Name and type are judged after trimming, so a name of blanks counts as missing, and the
    // trimmed text is what gets sent.
    const std::string_view trimmedName = util::text::trimSpace(name);
    const std::string_view trimmedType = util::text::trimSpace(type);
    if (trimmedName.empty()) return fail(configFailure(fmt::format("Enter a {} name.", f.word)));
    if (trimmedType.empty()) return fail(configFailure(fmt::format("A {} type is required.", f.word)));
    // A null configuration is sent as {}. Configurations read through this API lack the secret
    // entries removed by masking, so sending one back unchanged sends a body without them.
    json doc = {{"name", std::string(trimmedName)},
                {"type", std::string(trimmedType)},
                {"configuration", configuration.is_null() ? json::object() : configuration}};
    auto body = encodeBody(doc, fmt::format("The {} request could not be encoded.", f.word));
    if (!body) return std::unexpected(body.error());
    std::string method = "POST";
    std::string path(f.base);
    // Presence of the optional decides between POST and PUT, not its content: an id that is
    // present but blank fails in resourcePathID and never turns an update into a create.
    if (id) {
        auto checked = resourcePathID(*id, f.word);
        if (!checked) return std::unexpected(checked.error());
        method = "PUT";
        path = itemPath(f, *checked);
    }
    auto raw = client.doJSON(ctx, method, path, *body, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    // An error from here arises after the server has answered, so it does not prove that nothing
    // was saved.
    return parseSaved(f, *raw);
}

util::Status deleteSaved(const Client& client, const util::Context& ctx, const Family& f, std::string_view id) {
    auto checked = resourcePathID(id, f.word);
    if (!checked) return std::unexpected(checked.error());
    auto raw = client.doJSON(ctx, "DELETE", itemPath(f, *checked), std::nullopt, kShortWait);
    // Only the failure matters; the text of a successful reply is ignored.
    if (!raw) return std::unexpected(raw.error());
    return {};
}

// A test that ran but failed is still a successful Result with OK false, so callers have to look
// at OK as well as at the error.
util::Result<ProbeResult> parseProbe(const Family& f, std::string_view raw) {
    auto probe = decodeReply<ProbeResult>(raw, fmt::format("{} test", f.word));
    if (!probe) return std::unexpected(probe.error());
    probe->Message = std::string(util::text::trimSpace(probe->Message));
    if (probe->Message.empty()) probe->Message = std::string(f.probeDefault);
    return probe;
}

util::Result<ProbeResult> testSaved(const Client& client, const util::Context& ctx, const Family& f,
                                    std::string_view id) {
    auto checked = resourcePathID(id, f.word);
    if (!checked) return std::unexpected(checked.error());
    // Sent without a body, since the id in the path names the settings to test. Like the other
    // calls that test, discover or inspect, it waits for client.longWait() instead of kShortWait.
    auto raw = client.doJSON(ctx, "POST", itemPath(f, *checked) + "/test", std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return parseProbe(f, *raw);
}

// Tests settings that need no saved record: type and configuration travel in the body, and the
// path is the family base plus "/test", with no id.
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
    // A blank schema leaves the parameter out altogether. With id "7" and schema "my data" the
    // path for a source is /api/v1/sources/7/discover?schema=my+data.
    if (!trimmedSchema.empty()) {
        path += "?schema=" + formQueryValue(trimmedSchema);
    }
    auto raw = client.doJSON(ctx, "GET", path, std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return decodeReply<PostGISDiscovery>(*raw, fmt::format("{} discover", f.word));
}

}  // namespace

// ---- shared checks ----------------------------------------------------------------------------

util::Result<std::string> resourcePathID(std::string_view id, std::string_view word) {
    const std::string_view trimmed = util::text::trimSpace(id);
    if (trimmed.empty()) return fail(configFailure(fmt::format("A {} id is required.", word)));
    // Checked on the raw text, before escaping could hide a delimiter: "a/b" and "a..b" are both
    // refused. The messages do not repeat the id, so a token put in its place is not echoed.
    const bool bad = trimmed.find_first_of("/\\?#") != std::string_view::npos ||
                     util::text::contains(trimmed, "..") || util::text::contains(trimmed, build::kTokenPrefix);
    if (bad) return fail(configFailure(fmt::format("That {} id is not valid.", word)));
    // Control characters are refused here too.
    auto segment = pathSegment(trimmed);
    // The error of pathSegment is replaced, so the caller sees the same message for each kind of
    // invalid id.
    if (!segment) return fail(configFailure(fmt::format("That {} id is not valid.", word)));
    // Already escaped; escaping it again would change the id.
    return segment;
}

std::string formQueryValue(std::string_view value) {
    const std::string out = queryEscape(value);
    // queryEscape writes a blank as %20 and a plus sign as %2B, so every %20 is a blank.
    std::string form;
    // "my data+1" is escaped to "my%20data%2B1" and leaves here as "my+data%2B1". Near the end,
    // compare sees fewer than three characters and simply does not match.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 3, "%20") == 0) {
            form += '+';
            // Together with the loop's own increment this skips the three characters of "%20".
            i += 2;
        } else {
            form += out[i];
        }
    }
    return form;
}

util::Result<std::string> encodeBody(const json& body, std::string_view message) {
    // dump() throws when a string is not valid UTF-8; the catch turns that into an ordinary error
    // so that no exception leaves the request functions.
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
    // The plain id converts to an engaged optional even when it is empty, which selects the update
    // branch.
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
    // Uses kSources directly instead of taking a Family, as there is no counterpart for
    // destinations.
    auto checked = resourcePathID(id, kSources.word);
    if (!checked) return std::unexpected(checked.error());
    auto raw = client.doJSON(ctx, "POST", itemPath(kSources, *checked) + "/projects", std::nullopt, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return decodeList<SourceProject>(*raw, "projects", "source projects");
}

util::Result<SourceProjectInfo> InspectSourceProject(const Client& client, const util::Context& ctx,
                                                     std::string_view id, const json& request) {
    auto checked = resourcePathID(id, kSources.word);
    if (!checked) return std::unexpected(checked.error());
    // A null request is sent as {}, and one that cannot be encoded ends the call before the client
    // is used.
    auto body = encodeBody(request, "The project request could not be encoded.");
    if (!body) return std::unexpected(body.error());
    auto raw = client.doJSON(ctx, "POST", itemPath(kSources, *checked) + "/inspect-project", *body, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return decodeReply<SourceProjectInfo>(*raw, "source project");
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
    // nullopt selects POST on the base path. SavedDestination and SavedSource are one type, so the
    // shared helper's result is returned without conversion, and the compiler will not notice if
    // the two are mixed up.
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
    // Passing kDestinations also sets the wording: a blank type gives "A destination type is
    // required."
    return testDraft(client, ctx, kDestinations, type, configuration);
}

util::Result<PostGISDiscovery> DiscoverDestination(const Client& client, const util::Context& ctx,
                                                   std::string_view id, std::string_view schema) {
    // The id is checked before the schema is looked at, so a blank id gives "A destination id is
    // required." whatever the schema holds.
    return discoverPostGIS(client, ctx, kDestinations, id, schema);
}

}  // namespace orvanta::api
