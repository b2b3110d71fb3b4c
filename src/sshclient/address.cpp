/*
 * Turns server addresses into one canonical text, so that different spellings of the same host and
 * port compare equal. HostAddress joins its parts and hands the result to normalizeAddress, which
 * splits it again, so both routes end in the same form. This is text work alone: no name is looked
 * up, and the port is not checked to be a number.
 */
#include "sshclient/address.h"
#include "util/text.h"

namespace orvanta::sshclient {

std::string joinHostPort(std::string_view host, int port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(std::to_string(port));
    return out;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view a) {
    std::string_view host;
    std::string_view port;
    if (!a.empty() && a.front() == '[') {
        auto end = a.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        // After the closing bracket there must be ":" and the port, nothing else.
        if (end + 1 >= a.size() || a[end + 1] != ':') return std::nullopt;
        // For "[::1]:22" the bracket closes at index 4, so the host is the three characters from
        // index 1 and the port starts at index 6.
        host = a.substr(1, end - 1);
        port = a.substr(end + 2);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    } else {
        auto colon = a.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
        // A second colon means a bare IPv6 address such as "::1", whose last group must not be
        // taken for a port.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(host), std::string(port));
}

std::string normalizeAddress(std::string_view address) {
    std::string host;
    std::string port = "22";
    if (auto hp = splitHostPort(address)) {
        host = std::move(hp->first);
        port = std::move(hp->second);
    } else if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        host = std::string(address.substr(1, address.size() - 2));
    } else {
        // Whatever could not be split is taken whole as the host, with port 22.
        host = std::string(address);
    }
    host = util::text::lowerASCII(host);
    if (port == "22") return host;
    return "[" + host + "]:" + port;
}

std::string HostAddress(std::string_view host, int port) {
    if (port <= 0) port = 22;
    return normalizeAddress(joinHostPort(host, port));
}

bool writableKnownHost(std::string_view host) {
    if (host.empty()) return false;
    // Unsigned, so that bytes from 0x80 up are not negative and mistaken for control characters.
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f) return false;
        switch (c) {
            case ',': case '*': case '?': case '!': case '|': case '#': case '@':
                return false;
            default:
                break;
        }
    }
    return true;
}

}  // namespace orvanta::sshclient
