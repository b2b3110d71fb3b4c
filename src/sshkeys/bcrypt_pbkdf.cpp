/*
 * Derives key bytes from a passphrase and a salt with the bcrypt-based PBKDF that OpenSSH uses for
 * its private key files. bcryptPbkdf hashes the passphrase once, then makes 32-byte blocks: each
 * starts from a digest of the salt and a block counter, and further rounds are chained and XORed
 * in. Every round runs bcryptHash on its own copy of one shared Blowfish start state, which is
 * computed from pi on first use and only read afterwards.
 */
#include "sshkeys/bcrypt_pbkdf.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <algorithm>

#include "util/secret.h"

namespace orvanta::sshkeys {
namespace {

constexpr int kSubkeys = 18;  // P array: 16 rounds + 2
constexpr int kSboxWords = 256;

struct Blowfish {
    std::uint32_t p[kSubkeys];
    std::uint32_t s[4][kSboxWords];
};

// Blowfish starts from the fractional part of pi in hexadecimal: P[0..17], then the four
// S-boxes, each word the next 32 bits. Computed once, in fixed point with `bits` fraction bits,
// by the Chudnovsky series (about 14 decimal digits a term):
//   pi = 426880 sqrt(10005) / S,  S = sum a_k (13591409 + 545140134 k),
//   a_0 = 1,  a_k = -a_(k-1) (6k-5)(2k-1)(6k-1) / (k^3 640320^3 / 24).
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Returns pi scaled by 2^bits, with truncation errors in the lowest bits, or null when a BIGNUM
// call fails.
Bn piFixedPoint(int bits) {
    Bn one(BN_new()), a(BN_new()), term(BN_new()), plus(BN_new()), minus(BN_new());
    Bn root(BN_new()), next(BN_new()), square(BN_new()), quotient(BN_new()), pi(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    if (!one || !a || !term || !plus || !minus || !root || !next || !square || !quotient || !pi || ctx == nullptr) {
        BN_CTX_free(ctx);
        return nullptr;
    }
    bool ok = BN_one(one.get()) && BN_lshift(a.get(), one.get(), bits) && BN_set_word(plus.get(), 0) && BN_set_word(minus.get(), 0);
    // `a` holds the magnitude of a_k scaled by 2^bits, so the loop ends once a term truncates to
    // zero. Even terms gather in `plus` and odd ones in `minus`; one subtraction afterwards gives
    // S.
    for (BN_ULONG k = 0; ok && !BN_is_zero(a.get()); ++k) {
        if (k > 0) {
            // The product and the divisor 640320^3 / 24 must each fit one BN_ULONG. BN_div_word
            // returns the remainder, or all ones on error.
            ok = BN_mul_word(a.get(), (6 * k - 5) * (2 * k - 1) * (6 * k - 1)) &&
                 BN_div_word(a.get(), k * k * k) != static_cast<BN_ULONG>(-1) &&
                 BN_div_word(a.get(), 10939058860032000ull) != static_cast<BN_ULONG>(-1);
        }
        ok = ok && BN_copy(term.get(), a.get()) && BN_mul_word(term.get(), 13591409 + 545140134 * k) &&
             BN_add(k % 2 == 0 ? plus.get() : minus.get(), k % 2 == 0 ? plus.get() : minus.get(), term.get());
    }
    // S, then sqrt(10005) * 2^bits by Newton's method from above.
    ok = ok && BN_sub(plus.get(), plus.get(), minus.get());
    // Shifting 10005 by 2 * bits makes its root come out scaled by 2^bits. The start value 101 is
    // above the root, as 101 * 101 = 10201, so the iterates fall until one no longer drops, which
    // ends the loop.
    ok = ok && BN_set_word(square.get(), 10005) && BN_lshift(square.get(), square.get(), 2 * bits) &&
         BN_set_word(root.get(), 101) && BN_lshift(root.get(), root.get(), bits);
    while (ok) {
        ok = BN_div(quotient.get(), nullptr, square.get(), root.get(), ctx) &&
             BN_add(next.get(), root.get(), quotient.get()) && BN_rshift1(next.get(), next.get());
        if (!ok || BN_cmp(next.get(), root.get()) >= 0) break;
        std::swap(root, next);
    }
    // The scales of the root and of S cancel in the division, so the extra shift restores the
    // factor 2^bits.
    ok = ok && BN_mul_word(root.get(), 426880) && BN_lshift(root.get(), root.get(), bits) &&
         BN_div(pi.get(), nullptr, root.get(), plus.get(), ctx);
    BN_CTX_free(ctx);
    return ok ? std::move(pi) : nullptr;
}

// The first call does the computation and concurrent callers wait for it. A failure is remembered:
// later calls return null without trying again.
const Blowfish* initialState() {
    static Blowfish state;
    static bool valid = false;
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int words = kSubkeys + 4 * kSboxWords;
        constexpr int bits = words * 32 + 64;  // 64 guard bits absorb the truncation errors
        Bn pi = piFixedPoint(bits);
        if (!pi) return;
        // Drop the integer part (3) and the guard bits; what is left are the fraction's bits.
        BN_mask_bits(pi.get(), bits);
        BN_rshift(pi.get(), pi.get(), 64);
        std::array<unsigned char, words * 4> digits{};
        // Pads with leading zeros to the full width; pi's fraction starts with zero bits, and the
        // words must stay aligned.
        if (BN_bn2binpad(pi.get(), digits.data(), static_cast<int>(digits.size())) != static_cast<int>(digits.size())) return;
        auto word = [&](int i) {
            return (std::uint32_t{digits[4 * i]} << 24) | (std::uint32_t{digits[4 * i + 1]} << 16) |
                   (std::uint32_t{digits[4 * i + 2]} << 8) | std::uint32_t{digits[4 * i + 3]};
        };
        for (int i = 0; i < kSubkeys; ++i) state.p[i] = word(i);
        for (int b = 0; b < 4; ++b) {
            for (int i = 0; i < kSboxWords; ++i) state.s[b][i] = word(kSubkeys + b * kSboxWords + i);
        }
        // Truncation errors spread upwards from the low end, so the last word would show them
        // first.
        valid = state.p[0] == 0x243F6A88u && state.s[3][255] == 0x3AC372E6u;
    });
    return valid ? &state : nullptr;
}

inline std::uint32_t feistel(const Blowfish& c, std::uint32_t x) {
    return ((c.s[0][x >> 24] + c.s[1][(x >> 16) & 0xff]) ^ c.s[2][(x >> 8) & 0xff]) + c.s[3][x & 0xff];
}

// Each pass does two rounds with the halves in alternating roles, which saves the swap between
// rounds. The outputs are therefore crossed at the end.
inline void encipher(const Blowfish& c, std::uint32_t& xl, std::uint32_t& xr) {
    std::uint32_t l = xl ^ c.p[0];
    std::uint32_t r = xr;
    for (int i = 1; i <= 16; i += 2) {
        r ^= feistel(c, l) ^ c.p[i];
        l ^= feistel(c, r) ^ c.p[i + 1];
    }
    xl = r ^ c.p[17];
    xr = l;
}

// The next 32 bits of `data`, read big-endian and cyclically.
inline std::uint32_t streamWord(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        // `data` must not be empty. A 64-byte digest gives 16 words, so P[16] and P[17] reuse its
        // first two words.
        if (pos >= data.size()) pos = 0;
        w = (w << 8) | data[pos++];
    }
    return w;
}

