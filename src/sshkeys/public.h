#pragma once
// Public keys as the user hands them around: the ".pub" file next to a private key, any public
// key text reduced to one canonical OpenSSH line, and the stricter form accepted for installing
// on a server.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/failure.h"
#include "util/wire.h"

namespace orvanta::sshkeys {

inline constexpr std::size_t kMaxPrivateKeyPath = 1024;
inline constexpr std::size_t kMaxPublicKeyFile = 16384;

// What Inspect found next to a private key.
struct PublicKeyInfo {
    bool found = false;
    std::string publicKey;
    std::string path;  // the .pub file; empty when it does not exist or cannot be examined
    std::string fingerprint;
    std::string message;
};
constexpr auto wireFields(const PublicKeyInfo*) {
    using namespace util::wire;
    using R = PublicKeyInfo;
    return std::tuple{field("found", &R::found), field("publicKey", &R::publicKey), field("path", &R::path),
                      field("fingerprint", &R::fingerprint), field("message", &R::message)};
}
using util::wire::to_json;

struct PublicKeyLine {
    std::string line;         // "type base64" or "type base64 comment"
    std::string fingerprint;  // "SHA256:..."
};

// The one public key of an authorized-keys or .pub text: options dropped, comment trimmed.
// Fails with "private key", "invalid public key" or "multiple public keys".
util::Result<PublicKeyLine> parsePublicKeyLine(std::string_view text);

// parsePublicKeyLine's line, or "the public key could not be copied".
util::Result<std::string> OneLinePublicKey(std::string_view text);

// True for a line safe to hand to the installation script: one of five key types, a Base64
// blob and an optional plain comment, nothing else.
bool validateSafePublicKey(std::string_view line);

// Looks for "<privateKeyPath>.pub". Fails only for an invalid path ("the private key path is
// invalid"); a missing, unreadable, oversized or malformed file is reported in the result.
util::Result<PublicKeyInfo> Inspect(std::string_view privateKeyPath);

}  // namespace orvanta::sshkeys
