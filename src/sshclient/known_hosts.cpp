/*
 * Parses known_hosts text and SSH key blobs, and decides whether the key a server presents is
 * accepted, revoked or a mismatch. Base64 text is decoded to a wire blob, whose fields are checked
 * before it becomes a PublicKey; the original bytes are kept, because keys are compared blob
 * against blob. KnownHosts gathers the parsed lines of its files in load order, and check goes
 * through them in stages: revoked keys, then certificate authorities, then the remaining lines for
 * the host. Certificates are taken apart here too, and OpenSSL does the hashing and the signature
 * checks.
 */
#include "sshclient/known_hosts.h"
#include "sshclient/wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sshclient/address.h"
#include "util/fd.h"
#include "util/read_file.h"
#include "util/text.h"

namespace orvanta::sshclient {

using util::text::lowerASCII;

using util::Failure;
using util::Result;
using util::Status;

// ---------------------------------------------------------------------------------------------
// base64

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the index of c in kBase64Alphabet, or -1 for anything else, '=' included, so padding has
// to be stripped before decoding.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Turns each 3 bytes into 4 characters. One or two bytes left over give 2 or 3 characters, filled
// up with '=' when pad is set: the bytes 4d 61 become "TWE=", or "TWE" without padding.
std::string base64Encode(std::span<const std::uint8_t> data, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = data[i] << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Takes padded and unpadded text, and empty text gives empty bytes. At most two '=' are stripped;
// a third stays in the text and is refused as a bad character.
std::optional<Bytes> base64Decode(std::string_view text) {
    std::size_t padding = 0;
    while (!text.empty() && text.back() == '=' && padding < 2) {
        text.remove_suffix(1);
        ++padding;
    }
    // Padding, when present, must fill the last group of four: "TWE=" is 3 + 1 and passes, "TWE=="
    // is 3 + 2 and is refused.
    if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
    // A single character left after the groups of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // Old bits run off the top of the unsigned accumulator harmlessly, since at most 12 bits
        // are pending at a time. "TWE" supplies 18 bits: two bytes come out, and the last 2 bits
        // are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// SSH wire encoding

namespace {


void putU32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putString(Bytes& out, std::string_view s) {
    putU32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

struct CertType {
    std::string_view cert;
    std::string_view plain;
};

// isCertificateType and plainTypeOfCert both rest on this table: a certificate type not listed
// here is handled as a plain key type, and readKeyFields then refuses it.
constexpr std::array<CertType, 8> kCertTypes{{
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
    {"ssh-dss-cert-v01@openssh.com", "ssh-dss"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521"},
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
    {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com"},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
}};

std::optional<std::string_view> plainTypeOfCert(std::string_view type) {
    for (const auto& t : kCertTypes) {
        if (t.cert == type) return t.plain;
    }
    return std::nullopt;
}

// Point size of an uncompressed point on the curve, or 0 for an unknown curve.
std::size_t ecPointSize(std::string_view curve) {
    // One format byte plus two coordinates. For nistp256 that is 1 + 2 * 32 = 65; 521 bits round
    // up to 66 bytes, so nistp521 takes 1 + 2 * 66 = 133.
    if (curve == "nistp256") return 65;
    if (curve == "nistp384") return 97;
    if (curve == "nistp521") return 133;
    return 0;
}

// The curve must be one that ecPointSize knows. With an unknown curve the expected size is 0, so
// an empty point would pass the size test and q[0] would read past its end.
bool readECPoint(WireReader& r, std::string_view curve) {
    std::string name;
    std::span<const std::uint8_t> q;
    if (!r.text(name) || name != curve || !r.bytes(q)) return false;
    // 0x04 marks an uncompressed point; the compressed forms are shorter and fail the size test
    // first.
    return q.size() == ecPointSize(curve) && q[0] == 0x04;
}

// Reads the fields of a plain key of `type` (after its type name); false when they do not fit.
bool readKeyFields(WireReader& r, std::string_view type) {
    std::span<const std::uint8_t> s;
    if (type == "ssh-rsa") {
        // The wire order is exponent first, then modulus. toPkey reads them in the same order.
        std::span<const std::uint8_t> e, n;
        if (!r.mpint(e) || !r.mpint(n)) return false;
        return !e.empty() && !n.empty();
    }
    if (type == "ssh-dss") {
        for (int i = 0; i < 4; ++i) {
            if (!r.mpint(s)) return false;
        }
        return true;
    }
    if (type == "ssh-ed25519") return r.bytes(s) && s.size() == 32;
    if (type == "sk-ssh-ed25519@openssh.com") {
        std::string application;
        return r.bytes(s) && s.size() == 32 && r.text(application);
    }
    if (type == "sk-ecdsa-sha2-nistp256@openssh.com") {
        std::string application;
        return readECPoint(r, "nistp256") && r.text(application);
    }
    constexpr std::string_view ecdsa = "ecdsa-sha2-";
    if (type.starts_with(ecdsa)) {
        std::string_view curve = type.substr(ecdsa.size());
        // The size test comes first because readECPoint needs a known curve.
        return ecPointSize(curve) != 0 && readECPoint(r, curve);
    }
    return false;
}

// Splits a certificate into its fields and rebuilds the plain key inside it. The signature is only
// checked for shape here; whether it verifies, and whether the certificate is valid for a host and
// time, is left to verifyHostCertificate.
Result<Certificate> parseCertificateBlob(std::span<const std::uint8_t> blob, std::string_view type,
                                         std::string_view plainType) {
    auto bad = [](std::string what) { return util::fail("invalid SSH certificate: " + std::move(what)); };
    WireReader r(blob);
    std::string name;
    std::span<const std::uint8_t> nonce;
    if (!r.text(name) || name != type || !r.bytes(nonce)) return bad("truncated");
    Certificate c;
    // Remembers where the key fields begin, after the type name and nonce, so that they can be
    // copied byte for byte once readKeyFields has found their end.
    std::size_t keyStart = r.offset();
    if (!readKeyFields(r, plainType)) return bad("bad key fields");
    c.key.type = std::string(plainType);
    // Type name plus copied fields is exactly the blob of the same key outside a certificate,
    // which lets check compare it directly with plain and @revoked lines.
    putString(c.key.blob, plainType);
    c.key.blob.insert(c.key.blob.end(), blob.begin() + static_cast<std::ptrdiff_t>(keyStart),
                      blob.begin() + static_cast<std::ptrdiff_t>(r.offset()));

    std::span<const std::uint8_t> principals, critical, extensions, reserved, sigKey, signature;
    // The chain reads left to right and each call advances the reader, so the order of the
    // operands is the field order of the certificate and can't be rearranged.
    if (!r.u64(c.serial) || !r.u32(c.certType) || !r.text(c.keyId) || !r.bytes(principals) ||
        !r.u64(c.validAfter) || !r.u64(c.validBefore) || !r.bytes(critical) || !r.bytes(extensions) ||
        !r.bytes(reserved)) {
        return bad("truncated");
    }
    // signedLength must be taken between these two reads: after the signature key, which is
    // signed, and before the signature, which is not.
    if (!r.bytes(sigKey)) return bad("truncated");
    c.signedLength = r.offset();  // the signature covers everything up to the signature key
    if (!r.bytes(signature) || !r.done()) return bad("truncated");
    // 1 is a user certificate and 2 a host certificate. Both parse, but verifyHostCertificate
    // accepts only 2.
    if (c.certType != 1 && c.certType != 2) return bad("unknown certificate type");

    // The principals field is itself a series of length-prefixed strings. An empty field leaves
    // the list empty, which verifyHostCertificate takes as valid for any host.
    WireReader pr(principals);
    while (!pr.done()) {
        std::string p;
        if (!pr.text(p)) return bad("bad principals");
        c.principals.push_back(std::move(p));
    }
    c.criticalOptions.assign(critical.begin(), critical.end());
    c.extensions.assign(extensions.begin(), extensions.end());

    // This may come back into parseCertificateBlob when the signer is itself a certificate; the
    // type test after it then refuses the signer, so chains of certificates are not followed.
    auto signer = parsePublicKey(sigKey);
    if (!signer) return bad("bad signature key");
    if (isCertificateType(signer->type)) return bad("signature key is a certificate");
    c.signatureKey = std::move(*signer);

    WireReader sr(signature);
    std::span<const std::uint8_t> sigBytes;
    if (!sr.text(c.signatureAlgorithm) || !sr.bytes(sigBytes)) return bad("bad signature");
    // Keeps the whole field, algorithm name included, because verifySSHSignature reads both parts
    // from it again.
    c.signature.assign(signature.begin(), signature.end());
    return c;
}

}  // namespace

bool isCertificateType(std::string_view type) { return plainTypeOfCert(type).has_value(); }

// Checks the structure and keeps a copy of the whole blob. For a certificate the parsed fields are
// thrown away after the check, and callers that need them go through parseCertificate; the
// returned type stays the certificate type.
Result<PublicKey> parsePublicKey(std::span<const std::uint8_t> blob) {
    WireReader r(blob);
    std::string type;
    if (!r.text(type)) return util::fail("invalid SSH public key: truncated");
    if (auto plain = plainTypeOfCert(type)) {
        auto cert = parseCertificateBlob(blob, type, *plain);
        if (!cert) return std::unexpected(cert.error());
    } else {
        if (!readKeyFields(r, type)) {
            // Only chooses the message: a familiar type with bad fields is reported apart from a
            // type that isn't supported.
            bool known = type == "ssh-rsa" || type == "ssh-dss" || type == "ssh-ed25519" ||
                         type.starts_with("ecdsa-sha2-nistp") || type.starts_with("sk-");
            return util::fail(known ? "invalid SSH public key: bad " + type + " fields"
                                    : "unsupported SSH public key type");
        }
        // Extra bytes would make a blob that differs from the same key elsewhere, and comparison
        // is by the full blob. Certificates get the same test in parseCertificateBlob.
        if (!r.done()) return util::fail("invalid SSH public key: trailing data");
    }
    return PublicKey{std::move(type), Bytes(blob.begin(), blob.end())};
}

Result<PublicKey> parsePublicKeyFields(std::string_view type, std::string_view base64) {
    if (type.empty() || base64.empty()) return util::fail("invalid SSH public key: missing field");
    auto blob = base64Decode(base64);
    if (!blob) return util::fail("invalid SSH public key: bad base64");
    auto key = parsePublicKey(*blob);
    if (!key) return key;
    // The type is written twice, as text and inside the blob. A line whose two types disagree is
    // refused, so later code can rely on key.type.
    if (key->type != type) return util::fail("invalid SSH public key: type does not match the key");
    return key;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Strips '\r' as well, so that lines ending in CRLF don't carry it into their last field.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Cuts the first field off `rest` (trimmed), leaving the trimmed remainder in `rest`.
std::string_view nextField(std::string_view& rest) {
    // For " a b c" this returns "a" and leaves "b c". When nothing is left the field is empty,
    // which is how callers notice a missing one.
    rest = trimBlanks(rest);
    std::size_t end = 0;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    std::string_view field = rest.substr(0, end);
    rest = trimBlanks(rest.substr(end));
    return field;
}

}  // namespace

// Expects the type as the first field, so a line that starts with options fails. Text after the
// key data, usually a comment, is ignored.
Result<PublicKey> parseAuthorizedKey(std::string_view line) {
    std::string_view rest = line;
    std::string_view type = nextField(rest);
    std::string_view data = nextField(rest);
    return parsePublicKeyFields(type, data);
}

// Hashes the wire blob, not its base64 text. The 32 digest bytes give 43 characters without
// padding. If hashing fails the result is "SHA256:?", which equals no real fingerprint because '?'
// is not a base64 character.
std::string fingerprintSHA256(const PublicKey& key) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(key.blob.data(), key.blob.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        return "SHA256:?";
    }
    return "SHA256:" + base64Encode(std::span(digest.data(), size), false);
}

// ---------------------------------------------------------------------------------------------
// Certificates

Result<Certificate> parseCertificate(const PublicKey& key) {
    auto plain = plainTypeOfCert(key.type);
    if (!plain) return util::fail("not an SSH certificate");
    return parseCertificateBlob(key.blob, key.type, *plain);
}

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Builds a public key from the pushed parameters, or returns null when a step fails. The builder
// stays the caller's to free; the parameter array and context are freed here, and both free calls
// accept null.
Pkey pkeyFromParams(const char* algorithm, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
    EVP_PKEY* out = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        out = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return Pkey(out);
}

// The OpenSSL form of a plain Ed25519, ECDSA or RSA key; null for other types or bad keys.
Pkey toPkey(const PublicKey& key) {
    // Goes by the type name inside the blob, not by key.type.
    WireReader r(key.blob);
    std::string type;
    if (!r.text(type)) return nullptr;
    if (type == "ssh-ed25519") {
        std::span<const std::uint8_t> pk;
        if (!r.bytes(pk) || pk.size() != 32) return nullptr;
        return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()));
    }
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
    if (!bld) return nullptr;
    if (type == "ssh-rsa") {
        std::span<const std::uint8_t> e, n;
        if (!r.mpint(e) || !r.mpint(n)) return nullptr;
        // The builder keeps only pointers to these numbers until the parameters are made, so be
        // and bn must stay alive until pkeyFromParams returns.
        Bn be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
        Bn bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
        if (!be || !bn || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
            return nullptr;
        }
        return pkeyFromParams("RSA", bld.get());
    }
    const char* group = nullptr;
    // OpenSSL has its own names for these curves; prime256v1 is nistp256.
    if (type == "ecdsa-sha2-nistp256") group = "prime256v1";
    if (type == "ecdsa-sha2-nistp384") group = "secp384r1";
    if (type == "ecdsa-sha2-nistp521") group = "secp521r1";
    // Types without a case here, such as ssh-dss and the "sk-" keys, end as null, and
    // verifySSHSignature treats that as an unusable signer.
    if (group == nullptr) return nullptr;
    std::string curve;
    std::span<const std::uint8_t> q;
    if (!r.text(curve) || !r.bytes(q)) return nullptr;
    // A length of 0 makes OpenSSL measure the group name itself.
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) != 1) {
        return nullptr;
    }
    return pkeyFromParams("EC", bld.get());
}

// DER form of an SSH ECDSA signature blob (mpint r, mpint s).
std::optional<Bytes> ecdsaSignatureDER(std::span<const std::uint8_t> blob) {
    // SSH sends the pair as two mpints, while EVP_DigestVerify expects them in an ASN.1 DER
    // structure.
    WireReader r(blob);
    std::span<const std::uint8_t> rs, ss;
    if (!r.mpint(rs) || !r.mpint(ss) || !r.done()) return std::nullopt;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* br = BN_bin2bn(rs.data(), static_cast<int>(rs.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(ss.data(), static_cast<int>(ss.size()), nullptr);
    // ECDSA_SIG_set0 takes over br and bs only when it succeeds. Before that each is freed by
    // itself; afterwards ECDSA_SIG_free releases them too, and a separate BN_free would free them
    // twice.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
        BN_free(br);
        BN_free(bs);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    // The first call only measures. The second writes and moves the pointer it is given past the
    // end, hence the copy in p.
    int len = i2d_ECDSA_SIG(sig, nullptr);
    std::optional<Bytes> out;
    if (len > 0) {
        Bytes der(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        if (i2d_ECDSA_SIG(sig, &p) == len) out = std::move(der);
    }
    ECDSA_SIG_free(sig);
    return out;
}

// Verifies an SSH signature (string algorithm, string blob) by a plain key over `data`.
Status verifySSHSignature(const PublicKey& signer, std::span<const std::uint8_t> signature,
                          std::span<const std::uint8_t> data) {
    WireReader r(signature);
    std::string algorithm;
    std::span<const std::uint8_t> blob;
    if (!r.text(algorithm) || !r.bytes(blob) || !r.done()) return util::fail("malformed signature");

    // Decides from the signer's type which algorithm names are allowed and which hash goes with
    // them. md stays null for Ed25519, which hashes internally and needs a null digest in
    // EVP_DigestVerifyInit; the encoding step below also uses that to tell ECDSA from Ed25519.
    const EVP_MD* md = nullptr;
    bool allowed = false;
    if (signer.type == "ssh-ed25519") {
        allowed = algorithm == "ssh-ed25519" && blob.size() == 64;
    } else if (signer.type == "ssh-rsa") {
        // SHA-1 "ssh-rsa" signatures are not accepted, as current OpenSSH does not accept them.
        if (algorithm == "rsa-sha2-256") md = EVP_sha256();
        if (algorithm == "rsa-sha2-512") md = EVP_sha512();
        allowed = md != nullptr;
    } else if (signer.type.starts_with("ecdsa-sha2-nistp") && algorithm == signer.type) {
        // For ECDSA the curve fixes the hash, whereas an RSA key leaves the choice to the
        // algorithm name.
        if (signer.type == "ecdsa-sha2-nistp256") md = EVP_sha256();
        if (signer.type == "ecdsa-sha2-nistp384") md = EVP_sha384();
        if (signer.type == "ecdsa-sha2-nistp521") md = EVP_sha512();
        allowed = md != nullptr;
    }
    if (!allowed) return util::fail("signature algorithm " + algorithm + " is not accepted for a " + signer.type + " key");

    Pkey pkey = toPkey(signer);
    if (!pkey) return util::fail("signature key is not usable");

    Bytes sig;
    if (signer.type == "ssh-rsa") {
        if (EVP_PKEY_get_bits(pkey.get()) < 1024) return util::fail("RSA signature key is too small");
        // The size is that of the modulus in bytes. With a 2048-bit key it is 256, so a 255-byte
        // signature gets one leading zero and a 257-byte one is refused.
        auto size = static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()));
        if (blob.size() > size) return util::fail("malformed signature");
        sig.assign(size - blob.size(), 0);  // short RSA signatures are left-padded
        sig.insert(sig.end(), blob.begin(), blob.end());
    } else if (md != nullptr) {
        auto der = ecdsaSignatureDER(blob);
        if (!der) return util::fail("malformed signature");
        sig = std::move(*der);
    } else {
        sig.assign(blob.begin(), blob.end());
    }

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No padding mode is set for RSA because OpenSSL's default, PKCS#1 v1.5, is the one the
    // rsa-sha2 algorithms use. Only a result of 1 counts as verified; 0 and negative values are
    // both failures.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey.get()) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return util::fail("signature does not verify");
    return {};
}

}  // namespace

// Runs the cheap field checks first and the signature last. host must already be in lower case,
// since only the principals are folded here, and certKey must be the key that cert was parsed
// from, because the signed bytes are taken from its blob.
Status verifyHostCertificate(const Certificate& cert, const PublicKey& certKey, std::string_view host,
                             std::chrono::system_clock::time_point now) {
    if (cert.certType != 2) return util::fail("certificate is not a host certificate");
    if (!cert.principals.empty()) {
        bool listed = false;
        // Principals are compared as whole names: no wildcards and no port.
        for (const auto& p : cert.principals) listed = listed || lowerASCII(p) == host;
        if (!listed) return util::fail("certificate is not valid for " + std::string(host));
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock before 1970 counts as 0; cast as it is, a negative value would become a huge
    // unsigned time.
    auto t = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds);
    // The start is included and the end is not: with validAfter 100 and validBefore 200, second
    // 100 passes and second 200 is expired.
    if (t < cert.validAfter) return util::fail("certificate is not yet valid");
    if (t >= cert.validBefore) return util::fail("certificate has expired");
    // Host certificates have no critical options defined; OpenSSH refuses any.
    if (!cert.criticalOptions.empty()) return util::fail("certificate has critical options");
    if (cert.signedLength > certKey.blob.size()) return util::fail("malformed certificate");
    auto ok = verifySSHSignature(cert.signatureKey, cert.signature,
                                 std::span(certKey.blob.data(), cert.signedLength));
    if (!ok) return util::wrapFail("certificate signature", ok.error());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Lines and patterns

std::optional<KnownHostLine> parseKnownHostLine(std::string_view text) {
    // Returns nothing for blank lines, comments and lines whose key doesn't parse, so
    // KnownHosts::add skips those and still loads the rest of the file.
    std::string_view rest = trimBlanks(text);
    if (rest.empty() || rest.front() == '#') return std::nullopt;
    KnownHostLine line;
    std::string_view first = nextField(rest);
    if (first == "@cert-authority" || first == "@revoked") {
        line.marker = std::string(first);
        first = nextField(rest);
    }
    // A further '@' field is an unknown or second marker. The line is dropped rather than having
    // the marker read as a host pattern.
    if (first.empty() || first.front() == '@') return std::nullopt;
    line.hosts = std::string(first);
    std::string_view type = nextField(rest);
    std::string_view data = nextField(rest);
    auto key = parsePublicKeyFields(type, data);
    if (!key) return std::nullopt;
    line.key = std::move(*key);
    return line;
}

// Writes the address as given, so it must already be in the form the file uses. No marker and no
// line end are added.
std::string knownHostLine(std::string_view normalizedAddress, const PublicKey& key) {
    std::string line(normalizedAddress);
    line.append(" ").append(key.type).append(" ").append(base64Encode(key.blob));
    return line;
}

bool wildcardMatch(std::string_view pattern, std::string_view text) {
    // Table over suffixes: m[j] tells whether pattern[i:] matches text[j:]. A "*" needs text left
    // to match against: as the last character it takes the rest (at least one character), and
    // elsewhere it lets the rest of the pattern start at any position before the end.
    const std::size_t n = text.size();
    // Only two rows are kept: next is the row for pattern[i+1:], cur the one being filled. The
    // work is pattern length times text length, however many "*" there are.
    std::vector<char> next(n + 1, 0), cur(n + 1, 0);
    next[n] = 1;  // empty pattern matches only empty text
    for (std::size_t i = pattern.size(); i-- > 0;) {
        // No non-empty pattern matches empty text. After a swap cur still holds an older row, so
        // this has to be set each time.
        cur[n] = 0;
        char p = pattern[i];
        if (p == '*') {
            bool last = i + 1 == pattern.size();
            char any = 0;
            for (std::size_t j = n; j-- > 0;) {
                // Going from the end, any collects whether the rest of the pattern matches at j or
                // later. For "*b" on "ab", the row for "b" is 0,1,0, so any turns 1 at j = 1 and
                // stays 1 at j = 0: a match. "a*" on "a" fails, as nothing is left for the "*".
                any = static_cast<char>(any | next[j]);
                cur[j] = last ? 1 : any;
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                cur[j] = (p == '?' || p == text[j]) ? next[j + 1] : 0;
            }
        }
        std::swap(cur, next);
    }
    return next[0] != 0;
}

namespace {

// Host and port of a pattern: "host:port" or "[host]:port" give both, anything else is the
// host on port 22.
std::pair<std::string, std::string> patternHostPort(std::string_view pattern) {
    if (auto hp = splitHostPort(pattern)) return *hp;
    return {std::string(pattern), "22"};
}

// Builds the text that goes into the hash: the bare host on port 22, otherwise a form like
// "[host]:2222". Hashing and matching both use it, so their spelling and case agree.
std::string hashCandidate(std::string_view host, std::string_view port) {
    std::string h = lowerASCII(host);
    if (port == "22") return h;
    return "[" + h + "]:" + std::string(port);
}

}  // namespace

// A hashed pattern has the form |1|salt|hash. Splitting at '|' gives four parts, the first one
// empty because of the leading bar.
Result<KnownHostHash> decodeKnownHostHash(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '|') return util::fail("not a hashed host");
    const std::vector<std::string_view> parts = util::text::split(pattern, '|');
    if (parts.size() != 4) return util::fail("invalid hashed host");
    if (parts[1] != "1") return util::fail("unsupported hashed host version");
    auto salt = base64Decode(parts[2]);
    auto hash = base64Decode(parts[3]);
    if (!salt || !hash) return util::fail("invalid hashed host");
    return KnownHostHash{std::move(*salt), std::move(*hash)};
}

namespace {

// The salt is the HMAC key and the host text the message. A failure gives empty bytes, which
// hashedHostMatches treats as no match.
Bytes hmacSHA1(std::span<const std::uint8_t> key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size) == nullptr) {
        return {};
    }
    return Bytes(out.begin(), out.begin() + size);
}

}  // namespace

