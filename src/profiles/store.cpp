/*
 * Keeps the connection profiles in memory and in one JSON file, with a ".bak" copy beside it. Open
 * reads the file, or the backup when the file is missing, removes secret-looking keys, checks the
 * profiles and hands out a shared Store. Save and Delete change the list under the mutex, write
 * the whole file anew and put the old list back when writing fails, so memory and file stay in
 * step. Methods whose names end in Locked expect the caller to hold that mutex. The text helpers
 * decode UTF-8 for sorting names and for quoting them in error messages.
 */
#include "profiles/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <locale>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/read_file.h"
#include "util/text.h"

namespace orvanta::profiles {

namespace fs = std::filesystem;

namespace {

// Whole keys in lower case, compared after lowering the key from the file. "privateKey" is
// therefore dropped while "privateKeyPath" is kept, and the value "password" of authMethod is not
// affected.
constexpr std::string_view kSecretKeys[] = {"token", "pat", "password", "passphrase", "private_key", "privatekey"};


// The new content goes to a temporary file set to 0600 before it is renamed into place (whatever
// the umask), and the previous file is kept as "<path>.bak" before the rename.
util::Status writeAtomic(const fs::path& path, std::string_view data, bool keepBackup) {
    auto file = util::AtomicFile::create(path, util::AtomicOptions{.mode = 0600, .keepBackup = keepBackup});
    if (!file) return std::unexpected(file.error());
    // Done before any content is written, so the data does not sit in a file with a wider mode.
    if (::chmod(file->tempPath().c_str(), 0600) != 0) {
        return util::fail(fmt::format("set permission of {}: {}", path.string(), util::errnoText(errno)));
    }
    if (auto st = file->write(data); !st) return st;
    return file->commit();
}

bool isSecretKey(const std::string& key) {
    const std::string lower = util::text::lowerASCII(key);
    return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), lower) != std::end(kSecretKeys);
}

// Drops secret-looking keys from every profile object; true when anything was dropped.
bool scrubSecrets(nlohmann::json& doc) {
    auto list = doc.find("profiles");
    if (list == doc.end() || !list->is_array()) return false;
    bool removed = false;
    for (auto& entry : *list) {
        if (!entry.is_object()) continue;
        for (auto it = entry.begin(); it != entry.end();) {
            if (isSecretKey(it.key())) {
                // erase returns the iterator after the removed key, so this branch must not
                // advance it again.
                it = entry.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    return removed;
}

// Decodes one UTF-8 character at `i` (advancing it); an invalid byte comes back as itself with
// `valid` false.
char32_t decodeUTF8(std::string_view s, std::size_t& i, bool& valid) {
    // Needs i below s.size(). The leading bits give the length: 0xC3 0xA9 starts a two-byte
    // character, and 0x03 shifted by 6 joined with 0x29 gives 0xE9. A stray continuation byte, or
    // a sequence cut off by the end of the text, counts as invalid.
    const auto b0 = static_cast<unsigned char>(s[i]);
    valid = true;
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        valid = false;
        ++i;
        return b0;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            valid = false;
            // Advances by one byte only, so the bytes after a broken lead byte are decoded on
            // their own and a valid character among them is not lost.
            ++i;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point for each length, indexed by length. It refuses overlong forms: 0xC0
    // 0x80 would decode to 0, which is below 0x80. Surrogates and values above 0x10FFFF are
    // refused with them.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        ++i;
        return b0;
    }
    i += len;
    return cp;
}

// The reverse of decodeUTF8 for a code point already known to be valid: 0xE9 becomes 0xC3 0xA9.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Lower-cases letters beyond ASCII too ("Émile" sorts with "émile"), through a UTF-8 locale when
// the system has one; otherwise only ASCII letters change.
std::string sortKey(std::string_view name) {
    // Looked up once, on the first call. The locale constructor throws for a name the system does
    // not know, and the loop then tries the next one.
    static const std::optional<std::locale> utf8 = []() -> std::optional<std::locale> {
        for (const char* n : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            try {
                return std::locale(n);
            } catch (const std::runtime_error&) {
            }
        }
        return std::nullopt;
    }();
    const std::ctype<wchar_t>* ctype = utf8 ? &std::use_facet<std::ctype<wchar_t>>(*utf8) : nullptr;
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        bool valid = true;
        const std::size_t start = i;
        char32_t cp = decodeUTF8(name, i, valid);
        if (!valid) {
            // An invalid byte is copied as it stands, so a damaged name still has a key to sort
            // by.
            out += name[start];
        } else if (cp < 0x80) {
            out += (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp);
        } else {
            appendUTF8(out, ctype != nullptr ? static_cast<char32_t>(ctype->tolower(static_cast<wchar_t>(cp))) : cp);
        }
    }
    return out;
}

bool isPrintable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD) return false;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
    if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
    return true;
}

