#pragma once
// The OpenSSH private-key format ("openssh-key-v1" in a PEM armour) for Ed25519 keys: writing,
// unencrypted or with bcrypt_pbkdf and aes256-ctr as ssh-keygen does, and reading it back.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sshclient/known_hosts.h"
#include "sshkeys/secure_bytes.h"
#include "util/failure.h"
#include "util/secret.h"

namespace orvanta::sshkeys {

inline constexpr unsigned kKdfRounds = 16;
inline constexpr std::size_t kSaltSize = 16;
// Reading stops at this many bcrypt rounds, so a hostile file cannot hold the reader for hours.
inline constexpr unsigned kMaxReadRounds = 10000;

// An Ed25519 key pair; `secret` is the 32-byte seed followed by the public key, as OpenSSH keeps it.
struct Ed25519Key {
    std::array<std::uint8_t, 32> pub{};
    SecureBytes secret;
};

// A fresh key from the system's random source.
util::Result<Ed25519Key> generateEd25519();

// The SSH wire encoding of the public key.
sshclient::Bytes ed25519PublicBlob(std::span<const std::uint8_t, 32> pub);

// The PEM text of the key with `comment`. A non-empty passphrase encrypts it (bcrypt, `rounds`
// rounds, a random 16-byte salt, aes256-ctr).
util::Result<SecureBytes> marshalPrivateKey(const Ed25519Key& key, std::string_view comment,
                                            const util::Secret& passphrase, unsigned rounds = kKdfRounds);

// What a private key file holds.
struct PrivateKey {
    std::string cipher;  // "none" or "aes256-ctr"
    std::string kdf;     // "none" or "bcrypt"
    unsigned rounds = 0;
    sshclient::PublicKey publicKey;
    std::string comment;
    SecureBytes secret;  // Ed25519 only: seed and public key (64 bytes)
};

// Reads an OpenSSH private key (Ed25519). An encrypted key needs the passphrase: without one the
// failure is "the private key is encrypted"; with a wrong one "incorrect passphrase".
util::Result<PrivateKey> parsePrivateKey(std::string_view pem, const util::Secret& passphrase,
                                         unsigned maxRounds = kMaxReadRounds);

}  // namespace orvanta::sshkeys
