// Fuzzes the two readers of key text a user hands us: the OpenSSH private-key reader (plain and
// encrypted, with the KDF rounds held low) and the public key line reader. Nothing may crash or
// throw; what parses must survive its own output unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sshkeys/private_key.h"
#include "sshkeys/public.h"

using namespace orvanta;
using namespace orvanta::sshkeys;

namespace {

void privateKey(std::string_view text) {
    static const util::Secret none;
    static const util::Secret passphrase(std::string_view("fuzz"));
    for (const util::Secret* pass : {&none, &passphrase}) {
        auto key = parsePrivateKey(text, *pass, 2);
        if (!key) continue;
        if (key->secret.size() != 64 || key->publicKey.type != "ssh-ed25519") __builtin_trap();
        // Written again (unencrypted), it reads back as the same key.
        Ed25519Key pair;
        std::copy(key->secret.begin() + 32, key->secret.end(), pair.pub.begin());
        pair.secret = key->secret;
        auto pem = marshalPrivateKey(pair, key->comment, none);
        if (!pem) __builtin_trap();
        auto again = parsePrivateKey(std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()), none);
        if (!again || again->publicKey != key->publicKey || again->comment != key->comment ||
            again->secret != key->secret) {
            __builtin_trap();
        }
    }
}

void publicKeyLine(std::string_view text) {
    (void)OneLinePublicKey(text);
    auto parsed = parsePublicKeyLine(text);
    if (!parsed) return;
    // The canonical line is its own canonical form.
    auto again = parsePublicKeyLine(parsed->line);
    if (!again || again->line != parsed->line || again->fingerprint != parsed->fingerprint) __builtin_trap();
    if (validateSafePublicKey(parsed->line) && parsed->line.find('\n') != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        privateKey(text);
        publicKeyLine(text);
        (void)validateSafePublicKey(text);
    } catch (...) {
        __builtin_trap();  // nothing may throw out of the readers
    }
    return 0;
}