// A double-quoted text with backslash escapes: control and invisible characters and invalid bytes
// are spelled out, so a name in an error line cannot break the line or hide what it says.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        bool valid = true;
        const std::size_t start = i;
        char32_t cp = decodeUTF8(s, i, valid);
        if (!valid) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
            continue;
        }
        switch (cp) {
            // The continue statements belong to the for loop, so an escaped character skips the
            // printable check below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (isPrintable(cp)) {
            // decodeUTF8 has moved i past the character, so start to i covers exactly its original
            // bytes.
            out.append(s.substr(start, i - start));
        } else if (cp < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
    }
    out += '"';
    return out;
}

util::Failure notFound(std::string_view id) { return util::Failure(fmt::format("connection {} was not found", id)); }

}  // namespace

// Any failure here means no Store is returned, and so nothing that could later write over a file
// that was not understood.
util::Result<std::shared_ptr<Store>> Open(const fs::path& path) {
    if (path.empty()) return util::fail("profile path is required");
    if (auto made = util::createDirectories(path.parent_path(), 0700); !made) {
        return util::wrapFail("create profile directory", made.error());
    }

    util::removeStaleTemporaries(path);
    auto read = util::readFile(path);
    if (!read) return util::wrapFail("read profiles", read.error());
    std::string content;
    // The read result has two levels: a failed read was handled above, while an empty optional
    // means there is no file.
    if (*read) {
        content = std::move(**read);
    } else {
        // Only the backup is left (the file was deleted, or an older writer stopped between moving
        // the file aside and putting the new one in place): it holds the last saved profiles.
        fs::path bak = path;
        bak += ".bak";
        auto backup = util::readFile(bak);
        if (!backup) return util::wrapFail("read profiles", backup.error());
        if (!*backup) {
            std::shared_ptr<Store> store(new Store(path, {}));
            std::lock_guard lock(store->mu_);
            // On first use there is neither file nor backup, so a file with an empty profile list
            // is written at once; a location that cannot be written shows up here and not at the
            // first save.
            if (auto st = store->persistLocked(); !st) return std::unexpected(st.error());
            return store;
        }
        content = std::move(**backup);
        // Written without making a backup, as the content comes from the backup itself. It goes
        // back unparsed; the checks below then treat it like any other file.
        if (auto st = writeAtomic(path, content, false); !st) {
            return util::wrapFail("restore profiles from backup", st.error());
        }
    }
    // A file of nothing but white space is taken as an empty list and is not rewritten until the
    // first change.
    if (util::text::isBlank(content)) return std::shared_ptr<Store>(new Store(path, {}));

    std::vector<Profile> profiles;
    bool scrubbed = false;
    try {
        nlohmann::json doc = nlohmann::json::parse(content);
        if (!doc.is_object()) {
            throw nlohmann::json::type_error::create(302, fmt::format("expected a JSON object, not {}", doc.type_name()), &doc);
        }
        // Decoding ignores unknown keys, so a secret would go unnoticed and stay on disk. The flag
        // records that the file has to be rewritten once the profiles have passed their checks.
        scrubbed = scrubSecrets(doc);
        // A missing or null list means no profiles; any other type that is not an array is an
        // error. The exceptions thrown here share the handler for the parser's own.
        if (auto list = doc.find("profiles"); list != doc.end() && !list->is_null()) {
            if (!list->is_array()) {
                throw nlohmann::json::type_error::create(302, fmt::format("profiles must be an array, not {}", list->type_name()), &*list);
            }
            for (const auto& entry : *list) profiles.push_back(entry.get<Profile>());
        }
    } catch (const std::exception& e) {  // not JSON, or a key of the wrong type
        // The parser's text quotes bytes of the file, which need not be UTF-8: spelled out.
        const std::string reason = quote(e.what());
        // quote is used for its escapes only, so its outer quotation marks are cut off again.
        return util::fail(fmt::format("profiles file is not valid: {}", reason.substr(1, reason.size() - 2)));
    }

    // One broken profile refuses the whole file. Defaults are not filled in before this, so a key
    // missing from the file reaches Validate as zero or empty.
    for (const Profile& p : profiles) {
        if (auto st = Validate(p); !st) return util::wrapFail(fmt::format("profile {}", quote(p.name)), st.error());
    }

    std::shared_ptr<Store> store(new Store(path, std::move(profiles)));
    if (scrubbed) {
        std::lock_guard lock(store->mu_);
        if (auto st = store->rewriteCleanLocked(); !st) return std::unexpected(st.error());
    }
    return store;
}

