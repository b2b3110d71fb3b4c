#pragma once
// Ed25519 key pairs for SSH login, written into the user's ".ssh" folder in the OpenSSH formats:
// the private key created exclusively with mode 0600 (encrypted with the passphrase when one is
// given), the public key beside it with ".pub". An existing key is never overwritten; a taken
// name is reported as a CollisionError with a free name to suggest.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/failure.h"
#include "util/wire.h"
#include "util/secret.h"

namespace orvanta::sshkeys {

inline constexpr std::string_view kDefaultKeyName = "orvanta_ed25519";
inline constexpr std::string_view kKeyComment = "orvanta-desktop";
inline constexpr std::size_t kMaxKeyName = 64;

struct GeneratedKey {
    std::string name;
    std::string privateKeyPath;
    std::string publicKeyPath;
    std::string publicKey;    // the public key line, no line ending
    std::string fingerprint;  // "SHA256:..."
};

// The name is taken. Travels as the record of the failure whose text is text().
struct CollisionError {
    std::string name;
    std::string suggestedName;  // may be empty
    bool privateExists = false;
    bool publicExists = false;

    std::string text() const;
};

// The answer of a key generation as the page receives it.
struct GenerateResponse {
    bool created = false;
    std::string name;
    std::string privateKeyPath;
    std::string publicKeyPath;
    std::string publicKey;
    std::string fingerprint;
    std::string suggestedName;  // omitted when empty
    std::string message;        // omitted when empty
    bool unencrypted = false;
};
constexpr auto wireFields(const GenerateResponse*) {
    using namespace util::wire;
    using R = GenerateResponse;
    return std::tuple{field("created", &R::created),
                      field("name", &R::name),
                      field("privateKeyPath", &R::privateKeyPath),
                      field("publicKeyPath", &R::publicKeyPath),
                      field("publicKey", &R::publicKey),
                      field("fingerprint", &R::fingerprint),
                      field("suggestedName", &R::suggestedName, OmitEmpty),
                      field("message", &R::message, OmitEmpty),
                      field("unencrypted", &R::unencrypted)};
}
using util::wire::to_json;

// The home folder's ".ssh".
util::Result<std::string> DefaultDirectory();

// Creates the key pair `name` in `folder`. Passphrase and confirmation must be equal; an empty
// passphrase writes an unencrypted key. A taken name fails with a CollisionError record.
util::Result<GeneratedKey> Generate(std::string_view folder, std::string_view name, const util::Secret& passphrase,
                                    const util::Secret& confirmation);

// The first of name_2 ... name_1000 with neither file present in `folder`.
util::Result<std::string> SuggestName(std::string_view folder, std::string_view name);

// The name trimmed (empty: the default name) and checked.
util::Result<std::string> cleanName(std::string_view name);
bool validKeyName(std::string_view name);
bool windowsReserved(std::string_view name);

}  // namespace orvanta::sshkeys
