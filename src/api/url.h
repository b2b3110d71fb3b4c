#pragma once
// What a user typed as "Server URL" turned into the canonical origin, and the small URL helpers
// used across the program.

#include <optional>
#include <string>
#include <string_view>

#include "util/failure.h"

namespace orvanta::api {

// The parts of an absolute URL, as written (nothing is decoded or case-folded).
struct URLParts {
    std::string scheme;
    std::string userinfo;  // empty when absent
    bool hasUserinfo = false;
    std::string authority;  // host with optional port, as written
    std::string host;       // without port or brackets
    std::string port;       // digits, empty when absent
    std::string path;
    std::string query;  // without "?"
    std::string fragment;
};

// Parses an absolute URL with an authority ("scheme://..."); nullopt when it does not parse.
std::optional<URLParts> parseURL(std::string_view text);

util::Result<std::string> NormalizeURL(std::string_view serverURL);
std::string JoinURL(std::string_view base, std::string_view path);
std::string DisplayHost(std::string_view url);
std::string originHost(std::string_view url);

// One id as one percent-encoded path segment; control characters are refused.
util::Result<std::string> pathSegment(std::string_view id);
// Percent-encodes a query value (space as %20).
std::string queryEscape(std::string_view value);

}  // namespace orvanta::api
