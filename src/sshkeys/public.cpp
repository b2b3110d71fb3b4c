/*
 * Reduces public key text to one OpenSSH line with its fingerprint, looks for such text in the
 * .pub file beside a private key, and checks lines against a narrow pattern. firstEntry walks the
 * text line by line and tries parseKeyFields on each, then once more behind a leading options
 * field; parsePublicKeyLine rebuilds the line from the parsed key. Inspect and OneLinePublicKey
 * both go through it, while validateSafePublicKey looks only at characters and takes fewer
 * comments. No state is kept between calls.
 */
#include "sshkeys/public.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "sshclient/known_hosts.h"
#include "sshkeys/perms.h"
#include "util/text.h"

namespace orvanta::sshkeys {

namespace {

using util::text::trimSpace;

// Inspect returns these texts in PublicKeyInfo::message of a successful result, not as failures.
constexpr std::string_view kNoFile =
    "No matching public key file was found next to this private key. You can still connect with the private key.";
constexpr std::string_view kUnreadable =
    "The public key file could not be read. You can still connect with the private key.";
constexpr std::string_view kTooLarge =
    "The public key file is too large to copy. You can still connect with the private key.";
constexpr std::string_view kNotSingle =
    "The public key file is not a single OpenSSH public key. You can still connect with the private key.";

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

struct Entry {
    sshclient::PublicKey key;
    std::string comment;
};

// "type base64 [comment]" with the type naming the blob's type.
std::optional<Entry> parseKeyFields(std::string_view in) {
    const auto typeEnd = std::find_if(in.begin(), in.end(), isBlankOrTab);
    if (typeEnd == in.end()) return std::nullopt;
    const std::string_view type(in.begin(), typeEnd);
    std::string_view rest(typeEnd, in.end());
    while (!rest.empty() && isBlankOrTab(rest.front())) rest.remove_prefix(1);
    const auto dataEnd = std::find_if(rest.begin(), rest.end(), isBlankOrTab);
    const std::string_view data(rest.begin(), dataEnd);
    auto key = sshclient::parsePublicKeyFields(type, data);
    if (!key) return std::nullopt;
    // Everything after the blob is the comment, inner blanks included, so "me at home" stays
    // whole.
    return Entry{std::move(*key), std::string(trimSpace(std::string_view(dataEnd, rest.end())))};
}

// The options field of an authorized-keys line ends at the first blank outside double quotes;
// nullopt when a quote is left open.
std::optional<std::string_view> afterOptions(std::string_view in) {
    // For `command="echo hi",no-pty ssh-ed25519 AAAA` the blank after echo is inside quotes and is
    // skipped; the scan stops after no-pty and the result starts at ssh-ed25519.
    bool quoted = false;
    std::size_t i = 0;
    for (; i < in.size(); ++i) {
        const char c = in[i];
        if (!quoted && isBlankOrTab(c)) break;
        // A quote right after a backslash does not toggle, so an escaped quote stays inside the
        // option's value.
        if (c == '"' && (i == 0 || in[i - 1] != '\\')) quoted = !quoted;
    }
    while (i < in.size() && isBlankOrTab(in[i])) ++i;
    // An open quote hides the remaining blanks and runs the scan to the end, so it ends here like
    // a line with nothing after its options.
    if (i >= in.size()) return std::nullopt;
    return in.substr(i);
}

// The first line holding a key (blank lines, comments and lines without a key are passed over)
// and the text after that line.
std::optional<std::pair<Entry, std::string_view>> firstEntry(std::string_view text) {
    while (!text.empty()) {
        std::string_view line = text;
        std::string_view rest;
        if (auto nl = text.find('\n'); nl != std::string_view::npos) {
            line = text.substr(0, nl);
            rest = text.substr(nl + 1);
        }
        // In a CRLF file the line still carries its '\r' here.
        if (auto cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
        line = trimSpace(line);
        text = rest;
        if (line.empty() || line.front() == '#') continue;
        // The plain form goes first; only when the first word is not the blob's type is it taken
        // for options.
        if (auto e = parseKeyFields(line)) return std::pair{std::move(*e), rest};
        if (auto keyPart = afterOptions(line)) {
            if (auto e = parseKeyFields(*keyPart)) return std::pair{std::move(*e), rest};
        }
    }
    return std::nullopt;
}

// ASCII only and independent of the locale, unlike std::isalnum, which is also undefined for
// negative char values.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }


}  // namespace


util::Result<PublicKeyLine> parsePublicKeyLine(std::string_view text) {
    // The whole text is searched before any parsing, so a private key pasted before or after a
    // valid public key is still refused.
    if (text.find("PRIVATE KEY") != std::string_view::npos || text.find("OPENSSH PRIVATE") != std::string_view::npos) {
        return util::fail("private key");
    }
    if (text.find('\0') != std::string_view::npos) return util::fail("invalid public key");
    auto entry = firstEntry(text);
    if (!entry) return util::fail("invalid public key");
    // Only whitespace may follow the key's line: even a '#' comment there counts as a second key,
    // though the same comment above the key is skipped.
    if (!trimSpace(entry->second).empty()) return util::fail("multiple public keys");
    const std::string& comment = entry->first.comment;
    if (comment.find_first_of("\r\n") != std::string::npos) return util::fail("invalid public key");
    const auto& key = entry->first.key;
    // The blob is encoded again rather than copied from the input, so the spacing and options of
    // the source do not reach the result.
    std::string line = std::string(trimSpace(key.type + " " + sshclient::base64Encode(key.blob)));
    if (!comment.empty()) line += " " + comment;
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos) return util::fail("invalid public key");
    return PublicKeyLine{std::move(line), sshclient::fingerprintSHA256(key)};
}

util::Result<std::string> OneLinePublicKey(std::string_view text) {
    auto parsed = parsePublicKeyLine(text);
    if (!parsed) return util::fail("the public key could not be copied");
    return std::move(parsed->line);
}

bool validateSafePublicKey(std::string_view line) {
    // The length 3 is needed because the literal holds a NUL, at which a plain C string would end
    // and leave NUL out of the search.
    if (line.find("PRIVATE KEY") != std::string_view::npos || line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return false;
    }
    static constexpr std::string_view kTypes[] = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                  "ecdsa-sha2-nistp521"};
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    const std::string_view type = line.substr(0, sp);
    if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) return false;
    std::string_view rest = line.substr(sp + 1);
    const auto sp2 = rest.find(' ');
    // Without a second blank sp2 is npos, and substr then takes all of the rest as the blob.
    std::string_view blob = rest.substr(0, sp2);
    // [A-Za-z0-9+/]+=*
    std::size_t i = 0;
    while (i < blob.size() && (isAlnum(blob[i]) || blob[i] == '+' || blob[i] == '/')) ++i;
    // Two blanks after the type give an empty blob and fail here, as does one made only of '='.
    if (i == 0) return false;
    while (i < blob.size() && blob[i] == '=') ++i;
    if (i != blob.size()) return false;
    if (sp2 == std::string_view::npos) return true;
    // [A-Za-z0-9][A-Za-z0-9@._+-]{0,100}
    const std::string_view comment = rest.substr(sp2 + 1);
    // 101 is the first character plus up to 100 more. "me@host" passes; "my key" fails on its
    // blank, and a line ending in a blank after the blob fails as an empty comment.
    if (comment.empty() || comment.size() > 101 || !isAlnum(comment.front())) return false;
    for (char c : comment) {
        if (!isAlnum(c) && c != '@' && c != '.' && c != '_' && c != '+' && c != '-') return false;
    }
    return true;
}

