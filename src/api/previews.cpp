/*
 * Fetches table and map previews of a workspace, and reads or saves its pipeline. Requests build
 * their path through one helper, so a blank id fails before anything is sent. A preview takes one
 * of two routes: it is decoded into a record, or, for the page, its reply is split so that the
 * small fields are decoded and rewritten while the bulky member is passed on as text. A save
 * returns the state decoded from the server's reply, not the one passed in.
 */
#include "api/previews.h"

#include <fmt/format.h>

#include "api/decode.h"
#include "api/errors.h"
#include "api/json_text.h"
#include "util/text.h"
#include "api/url.h"

namespace orvanta::api {

using nlohmann::json;
using util::text::isBlank;
using util::text::trimSpace;

namespace {

// A form-encoded query value: unreserved characters stay, a blank becomes "+".
std::string formEscape(std::string_view value) {
    // Works on the escaped text, where a blank shows up as "%20": "a%20b" becomes "a+b". Near the
    // end compare sees fewer than three characters and does not match, so it needs no length
    // check.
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

// The id is trimmed and escaped as one path segment, but `tail` is appended as it stands, so
// callers must pass it with its leading slash and any query already encoded.
util::Result<std::string> workspacePath(std::string_view id, std::string_view tail) {
    std::string_view trimmed = trimSpace(id);
    if (trimmed.empty()) return std::unexpected(configFailure("A workspace id is required."));
    auto segment = pathSegment(trimmed);
    if (!segment) return std::unexpected(segment.error());
    return "/api/v1/workspaces/" + *segment + std::string(tail);
}

// The reply text of GET /api/v1/workspaces/<id>/<kind><query>.
util::Result<std::string> fetchPreview(const Client& client, const util::Context& ctx, std::string_view id,
                                       std::string_view kind, const std::string& query) {
    std::string tail = "/";
    tail.append(kind).append(query);
    auto path = workspacePath(id, tail);
    if (!path) return std::unexpected(path.error());
    // Previews use the client's long wait, unlike the pipeline calls below, which use the short
    // one.
    return client.doJSON(ctx, "GET", *path, std::nullopt, client.longWait());
}

// `kind` serves twice: as the last path segment and as the word handed to decodeReply.
template <class T>
util::Result<T> getPreview(const Client& client, const util::Context& ctx, std::string_view id, std::string_view kind,
                           const std::string& query) {
    auto raw = fetchPreview(client, ctx, id, kind, query);
    if (!raw) return std::unexpected(raw.error());
    return decodeReply<T>(*raw, kind);
}

// A preview reply as the page receives it, without building it into a document: the record's own
// fields are decoded and written again in wire order as any record's, and the bulky last one
// (`bulkKey`: the rows, the GeoJSON) is handed on as the server's text, checked but not parsed.
template <class T>
util::Result<RawJSON> previewText(std::string_view raw, std::string_view word, std::string_view bulkKey, bool rowsOfObjects) {
    // The parts are views into `raw`, which must stay alive until the output has been built.
    auto parts = jsontext::members(raw);
    if (!parts) {
        // Blank and null are the zero record; anything else that is not an object is a bad reply.
        auto zero = decodeReply<T>(raw, word);
        if (!zero) return std::unexpected(zero.error());
        return RawJSON{nlohmann::ordered_json(*zero).dump()};
    }
    std::string small = "{";
    std::string_view bulk;
    for (const auto& part : *parts) {
        // Keys are compared as written. One spelled with escapes does not match, so it goes into
        // `small` and is decoded with the other fields. For
        // {"layer":"a","rows":[{"x":1}],"truncated":false}, `small` ends as
        // {"layer":"a","truncated":false} and `bulk` as [{"x":1}].
        if (part.key == bulkKey) {
            bulk = part.value;  // the last one counts, as when the reply is parsed
            continue;
        }
        if (small.size() > 1) small += ',';
        small.append("\"").append(part.key).append("\":").append(part.value);
    }
    small += '}';
    auto record = decodeReply<T>(small, word);
    if (!record) return std::unexpected(record.error());
    nlohmann::ordered_json head = *record;
    // Taken before the erase: this is how the record itself writes the bulk field when the reply
    // gave no usable one. The erase then keeps the key from being written twice.
    std::string fallback = head[std::string(bulkKey)].dump();
    head.erase(std::string(bulkKey));
    // A null counts as missing. A scanned value has at least one character, so an empty `bulk` can
    // only mean that there is nothing to hand on.
    if (bulk == "null") bulk = {};
    if (!bulk.empty() && rowsOfObjects) {
        // A list of objects (or nulls), as the record's rule asks.
        auto rows = jsontext::elements(bulk);
        // The whole reply has already passed the scanner, so a failure here means that the value
        // is not an array.
        if (!rows) return fail(unexpectedResponse(word));
        for (const auto& row : *rows) {
            // The first character is enough to tell the type, since the text is known to be valid
            // and only an object starts with a brace.
            if (row.value.front() != '{' && row.value != "null") return fail(unexpectedResponse(word));
        }
    }
    // `fallback` lives at function scope because this view may point into it until the text is
    // appended.
    const std::string_view value = bulk.empty() ? std::string_view(fallback) : bulk;
    // Compact output with non-ASCII characters left as they are; the replace handler substitutes
    // invalid UTF-8 where the default one would throw.
    std::string out = head.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out.reserve(out.size() + bulkKey.size() + value.size() + 8);  // one allocation of the whole text
    // Reopens the object to add the bulk member at the end, its place in both field tables:
    // {"layer":"a"} becomes {"layer":"a","rows":[{"x":1}]}. If no other field was written, only
    // "{" is left and the comma is skipped.
    out.pop_back();  // the closing brace
    if (out.size() > 1) out += ',';
    out.append("\"").append(bulkKey).append("\":");
    out.append(value);
    out += '}';
    return RawJSON{std::move(out)};
}

util::Result<RawJSON> getPreviewText(const Client& client, const util::Context& ctx, std::string_view id,
                                     std::string_view kind, const std::string& query, bool spatial) {
    auto raw = fetchPreview(client, ctx, id, kind, query);
    if (!raw) return std::unexpected(raw.error());
    // `spatial` must agree with `kind`, since it picks the record type and the bulk key. GeoJSON
    // of any JSON type is passed on, while rows must be a list of objects or nulls.
    if (spatial) return previewText<SpatialPreview>(*raw, kind, "geojson", false);
    return previewText<DataPreview>(*raw, kind, "rows", true);
}

util::Result<TransformState> parseTransformState(std::string_view raw) {
    // A missing or null "operations" is decoded as an empty list already.
    return decodeReply<TransformState>(raw, "transformations");
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

bool TransformState::Empty() const {
    if (!isBlank(SQL)) return false;
    if (Python.is_object()) {
        auto script = Python.find("script");
        // The type test must come first, because get_ref throws when the value is not a string.
        // Other keys in Python do not make the state count as changed.
        if (script != Python.end() && script->is_string() && !isBlank(script->get_ref<const std::string&>())) return false;
    }
    // Tests presence, not size: a list that is present but empty still counts as a column choice.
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
    // previewQuery(" roads ", 50, "") gives "?layer=roads&limit=50". A limit of zero or less is
    // left out, which is why the spatial calls pass 0.
    std::vector<std::string> pairs;  // in key order: bbox, layer, limit
    if (!isBlank(bbox)) pairs.push_back("bbox=" + formEscape(trimSpace(bbox)));
    if (!isBlank(layer)) pairs.push_back("layer=" + formEscape(trimSpace(layer)));
    if (limit > 0) pairs.push_back(fmt::format("limit={}", limit));
    std::string out;
    for (const auto& pair : pairs) out += (out.empty() ? "?" : "&") + pair;
    return out;
}

std::optional<std::string> encodeTransformState(const TransformState& state) {
    // The operations array is written even when empty, while the other keys appear only when set.
    // The workspace id is not written at all.
    json body = {{"operations", json::array()}};
    for (const auto& op : state.Operations) body["operations"].push_back(op);
    if (!state.Layers.empty()) body["layers"] = state.Layers;
    if (!isBlank(state.SQL)) body["sql"] = std::string(trimSpace(state.SQL));
    if (state.Python.is_object() && !state.Python.empty()) body["python"] = state.Python;
    // An empty list is sent as [], so the server can tell it from an absent choice.
    if (state.KeepColumns) body["keep_columns"] = *state.KeepColumns;
    // dump throws on strings that are not valid UTF-8; the caller gets nullopt instead of an
    // exception.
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
    // The path and the body are both prepared before the PUT, so a bad id or a state that cannot
    // be encoded fails without a request.
    auto path = workspacePath(id, "/transformations");
    if (!path) return std::unexpected(path.error());
    auto body = encodeTransformState(state);
    if (!body) return std::unexpected(configFailure("The transformation pipeline could not be encoded."));
    auto raw = client.doJSON(ctx, "PUT", *path, *body, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseTransformState(*raw);
}

util::Result<RawJSON> DataPreviewText(std::string_view raw, std::string_view word) {
    return previewText<DataPreview>(raw, word, "rows", true);
}

util::Result<RawJSON> SpatialPreviewText(std::string_view raw, std::string_view word) {
    return previewText<SpatialPreview>(raw, word, "geojson", false);
}

// `transformed` changes only the path segment; both kinds of reply go through the same rewriting
// and row checks.
util::Result<RawJSON> GetDataPreviewForPage(const Client& client, const util::Context& ctx, std::string_view id,
                                            std::string_view layer, int limit, bool transformed) {
    return getPreviewText(client, ctx, id, transformed ? "transform-preview" : "data-preview",
                          previewQuery(layer, limit, {}), false);
}

// As with the table previews, the flag only selects the endpoint, and a blank bbox is left out of
// the query.
util::Result<RawJSON> GetSpatialPreviewForPage(const Client& client, const util::Context& ctx, std::string_view id,
                                               std::string_view layer, std::string_view bbox, bool transformed) {
    return getPreviewText(client, ctx, id, transformed ? "transform-spatial-preview" : "spatial-preview",
                          previewQuery(layer, 0, bbox), true);
}

}  // namespace orvanta::api