// The stored hash can't be turned back into a name, so the host being asked about is hashed with
// the stored salt and the results are compared. A pattern that doesn't decode simply doesn't
// match.
bool hashedHostMatches(std::string_view pattern, std::string_view host, std::string_view port) {
    auto decoded = decodeKnownHostHash(pattern);
    if (!decoded) return false;
    Bytes mac = hmacSHA1(decoded->salt, hashCandidate(host, port));
    // The sizes must agree before the comparison, which reads mac.size() bytes from both buffers.
    if (mac.empty() || mac.size() != decoded->hash.size()) return false;
    return CRYPTO_memcmp(mac.data(), decoded->hash.data(), mac.size()) == 0;
}

std::string hashKnownHost(std::string_view host, std::string_view port, std::span<const std::uint8_t> salt) {
    return "|1|" + base64Encode(salt) + "|" + base64Encode(hmacSHA1(salt, hashCandidate(host, port)));
}

// Ports are compared as text and must be equal; a pattern without a port stands for 22, so "*"
// doesn't cover a host on port 2222. Hashed patterns know no wildcards.
bool oneHostPattern(std::string_view pattern, std::string_view host, std::string_view port) {
    if (!pattern.empty() && pattern.front() == '|') return hashedHostMatches(pattern, host, port);
    auto [patternHost, patternPort] = patternHostPort(pattern);
    if (patternPort != port) return false;
    return wildcardMatch(lowerASCII(patternHost), lowerASCII(host));
}

