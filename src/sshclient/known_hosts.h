#pragma once
// Our own reader of the OpenSSH known_hosts format and the checker built on it: public keys as
// SSH wire blobs, host patterns (wildcards, negation, "[host]:port", hashed "|1|salt|hmac"),
// "@revoked" and "@cert-authority" lines, and host certificates signed by a trusted authority.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.h"

namespace orvanta::sshclient {

using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(std::span<const std::uint8_t> data, bool pad = true);
// Standard alphabet; padding is optional. nullopt on any other character or a bad length.
std::optional<Bytes> base64Decode(std::string_view text);

// An SSH public key: its type name and its wire encoding (which starts with that name again).
struct PublicKey {
    std::string type;
    Bytes blob;

    bool operator==(const PublicKey&) const = default;
};

// Parses and checks a wire blob: a known key or certificate type with exactly its fields.
util::Result<PublicKey> parsePublicKey(std::span<const std::uint8_t> blob);
// The "type base64" pair of a known_hosts or .pub line; the blob's type must equal `type`.
util::Result<PublicKey> parsePublicKeyFields(std::string_view type, std::string_view base64);
// One line of a .pub file or authorized_keys without options: "type base64 [comment]".
util::Result<PublicKey> parseAuthorizedKey(std::string_view line);

// "SHA256:" + unpadded base64 of the SHA-256 of the wire blob, as OpenSSH prints it.
std::string fingerprintSHA256(const PublicKey& key);

bool isCertificateType(std::string_view type);

// An OpenSSH certificate ("...-cert-v01@openssh.com").
struct Certificate {
    PublicKey key;  // the certified plain key
    std::uint64_t serial = 0;
    std::uint32_t certType = 0;  // 1 user, 2 host
    std::string keyId;
    std::vector<std::string> principals;
    std::uint64_t validAfter = 0;
    std::uint64_t validBefore = 0;
    Bytes criticalOptions;
    Bytes extensions;
    PublicKey signatureKey;  // the authority
    std::string signatureAlgorithm;
    Bytes signature;
    std::size_t signedLength = 0;  // bytes of the blob the signature covers (through the signature key)
};

util::Result<Certificate> parseCertificate(const PublicKey& key);
// A host certificate for `host` (lower case) at time `now`, with a valid authority signature.
util::Status verifyHostCertificate(const Certificate& cert, const PublicKey& certKey, std::string_view host,
                                   std::chrono::system_clock::time_point now);

// One known_hosts line that holds an entry.
struct KnownHostLine {
    std::string marker;  // "", "@cert-authority" or "@revoked"
    std::string hosts;   // the hosts field as written
    PublicKey key;
};

// nullopt for blank lines, comments, unknown markers and lines whose key does not parse.
std::optional<KnownHostLine> parseKnownHostLine(std::string_view line);

// "address keytype base64", the line written for an approved key (no line feed).
std::string knownHostLine(std::string_view normalizedAddress, const PublicKey& key);

// Pattern matching over a hosts field. `host` is matched in lower case, and so are plain
// patterns, as OpenSSH does; `port` is the decimal port text.
bool hostPatternMatches(std::string_view hosts, std::string_view host, std::string_view port);
bool oneHostPattern(std::string_view pattern, std::string_view host, std::string_view port);
bool wildcardMatch(std::string_view pattern, std::string_view text);

struct KnownHostHash {
    Bytes salt;
    Bytes hash;
};
util::Result<KnownHostHash> decodeKnownHostHash(std::string_view pattern);
bool hashedHostMatches(std::string_view pattern, std::string_view host, std::string_view port);
// "|1|salt|hmac" for a host and port, as `ssh-keygen -H` writes it.
std::string hashKnownHost(std::string_view host, std::string_view port, std::span<const std::uint8_t> salt);

// A key found for a host: from a "@cert-authority" line or a plain one.
struct HostEntry {
    bool cert = false;
    PublicKey key;
};

// A stored key that stands on a line matching the host, with the file it came from.
struct StoredKey {
    PublicKey key;
    std::string file;
};

struct KnownHostsVerdict {
    enum class Outcome { Accepted, Revoked, Mismatch };
    Outcome outcome = Outcome::Mismatch;
    // The key the decision was made on: the presented key, or the plain key inside a host
    // certificate whose authority is not trusted for the host (OpenSSH falls back the same way).
    PublicKey checkedKey;
    // Mismatch: keys of all plain and "@cert-authority" lines matching the host, in file and line
    // order; empty when the host is unknown.
    std::vector<StoredKey> known;
};

// A snapshot of known_hosts files, read once.
class KnownHosts {
public:
    // Reads the files in order; a file that cannot be read fails the whole load. Lines that
    // cannot be parsed are skipped.
    static util::Result<KnownHosts> load(const std::vector<std::string>& paths);
    // Adds the content of one more file.
    void add(std::string path, std::string_view content);

    // Checks a presented key for "host:port" / "[host]:port".
    util::Result<KnownHostsVerdict> check(std::string_view address, const PublicKey& key,
                                          std::chrono::system_clock::time_point now =
                                              std::chrono::system_clock::now()) const;

    // Entries with a key, not revoked, whose hosts match host and port, in file and line order.
    std::vector<HostEntry> matchingEntries(std::string_view host, std::string_view port) const;

private:
    struct Line {
        KnownHostLine line;
        std::size_t file = 0;
    };
    std::vector<std::string> files_;
    std::vector<Line> lines_;
};

// Reads a whole file. With `missingIsEmpty` a file that does not exist reads as empty.
util::Result<std::string> readWholeFile(const std::string& path, bool missingIsEmpty = false);

}  // namespace orvanta::sshclient
