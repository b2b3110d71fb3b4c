/*
 * Splits absolute URLs and builds addresses from them. parseURL does the splitting without
 * changing case or decoding; NormalizeURL uses it to turn typed text into a canonical origin, and
 * DisplayHost and originHost use it to pull out the host with its port. JoinURL appends a path to
 * a base, while pathSegment and queryEscape share one percent-encoder for values placed in an
 * address. The functions keep no state.
 */
#include "api/url.h"

#include "api/client.h"

#include <algorithm>
#include <cctype>

#include "api/errors.h"
#include "util/build_config.h"
#include "util/text.h"

namespace orvanta::api {

namespace {

using util::text::trimSpace;

using util::text::lowerASCII;

void trimTrailingSlashes(std::string& s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
}

bool validHostChar(unsigned char c) {
    // Registered names, IPv4 and percent-encoded bytes; no white space, controls or delimiters.
    return std::isalnum(c) || c >= 0x80 || std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view text) {
    URLParts u;
    auto colon = text.find(':');
    // A scheme needs at least one character before the colon; this check also keeps scheme[0]
    // below within bounds.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (unsigned char c : scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    u.scheme = std::string(scheme);
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Without a delimiter `end` is npos, and substr(npos) would throw, so the remainder is set to
    // empty explicitly.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" ends the user part, so "a@b@host" gives userinfo "a@b" and host "host". The
    // authority stored afterwards no longer holds it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        u.hasUserinfo = true;
        u.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    u.authority = std::string(authority);
    std::string_view hostPort = authority;
    // A bracketed IPv6 literal holds colons of its own, so the port is looked for after the
    // bracket: "[::1]:8080" gives host "::1" and port "8080", while authority keeps the brackets.
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        u.host = std::string(hostPort.substr(1, close - 1));
        for (unsigned char c : u.host) {
            if (!std::isxdigit(c) && c != ':' && c != '.' && c != '%') return std::nullopt;
        }
        hostPort = hostPort.substr(close + 1);
        if (!hostPort.empty()) {
            if (hostPort.front() != ':') return std::nullopt;
            u.port = std::string(hostPort.substr(1));
        }
    } else {
        // The last colon starts the port. An unbracketed "a:b:80" leaves host "a:b", which
        // validHostChar then refuses because of its colon.
        auto c = hostPort.rfind(':');
        if (c != std::string_view::npos) {
            u.port = std::string(hostPort.substr(c + 1));
            hostPort = hostPort.substr(0, c);
        }
        u.host = std::string(hostPort);
        for (unsigned char ch : u.host) {
            if (!validHostChar(ch)) return std::nullopt;
        }
    }
    // The port must be digits, but its range is not checked here, and an empty one, as in "host:",
    // passes.
    for (unsigned char c : u.port) {
        if (!std::isdigit(c)) return std::nullopt;
    }
    // The fragment is cut off before the query is looked for, so that a "?" after "#" stays part
    // of the fragment.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        u.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    u.path = std::string(rest);
    return u;
}

namespace {

// Whether any white space, ASCII or Unicode, is left inside the address.
bool containsSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (util::text::spaceAt(s, i) != 0) return true;
    }
    return false;
}

}  // namespace

util::Result<std::string> NormalizeURL(std::string_view serverURL) {
    std::string s(trimSpace(serverURL));
    if (s.empty()) return std::unexpected(configFailure("Enter an Orvanta Server URL."));
    // The token test runs before parsing, so text holding the token prefix gets this message
    // wherever the prefix stands, even if the URL is malformed too.
    if (s.find(build::kTokenPrefix) != std::string::npos) {
        return std::unexpected(configFailure("The Server URL must not contain a Personal Access Token."));
    }
    // The address goes into every request line: no control characters or blanks inside it.
    if (!headerSafe(s) || containsSpace(s)) {
        return std::unexpected(configFailure("The Server URL contains characters that are not allowed."));
    }
    trimTrailingSlashes(s);
    const char* badScheme = "Orvanta Server URL must start with http:// or https://.";
    auto u = parseURL(s);
    if (!u || u->scheme.empty() || u->host.empty()) return std::unexpected(configFailure(badScheme));
    std::string scheme = lowerASCII(u->scheme);
    if (scheme != "http" && scheme != "https") return std::unexpected(configFailure(badScheme));
    if (u->hasUserinfo) return std::unexpected(configFailure("The Server URL must not include a username or password."));
    std::string path = u->path;
    trimTrailingSlashes(path);
    // The API prefix at the end of the path goes whatever followed it, so that a normalised
    // address normalises to itself ("/base/api/v1?x" and "/base/api/v1" both give "/base"); a
    // repeated prefix goes too, or the address would lose one more at every load.
    while (path.size() >= 7 && lowerASCII(path.substr(path.size() - 7)) == "/api/v1") {
        path.resize(path.size() - 7);
        trimTrailingSlashes(path);
    }
    // Query and fragment are dropped by not being copied. The scheme is lower-cased, but authority
    // and path keep their case, and a port that was written out stays.
    std::string origin = scheme + "://" + u->authority + path;
    trimTrailingSlashes(origin);
    return origin;
}

std::string JoinURL(std::string_view base, std::string_view path) {
    std::string b(base);
    trimTrailingSlashes(b);
    if (path.empty() || path.front() != '/') return b + "/" + std::string(path);
    return b + std::string(path);
}

std::string DisplayHost(std::string_view url) {
    auto u = parseURL(url);
    if (u && !u->authority.empty()) return u->authority;
    // Text that does not parse is shown as it is, so the caller gets something to display.
    return std::string(url);
}

std::string originHost(std::string_view url) {
    auto u = parseURL(url);
    if (!u) return {};
    // Lower-cased for comparing hosts; the port remains, so "Host:8443" becomes "host:8443". An
    // empty result means that the URL did not parse.
    return lowerASCII(u->authority);
}

namespace {

// Every byte but the unreserved ones of RFC 3986 as %XX.
std::string percentEncode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high and low four bits index the digit table: "/" is 0x2F, so digits 2 and F
            // give "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

util::Result<std::string> pathSegment(std::string_view id) {
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f) return std::unexpected(configFailure("That id is not valid."));
    }
    return percentEncode(id);
}

std::string queryEscape(std::string_view value) { return percentEncode(value); }

}  // namespace orvanta::api
