#pragma once
// One SSH connection profile: the SSH server and account, how to authenticate, where the Orvanta
// Server listens as seen from the SSH server, the local tunnel port and the tunnel's timing.
// A profile never holds a secret; those live in the credential store under the profile's id.
// A profile may go through one jump host, with its own account and authentication; without one the
// jump keys are left out of the file, so files of older versions read and write back unchanged.

#include <string>
#include <string_view>

#include "util/failure.h"
#include "util/wire.h"

namespace orvanta::profiles {

inline constexpr std::string_view kAuthPrivateKey = "privatekey";
inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthAgent = "agent";

inline constexpr int kDefaultSSHPort = 22;
inline constexpr std::string_view kDefaultRemoteHost = "127.0.0.1";
inline constexpr int kDefaultRemotePort = 8080;
inline constexpr int kDefaultLocalPort = 18080;
inline constexpr int kDefaultConnectTimeoutSec = 20;
inline constexpr int kDefaultKeepaliveSec = 30;
inline constexpr int kDefaultMaxReconnects = 5;

// Wire keys are camel case, written in the order of the field table below.
struct Profile {
    std::string id;              // "id"
    std::string name;            // "name"
    std::string sshHost;         // "sshHost"
    int sshPort = 0;             // "sshPort"
    std::string username;        // "username"
    std::string authMethod;      // "authMethod": "privatekey", "password" or "agent"
    std::string privateKeyPath;  // "privateKeyPath", omitted when empty
    std::string remoteHost;      // "remoteHost"
    int remotePort = 0;          // "remotePort"
    int localPort = 0;           // "localPort"
    int connectTimeoutSec = 0;   // "connectTimeoutSec"
    int keepaliveSec = 0;        // "keepaliveSec"
    int maxReconnects = 0;       // "maxReconnects"
    std::string jumpHost;            // "jumpHost": empty for a direct connection; the jump keys are omitted when empty
    int jumpPort = 0;                // "jumpPort"
    std::string jumpUsername;        // "jumpUsername"
    std::string jumpAuthMethod;      // "jumpAuthMethod"
    std::string jumpPrivateKeyPath;  // "jumpPrivateKeyPath"

    bool hasJump() const { return !jumpHost.empty(); }

    bool operator==(const Profile&) const = default;
};

// Missing or null keys leave the field zero or empty, unknown keys are ignored. A key of the wrong
// type (or a number with a fraction) is a decoding error; whole numbers beyond the range of int
// are clamped, so Validate reports them with the field's own message.
constexpr auto wireFields(const Profile*) {
    using namespace util::wire;
    using R = Profile;
    return std::tuple{field("id", &R::id),
                      field("name", &R::name),
                      field("sshHost", &R::sshHost),
                      field("sshPort", &R::sshPort),
                      field("username", &R::username),
                      field("authMethod", &R::authMethod),
                      field("privateKeyPath", &R::privateKeyPath, OmitEmpty),
                      field("remoteHost", &R::remoteHost),
                      field("remotePort", &R::remotePort),
                      field("localPort", &R::localPort),
                      field("connectTimeoutSec", &R::connectTimeoutSec),
                      field("keepaliveSec", &R::keepaliveSec),
                      field("maxReconnects", &R::maxReconnects),
                      field("jumpHost", &R::jumpHost, OmitEmpty),
                      field("jumpPort", &R::jumpPort, OmitEmpty),
                      field("jumpUsername", &R::jumpUsername, OmitEmpty),
                      field("jumpAuthMethod", &R::jumpAuthMethod, OmitEmpty),
                      field("jumpPrivateKeyPath", &R::jumpPrivateKeyPath, OmitEmpty)};
}
using util::wire::from_json;
using util::wire::to_json;

// Fills zero or blank fields with the defaults above (never id, name, host, user or auth method);
// the jump port only when there is a jump host.
void ApplyDefaults(Profile& p);

// The first rule the profile breaks, with its user-facing message; success when none.
util::Status Validate(const Profile& p);

// Trims the text fields and drops the key path unless the auth method is "privatekey"; without a
// jump host every jump field is cleared.
void normalize(Profile& p);

// Not empty, shorter than 254 bytes, and free of white space, "/" and "\".
bool validHost(std::string_view host);

// 16 bytes from the system's cryptographic random source as 32 lower-case hex digits.
util::Result<std::string> newID();

}  // namespace orvanta::profiles
