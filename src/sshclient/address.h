#pragma once
// Server addresses in the forms SSH and known_hosts use.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvanta::sshclient {

// known_hosts form of a server address: the bare host for port 22 (0 or less means 22),
// otherwise "[host]:port". Host names are lower-cased, as OpenSSH records them.
// HostAddress("example", 2222) == "[example]:2222", HostAddress("::1", 0) == "::1".
std::string HostAddress(std::string_view host, int port);

// "host:port", with the host in square brackets when it contains ':'.
std::string joinHostPort(std::string_view host, int port);

// Splits "host:port" or "[host]:port" into host and port text; nullopt when the text is not of
// that form (no port, several colons outside brackets, stray brackets). The port may be empty.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// The known_hosts form of an address that may or may not carry a port ("example",
// "example:22", "[example]:2222", "::1", "[::1]").
std::string normalizeAddress(std::string_view address);

// False for a host that must never be written into a known_hosts line: one holding white space,
// control characters or a character with a meaning in the hosts field (",*?!|#@").
bool writableKnownHost(std::string_view host);

}  // namespace orvanta::sshclient
