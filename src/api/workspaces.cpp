/*
 * Carries out the workspace operations: creating one from a local file or a saved source,
 * preparing, converting, delivering, reading and downloading it. Calls that take a workspace id
 * trim and encode it into a path segment, send the request through the client, and turn a JSON
 * reply into a Workspace with parseWorkspace. Uploads are streamed from disk by UploadBody;
 * downloads are either gathered in memory or written to an atomic file that is committed after a
 * success status. Several calls also post progress text to the client, after their input has
 * passed the local checks. The file-name helpers reduce local and server-supplied names to a
 * single path element.
 */
#include "api/workspaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>

#include <fmt/format.h>

#include "api/decode.h"
#include "api/errors.h"
#include "util/text.h"
#include "api/url.h"
#include "util/atomic_file.h"
#include "util/build_config.h"
#include "util/fd.h"

namespace orvanta::api {

using nlohmann::json;
using util::text::isBlank;
using util::text::trimSpace;

namespace {

constexpr const char* kFileUnreadable = "The selected file could not be opened.";
constexpr const char* kSaveFailed = "Could not save the converted file.";
constexpr const char* kFallbackName = "orvanta-output";

util::Result<Workspace> parseWorkspace(std::string_view raw) {
    auto ws = decodeReply<Workspace>(raw, "workspace");
    if (!ws) return ws;
    // A reply can decode and still lack an id. It is refused here because later calls put the id
    // into their request path.
    if (isBlank(ws->ID)) return fail(unexpectedResponse("workspace id"));
    return ws;
}

// An id that goes into the request body: refused when it could be read as a path or a token.
bool idLooksUnsafe(std::string_view id) {
    // The token prefix is looked for anywhere in the id, and a single separator such as the one in
    // "a/b" is enough to refuse it.
    return id.find(build::kTokenPrefix) != std::string_view::npos || id.find_first_of("/\\?#") != std::string_view::npos;
}

// The trimmed workspace id as one path segment.
util::Result<std::string> workspaceSegment(std::string_view id) {
    std::string_view trimmed = trimSpace(id);
    if (trimmed.empty()) return std::unexpected(configFailure("A workspace id is required."));
    // Blanks around the id go first and the rest is encoded: " a b " becomes "a%20b". Control
    // characters are refused by pathSegment.
    return pathSegment(trimmed);
}

// An object with at least one entry goes into a request body; null and {} are left out; any
// other value cannot be encoded as an object.
enum class Entry { Skip, Put, Invalid };
Entry objectEntry(const json& v) {
    if (v.is_null()) return Entry::Skip;
    if (!v.is_object()) return Entry::Invalid;
    // {"layer":"x"} gives Put and {} gives Skip, while a list, even an empty one, was already
    // Invalid on the line above.
    return v.empty() ? Entry::Skip : Entry::Put;
}

std::optional<std::string> dumpJSON(const json& j) {
    try {
        // dump throws by default on invalid UTF-8 instead of replacing it. Catching that here lets
        // callers report an ordinary failure before anything is sent.
        return j.dump();
    } catch (const std::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

// Go's filepath.Base: the last element, trailing slashes ignored.
std::string baseName(std::string_view path) {
    // "/data/roads.zip/" gives "roads.zip", "//" gives "/", and an empty path gives ".", which
    // SanitizeFilename later replaces with the fallback name.
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string randomBoundary() {
    std::random_device rd;
    std::string out;
    // Four 32-bit values, each padded to eight hex digits, give a fixed 32 characters. The file is
    // not searched for the boundary; its randomness is what makes a collision unlikely.
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
    return out;
}

// The multipart body of an upload, read by the HTTP layer piece by piece: the part header, the
// file's bytes straight from disk, the closing boundary.
class UploadBody {
public:
    // Takes over the descriptor, which closes with this object, but holds the client by reference,
    // so the client must outlive the body.
    UploadBody(util::UniqueFd fd, std::int64_t size, std::string head, std::string tail, const Client& client)
        : fd_(std::move(fd)), size_(size), head_(std::move(head)), tail_(std::move(tail)), client_(client) {}
    UploadBody(const UploadBody&) = delete;
    UploadBody& operator=(const UploadBody&) = delete;

    // Must equal the number of bytes that read hands out in one full pass, since it is announced
    // as the request's length.
    std::int64_t total() const { return static_cast<std::int64_t>(head_.size() + tail_.size()) + size_; }

    // Serves from one section per call and does not top up from the next: with a 150-byte head and
    // a 4096-byte buffer, the first call returns 150 and the second starts on the file. Zero means
    // the end. The length must be above zero, because a zero-byte pread would be taken for a file
    // that became shorter.
    util::Result<std::size_t> read(char* buffer, std::size_t length) {
        if (headSent_ < head_.size()) return copy(head_, headSent_, buffer, length);
        if (fileSent_ < size_) {
            // Capped at what is left of the size taken at opening, so a file that grows during the
            // upload does not push the body past the announced length.
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), size_ - fileSent_));
            ssize_t n;
            do {
                // pread takes its offset from fileSent_ and leaves the descriptor's own position
                // alone, which is why rewind has only counters to reset. A call interrupted by a
                // signal is repeated.
                n = ::pread(fd_.get(), buffer, want, fileSent_);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return util::fail(fmt::format("read the upload: {}", util::errnoText(errno)));
            // The length was announced up front; a file that shrinks cannot be sent whole.
            if (n == 0) return util::fail("read the upload: the file became shorter while it was sent");
            fileSent_ += n;
            return static_cast<std::size_t>(n);
        }
        if (tailSent_ < tail_.size()) {
            std::size_t n = copy(tail_, tailSent_, buffer, length);
            // Once the last byte has been handed over, what remains is the server's work, so the
            // status changes here. The flag limits this to one change for the life of the body.
            if (tailSent_ == tail_.size() && !announced_) {
                announced_ = true;
                client_.setStatus("Inspecting…");
            }
            return n;
        }
        return std::size_t{0};
    }

    // Starts the body again from its first byte. announced_ is left as it is, so a second pass
    // does not post the status again.
    bool rewind() {
        headSent_ = tailSent_ = 0;
        fileSent_ = 0;
        return true;
    }

private:
    static std::size_t copy(const std::string& from, std::size_t& sent, char* buffer, std::size_t length) {
        // Callers check that `sent` is below the size first, so the subtraction cannot wrap
        // around. `sent` is the caller's own counter and moves forward by the bytes copied.
        std::size_t n = std::min(length, from.size() - sent);
        std::memcpy(buffer, from.data() + sent, n);
        sent += n;
        return n;
    }

    util::UniqueFd fd_;
    std::int64_t size_;
    std::string head_, tail_;
    const Client& client_;
    std::size_t headSent_ = 0, tailSent_ = 0;
    std::int64_t fileSent_ = 0;
    bool announced_ = false;
};

// Shared by the plain and the prepared creation; a null plan means that no "prepare" key is sent.
// The checks and the encoding come before the status text and the request, so refused input causes
// neither.
util::Result<Workspace> createWorkspaceFromSource(const Client& client, const util::Context& ctx,
                                                  std::string_view sourceID, const json& resource, const json* plan) {
    std::string_view id = trimSpace(sourceID);
    if (id.empty()) return std::unexpected(configFailure("A source id is required."));
    if (idLooksUnsafe(id)) return std::unexpected(configFailure("That source id is not valid."));
    const auto encodeFailure = [] { return std::unexpected(configFailure("The source import request could not be encoded.")); };
    // The doubled braces make an object with one key; single braces around the same two values
    // would make a two-element array.
    json body = {{"source_id", id}};
    switch (objectEntry(resource)) {
        case Entry::Invalid: return encodeFailure();
        case Entry::Put: body["source_resource"] = resource; break;
        case Entry::Skip: break;
    }
    if (plan != nullptr) {
        switch (objectEntry(*plan)) {
            case Entry::Invalid: return encodeFailure();
            case Entry::Put: body["prepare"] = *plan; break;
            case Entry::Skip: break;
        }
    }
    auto encoded = dumpJSON(body);
    if (!encoded) return encodeFailure();
    client.setStatus("Importing saved Source…");
    auto raw = client.doJSON(ctx, "POST", "/api/v1/workspaces", *encoded, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    auto ws = parseWorkspace(*raw);
    // "Ready" is posted only when the reply held a usable workspace; a reply without an id does
    // not reach it.
    if (ws) client.setStatus("Ready");
    return ws;
}

// One parameter value of a media type: a token or a quoted string (Go's mime rules).
bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
// strchr also finds the terminating zero, so isTSpecial excludes '\0' itself. Bytes of 0x80 and
// above fail this range test whether char is signed or not.
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

using util::text::trimLeftSpace;

// Returns the longest run of token characters and leaves the remainder in `rest`. If the first
// character does not fit, the result is empty and `rest` equals `v`. `v` is a copy of the view, so
// `rest` may be the variable it was cut from.
std::string_view consumeToken(std::string_view v, std::string_view& rest) {
    std::size_t i = 0;
    while (i < v.size() && isTokenChar(v[i])) ++i;
    rest = v.substr(i);
    return v.substr(0, i);
}

// A quoted string or token; an empty result with `rest` unchanged means nothing was read.
std::string consumeValue(std::string_view v, std::string_view& rest) {
    if (v.empty() || v.front() != '"') return std::string(consumeToken(v, rest));
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
            rest = v.substr(i + 1);
            return out;
        }
        // A backslash escapes only a special character: \" gives a quote, whereas in "C:\dir" it
        // stays, because "d" is not special. This keeps Windows-style paths whole.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            out += v[++i];
        } else if (c == '\r' || c == '\n') {
            break;
        } else {
            out += c;
        }
    }
    // Reached when the closing quote is missing or a line break came first. Resetting `rest` tells
    // this apart from a valid "", which also returns empty but moves `rest` past the quotes.
    rest = v;
    return {};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// charset'language'percent-encoded (RFC 2231); only UTF-8 and US-ASCII are accepted.
std::optional<std::string> decodeExtended(std::string_view v) {
    // UTF-8'en'a%20b.txt splits at the two quotes into charset, language and text, and gives "a
    // b.txt". The language is ignored; a value without both quotes is refused.
    auto first = v.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = v.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string charset = util::text::lowerForMatch(v.substr(0, first));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    std::string_view encoded = v.substr(second + 1);
    if (encoded.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            out += encoded[i];
            continue;
        }
        // Both hex digits must be present: in "a%4" the percent sign is at 1, and 1 + 2 reaches
        // the size 3, so the value is refused before reading past its end.
        if (i + 2 >= encoded.size() || hexValue(encoded[i + 1]) < 0 || hexValue(encoded[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
        i += 2;
    }
    return out;
}

// The "filename" parameter of a Content-Disposition value parsed strictly as a media type with
// parameters; nullopt when the value does not parse.
std::optional<std::string> parsedDispositionFilename(std::string_view value) {
    auto semi = value.find(';');
    std::string_view type = trimSpace(value.substr(0, semi));
    std::string_view rest;
    std::string_view major = consumeToken(type, rest);
    if (major.empty()) return std::nullopt;
    // Accepts a single token such as "attachment" or a "major/minor" pair; anything left over
    // after either makes the whole value invalid.
    if (!rest.empty()) {
        if (rest.front() != '/') return std::nullopt;
        std::string_view minor = consumeToken(rest.substr(1), rest);
        if (minor.empty() || !rest.empty()) return std::nullopt;
    }
    // The semicolon is kept at the front, because each turn of the loop expects one before its
    // parameter.
    std::string_view v = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
    std::map<std::string, std::string> params;
    std::optional<std::string> extended;
    while (!v.empty()) {
        v = trimLeftSpace(v);
        if (v.empty()) break;
        // consumeMediaParam
        std::string_view r = v;
        std::string key;
        std::string val;
        bool ok = false;
        if (r.front() == ';') {
            r = trimLeftSpace(r.substr(1));
            std::string_view after;
            key = util::text::lowerForMatch(consumeToken(r, after));
            r = trimLeftSpace(after);
            if (!key.empty() && !r.empty() && r.front() == '=') {
                r = trimLeftSpace(r.substr(1));
                std::string_view after2;
                val = consumeValue(r, after2);
                // An empty value counts if something was consumed: filename="" is accepted, but
                // "filename=" with nothing after it is not.
                if (!(val.empty() && after2 == r)) {
                    ok = true;
                    r = after2;
                }
            }
        }
        if (!ok) {
            if (trimSpace(v) == ";") break;  // a trailing semicolon is allowed
            return std::nullopt;
        }
        // Of the keys with a star only "filename*" is kept; others, such as "filename*0", are
        // passed over. A repeated key is tolerated if its value is the same and invalidates the
        // header if it differs.
        if (auto star = key.find('*'); star != std::string::npos) {
            if (key == "filename*") {
                if (extended && *extended != val) return std::nullopt;
                extended = val;
            }
        } else {
            if (auto it = params.find(key); it != params.end() && it->second != val) return std::nullopt;
            params[key] = val;
        }
        v = r;
    }
    // The extended form wins: filename="a.txt"; filename*=UTF-8''b.txt gives "b.txt". If it cannot
    // be decoded, the plain parameter is used.
    if (extended) {
        if (auto decoded = decodeExtended(*extended)) return decoded;
    }
    if (auto it = params.find("filename"); it != params.end()) return it->second;
    // Empty means that the header parsed but named no file, as opposed to nullopt for one that did
    // not parse.
    return std::string();
}

}  // namespace

// ---- file names -------------------------------------------------------------------------------

std::string SanitizeFilename(std::string_view name) {
    // Directories are cut off first, then the remaining awkward characters are replaced:
    // "C:\out.tif" holds no slash, so it stays whole and becomes "C__out.tif". The unsigned
    // comparison leaves UTF-8 bytes untouched.
    std::string s = baseName(trimSpace(name));
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || u < 32 || std::strchr("\":*?<>|", c) != nullptr) c = '_';
    }
    // Trimmed again because cutting off directories can expose a blank: "a/ b" gives " b" and then
    // "b". The names "." and ".." would denote directories, so they get the fallback.
    std::string out(trimSpace(s));
    if (out.empty() || out == "." || out == "..") return kFallbackName;
    return out;
}

std::string SuggestedDownloadName(const Workspace* workspace) {
    if (workspace == nullptr) return kFallbackName;
    // The converted output's name is preferred to the workspace's own; a blank name counts as
    // missing.
    if (workspace->Output && !isBlank(workspace->Output->Filename)) return SanitizeFilename(workspace->Output->Filename);
    if (!isBlank(workspace->Filename)) return SanitizeFilename(workspace->Filename);
    return kFallbackName;
}

std::optional<std::string> filenameFromDisposition(std::string_view value) {
    if (value.empty()) return std::nullopt;
    // The strict parse comes first. It rejects filename=my report.pdf because of the unquoted
    // blank, and the search below then recovers "my report.pdf".
    if (auto parsed = parsedDispositionFilename(value); parsed && !parsed->empty()) return parsed;
    std::string lowered = util::text::lowerForMatch(value);
    auto at = lowered.find("filename=");
    if (at == std::string::npos) return std::nullopt;
    // The 9 is the length of "filename=". The position was found in the lowered copy but is used
    // on the original to keep its case, so lowering must not change the length.
    std::string_view rest = value.substr(at + 9);
    auto strip = [](char c) { return c == '"' || c == ';' || c == ' '; };
    while (!rest.empty() && strip(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && strip(rest.back())) rest.remove_suffix(1);
    return std::string(rest);
}

// ---- upload -----------------------------------------------------------------------------------

std::string multipartFilename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Quotes and backslashes would otherwise end or alter the quoted name, and a raw line
        // break would end the header line. The name a"b is written as a\"b.
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

// The empty line at the end closes the part's headers, so the file's first byte must follow
// directly.
std::string multipartHead(std::string_view boundary, std::string_view filename) {
    return fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, multipartFilename(filename));
}

// The leading line break belongs to the delimiter and not to the file, so the file's bytes arrive
// without an added newline.
std::string multipartTail(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

util::Result<Workspace> CreateWorkspace(const Client& client, const util::Context& ctx, const std::string& path,
                                        ProgressFunc progress) {
    const std::string name = baseName(path);
    // The file is opened before it is examined, and the type and size come from the descriptor.
    // The check and the bytes sent therefore concern the same file, even if the path is replaced
    // meanwhile.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(configFailure(kFileUnreadable));
    struct stat st{};
    // The body's length is announced up front, so only a regular file can be sent.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(configFailure(kFileUnreadable));
    client.setStatus("Uploading " + name + "…");
    const std::string boundary = randomBoundary();
    // The read and rewind callbacks must work on the same counters and descriptor, so both hold
    // this shared pointer. UploadBody itself cannot be copied.
    auto body = std::make_shared<UploadBody>(std::move(fd), static_cast<std::int64_t>(st.st_size), multipartHead(boundary, name),
                                             multipartTail(boundary), client);
    auto source = std::make_shared<BodySource>();
    // The HTTP layer pulls the body while it sends and stops pulling when the server answers
    // early, so there is no producer to wait for on any path; the file closes with `body`.
    source->read = [body](char* buffer, std::size_t length) { return body->read(buffer, length); };
    source->rewind = [body] { return body->rewind(); };
    source->size = body->total();

    Request request = client.newRequest("POST", "/api/v1/workspaces");
    // The boundary named here must be the one used for the head and the tail, or the server could
    // not find the part.
    request.setHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.stream = std::move(source);
    request.progress = std::move(progress);
    auto raw = client.complete(ctx, std::move(request), client.longWait());
    if (!raw) return std::unexpected(raw.error());
    auto ws = parseWorkspace(*raw);
    if (ws) client.setStatus("Ready");
    return ws;
}

// ---- the other workspace calls ----------------------------------------------------------------

util::Result<Workspace> CreateWorkspaceFromSource(const Client& client, const util::Context& ctx,
                                                  std::string_view sourceID, const json& resource) {
    return createWorkspaceFromSource(client, ctx, sourceID, resource, nullptr);
}

util::Result<Workspace> CreatePreparedWorkspace(const Client& client, const util::Context& ctx,
                                                std::string_view sourceID, const json& resource, const json& plan) {
    // An empty plan is refused here because the shared function would skip it and create an
    // unprepared workspace without a word.
    if (!plan.is_object() || plan.empty()) return std::unexpected(configFailure("A preparation plan is required."));
    return createWorkspaceFromSource(client, ctx, sourceID, resource, &plan);
}

util::Result<Workspace> PrepareWorkspace(const Client& client, const util::Context& ctx, std::string_view id,
                                         std::string_view rawPlan) {
    auto segment = workspaceSegment(id);
    if (!segment) return std::unexpected(segment.error());
    // The plan is sent as the text given, without being parsed here; a blank one becomes the JSON
    // value null, so the body is not empty.
    std::string body = isBlank(rawPlan) ? std::string("null") : std::string(rawPlan);
    client.setStatus("Preparing source…");
    auto raw = client.doJSON(ctx, "POST", "/api/v1/jobs/" + *segment + "/prepare", body, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return parseWorkspace(*raw);
}

util::Result<Workspace> Deliver(const Client& client, const util::Context& ctx, std::string_view id,
                                std::string_view destinationID, const json& target) {
    // Tested ahead of the destination so that a missing workspace id is reported first;
    // workspaceSegment repeats the test when it builds the path.
    if (trimSpace(id).empty()) return std::unexpected(configFailure("A workspace id is required."));
    std::string_view dest = trimSpace(destinationID);
    if (dest.empty()) return std::unexpected(configFailure("A destination id is required."));
    // The destination id travels in the JSON body and is not percent-encoded, so it gets this
    // check, whereas the workspace id goes through workspaceSegment.
    if (idLooksUnsafe(dest)) return std::unexpected(configFailure("That destination id is not valid."));
    auto segment = workspaceSegment(id);
    if (!segment) return std::unexpected(segment.error());
    const auto encodeFailure = [] { return std::unexpected(configFailure("The delivery request could not be encoded.")); };
    json body = {{"destination_id", dest}};
    switch (objectEntry(target)) {
        case Entry::Invalid: return encodeFailure();
        case Entry::Put: body["destination_target"] = target; break;
        case Entry::Skip: break;
    }
    auto encoded = dumpJSON(body);
    if (!encoded) return encodeFailure();
    client.setStatus("Delivering…");
    auto raw = client.doJSON(ctx, "POST", "/api/v1/workspaces/" + *segment + "/deliver", *encoded, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return parseWorkspace(*raw);
}

util::Result<Workspace> GetWorkspace(const Client& client, const util::Context& ctx, std::string_view id) {
    auto segment = workspaceSegment(id);
    if (!segment) return std::unexpected(segment.error());
    // A plain read, so it uses the short wait and posts no status, unlike the calls that start
    // work on the server.
    auto raw = client.doJSON(ctx, "GET", "/api/v1/workspaces/" + *segment, std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return parseWorkspace(*raw);
}

util::Result<Workspace> Convert(const Client& client, const util::Context& ctx, std::string_view id,
                                const ConvertRequest& request) {
    auto segment = workspaceSegment(id);
    if (!segment) return std::unexpected(segment.error());
    auto encoded = dumpJSON(json(request));
    if (!encoded) return std::unexpected(configFailure("The convert request could not be encoded."));
    client.setStatus("Converting…");
    auto raw = client.doJSON(ctx, "POST", "/api/v1/workspaces/" + *segment + "/convert", *encoded, client.longWait());
    if (!raw) return std::unexpected(raw.error());
    return parseWorkspace(*raw);
}

// ---- downloads --------------------------------------------------------------------------------

namespace {

Request downloadRequest(const Client& client, std::string_view segment) {
    Request r = client.newRequest("GET", "/api/v1/workspaces/" + std::string(segment) + "/download");
    r.setHeader("Accept", "application/octet-stream");
    return r;
}

std::string pathOf(const Response& resp) {
    if (auto u = parseURL(resp.url)) return u->path;
    // Error classification needs some path, so a URL that does not parse is treated as the root.
    return "/";
}

util::Failure saveFailure(const std::optional<util::Failure>& cause) { return toFailure(wrapSaveError(cause)); }

bool successStatus(int status) { return status >= 200 && status <= 299; }

// Adds a chunk of a download's body; an error reply's body stops at the error limit.
bool keepChunk(std::string& body, std::string_view chunk, bool failed) {
    if (!failed) {
        body.append(chunk);
        return true;
    }
    // The inner min keeps the subtraction from wrapping. With 10 bytes of room, a 50-byte chunk
    // adds its first 10 and the result is false, which asks the sender to stop.
    const std::size_t room = kErrorBodyLimit - std::min(body.size(), kErrorBodyLimit);
    body.append(chunk.substr(0, std::min(chunk.size(), room)));
    return body.size() < kErrorBodyLimit;
}

// An error reply that broke off mid-body, classified by its status and what arrived of it.
std::optional<Error> cutErrorReply(const util::Failure& failure, std::string_view body) {
    const CutReply* cut = failure.find<CutReply>();
    // A success reply that broke off is not an HTTP error, so it gives nullopt and the caller
    // handles it as a transport failure.
    if (cut == nullptr || successStatus(cut->status)) return std::nullopt;
    std::string path = "/";
    if (auto u = parseURL(cut->url)) path = u->path;
    return mapHTTPError(cut->status, body, path);
}

}  // namespace

// Returns the whole file in memory, with no limit on a success body. The status callback sets
// `failed` and the chunk callback reads it, so the status has to arrive before the first chunk for
// the error limit to apply.
util::Result<DownloadResult> Download(const Client& client, const util::Context& ctx, std::string_view id) {
    auto segment = workspaceSegment(id);
    if (!segment) return std::unexpected(segment.error());
    std::string body;
    bool failed = false;  // an error status: its body is read up to the error limit only
    auto resp = client.send(
        ctx, downloadRequest(client, *segment), client.longWait(),
        [&](std::string_view chunk) { return keepChunk(body, chunk, failed); },
        [&](int status) { failed = !successStatus(status); });
    if (!resp) {
        // A cut error reply is tried first, because its status says more than the broken
        // connection. If mapTransportError gives nothing either, the original failure is passed
        // on.
        if (auto cut = cutErrorReply(resp.error(), body)) return fail(std::move(*cut));
        auto mapped = mapTransportError(client.Origin(), resp.error());
        return std::unexpected(mapped ? toFailure(*mapped) : resp.error());
    }
    if (!successStatus(resp->status)) return fail(mapHTTPError(resp->status, body, pathOf(*resp)));
    DownloadResult out;
    // The name comes from the server, so it is reduced to one path element before the caller sees
    // it; a missing header gives the fallback name.
    out.Filename = SanitizeFilename(filenameFromDisposition(resp->header("Content-Disposition")).value_or(kFallbackName));
    out.ContentType = resp->header("Content-Type");
    out.Body = std::move(body);
    return out;
}

// Streams a reply to disk. The file is created at the first chunk of a success reply, so an error
// reply creates none, and the commit is the last step, after the status and the writes have been
// checked.
util::Status downloadToFile(const Client& client, const util::Context& ctx, Request request,
                            const std::filesystem::path& destination) {
    // What the server says on a failed reply, for its classification. It never reaches the
    // destination's folder, and is read only up to the error limit.
    std::string head;
    bool failed = false;
    std::optional<util::AtomicFile> file;
    std::optional<util::Failure> fileFailure;
    auto sink = [&](std::string_view chunk) {
        if (failed) return keepChunk(head, chunk, true);
        if (!file) {
            // Mode 0600 lets only the owner read and write the saved data.
            auto created = util::AtomicFile::create(destination, util::AtomicOptions{.mode = 0600});
            if (!created) {
                // The callback can return only true or false, so the cause is kept outside it for
                // the report after the transfer.
                fileFailure = created.error();
                return false;
            }
            file.emplace(std::move(*created));
        }
        if (auto written = file->write(chunk); !written) {
            fileFailure = written.error();
            return false;
        }
        return true;
    };
    // Runs before this transfer creates a file of its own; leftovers beside the destination go
    // first.
    util::removeStaleTemporaries(destination);
    auto resp = client.send(ctx, std::move(request), client.longWait(), sink,
                            [&](int status) { failed = !successStatus(status); });
    if (!resp) {
        file.reset();
        if (auto cut = cutErrorReply(resp.error(), head)) return std::unexpected(saveFailure(toFailure(std::move(*cut))));
        auto mapped = mapTransportError(client.Origin(), resp.error());
        return std::unexpected(saveFailure(mapped ? toFailure(*mapped) : resp.error()));
    }
    if (!successStatus(resp->status)) {
        file.reset();
        return std::unexpected(saveFailure(toFailure(mapHTTPError(resp->status, head, pathOf(*resp)))));
    }
    // A failed create or write can come together with a success status. Without this check a
    // partial file would be committed, or an empty one created below.
    if (fileFailure) return std::unexpected(saveFailure(fileFailure));
    // An empty success body never calls for the file in the sink, so it is created here and the
    // result is an empty file.
    if (!file) {  // an empty body
        auto created = util::AtomicFile::create(destination, util::AtomicOptions{.mode = 0600});
        if (!created) return std::unexpected(saveFailure(created.error()));
        file.emplace(std::move(*created));
    }
    if (auto committed = file->commit(); !committed) return std::unexpected(saveFailure(committed.error()));
    return {};
}

util::Status DownloadToFile(const Client& client, const util::Context& ctx, std::string_view id,
                            std::string_view destination, ProgressFunc progress) {
    std::string_view dest = trimSpace(destination);
    if (dest.empty()) return std::unexpected(configFailure(kSaveFailed));
    struct stat st{};
    // A directory is refused before anything is requested. stat follows links, so a link to a
    // directory is refused too; a path that does not exist yet makes stat fail and is accepted.
    if (::stat(std::string(dest).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::unexpected(configFailure(kSaveFailed));
    }
    auto segment = workspaceSegment(id);
    if (!segment) return std::unexpected(segment.error());
    client.setStatus("Saving…");
    Request request = downloadRequest(client, *segment);
    request.progress = std::move(progress);
    return downloadToFile(client, ctx, std::move(request), std::filesystem::path(std::string(dest)));
}

}  // namespace orvanta::api
