#pragma once
// Host-key algorithm selection: offer only the algorithms that the keys stored for a host can
// verify, so that a server with several host keys presents one of a stored type and a refusal
// means a real change of identity. Unknown hosts get no restriction, so their key can be shown
// for approval.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sshclient/hostkey.h"
#include "sshclient/known_hosts.h"
#include "util/failure.h"

namespace orvanta::sshclient {

// All host-key algorithms this client may offer, most preferred first.
std::span<const std::string_view> hostKeyAlgorithmPreference();

// The algorithms a stored key of this type can verify: as a plain host key, or (`cert`) as the
// authority of a host certificate. Empty for unsupported types; RSA never gets SHA-1 "ssh-rsa".
std::vector<std::string> signatureAlgorithms(const PublicKey& key, bool cert);

// The preference-ordered algorithms for the stored keys, given the entries that hold them.
std::vector<std::string> algorithmsForTrustedKeys(const std::vector<PublicKey>& keys,
                                                  const std::vector<HostEntry>& entries);

struct TrustedAlgorithms {
    std::vector<std::string> names;
    bool found = false;  // the host has stored keys (names may still be empty)
};

// What the store's files trust for host and port (0 or less means 22).
util::Result<TrustedAlgorithms> trustedHostKeyAlgorithms(const HostKeyStore& store, std::string_view host, int port);

// The Ed25519 public key used to ask the checker which keys are stored for a host. Made once
// per process from the system's secure random source; never stored or sent.
util::Result<PublicKey> hostKeyProbe();

// Installs the store's verifier into `callback` and sets `algorithms`: absent for an unknown
// host, the trusted algorithms (possibly none) for a known one.
util::Status Apply(HostKeyStore* store, std::string_view host, int port, HostKeyCallback& callback,
                   std::optional<std::vector<std::string>>& algorithms);

// The same for an SSH configuration with the members host, port, hostKeyCallback and
// hostKeyAlgorithms.
template <class Config>
util::Status Apply(HostKeyStore* store, Config* config) {
    if (store == nullptr) return util::fail("SSH host key store is not available");
    if (config == nullptr) return util::fail("SSH configuration is required");
    return Apply(store, config->host, config->port, config->hostKeyCallback, config->hostKeyAlgorithms);
}

}  // namespace orvanta::sshclient