// Mixes `key` into P, then re-encrypts P and the S-boxes, XOR-ing `data` in when it is given.
void expand(Blowfish& c, std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    std::size_t pos = 0;
    for (auto& p : c.p) p ^= streamWord(key, pos);
    pos = 0;
    std::uint32_t l = 0, r = 0;
    // l, r and the position in `data` carry on from one pair to the next, through P and into the
    // S-boxes. Each encryption already uses the words replaced before it, so the order is fixed.
    auto next = [&](std::uint32_t* out) {
        if (!data.empty()) {
            l ^= streamWord(data, pos);
            r ^= streamWord(data, pos);
        }
        encipher(c, l, r);
        out[0] = l;
        out[1] = r;
    };
    for (int i = 0; i < kSubkeys; i += 2) next(&c.p[i]);
    for (auto& box : c.s) {
        for (int i = 0; i < kSboxWords; i += 2) next(&box[i]);
    }
}

constexpr std::size_t kHashSize = 32;

void bcryptHash(const Blowfish& initial, std::span<const std::uint8_t, SHA512_DIGEST_LENGTH> sha2pass,
                std::span<const std::uint8_t, SHA512_DIGEST_LENGTH> sha2salt, std::uint8_t* out) {
    Blowfish state = initial;
    expand(state, sha2salt, sha2pass);
    // The salted setup comes first, then 64 unsalted passes alternate salt and passphrase;
    // changing this order changes every derived key.
    for (int i = 0; i < 64; ++i) {
        expand(state, {}, sha2salt);
        expand(state, {}, sha2pass);
    }
    static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
    std::uint32_t cdata[kHashSize / 4];
    std::size_t pos = 0;
    const std::span<const std::uint8_t> magic(reinterpret_cast<const std::uint8_t*>(kMagic), kHashSize);
    for (auto& w : cdata) w = streamWord(magic, pos);
    for (int i = 0; i < 64; ++i) {
        for (std::size_t b = 0; b < kHashSize / 4; b += 2) encipher(state, cdata[b], cdata[b + 1]);
    }
    // Words are read big-endian but written little-endian: 0x01020304 becomes the bytes 04 03 02
    // 01.
    for (std::size_t i = 0; i < kHashSize / 4; ++i) {
        out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
        out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
        out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
        out[4 * i + 0] = static_cast<std::uint8_t>(cdata[i]);
    }
    util::secureZero(cdata, sizeof cdata);
    util::secureZero(&state, sizeof state);
}

}  // namespace

