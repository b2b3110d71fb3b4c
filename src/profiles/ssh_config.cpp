/*
 * Turns OpenSSH client configuration text into host entries, and such an entry into a profile.
 * ReadSSHConfig loads the file and supplies a glob-based include reader, then ParseSSHConfig runs
 * a Parser over the text. The parser works in two phases: parse collects option blocks and host
 * names in file order, recursing into includes, and finish resolves the names against the
 * collected blocks. Resolving has to wait for the end because a later wildcard block can still add
 * options to an earlier name. Trouble within one entry is recorded on that entry and an unreadable
 * include becomes a note, so the rest of the import goes on.
 */
#include "profiles/ssh_config.h"

#include <glob.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "util/read_file.h"
#include "util/text.h"

namespace orvanta::profiles {

namespace fs = std::filesystem;

namespace {

// Together with the file count below, this ends the recursion when a file includes itself. The top
// file has depth 0, so an Include standing in a file at depth 16 is refused.
constexpr int kMaxIncludeDepth = 16;
constexpr int kMaxIncludedFiles = 256;
constexpr std::size_t kMaxConfigBytes = 1 << 20;

std::string lower(std::string_view s) { return util::text::lowerASCII(s); }

// Counting the carriage return as blank lets files with CRLF line ends parse without a stray
// character on the last argument.
bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// One option line: the keyword as written and its arguments, double quotes grouping blanks.
struct Line {
    std::string keyword;
    std::vector<std::string> args;
};

// Yields nothing for blank lines, comments and lines without a keyword. One "=" may stand between
// keyword and arguments, with or without blanks, so "Port 22", "Port=22" and "Port = 22" give the
// same result.
std::optional<Line> splitLine(std::string_view raw) {
    std::size_t i = 0;
    while (i < raw.size() && isBlankChar(raw[i])) ++i;
    if (i == raw.size() || raw[i] == '#') return std::nullopt;
    Line line;
    const std::size_t start = i;
    while (i < raw.size() && !isBlankChar(raw[i]) && raw[i] != '=') ++i;
    line.keyword = std::string(raw.substr(start, i - start));
    while (i < raw.size() && isBlankChar(raw[i])) ++i;
    if (i < raw.size() && raw[i] == '=') ++i;
    while (i < raw.size()) {
        while (i < raw.size() && isBlankChar(raw[i])) ++i;
        if (i == raw.size()) break;
        std::string arg;
        // A quote groups blanks only at the start of an argument, and a missing closing quote lets
        // the argument run to the end of the line. An empty pair of quotes still yields an empty
        // argument, which callers must expect.
        if (raw[i] == '"') {
            ++i;
            while (i < raw.size() && raw[i] != '"') arg += raw[i++];
            if (i < raw.size()) ++i;
        } else {
            while (i < raw.size() && !isBlankChar(raw[i])) arg += raw[i++];
        }
        line.args.push_back(std::move(arg));
    }
    if (line.keyword.empty()) return std::nullopt;
    return line;
}

struct Option {
    std::string key;      // lower case
    std::string keyword;  // as written
    std::vector<std::string> args;
};

// The options that stand under one Host or Match line. The parser keeps blocks in file order,
// because that order decides which value of an option wins.
struct Block {
    std::vector<std::string> patterns;  // empty for a Match block, which never applies
    bool match = false;
    std::vector<Option> options;
};

bool isWildcard(std::string_view pattern) {
    return pattern.starts_with('!') || pattern.find_first_of("*?") != std::string_view::npos;
}

// A matching negated pattern rejects the block at once, wherever it stands in the list, and
// negated patterns alone never make a match. With "*.lan !db.lan", the name "web.lan" matches and
// "db.lan" does not.
bool blockMatches(const Block& b, std::string_view name) {
    if (b.match) return false;
    bool matched = false;
    for (const auto& p : b.patterns) {
        if (p.starts_with('!')) {
            if (MatchHostPattern(std::string_view(p).substr(1), name)) return false;
        } else if (MatchHostPattern(p, name)) {
            matched = true;
        }
    }
    return matched;
}

void addUnique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

class Parser {
public:
    // Options before the first Host line apply to all names, so a block with the pattern "*" is
    // opened for them. It also guarantees that blocks_.back() exists when parse and includeFiles
    // use it.
    Parser(std::string_view home, const IncludeReader& include) : home_(home), include_(include) {
        blocks_.push_back(Block{{"*"}, false, {}});
    }

