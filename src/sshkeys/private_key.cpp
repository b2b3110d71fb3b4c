#include "sshkeys/private_key.h"

#include "sshclient/wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "sshkeys/bcrypt_pbkdf.h"

namespace orvanta::sshkeys {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::size_t kAesKey = 32;
constexpr std::size_t kAesIv = 16;
constexpr std::size_t kLineWidth = 70;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

template <class Buf>
void putU32(Buf& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
template <class Buf>
void putBytes(Buf& out, std::span<const std::uint8_t> b) {
    putU32(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}
template <class Buf>
void putString(Buf& out, std::string_view s) {
    putBytes(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

using Reader = sshclient::WireReader;

util::Failure malformed() { return util::Failure("the private key is not a valid OpenSSH private key"); }

// aes256-ctr over `data` in place; key and IV are the 48 bytes from bcrypt_pbkdf.
bool aes256ctr(std::span<const std::uint8_t> keyIv, std::span<std::uint8_t> data) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, keyIv.data(), keyIv.data() + kAesKey) != 1) {
        return false;
    }
    int n = 0;
    if (!data.empty() &&
        EVP_EncryptUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) != 1) {
        return false;
    }
    int tail = 0;
    return EVP_EncryptFinal_ex(ctx.get(), data.data() + n, &tail) == 1;
}

bool deriveKeyIv(const util::Secret& passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                 SecureBytes& keyIv) {
    keyIv.assign(kAesKey + kAesIv, 0);
    return bcryptPbkdf(std::span(reinterpret_cast<const std::uint8_t*>(passphrase.reveal().data()), passphrase.size()),
                       salt, keyIv, rounds);
}

}  // namespace

util::Result<Ed25519Key> generateEd25519() {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) return util::fail("could not generate an SSH key");
    Ed25519Key key;
    key.secret.assign(64, 0);
    std::size_t seedLen = 32, pubLen = 32;
    if (EVP_PKEY_get_raw_private_key(pkey.get(), key.secret.data(), &seedLen) != 1 || seedLen != 32 ||
        EVP_PKEY_get_raw_public_key(pkey.get(), key.pub.data(), &pubLen) != 1 || pubLen != 32) {
        return util::fail("could not generate an SSH key");
    }
    std::memcpy(key.secret.data() + 32, key.pub.data(), 32);
    return key;
}

sshclient::Bytes ed25519PublicBlob(std::span<const std::uint8_t, 32> pub) {
    sshclient::Bytes blob;
    putString(blob, kEd25519);
    putBytes(blob, pub);
    return blob;
}

util::Result<SecureBytes> marshalPrivateKey(const Ed25519Key& key, std::string_view comment,
                                            const util::Secret& passphrase, unsigned rounds) {
    const bool encrypt = !passphrase.empty();
    const std::size_t block = encrypt ? 16 : 8;
    auto failure = [&] {
        return util::fail(encrypt ? "could not encrypt the private key" : "could not encode the private key");
    };
    if (key.secret.size() != 64) return failure();

    std::uint8_t check[4];
    std::uint8_t salt[kSaltSize];
    if (RAND_bytes(check, sizeof check) != 1 || (encrypt && RAND_bytes(salt, sizeof salt) != 1)) return failure();
    const std::uint32_t checkInt = (std::uint32_t{check[0]} << 24) | (std::uint32_t{check[1]} << 16) |
                                   (std::uint32_t{check[2]} << 8) | std::uint32_t{check[3]};

    SecureBytes plain;
    plain.reserve(256);
    putU32(plain, checkInt);
    putU32(plain, checkInt);
    putString(plain, kEd25519);
    putBytes(plain, key.pub);
    putBytes(plain, key.secret);
    putString(plain, comment);
    for (std::uint8_t pad = 1; plain.size() % block != 0; ++pad) plain.push_back(pad);

    if (encrypt) {
        SecureBytes keyIv;
        if (!deriveKeyIv(passphrase, salt, rounds, keyIv) || !aes256ctr(keyIv, plain)) return failure();
    }

    SecureBytes body;
    body.reserve(plain.size() + 200);
    body.insert(body.end(), kMagic.begin(), kMagic.end());
    putString(body, encrypt ? "aes256-ctr" : "none");
    putString(body, encrypt ? "bcrypt" : "none");
    if (encrypt) {
        sshclient::Bytes options;
        putBytes(options, salt);
        putU32(options, rounds);
        putBytes(body, options);
    } else {
        putString(body, "");
    }
    putU32(body, 1);
    putBytes(body, ed25519PublicBlob(key.pub));
    putBytes(body, plain);

    // Base64 with OpenSSL's block encoder, then cut into lines as ssh-keygen does.
    SecureBytes encoded(4 * ((body.size() + 2) / 3) + 1, 0);
    const int n = EVP_EncodeBlock(encoded.data(), body.data(), static_cast<int>(body.size()));
    if (n <= 0) return failure();
    SecureBytes pem;
    pem.reserve(static_cast<std::size_t>(n) + n / kLineWidth + 80);
    pem.insert(pem.end(), kBegin.begin(), kBegin.end());
    pem.push_back('\n');
    for (int i = 0; i < n; i += static_cast<int>(kLineWidth)) {
        const int len = std::min<int>(static_cast<int>(kLineWidth), n - i);
        pem.insert(pem.end(), encoded.begin() + i, encoded.begin() + i + len);
        pem.push_back('\n');
    }
    pem.insert(pem.end(), kEnd.begin(), kEnd.end());
    pem.push_back('\n');
    return pem;
}

