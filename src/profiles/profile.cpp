/*
 * Completes, checks and tidies SSH profiles, and makes random ids. ApplyDefaults fills unset
 * fields, normalize rewrites the texts in trimmed form, and Validate changes nothing and returns
 * the first problem it meets. Validate refuses zero ports and untrimmed auth methods, so a profile
 * that may hold either has to pass through the other two first. The jump host's fields count only
 * when hasJump() is true.
 */
#include "profiles/profile.h"
#include "util/text.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace orvanta::profiles {

namespace {

using util::text::isBlank;
using util::text::spaceAt;
using util::text::trimSpace;

bool hasSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (spaceAt(s, i) != 0) return true;
    }
    return false;
}

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Characters that mean something in a known_hosts pattern list: a host holding one could match (or
// be written as) a different entry than the host itself.
constexpr std::string_view kPatternChars = ",*?!|#@";

// Stricter than validHost, for the SSH server and the jump host: "*.example.org" passes validHost
// but is refused here.
bool validSSHHost(std::string_view host) { return validHost(host) && !hasAny(host, kPatternChars); }

util::Status invalid(std::string_view message) { return util::fail(std::string(message)); }

// Reached from Validate only when the profile has a jump host. The messages name the jump host so
// that the user can tell its fields from those of the main server.
util::Status validateJump(const Profile& p) {
    if (!validSSHHost(trimSpace(p.jumpHost))) return invalid("enter the jump host's hostname or IP address");
    if (p.jumpPort < 1 || p.jumpPort > 65535) return invalid("jump host port must be between 1 and 65535");
    const std::string_view user = trimSpace(p.jumpUsername);
    if (user.empty() || user.size() > 128 || hasAny(user, " \r\n\t")) return invalid("enter the jump host's username");
    if (p.jumpAuthMethod != kAuthPrivateKey && p.jumpAuthMethod != kAuthPassword && p.jumpAuthMethod != kAuthAgent) {
        return invalid("choose an SSH key, SSH password, or SSH agent for the jump host");
    }
    // A key path matters only for key authentication. It may contain spaces, but not line breaks.
    if (p.jumpAuthMethod == kAuthPrivateKey) {
        const std::string_view key = trimSpace(p.jumpPrivateKeyPath);
        if (key.empty() || key.size() > 1024) return invalid("choose the jump host's private key file");
        if (hasAny(key, "\r\n")) return invalid("the jump host's private key path is invalid");
    }
    return {};
}

}  // namespace

// Zero or blank means unset; other values stay, even out-of-range ones, which Validate then
// refuses. A reconnect count of 0 therefore cannot mean "never reconnect": it becomes the default.
void ApplyDefaults(Profile& p) {
    if (p.sshPort == 0) p.sshPort = kDefaultSSHPort;
    if (isBlank(p.remoteHost)) p.remoteHost = kDefaultRemoteHost;
    if (p.remotePort == 0) p.remotePort = kDefaultRemotePort;
    if (p.localPort == 0) p.localPort = kDefaultLocalPort;
    if (p.connectTimeoutSec == 0) p.connectTimeoutSec = kDefaultConnectTimeoutSec;
    if (p.keepaliveSec == 0) p.keepaliveSec = kDefaultKeepaliveSec;
    if (p.maxReconnects == 0) p.maxReconnects = kDefaultMaxReconnects;
    // Without a jump host the port stays as it is, since normalize sets it to 0 in that case.
    if (p.hasJump() && p.jumpPort == 0) p.jumpPort = kDefaultSSHPort;
}

util::Status Validate(const Profile& p) {
    const std::string_view name = trimSpace(p.name);
    // Inner spaces are allowed in a name, unlike in the usernames; tabs and line breaks are not.
    if (name.empty() || name.size() > 80 || hasAny(name, "\r\n\t")) return invalid("enter a profile name up to 80 characters");
    if (!validSSHHost(trimSpace(p.sshHost))) return invalid("enter the SSH server hostname or IP address");
    if (p.sshPort < 1 || p.sshPort > 65535) return invalid("SSH port must be between 1 and 65535");
    const std::string_view user = trimSpace(p.username);
    if (user.empty() || user.size() > 128 || hasAny(user, " \r\n\t")) return invalid("enter an SSH username");
    // The method is compared exactly, without trimming, so a value with a stray blank fails here
    // until normalize has run.
    if (p.authMethod != kAuthPrivateKey && p.authMethod != kAuthPassword && p.authMethod != kAuthAgent) {
        return invalid("choose an SSH key, SSH password, or SSH agent");
    }
    if (p.authMethod == kAuthPrivateKey) {
        const std::string_view key = trimSpace(p.privateKeyPath);
        if (key.empty() || key.size() > 1024) return invalid("choose an SSH private key file");
        if (hasAny(key, "\r\n")) return invalid("the private key path is invalid");
    }
    // This host is named from the SSH server's side, so it gets the plain host check without the
    // known_hosts pattern rule.
    if (!validHost(trimSpace(p.remoteHost))) return invalid("enter the Orvanta host as seen from the SSH server");
    if (p.remotePort < 1 || p.remotePort > 65535) return invalid("remote Orvanta port must be between 1 and 65535");
    // Unix systems traditionally reserve ports below 1024 for privileged processes: 1023 is
    // refused, 1024 passes.
    if (p.localPort < 1024 || p.localPort > 65535) {
        return invalid("local port must be between 1024 and 65535 so the tunnel does not need administrator rights");
    }
    if (p.connectTimeoutSec < 1 || p.connectTimeoutSec > 120) return invalid("connection timeout must be between 1 and 120 seconds");
    if (p.keepaliveSec < 5 || p.keepaliveSec > 300) return invalid("keepalive interval must be between 5 and 300 seconds");
    if (p.maxReconnects < 1 || p.maxReconnects > 20) return invalid("automatic reconnect attempts must be between 1 and 20");
    // Checked last, and skipped without a jump host, so leftover jump fields do not block a direct
    // profile.
    if (p.hasJump()) return validateJump(p);
    return {};
}

void normalize(Profile& p) {
    auto trim = [](std::string& s) { s = std::string(trimSpace(s)); };
    trim(p.name);
    trim(p.sshHost);
    trim(p.username);
    trim(p.remoteHost);
    trim(p.privateKeyPath);
    trim(p.authMethod);
    // Must follow the trimming of authMethod, or a key method with a stray blank would lose its
    // path. For other methods a stale path is dropped.
    if (p.authMethod != kAuthPrivateKey) p.privateKeyPath.clear();
    trim(p.jumpHost);
    trim(p.jumpUsername);
    trim(p.jumpAuthMethod);
    trim(p.jumpPrivateKeyPath);
    // Clearing the method here also makes the test below drop the jump key path, so no jump
    // setting is left behind.
    if (!p.hasJump()) {
        p.jumpPort = 0;
        p.jumpUsername.clear();
        p.jumpAuthMethod.clear();
    }
    if (p.jumpAuthMethod != kAuthPrivateKey) p.jumpPrivateKeyPath.clear();
}

bool validHost(std::string_view host) {
    return !host.empty() && host.size() < 254 && !hasSpace(host) && !hasAny(host, "/\\");
}

util::Result<std::string> newID() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes returns 1 only on success; with any other result the buffer must not be used, so
    // no id is made.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // This text remains when OpenSSL's error queue is empty; otherwise the queued error
        // overwrites it.
        char reason[256] = "no random bytes available";
        if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
        return util::fail(reason);
    }
    std::string id;
    id.reserve(2 * bytes.size());
    // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the id always has 32
    // characters.
    for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

}  // namespace orvanta::profiles
