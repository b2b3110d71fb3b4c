#pragma once
// Small text helpers: Unicode-aware trimming (as Go's strings.TrimSpace), ASCII case folding,
// UTF-8-safe cutting.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta::util::text {

inline bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the white-space character starting at `i`, 0 when there is none. White space
// is Unicode White_Space as Go's strings.TrimSpace sees it: ASCII \t \n \v \f \r and blank,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline std::size_t spaceAt(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    switch (b(0)) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
            return 1;
        case 0xC2:
            return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
        case 0xE1:
            return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
        case 0xE2:
            if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
            return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
        case 0xE3:
            return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

// Byte length of the white-space character that ends just before `end`, 0 when there is none.
inline std::size_t spaceBefore(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (spaceAt(s, end - len) == len) return len;
    }
    return 0;
}

inline std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (std::size_t n = spaceAt(s, begin)) begin += n;
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t n = spaceBefore(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases ASCII letters only (host names, file extensions, header names).
inline std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

// Lower-cases ASCII letters, and the two other characters whose lower-case form is ASCII
// (U+212A KELVIN SIGN is k, U+0130 CAPITAL I WITH DOT is i, as Go's strings.ToLower has it), so
// that a check for an ASCII word in lower-cased text cannot be dodged with them. Other bytes are
// kept: every text that lower-cased text is compared with is ASCII.
inline std::string lowerForMatch(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.substr(i, 3) == "\u212A") {
            out += 'k';
            i += 2;
        } else if (s.substr(i, 2) == "\u0130") {
            out += 'i';
            i += 1;
        } else {
            out += asciiLower(s[i]);
        }
    }
    return out;
}

inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The largest cut position <= `limit` that does not fall inside a UTF-8 character. A position
// is moved back over at most three continuation bytes (a character has at most four bytes), so
// text that is not UTF-8 is still cut near the limit.
inline std::size_t cutAtCharStart(std::string_view s, std::size_t limit) {
    if (limit >= s.size()) return s.size();
    std::size_t cut = limit;
    for (int back = 0; back < 3 && cut > 0 && isContinuationByte(s[cut]); ++back) --cut;
    return isContinuationByte(s[cut]) ? limit : cut;
}

}  // namespace orvanta::util::text
