#pragma once
// The one login method of a dial, the private key reader, and the classification of a refused
// login.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sshclient/config.h"
#include "util/context.h"
#include "util/fd.h"
#include "util/failure.h"
#include "util/secret.h"

struct ssh_key_struct;

namespace orvanta::sshclient {

struct KeyFree {
    void operator()(ssh_key_struct* key) const noexcept;
};
// A parsed private key, freed (and its memory cleared by libssh) when dropped.
using PrivateKey = std::unique_ptr<ssh_key_struct, KeyFree>;

inline constexpr std::size_t kMaxPrivateKeyFile = 1 << 20;

// Reads and parses a private key file (OpenSSH, PEM or PKCS#8). Failures are AuthError
// "key_invalid" with a plain cause, or "passphrase_required" for an encrypted key without one.
util::Result<PrivateKey> signerFromFile(std::string_view path, const util::Secret& passphrase);

struct AuthMethod {
    enum class Kind { Password, PrivateKey, Agent };
    Kind kind = Kind::Password;
    util::Secret password;    // Password
    PrivateKey key;           // PrivateKey
    util::UniqueFd agent; // Agent: the agent connection, kept for the life of the connection
    std::size_t agentIdentities = 0;
};

// Builds the method of `config.authMethod`. For "agent" it dials the agent and checks, within
// `deadline` and while `ctx` lasts, that it lists at least one identity.
util::Result<AuthMethod> authMethod(const util::Context& ctx, const Config& config,
                                    std::chrono::steady_clock::time_point deadline);

// Asks an agent for its identities and returns how many it has. Ending `ctx` or passing
// `deadline` ends the wait for the answer.
util::Result<std::size_t> agentIdentityCount(const util::Context& ctx, int fd,
                                             std::chrono::steady_clock::time_point deadline);

// A refused login becomes an AuthError ("password_disabled" when a password login was not even
// attempted because the server does not offer it, "auth_failed" otherwise); any other handshake
// failure becomes "SSH handshake failed: <text>". The password and passphrase never survive.
util::Failure sanitizeAuthFailure(std::string_view text, const Config& config);

// True when `text` holds "attempted methods [...]" listing `method`.
bool attemptedMethod(std::string_view text, std::string_view method);

// The text of a refused login in the wording the classification reads: libssh reports only
// "denied", so the methods tried (always "none" first) are written out here.
std::string refusedLoginText(std::string_view attempted);

}  // namespace orvanta::sshclient