    // Called again by includeFiles for included text, with the same blocks_ and aliases_, so
    // included lines take effect at the place of their Include.
    void parse(std::string_view text, int depth) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t nl = text.find('\n', start);
            std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            // Moving start past the end finishes the loop after a last line without a newline;
            // text.size() itself is still a valid start and gives an empty line.
            start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
            auto line = splitLine(raw);
            if (!line) continue;
            const std::string key = lower(line->keyword);
            if (key == "host") {
                Block b;
                for (auto& arg : line->args) {
                    if (arg.empty()) continue;
                    // Wildcard and negated patterns name no single host, so they are reported as
                    // skipped instead of becoming entries. They still go into the block below,
                    // where they take part in matching.
                    if (isWildcard(arg)) {
                        addUnique(out_.skipped, arg);
                    } else if (std::find(aliases_.begin(), aliases_.end(), arg) == aliases_.end()) {
                        aliases_.push_back(arg);
                    }
                    b.patterns.push_back(std::move(arg));
                }
                blocks_.push_back(std::move(b));
            } else if (key == "match") {
                addUnique(out_.notes, "Match blocks are not read");
                // The block is kept, though it matches no name, so that it takes in the options
                // under the Match line. Without it they would be added to the Host block before
                // it.
                blocks_.push_back(Block{{}, true, {}});
            } else if (key == "include") {
                includeFiles(line->args, depth);
            } else {
                blocks_.back().options.push_back(Option{key, line->keyword, std::move(line->args)});
            }
        }
    }

    ConfigImport finish() {
        // Names were collected once each, in order of first appearance, and the entries keep that
        // order.
        for (const auto& alias : aliases_) out_.hosts.push_back(resolveEntry(alias));
        // Moves the result out, so finish can be called once per parser.
        return std::move(out_);
    }

private:
    // The enclosing block's patterns are copied before any file is parsed, because parse appends
    // to blocks_ and a reference into it could dangle. The copy carries no options, as those
    // already collected stay in the first block.
    void includeFiles(const std::vector<std::string>& args, int depth) {
        // What follows the Include in the including file belongs to the block it stood in.
        const Block outer{blocks_.back().patterns, blocks_.back().match, {}};
        for (const auto& arg : args) {
            if (!include_) {
                addUnique(out_.notes, "Include " + arg + " was not followed");
                continue;
            }
            // included_ counts files over the whole parse, not per branch, so a wide tree of
            // includes is bounded as well as a deep one.
            if (depth >= kMaxIncludeDepth || included_ >= kMaxIncludedFiles) {
                addUnique(out_.notes, "Include " + arg + " nests too deeply and was not followed");
                continue;
            }
            auto files = include_(expandTilde(arg));
            if (!files) {
                // A failure concerns this argument alone; the loop goes on with the next one.
                addUnique(out_.notes, "Include " + arg + ": " + files.error().text());
                continue;
            }
            for (const auto& f : *files) {
                if (++included_ > kMaxIncludedFiles) {
                    addUnique(out_.notes, "Include " + arg + " names too many files; the rest were not read");
                    break;
                }
                parse(f.text, depth + 1);
            }
        }
        // Reopens the enclosing block. In "Host a", "Include x", "Port 2222", the port belongs to
        // "a" even if x ends inside a Host block of its own.
        blocks_.push_back(outer);
    }

    std::string expandTilde(std::string_view path) const {
        if (path == "~") return std::string(home_);
        if (path.starts_with("~/")) return std::string(home_) + std::string(path.substr(1));
        return std::string(path);
    }

