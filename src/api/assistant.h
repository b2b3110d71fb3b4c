#pragma once
// The server's pipeline assistant: the AI providers configured on the server and the generation
// of a pipeline draft from a plain-language request. Requests and results are open objects that
// pass through unchanged. Older servers lack these endpoints; that case reads as one clear
// message instead of a bare "Not found.".

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/record.h"

namespace orvanta::api {

struct AssistantProvider {
    std::string ID;
    std::string Name;
    std::string Type;
    std::string Model;
    bool IsDefault = false;
    bool HasKey = false;
};

constexpr auto wireFields(const AssistantProvider*) {
    using namespace wire;
    using R = AssistantProvider;
    return std::tuple{field("id", &R::ID),       field("name", &R::Name),           field("provider_type", &R::Type),
                      field("model", &R::Model), field("is_default", &R::IsDefault), field("has_key", &R::HasKey)};
}

util::Result<std::vector<AssistantProvider>> ListAssistantProviders(const Client& client, const util::Context& ctx);
// Runs under the assistant wait and ends early when `ctx` is cancelled, with "Generation was
// canceled." (code "canceled"). `request` may be null (sent as {}).
util::Result<nlohmann::json> GenerateAssistant(const Client& client, const util::Context& ctx,
                                               const nlohmann::json& request);

// Internal steps, exposed for tests.
util::Result<std::vector<AssistantProvider>> decodeAssistantProviders(std::string_view raw);
util::Failure unsupportedAssistant(const util::Failure& failure);

}  // namespace orvanta::api
