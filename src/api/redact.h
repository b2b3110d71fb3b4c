#pragma once
// Masking of secrets in free texts and in configurations of saved resources.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvanta::api {

// Server texts longer than this are cut (at a character start) before they are redacted.
inline constexpr std::size_t kMaxServerText = 64 * 1024;
// `text` cut to at most kMaxServerText bytes, at the start of a UTF-8 character.
std::string_view capServerText(std::string_view text);

std::string Redact(std::string_view text);
std::string maskToken(std::string_view text);
std::string sanitizeSecretText(std::string_view text);
// A null value stands for an absent configuration and gives an empty object.
nlohmann::json sanitizeConfiguration(const nlohmann::json& object);
nlohmann::json sanitizeConfigValue(const nlohmann::json& value);

}  // namespace orvanta::api
