#include "api/redact.h"

#include <array>
#include <vector>

#include "util/text.h"
#include "util/build_config.h"

// The three masking patterns are matched by hand-written scanners with the semantics of the
// regular expressions under RE2/Go: leftmost-first, non-overlapping, greedy; "\s" is ASCII
// [\t\n\f\r ] and "\S" any other byte; "\b" uses ASCII word characters; "(?i)" folds case as
// RE2 does, which for the letters involved adds U+212A KELVIN SIGN to k and U+017F LONG S to s.
// Every scanner is linear in the text (std::regex is slow and recurses on long inputs).

namespace orvanta::api {
namespace {

using util::text::trimSpace;

constexpr std::string_view kTenBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::string_view kFourBullets = "\u2022\u2022\u2022\u2022";
constexpr std::string_view kKelvinSign = "\u212A";
constexpr std::string_view kLongS = "\u017F";

std::string_view tokenPrefix() { return orvanta::build::kTokenPrefix; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "\s" of RE2: tab, newline, form feed, carriage return, blank (not vertical tab).
bool isRegexSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isWordByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Matches the lower-case ASCII `word` at `i` ignoring case as "(?i)" does; the end or npos.
std::size_t matchFolded(std::string_view s, std::size_t i, std::string_view word) {
    for (char w : word) {
        if (i < s.size() && util::text::asciiLower(s[i]) == w) {
            ++i;
        } else if (w == 'k' && s.substr(i, kKelvinSign.size()) == kKelvinSign) {
            i += kKelvinSign.size();
        } else if (w == 's' && s.substr(i, kLongS.size()) == kLongS) {
            i += kLongS.size();
        } else {
            return std::string_view::npos;
        }
    }
    return i;
}

// The last four bytes of `t`, moved forward to a character start so that the result stays
// valid UTF-8 (tokens are ASCII, where this changes nothing).
std::string_view lastFour(std::string_view t) {
    std::size_t start = t.size() - 4;
    while (start < t.size() && util::text::isContinuationByte(t[start])) ++start;
    return t.substr(start);
}

// Token pattern: prefix[0-9a-fA-F]+, each match replaced by maskToken of it.
std::string maskTokens(std::string_view s) {
    const std::string_view prefix = tokenPrefix();
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t p = s.find(prefix, pos);
        if (p == std::string_view::npos) break;
        std::size_t end = p + prefix.size();
        while (end < s.size() && isHexDigit(s[end])) ++end;
        if (end == p + prefix.size()) {
            pos = p + 1;
            continue;
        }
        out.append(s.substr(copied, p - copied));
        out += maskToken(s.substr(p, end - p));
        copied = pos = end;
    }
    out.append(s.substr(copied));
    return out;
}

// Bearer pattern: (?i)(Bearer\s+)\S+ replaced by "${1}***".
std::string maskBearer(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t word = matchFolded(s, i, "bearer");
        if (word == std::string_view::npos) {
            ++i;
            continue;
        }
        std::size_t value = word;
        while (value < s.size() && isRegexSpace(s[value])) ++value;
        std::size_t end = value;
        while (end < s.size() && !isRegexSpace(s[end])) ++end;
        if (value == word || end == value) {
            ++i;
            continue;
        }
        out.append(s.substr(copied, value - copied));
        out += "***";
        copied = i = end;
    }
    out.append(s.substr(copied));
    return out;
}

// The ends of the alternatives of
// (password|secret|token|api[_-]?key|access[_-]?key|private[_-]?key) matching at `i`, in the
// order leftmost-first matching tries them; at most `ends.size()` of them.
std::size_t keyWordEnds(std::string_view s, std::size_t i, std::array<std::size_t, 8>& ends) {
    std::size_t count = 0;
    for (std::string_view word : {"password", "secret", "token"}) {
        if (std::size_t e = matchFolded(s, i, word); e != std::string_view::npos) ends[count++] = e;
    }
    for (std::string_view head : {"api", "access", "private"}) {
        std::size_t h = matchFolded(s, i, head);
        if (h == std::string_view::npos) continue;
        if (h < s.size() && (s[h] == '_' || s[h] == '-')) {
            if (std::size_t e = matchFolded(s, h + 1, "key"); e != std::string_view::npos) ends[count++] = e;
        }
        if (std::size_t e = matchFolded(s, h, "key"); e != std::string_view::npos) ends[count++] = e;
    }
    return count;
}

// Key and value pattern: (?i)\b(key words)\s*[:=]\s*\S+ replaced by "${1}=••••".
std::string maskKeyValues(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    std::array<std::size_t, 8> ends{};
    while (i < s.size()) {
        const bool boundary = (i > 0 && isWordByte(s[i - 1])) != isWordByte(s[i]);
        std::size_t matchEnd = std::string_view::npos;
        std::size_t keyEnd = 0;
        if (boundary) {
            std::size_t n = keyWordEnds(s, i, ends);
            for (std::size_t k = 0; k < n && matchEnd == std::string_view::npos; ++k) {
                std::size_t j = ends[k];
                while (j < s.size() && isRegexSpace(s[j])) ++j;
                if (j >= s.size() || (s[j] != ':' && s[j] != '=')) continue;
                ++j;
                while (j < s.size() && isRegexSpace(s[j])) ++j;
                std::size_t end = j;
                while (end < s.size() && !isRegexSpace(s[end])) ++end;
                if (end == j) continue;
                matchEnd = end;
                keyEnd = ends[k];
            }
        }
        if (matchEnd == std::string_view::npos) {
            ++i;
            continue;
        }
        out.append(s.substr(copied, keyEnd - copied));
        out += '=';
        out += kFourBullets;
        copied = i = matchEnd;
    }
    out.append(s.substr(copied));
    return out;
}

bool isSecretKey(std::string_view key) {
    static constexpr std::array<std::string_view, 12> kSecretKeys = {
        "password", "secret_key", "access_key", "token", "api_key", "private_key",
        "passphrase", "credentials", "sas_token", "account_key", "refresh_token", "access_token"};
    const std::string k = util::text::lowerForMatch(trimSpace(key));
    for (std::string_view secret : kSecretKeys) {
        if (k == secret) return true;
    }
    return false;
}

// sanitizeConfigValue without recursion: server values may nest deeply, and a recursive walk
// would overflow the stack. Children are written into slots that never move (object entries of
// a std::map, elements of an array sized up front).
nlohmann::json sanitizeTree(const nlohmann::json& root) {
    using nlohmann::json;
    struct Task {
        const json* source;
        json* target;
    };
    std::vector<Task> pending;
    auto place = [&pending](const json& source, json& target) {
        if (source.is_object()) {
            target = json::object();
            pending.push_back({&source, &target});
        } else if (source.is_array()) {
            target = json::array();
            target.get_ref<json::array_t&>().resize(source.size());
            pending.push_back({&source, &target});
        } else if (source.is_string() && util::text::contains(source.get_ref<const std::string&>(), tokenPrefix())) {
            target = maskToken(source.get_ref<const std::string&>());
        } else {
            target = source;
        }
    };

    json result;
    place(root, result);
    while (!pending.empty()) {
        Task task = pending.back();
        pending.pop_back();
        if (task.source->is_object()) {
            for (auto it = task.source->begin(); it != task.source->end(); ++it) {
                if (isSecretKey(it.key())) continue;
                place(it.value(), (*task.target)[it.key()]);
            }
        } else {
            auto& items = task.target->get_ref<json::array_t&>();
            for (std::size_t k = 0; k < items.size(); ++k) place((*task.source)[k], items[k]);
        }
    }
    return result;
}

}  // namespace

std::string_view capServerText(std::string_view text) {
    return text.substr(0, util::text::cutAtCharStart(text, kMaxServerText));
}

std::string maskToken(std::string_view raw) {
    const std::string_view t = trimSpace(raw);
    if (t.empty()) return "(not set)";
    const std::string_view prefix = tokenPrefix();
    if (t.starts_with(prefix) && t.size() > 8) {
        std::string out(prefix);
        out += kTenBullets;
        out += lastFour(t);
        return out;
    }
    if (t.size() > 4) {
        std::string out(kTenBullets);
        out += lastFour(t);
        return out;
    }
    return std::string(kFourBullets);
}

std::string Redact(std::string_view text) {
    if (text.empty()) return std::string();
    return maskBearer(maskTokens(text));
}

std::string sanitizeSecretText(std::string_view text) { return maskKeyValues(Redact(text)); }

nlohmann::json sanitizeConfiguration(const nlohmann::json& object) {
    if (!object.is_object()) return nlohmann::json::object();
    return sanitizeTree(object);
}

nlohmann::json sanitizeConfigValue(const nlohmann::json& value) { return sanitizeTree(value); }

}  // namespace orvanta::api