    // %h, %d, %r and %% of ssh's tokens; others stay as written.
    std::string expandTokens(std::string_view s, std::string_view host, std::string_view user) const {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A "%" at the very end has no token letter after it and is copied as it is.
            if (s[i] != '%' || i + 1 == s.size()) {
                out += s[i];
                continue;
            }
            const char t = s[++i];
            if (t == '%') out += '%';
            else if (t == 'h') out += host;
            else if (t == 'd') out += home_;
            else if (t == 'r') out += user;
            else {
                out += '%';
                out += t;
            }
        }
        return out;
    }

    // The first value of each option over the blocks that match `name`, in file order.
    struct Settings {
        std::map<std::string, std::vector<std::string>> first;
        std::vector<std::string> unsupported;
    };
    Settings settingsFor(std::string_view name) const {
        // Keys are compared in lower case, as parse stores them.
        static const std::vector<std::string> supported{"hostname", "user", "port", "identityfile", "proxyjump"};
        Settings s;
        for (const auto& b : blocks_) {
            if (!blockMatches(b, name)) continue;
            for (const auto& o : b.options) {
                if (std::find(supported.begin(), supported.end(), o.key) == supported.end()) {
                    bool seen = false;
                    // Compares without regard to case, so an option spelled in two ways is listed
                    // once, in its first spelling.
                    for (const auto& u : s.unsupported) seen = seen || lower(u) == o.key;
                    if (!seen) s.unsupported.push_back(o.keyword);
                    continue;
                }
                // try_emplace leaves an existing value alone, which is what makes the first one
                // win. An option given without arguments also takes the place, and firstArg then
                // reports it as empty.
                s.first.try_emplace(o.key, o.args);
            }
        }
        return s;
    }

    static std::string firstArg(const Settings& s, const std::string& key) {
        auto it = s.first.find(key);
        if (it == s.first.end() || it->second.empty()) return {};
        return it->second.front();
    }

    // Accepts a plain decimal number from 1 to 65535 that fills the whole text: "22x", "+22", an
    // empty text and a number too large for int are all refused.
    static std::optional<int> portNumber(std::string_view text) {
        int port = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
        return port;
    }

    // The settings of one name, used both for the host itself and for its jump host. A port of 0
    // means not given or not usable.
    struct Endpoint {
        std::string host;
        std::string user;
        int port = 0;
        std::string identityFile;
        std::string proxyJump;
        std::string problem;
    };

    // The order of steps matters, since later expansions use earlier results: the user comes
    // first, then the host, then the key path. For the name "db" with "HostName %h.lan" and
    // "IdentityFile ~/.ssh/%h", the host becomes "db.lan" and the key path ends in ".ssh/db.lan".
    Endpoint endpointFor(std::string_view name) const {
        const Settings s = settingsFor(name);
        Endpoint e;
        e.user = firstArg(s, "user");
        const std::string hostName = firstArg(s, "hostname");
        e.host = hostName.empty() ? std::string(name) : expandTokens(hostName, name, e.user);
        if (const std::string port = firstArg(s, "port"); !port.empty()) {
            if (auto n = portNumber(port)) e.port = *n;
            else e.problem = fmt::format("Port \"{}\" is not a port number", port);
        }
        if (const std::string key = firstArg(s, "identityfile"); !key.empty() && lower(key) != "none") {
            e.identityFile = expandTokens(expandTilde(key), e.host, e.user);
        }
        e.proxyJump = firstArg(s, "proxyjump");
        // Clearing it here, after the first value was chosen, lets "ProxyJump none" in an early
        // block override a jump host from a later "Host *".
        if (lower(e.proxyJump) == "none") e.proxyJump.clear();
        return e;
    }

    // [user@]host[:port] or ssh://[user@]host[:port]; a bracketed IPv6 address keeps its port apart.
    static bool splitJump(std::string_view spec, std::string& user, std::string& host, std::string& port) {
        if (spec.starts_with("ssh://")) spec.remove_prefix(6);
        // Searching from the right keeps an "@" inside the user name: "a@b@gate" gives user "a@b"
        // and host "gate".
        if (auto at = spec.rfind('@'); at != std::string_view::npos) {
            user = std::string(spec.substr(0, at));
            spec.remove_prefix(at + 1);
        }
        if (spec.starts_with('[')) {
            auto close = spec.find(']');
            if (close == std::string_view::npos) return false;
            host = std::string(spec.substr(1, close - 1));
            spec.remove_prefix(close + 1);
            if (spec.starts_with(':')) port = std::string(spec.substr(1));
            else if (!spec.empty()) return false;
        } else if (auto colon = spec.find(':'); colon != std::string_view::npos && spec.find(':', colon + 1) == std::string_view::npos) {
            // Reached when there is exactly one colon. With two or more, as in a bare "::1", the
            // whole text is taken as the host, while "[::1]:2222" is split by the branch above.
            host = std::string(spec.substr(0, colon));
            port = std::string(spec.substr(colon + 1));
        } else {
            host = std::string(spec);
        }
        return !host.empty();
    }

    // Fills the entry step by step and keeps the first problem found. When the jump host cannot be
    // used, it returns with the host's own fields set and the jump fields empty.
    ConfigHost resolveEntry(const std::string& alias) const {
        ConfigHost h;
        h.alias = alias;
        const Settings s = settingsFor(alias);
        h.unsupported = s.unsupported;
        Endpoint e = endpointFor(alias);
        h.hostName = e.host;
        h.port = e.port;
        h.user = e.user;
        h.identityFile = e.identityFile;
        h.problem = e.problem;
        if (e.proxyJump.empty()) return h;
        // Only the first argument counts, as with every option; hops are separated by commas.
        if (e.proxyJump.find(',') != std::string::npos) {
            if (h.problem.empty()) h.problem = "ProxyJump through more than one jump host is not supported";
            return h;
        }
        std::string user, host, port;
        if (!splitJump(e.proxyJump, user, host, port)) {
            if (h.problem.empty()) h.problem = fmt::format("ProxyJump \"{}\" is not a host", e.proxyJump);
            return h;
        }
        // The jump host's name is looked up in the configuration like any host.
        const Endpoint j = endpointFor(host);
        // A jump host that matches "Host *" with "ProxyJump gate" finds itself as its own jump
        // host; both comparisons let that pass, with or without user and port in the text. Any
        // other jump host would be a second hop.
        if (!j.proxyJump.empty() && j.proxyJump != host && j.proxyJump != e.proxyJump) {
            if (h.problem.empty()) h.problem = "ProxyJump through more than one jump host is not supported";
            return h;
        }
        h.jumpHost = j.host;
        // User and port written in ProxyJump take precedence over those of the jump host's own
        // blocks.
        h.jumpUser = user.empty() ? j.user : user;
        h.jumpIdentityFile = j.identityFile;
        h.jumpPort = j.port;
        if (!port.empty()) {
            if (auto n = portNumber(port)) h.jumpPort = *n;
            else if (h.problem.empty()) h.problem = fmt::format("ProxyJump \"{}\" has no valid port", e.proxyJump);
        }
        if (h.problem.empty() && !j.problem.empty()) h.problem = "jump host: " + j.problem;
        return h;
    }

    std::string home_;
    // A reference, so the reader must outlive the parser; ParseSSHConfig keeps both within one
    // call.
    const IncludeReader& include_;
    std::vector<Block> blocks_;
    std::vector<std::string> aliases_;
    int included_ = 0;
    ConfigImport out_;
};

