#pragma once
// bcrypt_pbkdf, the key derivation OpenSSH uses for passphrase-protected private keys: PBKDF2-like
// rounds of SHA-512 and an eksblowfish hash, with the output bytes spread across the blocks.

#include <cstdint>
#include <span>

namespace orvanta::sshkeys {

// Fills `key` (1 to 1024 bytes) from the passphrase and salt. False for an empty passphrase or
// salt, zero rounds or a key length out of range.
bool bcryptPbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                 std::span<std::uint8_t> key, unsigned rounds);

}  // namespace orvanta::sshkeys