util::Result<PrivateKey> parsePrivateKey(std::string_view pem, const util::Secret& passphrase, unsigned maxRounds) {
    // Armour: the Base64 between the two marker lines; white space inside is skipped.
    const auto begin = pem.find(kBegin);
    if (begin == std::string_view::npos) return util::fail("not an OpenSSH private key");
    const auto start = begin + kBegin.size();
    const auto end = pem.find(kEnd, start);
    if (end == std::string_view::npos) return util::fail(malformed());
    std::string_view inner = pem.substr(start, end - start);
    SecureBytes text;
    text.reserve(inner.size());
    for (char c : inner) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        text.push_back(static_cast<std::uint8_t>(c));
    }
    if (text.empty() || text.size() % 4 != 0) return util::fail(malformed());
    SecureBytes body(text.size() / 4 * 3, 0);
    const int decoded = EVP_DecodeBlock(body.data(), text.data(), static_cast<int>(text.size()));
    if (decoded < 0) return util::fail(malformed());
    // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
    std::size_t size = static_cast<std::size_t>(decoded);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        if (size == 0) return util::fail(malformed());
        --size;
    }
    body.resize(size);

    Reader r(body);
    std::span<const std::uint8_t> magic;
    if (!r.raw(kMagic.size(), magic) || std::memcmp(magic.data(), kMagic.data(), kMagic.size()) != 0) {
        return util::fail(malformed());
    }
    PrivateKey key;
    std::string_view cipher, kdf;
    std::span<const std::uint8_t> kdfOptions, publicBlob, section;
    std::uint32_t count = 0;
    if (!r.string(cipher) || !r.string(kdf) || !r.bytes(kdfOptions) || !r.u32(count)) return util::fail(malformed());
    if (count != 1) return util::fail("the file holds more than one private key");
    if (!r.bytes(publicBlob) || !r.bytes(section) || !r.done()) return util::fail(malformed());
    key.cipher = cipher;
    key.kdf = kdf;
    auto pub = sshclient::parsePublicKey(publicBlob);
    if (!pub) return util::fail(malformed());
    key.publicKey = *pub;

    std::size_t block = 8;
    SecureBytes plain(section.begin(), section.end());
    if (cipher == "none") {
        if (kdf != "none" || !kdfOptions.empty()) return util::fail(malformed());
    } else if (cipher == "aes256-ctr") {
        if (kdf != "bcrypt") return util::fail("unsupported private key encryption");
        Reader opts(kdfOptions);
        std::span<const std::uint8_t> salt;
        std::uint32_t rounds = 0;
        if (!opts.bytes(salt) || !opts.u32(rounds) || !opts.done() || salt.empty() || rounds == 0) {
            return util::fail(malformed());
        }
        key.rounds = rounds;
        if (passphrase.empty()) return util::fail("the private key is encrypted");
        if (rounds > maxRounds) return util::fail("the private key uses too many KDF rounds");
        block = 16;
        if (plain.size() % block != 0) return util::fail(malformed());
        SecureBytes keyIv;
        if (!deriveKeyIv(passphrase, salt, rounds, keyIv) || !aes256ctr(keyIv, plain)) {
            return util::fail("could not decrypt the private key");
        }
    } else {
        return util::fail("unsupported private key encryption");
    }
    if (plain.size() % block != 0) return util::fail(malformed());

    Reader p(plain);
    std::uint32_t check1 = 0, check2 = 0;
    if (!p.u32(check1) || !p.u32(check2)) return util::fail(malformed());
    if (check1 != check2) {
        return util::fail(cipher == "none" ? malformed() : util::Failure("incorrect passphrase"));
    }
    std::string_view type, comment;
    std::span<const std::uint8_t> pubBytes, secretBytes;
    if (!p.string(type)) return util::fail(malformed());
    if (type != kEd25519) return util::fail("unsupported private key type");
    if (!p.bytes(pubBytes) || !p.bytes(secretBytes) || !p.string(comment)) return util::fail(malformed());
    if (pubBytes.size() != 32 || secretBytes.size() != 64 ||
        std::memcmp(secretBytes.data() + 32, pubBytes.data(), 32) != 0 || key.publicKey.type != kEd25519 ||
        ed25519PublicBlob(std::span<const std::uint8_t, 32>(pubBytes.data(), 32)) != key.publicKey.blob) {
        return util::fail(malformed());
    }
    // Padding is 1, 2, 3, ... up to the block size.
    auto padding = p.rest();
    if (padding.size() >= block) return util::fail(malformed());
    for (std::size_t i = 0; i < padding.size(); ++i) {
        if (padding[i] != static_cast<std::uint8_t>(i + 1)) return util::fail(malformed());
    }
    key.comment = comment;
    key.secret.assign(secretBytes.begin(), secretBytes.end());
    return key;
}

}  // namespace orvanta::sshkeys