util::Result<std::string> readConfigFile(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > kMaxConfigBytes) return util::fail(fmt::format("{} is larger than 1 MiB", path.string()));
    auto read = util::readFile(path);
    if (!read) return std::unexpected(read.error());
    if (!*read) return util::fail(fmt::format("no SSH configuration file at {}", path.string()));
    // Checked again after reading, because the size query may have failed or the file may have
    // grown in between.
    if ((*read)->size() > kMaxConfigBytes) return util::fail(fmt::format("{} is larger than 1 MiB", path.string()));
    return std::move(**read);
}

}  // namespace

bool MatchHostPattern(std::string_view pattern, std::string_view name) {
    // Iterative glob with one backtrack point for "*"; case-insensitive like ssh's host matching.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    auto eq = [](char a, char b) {
        auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return l(a) == l(b);
    };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && eq(pattern[p], name[n])))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // First lets "*" stand for nothing and remembers where to resume if that fails.
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // Lets the last "*" take one more character and tries again. For "*.lan" and
            // "a.b.lan", the dot after "a" matches but "b" fails against "l", so the star grows
            // until ".lan" meets the end of the name.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

ConfigImport ParseSSHConfig(std::string_view text, std::string_view home, const IncludeReader& include) {
    Parser parser(home, include);
    parser.parse(text, 0);
    return parser.finish();
}