util::Result<PublicKeyInfo> Inspect(std::string_view rawPath) {
    const std::string_view trimmed = trimSpace(rawPath);
    if (trimmed.empty() || trimmed.size() > kMaxPrivateKeyPath || trimmed.find_first_of("\r\n") != std::string_view::npos) {
        return util::fail("the private key path is invalid");
    }
    const std::string pubPath = std::string(trimmed) + ".pub";
    PublicKeyInfo info;
    struct stat st{};
    // lstat does not follow a symbolic link, so the link itself is seen and refused below. Errors
    // other than ENOENT, such as a directory without search permission, give the unreadable
    // message.
    if (::lstat(pubPath.c_str(), &st) != 0) {
        info.message = errno == ENOENT ? kNoFile : kUnreadable;
        return info;
    }
    // Set before the remaining checks, so a file that exists but is refused is still named in the
    // result.
    info.path = pubPath;
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
        info.message = kUnreadable;
        return info;
    }
    // Checked ahead of the read to give a large file its own message; the read gets the limit too,
    // since the file can change in between.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPublicKeyFile) {
        info.message = kTooLarge;
        return info;
    }
    auto data = readRegularFile(pubPath, kMaxPublicKeyFile);
    if (!data) {
        info.message = kUnreadable;
        return info;
    }
    auto parsed = parsePublicKeyLine(*data);
    if (!parsed) {
        // All three failures of parsePublicKeyLine end in this one message, private key text
        // included.
        info.message = kNotSingle;
        return info;
    }
    info.found = true;
    info.publicKey = std::move(parsed->line);
    info.fingerprint = std::move(parsed->fingerprint);
    return info;
}

}  // namespace orvanta::sshkeys