// Copies the list under the lock and sorts the copy outside it, so sorting a long list does not
// hold up other callers.
std::vector<Profile> Store::List() const {
    std::vector<Profile> copy;
    {
        std::lock_guard lock(mu_);
        copy = profiles_;
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(copy.size());
    // Computes each sort key once and pairs it with the profile's index, instead of decoding names
    // again in every comparison.
    for (std::size_t i = 0; i < copy.size(); ++i) keys.emplace_back(sortKey(copy[i].name), i);
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        // Equal names are ordered by id, which keeps the result the same from call to call.
        return copy[a.second].id < copy[b.second].id;
    });
    std::vector<Profile> sorted;
    sorted.reserve(copy.size());
    // Moving starts after the sort has finished, since the comparison still reads the ids from
    // copy.
    for (const auto& [key, i] : keys) sorted.push_back(std::move(copy[i]));
    return sorted;
}

util::Result<Profile> Store::Get(std::string_view id) const {
    std::lock_guard lock(mu_);
    for (const Profile& p : profiles_) {
        if (p.id == id) return p;
    }
    return std::unexpected(notFound(id));
}

// An empty id creates a profile, any other id must already exist. The returned profile is the
// stored one, with trimmed text, defaults and id filled in, and may differ from what was passed.
util::Result<Profile> Store::Save(Profile p) {
    // Validate comes last so that it judges the values that will be stored. All three steps work
    // on the caller's own copy and need no lock.
    normalize(p);
    ApplyDefaults(p);
    if (auto st = Validate(p); !st) return std::unexpected(st.error());

    std::lock_guard lock(mu_);
    if (!p.id.empty()) {
        auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& q) { return q.id == p.id; });
        if (it == profiles_.end()) return std::unexpected(notFound(p.id));
        // Puts the new profile in place and keeps the old one, so the list can be restored when
        // the write fails.
        Profile previous = std::exchange(*it, p);
        if (auto st = persistLocked(); !st) {
            *it = std::move(previous);
            return std::unexpected(st.error());
        }
        return p;
    }
    auto id = newID();
    if (!id) return util::wrapFail("create profile id", id.error());
    p.id = std::move(*id);
    profiles_.push_back(p);
    if (auto st = persistLocked(); !st) {
        // The lock has been held since push_back, so the last element is still the one just added.
        profiles_.pop_back();
        return std::unexpected(st.error());
    }
    return p;
}

util::Status Store::Delete(std::string_view id) {
    std::lock_guard lock(mu_);
    // A full copy, because restoring the list after a failed write must also restore the profile's
    // position.
    std::vector<Profile> previous = profiles_;
    if (std::erase_if(profiles_, [&](const Profile& p) { return p.id == id; }) == 0) return std::unexpected(notFound(id));
    if (auto st = persistLocked(); !st) {
        profiles_ = std::move(previous);
        return st;
    }
    return {};
}

// Encodes first and touches the disk second, so a profile that cannot be encoded leaves the file
// and its backup as they were.
util::Status Store::persistLocked() const {
    auto data = encodeLocked();
    if (!data) return std::unexpected(data.error());
    return writeAtomic(path_, *data, true);
}

// The previous version held the secrets just removed, so it must not become the backup: the
// backup gets the cleaned content too (or goes, when it cannot be written).
util::Status Store::rewriteCleanLocked() const {
    auto data = encodeLocked();
    if (!data) return std::unexpected(data.error());
    // The main file comes first: if this fails, the backup has not been touched yet.
    if (auto st = writeAtomic(path_, *data, false); !st) return st;
    fs::path bak = path_;
    bak += ".bak";
    if (auto st = writeAtomic(bak, *data, false); !st) {
        // A backup that is already gone is as good as a removed one, so ENOENT is no failure.
        // After a successful removal the call succeeds without a backup; the next save goes
        // through persistLocked, which asks for one again.
        if (::unlink(bak.c_str()) != 0 && errno != ENOENT) {
            return util::fail(fmt::format("remove {}: {}", bak.string(), util::errnoText(errno)));
        }
    }
    return {};
}

util::Result<std::string> Store::encodeLocked() const {
    std::string data;
    try {
        // The ordered variant keeps keys in the order they were added, so the file follows the
        // profile's field table; the library's plain json type would sort them by name.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Profile& p : profiles_) list.push_back(p);
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        doc["profiles"] = std::move(list);
        data = doc.dump(2);
    } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
        return util::fail(fmt::format("encode profiles: {}", e.what()));
    }
    data += '\n';
    return data;
}

}  // namespace orvanta::profiles