util::Result<ConfigImport> ReadSSHConfig(const fs::path& path, const fs::path& home) {
    auto text = readConfigFile(path);
    if (!text) return std::unexpected(text.error());
    const fs::path sshDir = home / ".ssh";
    IncludeReader include = [&](std::string_view pattern) -> util::Result<std::vector<IncludedFile>> {
        fs::path full(pattern);
        // Relative patterns start at ~/.ssh, even when the Include stands in a file from another
        // directory.
        if (full.is_relative()) full = sshDir / full;
        glob_t g{};
        const int rc = ::glob(full.c_str(), 0, nullptr, &g);
        std::vector<std::string> names;
        if (rc == 0) {
            for (std::size_t i = 0; i < g.gl_pathc; ++i) names.emplace_back(g.gl_pathv[i]);
        }
        ::globfree(&g);
        if (rc == GLOB_NOMATCH) return std::vector<IncludedFile>{};  // ssh skips an Include that matches nothing
        if (rc != 0) return util::fail("the pattern could not be expanded");
        // Puts the names in plain byte order, so which file's value comes first does not depend on
        // the locale.
        std::sort(names.begin(), names.end());
        std::vector<IncludedFile> files;
        for (auto& name : names) {
            std::error_code ec;
            if (!fs::is_regular_file(name, ec)) continue;
            auto content = readConfigFile(name);
            // One unreadable file fails the whole argument: none of its files are parsed, and
            // includeFiles turns the failure into a single note.
            if (!content) return std::unexpected(content.error());
            files.push_back(IncludedFile{std::move(name), std::move(*content)});
        }
        return files;
    };
    ConfigImport out = ParseSSHConfig(*text, home.string(), include);
    out.path = path.string();
    return out;
}

// Copies what the entry holds without looking at its problem or unsupported fields. The id stays
// empty, which Store::Save takes as a new profile.
Profile ProfileFromConfig(const ConfigHost& host, std::string_view localUser) {
    Profile p;
    p.name = host.alias;
    p.sshHost = host.hostName;
    p.sshPort = host.port;
    p.username = host.user.empty() ? std::string(localUser) : host.user;
    p.authMethod = std::string(host.identityFile.empty() ? kAuthAgent : kAuthPrivateKey);
    p.privateKeyPath = host.identityFile;
    if (!host.jumpHost.empty()) {
        p.jumpHost = host.jumpHost;
        p.jumpPort = host.jumpPort;
        p.jumpUsername = host.jumpUser.empty() ? std::string(localUser) : host.jumpUser;
        p.jumpAuthMethod = std::string(host.jumpIdentityFile.empty() ? kAuthAgent : kAuthPrivateKey);
        p.jumpPrivateKeyPath = host.jumpIdentityFile;
    }
    // Runs last so that it sees which fields are still zero or empty; a port of 0, for example,
    // becomes 22.
    ApplyDefaults(p);
    return p;
}

}  // namespace orvanta::profiles