// A negated pattern that matches ends the search at once, wherever it stands: for host "db" the
// list "*,!db" first sets matched and then returns false. A list of negated patterns alone
// therefore matches nothing.
bool hostPatternMatches(std::string_view hosts, std::string_view host, std::string_view port) {
    bool matched = false;
    std::size_t start = 0;
    while (start <= hosts.size()) {
        auto comma = hosts.find(',', start);
        std::string_view pattern = hosts.substr(start, comma == std::string_view::npos ? comma : comma - start);
        // Moving start past the end stops the loop after the last piece, which has no comma behind
        // it.
        start = comma == std::string_view::npos ? hosts.size() + 1 : comma + 1;
        while (!pattern.empty() && isBlank(pattern.front())) pattern.remove_prefix(1);
        while (!pattern.empty() && isBlank(pattern.back())) pattern.remove_suffix(1);
        if (pattern.empty()) continue;
        bool negated = pattern.front() == '!';
        if (negated) {
            pattern.remove_prefix(1);
            if (pattern.empty()) continue;
        }
        if (!oneHostPattern(pattern, host, port)) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

// ---------------------------------------------------------------------------------------------
// Files

Result<std::string> readWholeFile(const std::string& path, bool missingIsEmpty) {
    auto content = util::readFile(path);
    if (!content) return std::unexpected(content.error());
    // A missing file arrives as a success holding no content, apart from real read errors, so
    // missingIsEmpty can't hide a file that exists but can't be read.
    if (!*content) {
        if (missingIsEmpty) return std::string();
        return util::fail("open " + path + ": " + util::errnoText(ENOENT));
    }
    return std::move(**content);
}

// ---------------------------------------------------------------------------------------------
// Checker

Result<KnownHosts> KnownHosts::load(const std::vector<std::string>& paths) {
    // One failed read fails the whole load. Going on without that file could lose its @revoked
    // lines and let a revoked key pass.
    KnownHosts db;
    for (const auto& path : paths) {
        auto content = readWholeFile(path);
        if (!content) return std::unexpected(content.error());
        db.add(path, *content);
    }
    return db;
}

// Each stored line keeps the index of its path in files_, which check uses to name the file of a
// stored key. A last line without a newline is still read.
void KnownHosts::add(std::string path, std::string_view content) {
    std::size_t file = files_.size();
    files_.push_back(std::move(path));
    std::size_t start = 0;
    while (start <= content.size()) {
        auto nl = content.find('\n', start);
        std::string_view text = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
        if (auto line = parseKnownHostLine(text)) lines_.push_back(Line{std::move(*line), file});
    }
}

// Returns a failure only when no verdict can be given: a bad address, a certificate that doesn't
// parse, or an invalid certificate from a trusted authority. Refused keys come back as a
// successful result with outcome Revoked or Mismatch.
Result<KnownHostsVerdict> KnownHosts::check(std::string_view address, const PublicKey& key,
                                            std::chrono::system_clock::time_point now) const {
    auto hp = splitHostPort(address);
    if (!hp) return util::fail("invalid server address " + std::string(address));
    // Folded here because verifyHostCertificate compares principals with the host as given.
    const std::string host = lowerASCII(hp->first);
    const std::string& port = hp->second;

    std::optional<Certificate> cert;
    if (isCertificateType(key.type)) {
        auto parsed = parseCertificate(key);
        if (!parsed) return std::unexpected(parsed.error());
        cert = std::move(*parsed);
    }

    KnownHostsVerdict verdict;
    verdict.checkedKey = key;

    // Revocation wins over everything: the key itself, or for a certificate its plain key or
    // its authority.
    for (const auto& l : lines_) {
        if (l.line.marker != "@revoked") continue;
        // The host patterns of a @revoked line are not looked at, so a revoked key is refused for
        // every host.
        const Bytes& b = l.line.key.blob;
        if (b == key.blob || (cert && (b == cert->key.blob || b == cert->signatureKey.blob))) {
            verdict.outcome = KnownHostsVerdict::Outcome::Revoked;
            return verdict;
        }
    }

    if (cert) {
        bool trustedAuthority = false;
        for (const auto& l : lines_) {
            // The authority must be listed for this host; the same key on a plain line, or on a
            // @cert-authority line for other hosts, doesn't count.
            if (l.line.marker == "@cert-authority" && l.line.key.blob == cert->signatureKey.blob &&
                hostPatternMatches(l.line.hosts, host, port)) {
                trustedAuthority = true;
                break;
            }
        }
        if (trustedAuthority) {
            // A trusted authority's certificate that is not valid is refused outright, not
            // retried as a plain key, as OpenSSH does.
            auto ok = verifyHostCertificate(*cert, key, host, now);
            if (!ok) return util::wrapFail("host certificate", ok.error());
            verdict.outcome = KnownHostsVerdict::Outcome::Accepted;
            return verdict;
        }
        // Without a trusted authority the certificate counts for nothing, and the plain key inside
        // it is checked like any other key.
        verdict.checkedKey = cert->key;
    }

    for (const auto& l : lines_) {
        if (l.line.marker == "@revoked" || !hostPatternMatches(l.line.hosts, host, port)) continue;
        // Only a line without a marker can accept the key. An authority line for the host goes
        // into known instead, even when its key is the same.
        if (l.line.marker.empty() && l.line.key.blob == verdict.checkedKey.blob) {
            verdict.outcome = KnownHostsVerdict::Outcome::Accepted;
            // Other keys of the host may have been gathered already: with an RSA line before the
            // matching Ed25519 line, known holds the RSA key at this point.
            verdict.known.clear();
            return verdict;
        }
        verdict.known.push_back(StoredKey{l.line.key, files_[l.file]});
    }
    // This outcome covers two cases: an empty known means nothing is stored for the host,
    // otherwise it holds the differing keys. trustedFrom in the algorithm selection depends on
    // that difference.
    verdict.outcome = KnownHostsVerdict::Outcome::Mismatch;
    return verdict;
}

// Applies the same filter as the last loop of check, so the keys of a Mismatch verdict are found
// here again with an equal blob. algorithmsForTrustedKeys relies on that, and the two conditions
// must change together.
std::vector<HostEntry> KnownHosts::matchingEntries(std::string_view host, std::string_view port) const {
    std::vector<HostEntry> out;
    const std::string h = lowerASCII(host);
    for (const auto& l : lines_) {
        if (l.line.marker == "@revoked" || !hostPatternMatches(l.line.hosts, h, port)) continue;
        out.push_back(HostEntry{l.line.marker == "@cert-authority", l.line.key});
    }
    return out;
}

}  // namespace orvanta::sshclient
