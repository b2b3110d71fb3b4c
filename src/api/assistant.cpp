/*
 * Fetches the assistant's providers and posts generation requests through Client::doJSON, then
 * checks the shape of the JSON reply before handing it on. Both calls pass a failed request
 * through unsupportedAssistant, which turns a missing route into one message about updating the
 * server and leaves other failures as they were. Generation first asks the context whether the
 * caller cancelled, so that a cancel is not reported as a server fault.
 */
#include "api/assistant.h"

#include "api/decode.h"
#include "api/errors.h"
#include "api/resources.h"
#include "util/text.h"

namespace orvanta::api {

using nlohmann::json;

namespace {

constexpr const char* kProvidersPath = "/api/v1/pipelines/authoring/assistant/providers";
constexpr const char* kGeneratePath = "/api/v1/pipelines/authoring/assistant/generate";

// A 404 that says nothing of its own: the route itself is missing on this server.
bool plainNotFound(const Error& e) {
    // A 404 with its own code or its own message is about the request and is kept. With no code,
    // "404 page not found" and a line feed trims to a match and counts as a missing route.
    if (e.status != 404) return false;
    if (!e.code.empty() && e.code != "not_found") return false;
    const std::string_view message = util::text::trimSpace(e.message);
    return message.empty() || message == "Not found." || util::text::lowerForMatch(message) == "404 page not found";
}

}  // namespace

util::Result<std::vector<AssistantProvider>> decodeAssistantProviders(std::string_view raw) {
    // Parsed here without exceptions, so that a reply lacking the "providers" key, including the
    // "null" doJSON gives for a blank body, is an unexpected response.
    auto doc = json::parse(raw, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("providers")) {
        return fail(unexpectedResponse("assistant providers"));
    }
    return decodeList<AssistantProvider>(raw, "providers", "assistant providers");
}

util::Failure unsupportedAssistant(const util::Failure& failure) {
    const Error* e = asError(failure);
    if (e == nullptr || !plainNotFound(*e)) return failure;
    Error unsupported;
    unsupported.kind = Kind::NotFound;
    unsupported.message = "This Orvanta Server does not support the AI Assistant. Update the server, then refresh providers.";
    unsupported.status = 404;
    unsupported.code = "assistant_unsupported";
    return toFailure(std::move(unsupported));
}

util::Result<std::vector<AssistantProvider>> ListAssistantProviders(const Client& client, const util::Context& ctx) {
    auto raw = client.doJSON(ctx, "GET", kProvidersPath, std::nullopt, kShortWait);
    if (!raw) return std::unexpected(unsupportedAssistant(raw.error()));
    return decodeAssistantProviders(*raw);
}

util::Result<json> GenerateAssistant(const Client& client, const util::Context& ctx, const json& request) {
    auto body = encodeBody(request, "The assistant request could not be sent.");
    if (!body) return std::unexpected(body.error());
    auto raw = client.doJSON(ctx, "POST", kGeneratePath, *body, kAssistantWait);
    if (!raw) {
        // The caller's cancel, not the assistant wait running out (that is a time-out).
        if (auto ended = ctx.err(); ended && ended->is<util::Canceled>()) {
            Error canceled;
            canceled.kind = Kind::Config;
            canceled.message = "Generation was canceled.";
            canceled.code = "canceled";
            return fail(std::move(canceled));
        }
        return std::unexpected(unsupportedAssistant(raw.error()));
    }
    auto doc = json::parse(*raw, nullptr, false);
    // Must come before the object test, which null would fail; invalid text parses to a discarded
    // value and fails there.
    if (doc.is_null()) return json::object();  // a blank reply
    if (!doc.is_object()) return fail(unexpectedResponse("assistant"));
    return doc;
}

}  // namespace orvanta::api