// Returns false on parameters out of range or a failed computation; `key` may then be partly
// written and must not be used. At most 1024 bytes can be asked for.
bool bcryptPbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                 std::span<std::uint8_t> key, unsigned rounds) {
    if (rounds < 1 || passphrase.empty() || salt.empty() || key.empty() || key.size() > kHashSize * kHashSize ||
        salt.size() > (1u << 20)) {
        return false;
    }
    const Blowfish* initial = initialState();
    if (initial == nullptr) return false;
    // The stride is the number of 32-byte blocks needed, and `amount` the bytes taken from each. A
    // 48-byte key gives stride 2 and amount 24: block 1 fills offsets 0, 2, ... 46 and block 2
    // fills 1, 3, ... 47.
    const std::size_t stride = (key.size() + kHashSize - 1) / kHashSize;
    std::size_t amount = (key.size() + stride - 1) / stride;

    std::uint8_t sha2pass[SHA512_DIGEST_LENGTH];
    std::uint8_t sha2salt[SHA512_DIGEST_LENGTH];
    std::uint8_t out[kHashSize];
    std::uint8_t tmp[kHashSize];
    // Wipes the four buffers on every return below, including the one after a failed digest.
    struct Wipe {
        std::uint8_t *a, *b, *c, *d;
        ~Wipe() {
            util::secureZero(a, SHA512_DIGEST_LENGTH);
            util::secureZero(b, SHA512_DIGEST_LENGTH);
            util::secureZero(c, kHashSize);
            util::secureZero(d, kHashSize);
        }
    } wipe{sha2pass, sha2salt, out, tmp};
    SHA512(passphrase.data(), passphrase.size(), sha2pass);

    std::size_t left = key.size();
    for (std::uint32_t count = 1; left > 0; ++count) {
        const std::uint8_t countSalt[4] = {static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                                           static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
        EVP_MD_CTX* sha = EVP_MD_CTX_new();
        const bool hashed = sha != nullptr && EVP_DigestInit_ex(sha, EVP_sha512(), nullptr) == 1 &&
                            EVP_DigestUpdate(sha, salt.data(), salt.size()) == 1 &&
                            EVP_DigestUpdate(sha, countSalt, sizeof countSalt) == 1 &&
                            EVP_DigestFinal_ex(sha, sha2salt, nullptr) == 1;
        EVP_MD_CTX_free(sha);
        if (!hashed) return false;
        bcryptHash(*initial, sha2pass, sha2salt, tmp);
        std::memcpy(out, tmp, sizeof out);
        // The caller's salt enters only the first round; each later one is salted with the digest
        // of the previous output.
        for (unsigned r = 1; r < rounds; ++r) {
            SHA512(tmp, sizeof tmp, sha2salt);
            bcryptHash(*initial, sha2pass, sha2salt, tmp);
            for (std::size_t j = 0; j < sizeof out; ++j) out[j] ^= tmp[j];
        }
        // Unlike PBKDF2, each block's bytes land `stride` apart in the key.
        amount = std::min(amount, left);
        std::size_t i = 0;
        for (; i < amount; ++i) {
            const std::size_t dest = i * stride + (count - 1);
            // With 97 bytes the stride is 4 and the amount 25, but only block 1 has 25 places;
            // block 2 stops at offset 97 after 24 bytes. `left` therefore drops by the bytes
            // really stored.
            if (dest >= key.size()) break;
            key[dest] = out[i];
        }
        left -= i;
    }
    return true;
}

}  // namespace orvanta::sshkeys
