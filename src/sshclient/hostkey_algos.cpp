/*
 * Works out which host-key algorithms to offer for a host from the keys stored for it. A random
 * probe key goes through KnownHosts::check, and the mismatch verdict hands back the stored keys.
 * Those are joined by blob with the matching file entries, to see whether each serves as a plain
 * key or as an authority, and then turned into algorithm names in preference order. Apply reads
 * the files once and builds both the verifier and the name list from that snapshot.
 */
#include "sshclient/hostkey_algos.h"

#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <set>

#include "sshclient/address.h"

namespace orvanta::sshclient {

using util::Result;
using util::Status;

namespace {

// algorithmsForTrustedKeys walks this list, so its order is the order offered, and a name that
// signatureAlgorithms returns but this list lacks is dropped.
constexpr std::array<std::string_view, 16> kPreference{
    "ssh-ed25519",
    "ssh-ed25519-cert-v01@openssh.com",
    "sk-ssh-ed25519@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "rsa-sha2-256",
    "rsa-sha2-512",
    "rsa-sha2-256-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com",
};

// The blob is two strings, each behind a 4-byte big-endian length: 4 + 11 bytes for the type name,
// then 4 + 32 for the key, 51 in all.
Result<PublicKey> makeProbe() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
    EVP_PKEY_CTX_free(ctx);
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    ok = ok && EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) == 1 && len == pub.size();
    EVP_PKEY_free(pkey);  // the private half is never used
    if (!ok) return util::fail("generate host key probe: no secure random source");
    Bytes blob;
    auto put = [&blob](std::span<const std::uint8_t> s) {
        auto n = static_cast<std::uint32_t>(s.size());
        blob.insert(blob.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        blob.insert(blob.end(), s.begin(), s.end());
    };
    constexpr std::string_view type = "ssh-ed25519";
    put(std::span(reinterpret_cast<const std::uint8_t*>(type.data()), type.size()));
    put(pub);
    return PublicKey{std::string(type), std::move(blob)};
}

}  // namespace

std::span<const std::string_view> hostKeyAlgorithmPreference() { return kPreference; }

// The function-local static makes concurrent first calls wait for one makeProbe. A failure is kept
// too, so later calls return the same error.
Result<PublicKey> hostKeyProbe() {
    static const Result<PublicKey> probe = makeProbe();
    return probe;
}

std::vector<std::string> signatureAlgorithms(const PublicKey& key, bool cert) {
    const std::string& t = key.type;
    if (t == "ssh-rsa") {
        if (cert) return {"rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com"};
        return {"rsa-sha2-256", "rsa-sha2-512"};
    }
    if (t == "ssh-ed25519" || t == "ecdsa-sha2-nistp256" || t == "ecdsa-sha2-nistp384" || t == "ecdsa-sha2-nistp521") {
        return {cert ? t + "-cert-v01@openssh.com" : t};
    }
    // The certificate name has "-cert-v01" before "@openssh.com", so it cannot be made by
    // appending to the type as above.
    if (t == "sk-ssh-ed25519@openssh.com") {
        return {cert ? "sk-ssh-ed25519-cert-v01@openssh.com" : t};
    }
    if (t == "sk-ecdsa-sha2-nistp256@openssh.com") {
        return {cert ? "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com" : t};
    }
    return {};
}

std::vector<std::string> algorithmsForTrustedKeys(const std::vector<PublicKey>& keys,
                                                  const std::vector<HostEntry>& entries) {
    std::set<std::string, std::less<>> names;
    for (const auto& key : keys) {
        bool any = false, plain = false, authority = false;
        for (const auto& e : entries) {
            if (e.key.blob != key.blob) continue;
            any = true;
            (e.cert ? authority : plain) = true;
        }
        // A key without an entry counts as plain. One listed both on a plain line and on a
        // @cert-authority line adds both sets of names.
        if (!any || plain) {
            for (auto& n : signatureAlgorithms(key, false)) names.insert(std::move(n));
        }
        if (authority) {
            for (auto& n : signatureAlgorithms(key, true)) names.insert(std::move(n));
        }
    }
    std::vector<std::string> out;
    for (auto n : kPreference) {
        if (names.contains(n)) out.emplace_back(n);
    }
    return out;
}

namespace {

Result<TrustedAlgorithms> trustedFrom(const KnownHosts& known, std::string_view host, int port) {
    std::string_view h = host;
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t' || h.front() == '\n' || h.front() == '\r')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t' || h.back() == '\n' || h.back() == '\r')) h.remove_suffix(1);
    if (h.empty()) return TrustedAlgorithms{};
    if (port <= 0) port = 22;
    const std::string address = joinHostPort(h, port);

    // Being freshly generated, the probe equals no stored key, so check answers Mismatch and lists
    // the keys stored for the address.
    auto probe = hostKeyProbe();
    if (!probe) return std::unexpected(probe.error());
    auto verdict = known.check(address, *probe);
    if (!verdict) return util::wrapFail("read known hosts for " + address, verdict.error());

    std::vector<PublicKey> keys;
    switch (verdict->outcome) {
        case KnownHostsVerdict::Outcome::Revoked:
            return TrustedAlgorithms{};
        case KnownHostsVerdict::Outcome::Accepted:
            keys.push_back(*probe);
            break;
        case KnownHostsVerdict::Outcome::Mismatch:
            // No stored key means an unknown host: found stays false and Apply sets no
            // restriction.
            if (verdict->known.empty()) return TrustedAlgorithms{};
            for (auto& stored : verdict->known) keys.push_back(std::move(stored.key));
            break;
    }
    // found is true even when names comes out empty, as with a lone ssh-dss key; Apply then sets
    // an empty list, not an absent one.
    return TrustedAlgorithms{algorithmsForTrustedKeys(keys, known.matchingEntries(h, std::to_string(port))), true};
}

}  // namespace

Result<TrustedAlgorithms> trustedHostKeyAlgorithms(const HostKeyStore& store, std::string_view host, int port) {
    auto known = store.loadKnownHosts();
    if (!known) return std::unexpected(known.error());
    return trustedFrom(*known, host, port);
}

Status Apply(HostKeyStore* store, std::string_view host, int port, HostKeyCallback& callback,
             std::optional<std::vector<std::string>>& algorithms) {
    if (store == nullptr) return util::fail("SSH host key store is not available");
    // One snapshot of the files serves both the verifier and the algorithm list, so the two
    // agree even when a file changes in between.
    auto known = store->loadKnownHosts();
    if (!known) return std::unexpected(known.error());
    auto snapshot = std::make_shared<const KnownHosts>(std::move(*known));
    auto trusted = trustedFrom(*snapshot, host, port);
    if (!trusted) return std::unexpected(trusted.error());
    // The outputs are written only from here on, so a failure above leaves callback and algorithms
    // as the caller had them.
    callback = store->verifier(snapshot);
    if (trusted->found) {
        algorithms = std::move(trusted->names);
    } else {
        // Drops a list left from an earlier host, which would otherwise restrict this unknown one.
        algorithms.reset();
    }
    return {};
}

}  // namespace orvanta::sshclient
