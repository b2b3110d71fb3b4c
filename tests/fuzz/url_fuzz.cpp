// Fuzzes what the user types as a server address and the URL helpers every request goes through:
// a normalised address normalises to itself, parses, and holds nothing a request line may not;
// path segments and query values decode back to what was encoded.

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/url.h"
#include "fuzz_util.h"
#include "util/text.h"

using namespace orvanta;
using fuzz::require;

namespace {

// Decodes %XX only where two characters follow the '%': "%41" becomes "A", while a trailing "%4"
// is copied as it stands. std::stoi throws on "%zz", so callers run unreservedOrEscape on the
// string first. A '+' stays a '+', so a space written that way would fail the comparison.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool unreservedOrEscape(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up fall under the c >= 0x7f test below.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // A '%' needs both of its digits inside the string: "%4" has i + 2 == size and is
            // refused.
            if (i + 2 >= s.size()) return false;
            if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                return false;
            }
            i += 2;
            continue;
        }
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto normalized = api::NormalizeURL(text)) {
        auto again = api::NormalizeURL(*normalized);
        // A second pass must change nothing, or an address saved and read again could drift.
        require(again && *again == *normalized);
        auto parts = api::parseURL(*normalized);
        require(parts.has_value());
        require(parts->scheme == "http" || parts->scheme == "https");
        require(!parts->hasUserinfo && parts->query.empty() && parts->fragment.empty());
        require(api::headerSafe(*normalized) && normalized->find(' ') == std::string::npos);
        const std::string joined = api::JoinURL(*normalized, "/api/v1/system");
        require(joined.starts_with(*normalized));
        // Broken UTF-8 in the host is tolerated only when the input was already broken.
        require(fuzz::validUTF8(api::DisplayHost(*normalized)) || !fuzz::validUTF8(text));
    }

    if (auto segment = api::pathSegment(text)) {
        require(unreservedOrEscape(*segment));
        // Either reading of the input is accepted, with its outer white space trimmed or kept.
        require(percentDecode(*segment) == std::string(util::text::trimSpace(text)) ||
                percentDecode(*segment) == std::string(text));
    }
    const std::string query = api::queryEscape(text);
    // The && matters: percentDecode runs only once the escapes are known to be complete hex.
    // Unlike a path segment, a query value must keep its outer white space.
    require(unreservedOrEscape(query) && percentDecode(query) == text);

    (void)api::parseURL(text);
    (void)api::JoinURL(text, text);
    (void)api::originHost(text);
    (void)api::headerSafe(text);
    return 0;
}
