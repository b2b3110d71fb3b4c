/*
 * Sends HTTP requests through libcurl for one server origin and turns the outcome into a response,
 * a JSON text or a typed failure. doJSON builds a request, complete collects and checks its body,
 * and send runs it hop by hop. For each hop, send makes a fresh HopState that the curl callbacks
 * write to, has setHopOptions configure the handle, and runs perform. Redirects are followed here
 * and not by curl, so that the token, the URL and the scheme are checked again for each hop. Curl
 * handles come from a locked pool, and one deadline spans all hops of a request.
 */
#include "api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/json_text.h"
#include "api/perform.h"
#include "api/redact.h"
#include "api/url.h"
#include "util/build_config.h"
#include "util/text.h"

namespace orvanta::api {

namespace {

using util::text::isBlank;
using util::text::trimSpace;

using util::text::equalFoldASCII;
using util::text::lowerASCII;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static is initialised once even when several threads arrive together, so
// curl_global_init has finished before New goes on to create a client that can make handles.
void ensureCurl() { static CurlGlobal once; }

util::Failure transportFailure(TransportFault::Type type, std::string text) {
    return util::Failure::typed(TransportFault{type}, std::move(text));
}

bool isLoopbackHost(std::string_view host) {
    std::string h = lowerASCII(host);
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    if (h == "::1") return true;
    return h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

// Tries the names in the order given. A variable set to an empty value counts as unset, so the
// next name still gets its turn.
std::string envFirst(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
    }
    return {};
}

// NO_PROXY: comma-separated entries; "*" matches all; "example.com" and ".example.com" match the
// domain and its subdomains; an entry may carry a port; IP literals match exactly.
bool noProxyMatches(std::string_view noProxy, const URLParts& u) {
    std::string host = lowerASCII(u.host);
    std::string port = u.port;
    std::string_view rest = noProxy;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string entry = lowerASCII(trimSpace(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        std::string entryPort;
        // A single colon separates a port: "example.com:8080" becomes "example.com" and "8080". An
        // entry with several colons, such as "::1", is a bare IPv6 address and stays whole.
        if (entry.front() != '[') {
            if (auto c = entry.rfind(':'); c != std::string::npos && entry.find(':') == c) {
                entryPort = entry.substr(c + 1);
                entry.resize(c);
            }
        } else if (auto close = entry.find(']'); close != std::string::npos) {
            // In "[::1]:443" the closing bracket is at index 4, so the port is "443" and the entry
            // becomes the three characters "::1".
            if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
            entry = entry.substr(1, close - 1);
        }
        if (!entryPort.empty() && entryPort != port) continue;
        if (entry.front() == '.') entry.erase(0, 1);
        if (host == entry) return true;
        // The byte before the suffix must be a dot. For "api.example.com" against "example.com" it
        // is at index 15 - 11 - 1 = 3, a dot, so the host matches; "notexample.com" has a "t" at
        // index 2 and does not.
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

}  // namespace

std::string proxyForURL(std::string_view url) {
    auto u = parseURL(url);
    if (!u || isLoopbackHost(u->host)) return {};
    std::string scheme = lowerASCII(u->scheme);
    std::string proxy = scheme == "https" ? envFirst({"HTTPS_PROXY", "https_proxy"}) : envFirst({"HTTP_PROXY", "http_proxy"});
    if (proxy.empty()) return {};
    if (noProxyMatches(envFirst({"NO_PROXY", "no_proxy"}), *u)) return {};
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

bool headerSafe(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch < 0x20 || ch == 0x7f) return false;
        // U+0080..U+009F: 0xC2 followed by 0x80..0x9F.
        if (ch == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

util::Status checkToken(std::string_view token) {
    if (!headerSafe(token)) return util::fail(configFailure("The Personal Access Token contains characters that are not allowed."));
    return {};
}

bool Request::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFoldASCII(h.first, name); });
}

// Names compare without regard to case, so setting "content-type" replaces "Content-Type" and any
// duplicates of it. The erase reads `name`, so it must stay ahead of the move.
void Request::setHeader(std::string name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return equalFoldASCII(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

// Returns the first match. An absent header and one with an empty value look the same to the
// caller.
std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFoldASCII(k, name)) return v;
    }
    return {};
}

// A pool of curl handles. Each request takes one multi+easy pair for its duration; connections,
// TLS sessions and HTTP/2 streams are reused through the multi handle's cache.
struct Client::Transport {
    HttpOptions options;
    std::mutex mu;
    // A slot in use is absent from `idle`, so two requests never share a curl handle, and the
    // destructor frees just the pairs that have been given back. `mu` guards `idle`, not the
    // handles.
    struct Slot {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
    };
    std::vector<Slot> idle;

    ~Transport() {
        for (auto& s : idle) {
            curl_easy_cleanup(s.easy);
            curl_multi_cleanup(s.multi);
        }
    }
    Slot take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                Slot s = idle.back();
                idle.pop_back();
                // The reset drops the previous request's options, among them pointers to data on
                // that request's stack, but keeps live connections and cached TLS sessions.
                curl_easy_reset(s.easy);
                return s;
            }
        }
        // Made outside the lock, so that other requests do not wait while curl allocates.
        return Slot{curl_multi_init(), curl_easy_init()};
    }
    void give(Slot s) {
        std::lock_guard lock(mu);
        // At most eight pairs wait for reuse. More requests than that may run at once; the surplus
        // pairs are freed as they come back.
        if (idle.size() < 8) {
            idle.push_back(s);
        } else {
            curl_easy_cleanup(s.easy);
            curl_multi_cleanup(s.multi);
        }
    }
};

// When `http` is given, its timeout replaces `requestTimeout` even if it is zero, and zero leaves
// send without a limit of its own. Without `http`, a zero or negative `requestTimeout` selects the
// default. The token is trimmed and checked before the object is made, so a client from here holds
// a token that is neither blank nor unfit for a header.
util::Result<std::shared_ptr<const Client>> Client::New(std::string_view serverURL, std::string_view token,
                                                        const std::optional<HttpOptions>& http, Duration requestTimeout,
                                                        Duration longWait, StatusFunc onStatus) {
    ensureCurl();
    auto origin = NormalizeURL(serverURL);
    if (!origin) return std::unexpected(origin.error());
    std::string_view trimmed = trimSpace(token);
    if (trimmed.empty()) return std::unexpected(configFailure("Enter a Personal Access Token."));
    if (auto ok = checkToken(trimmed); !ok) return std::unexpected(ok.error());
    std::shared_ptr<Client> c(new Client());
    c->origin_ = *origin;
    c->token_ = util::Secret(trimmed);
    c->host_ = originHost(c->origin_);
    // Lowered because hopHeaders compares it with the lowered scheme of each hop; a mismatch would
    // leave the token off the request.
    if (auto u = parseURL(c->origin_)) c->scheme_ = lowerASCII(u->scheme);
    c->transport_ = std::make_unique<Transport>();
    if (http) {
        c->transport_->options = *http;
        c->timeout_ = http->timeout;
    } else {
        c->timeout_ = requestTimeout > Duration{0} ? requestTimeout : kDefaultRequestTimeout;
    }
    c->longWait_ = longWait > Duration{0} ? longWait : kDefaultLongWait;
    c->onStatus_ = std::move(onStatus);
    return std::shared_ptr<const Client>(std::move(c));
}

// Defined here because destroying the transport pointer needs the complete Transport type.
Client::~Client() = default;

// Shows the origin and leaves the token out. Quotes and backslashes gain a backslash, and control
// bytes are written in hex, so a line feed reads \x0a and the text stays on one line.
std::string Client::String() const {
    std::string q = "\"";
    for (unsigned char ch : origin_) {
        if (ch == '"' || ch == '\\') {
            q += '\\';
            q += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
            q += fmt::format("\\x{:02x}", ch);
        } else {
            q += static_cast<char>(ch);
        }
    }
    return "Client{url:" + q + "\"}";
}

// The callback gets the text after Redact, not the raw message. Without a callback, or with an
// empty message, nothing happens.
void Client::setStatus(std::string_view message) const {
    if (!onStatus_ || message.empty()) return;
    onStatus_(Redact(message));
}

Request Client::newRequest(std::string_view method, std::string_view path) const {
    Request r;
    r.method = std::string(method);
    r.url = JoinURL(origin_, path);
    return r;
}

namespace {

constexpr long kTransferBuffer = 512L * 1024;

// Made anew for each hop, so headers, status and body offset start over after a redirect. The
// pointers and `memoryBody` borrow from the request and from send's arguments, which outlive the
// hop.
struct HopState {
    const BodySink* sink = nullptr;
    const HeadSink* head = nullptr;
    bool headTold = false;
    Headers headers;
    int status = 0;
    bool discardBody = false;  // a redirect we are going to follow
    bool sinkStopped = false;
    BodySource* stream = nullptr;
    std::optional<util::Failure> readFailure;
    std::string_view memoryBody;
    std::size_t memoryOffset = 0;
    const ProgressFunc* progress = nullptr;
    bool progressUp = false;  // follow the request body, not the reply's
};

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<HopState*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new response (after 100 Continue, or the next hop): start over.
        st->headers.clear();
        auto sp = line.find(' ');
        // Takes the three characters after the first space, so "HTTP/1.1 200 OK" and "HTTP/2 200"
        // both give 200. A status line without a space gives 0.
        st->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        st->discardBody = false;
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name(trimSpace(line.substr(0, colon)));
    std::string value(trimSpace(line.substr(colon + 1)));
    // The status line comes before the headers, so the status is already known here. A redirect
    // status without a location keeps its body, because send returns it as the final reply.
    if (isRedirect(st->status) && equalFoldASCII(name, "location") && !value.empty()) st->discardBody = true;
    st->headers.emplace_back(std::move(name), std::move(value));
    return size * n;
}

// Gets the body piece by piece. The head sink hears the status once, before the first piece
// reaches the body sink. Curl treats a result other than the size it offered as a write error;
// send accepts that error when `sinkStopped` says the sink asked for the stop.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<HopState*>(user);
    if (st->discardBody) return size * n;
    if (!st->headTold && st->head != nullptr && *st->head) {
        st->headTold = true;
        (*st->head)(st->status);
    }
    if (st->sink == nullptr || !*st->sink) return size * n;
    if (!(*st->sink)(std::string_view(data, size * n))) {
        st->sinkStopped = true;
        return 0;  // ends the transfer; what arrived so far stands
    }
    return size * n;
}

// Returning 0 tells curl that the body has ended. A stream's failure is kept in `readFailure`,
// since the abort value carries no reason. From memory, a body of 600000 bytes read with room for
// 524288 goes out as 524288, then 75712, then 0.
std::size_t onRead(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<HopState*>(user);
    const std::size_t room = size * n;
    if (st->stream != nullptr) {
        auto r = st->stream->read(buffer, room);
        if (!r) {
            st->readFailure = r.error();
            return CURL_READFUNC_ABORT;
        }
        return *r;
    }
    std::size_t left = st->memoryBody.size() - st->memoryOffset;
    std::size_t k = std::min(left, room);
    std::copy_n(st->memoryBody.data() + st->memoryOffset, k, buffer);
    st->memoryOffset += k;
    return k;
}

// curl's transfer-info callback: hands the counts of the watched body to the request's listener.
// A reply body that is not the one the caller gets (a redirect's, an error status's) is not told.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* st = static_cast<HopState*>(user);
    // Curl gives 0 for a total it does not know, and the listener gets -1 instead. Returning 0
    // below lets the transfer go on; any other value would normally abort it.
    if (st->progressUp) {
        (*st->progress)(static_cast<std::int64_t>(ulnow), ultotal > 0 ? static_cast<std::int64_t>(ultotal) : -1);
    } else if (st->status >= 200 && st->status <= 299 && !st->discardBody) {
        (*st->progress)(static_cast<std::int64_t>(dlnow), dltotal > 0 ? static_cast<std::int64_t>(dltotal) : -1);
    }
    return 0;
}

// Looks in the path and the query. A URL that does not parse gives false here, and send rejects it
// right afterwards when it parses the URL itself.
bool urlCarriesToken(std::string_view url) {
    auto u = parseURL(url);
    if (!u) return false;
    return u->path.find(build::kTokenPrefix) != std::string::npos || u->query.find(build::kTokenPrefix) != std::string::npos;
}

// Prefers curl's detailed message and falls back to the general text for the code. The system
// error number splits the broader codes: a failed connect with ECONNREFUSED is Refused, and
// ECONNRESET or EPIPE while sending or receiving counts as EndOfStream, like a server that closed
// without answering.
util::Failure classifyCurl(CURLcode code, long osErrno, const char* errbuf) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return transportFailure(TransportFault::Deadline, text);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return transportFailure(TransportFault::Resolve, text);
        case CURLE_COULDNT_CONNECT:
            if (osErrno == ECONNREFUSED) return transportFailure(TransportFault::Refused, text + ": connection refused");
            return transportFailure(TransportFault::Other, text);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CRL_BADFILE:
            return transportFailure(TransportFault::Certificate, text);
        case CURLE_GOT_NOTHING:
            return transportFailure(TransportFault::EndOfStream, text);
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            if (osErrno == ECONNRESET || osErrno == EPIPE) return transportFailure(TransportFault::EndOfStream, text);
            return transportFailure(TransportFault::Other, text);
        default:
            return transportFailure(TransportFault::Other, text);
    }
}

// The headers of one hop: the request's own, the token only for the origin's own scheme, host and
// port (a redirect elsewhere loses it), and the defaults.
Headers hopHeaders(const Headers& base, const URLParts& parts, std::string_view scheme, std::string_view host,
                   const util::Secret& token) {
    Headers headers = base;
    auto has = [&](std::string_view n) {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFoldASCII(h.first, n); });
    };
    // An Authorization header set by the caller is removed first, so the client's own token is the
    // one sent to the origin and a hop elsewhere carries none.
    std::erase_if(headers, [](const auto& h) { return equalFoldASCII(h.first, "authorization"); });
    if (lowerASCII(parts.scheme) == scheme && lowerASCII(parts.authority) == host) {
        std::string value = "Bearer ";
        value += token.reveal();
        headers.emplace_back("Authorization", std::move(value));
    }
    if (!has("Accept")) headers.emplace_back("Accept", "application/json");
    if (!has("User-Agent")) headers.emplace_back("User-Agent", kUserAgent);
    return headers;
}

// A curl header list, freed with the hop. The token in it is cleared first.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() {
        for (curl_slist* l = list; l != nullptr; l = l->next) util::secureZero(l->data, std::strlen(l->data));
        curl_slist_free_all(list);
    }
};

// Sets up `easy` for one hop. Fails only when the time is already up.
util::Status setHopOptions(CURL* easy, HopState& st, char* errbuf, HeaderList& headerList, const HttpOptions& options,
                           const std::string& url, const std::string& method, Headers headers, const Request& request,
                           bool withBody, std::optional<util::Context::Clock::time_point> deadline) {
    // Without the reset, options of the previous hop would remain, such as the body setup of a
    // POST that a redirect has turned into a GET.
    curl_easy_reset(easy);
    // Curl keeps `errbuf`, `st` and the header list by pointer, so the caller must hold them until
    // the transfer ends. It copies string options such as the URL.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Signals act on the whole process, so curl must not use them for its timeouts while other
    // threads are running.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    const std::string proxy = proxyForURL(url);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" turns proxies off entirely
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Large transfer buffers: a big download or upload then costs a few system calls per MiB
    // instead of 64 (the defaults are 16 KiB down and 64 KiB up), and a download reaches its file
    // in large writes. A small reply touches only the start of the buffer.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferBuffer);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
    if (request.progress) {
        st.progress = &request.progress;
        // A request with a body reports its upload and one without reports its download, so the
        // listener follows one direction per hop.
        st.progressUp = withBody;
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &st);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }

    Duration connectLimit = kTLSHandshakeTimeout;
    if (deadline) {
        // Each hop gets what is left of the shared deadline. The test against zero matters because
        // curl reads a zero timeout as no limit of the request's own; a remainder shorter than one
        // Duration tick is cut to zero and fails too. The connect limit is lowered to the same
        // remainder when that is shorter.
        auto left = std::chrono::duration_cast<Duration>(*deadline - util::Context::Clock::now());
        if (left <= Duration{0}) return util::fail(transportFailure(TransportFault::Deadline, "request timeout"));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        connectLimit = std::min(connectLimit, left);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));

    for (auto& [k, v] : headers) {
        std::string line = k + ": " + v;
        // curl_slist_append copies the line, so both temporary strings, which may hold the token,
        // are wiped at once. HeaderList wipes the copy in the list.
        headerList.list = curl_slist_append(headerList.list, line.c_str());
        util::secureZero(line.data(), line.size());
        util::secureZero(v.data(), v.size());
    }
    // A name with a colon and no value removes curl's own header. Otherwise curl may send "Expect:
    // 100-continue" with a larger body and pause for the server's go-ahead.
    headerList.list = curl_slist_append(headerList.list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.list);

    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Makes curl send HEAD and finish after the headers. Setting just the method name would
        // leave it waiting for the body that Content-Length announces.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // CURLOPT_POST makes curl send a body, which it pulls through onRead, and the size becomes the
    // Content-Length. For other methods the custom request puts the real name back, so a PUT goes
    // out as PUT.
    if (withBody) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &st);
        if (request.stream) {
            st.stream = request.stream.get();
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.stream->size));
        } else {
            st.memoryBody = *request.body;
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        }
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        // An empty body still says so ("Content-Length: 0"); without it servers wait for one.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return {};
}

// After a redirect status with a location: whether to follow it, changing the method and body as
// browsers do (303, and 301/302 for anything but GET and HEAD, become a GET without a body; 307
// and 308 repeat the request).
util::Status prepareNextHop(int hop, long status, std::string& method, bool& withBody, Request& request) {
    // `hop` counts from 0. With a limit of 3, hops 0, 1 and 2 may redirect and hop 3 fails, so
    // three redirects are followed.
    if (hop + 1 > kMaxRedirects) {
        return util::fail(transportFailure(TransportFault::Other, fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    if (status == 307 || status == 308) {
        // The stream may already have been read, so repeating the request needs a working rewind.
        // A body in memory needs none, since the next HopState starts at offset 0.
        if (request.stream && (!request.stream->rewind || !request.stream->rewind())) {
            return util::fail(transportFailure(TransportFault::Other, "cannot repeat the request body for a redirect"));
        }
    } else if (method != "GET" && method != "HEAD") {
        method = "GET";
        withBody = false;
        // These headers describe the body, which the GET no longer has.
        std::erase_if(request.headers, [](const auto& h) {
            return equalFoldASCII(h.first, "content-type") || equalFoldASCII(h.first, "content-length");
        });
    }
    return {};
}

}  // namespace

util::Result<Response> Client::send(const util::Context& ctx, Request request, Duration wait, const BodySink& sink,
                                    const HeadSink& head) const {
    const Duration limit = wait > Duration{0} ? wait : timeout_;
    // The earlier of the two limits wins: a wait of 30 seconds under a context that ends in 10
    // gives 10. It is fixed before the first hop, so redirects do not extend it. With neither
    // limit it stays empty and curl gets no overall timeout.
    std::optional<util::Context::Clock::time_point> deadline;
    if (limit > Duration{0}) deadline = util::Context::Clock::now() + limit;
    if (auto d = ctx.deadline(); d && (!deadline || *d < *deadline)) deadline = d;

    std::string method = request.method;
    std::string url = request.url;
    // Nothing leaves with a line break or other control character in its request line or headers.
    if (!headerSafe(method) || method.find(' ') != std::string::npos || !headerSafe(url) ||
        url.find(' ') != std::string::npos) {
        return std::unexpected(configFailure("The request contains characters that are not allowed."));
    }
    for (const auto& [k, v] : request.headers) {
        if (!headerSafe(k) || k.find(':') != std::string::npos || !headerSafe(v)) {
            return std::unexpected(configFailure("The request contains characters that are not allowed."));
        }
    }
    bool withBody = request.body.has_value() || request.stream != nullptr;
    auto slot = transport_->take();
    // Its destructor puts the handles back on each way out of the loop below, whether a response,
    // a failure or an exception.
    struct GiveBack {
        Transport& t;
        Transport::Slot s;
        ~GiveBack() { t.give(s); }
    } giveBack{*transport_, slot};

    for (int hop = 0;; ++hop) {
        // Checked before each hop, so a context that ends between two hops stops the next one from
        // starting.
        if (auto err = ctx.err()) return std::unexpected(*err);
        // The authorising transport, applied to every hop.
        if (urlCarriesToken(url)) return std::unexpected(configFailure("Refusing to send a token in a URL."));
        auto parts = parseURL(url);
        if (!parts) return std::unexpected(transportFailure(TransportFault::Other, "invalid URL"));

        HopState st;
        st.sink = &sink;
        st.head = &head;
        char errbuf[CURL_ERROR_SIZE] = {0};
        HeaderList headerList;
        if (auto set = setHopOptions(slot.easy, st, errbuf, headerList, transport_->options, url, method,
                                     hopHeaders(request.headers, *parts, scheme_, host_, token_), request, withBody,
                                     deadline);
            !set) {
            return std::unexpected(set.error());
        }

        Transfer t = perform(ctx, slot.multi, slot.easy, StopWhen::ContextEnds);
        if (t.ended) {
            // A cancel or an expired deadline goes back as it is, so callers can still tell it by
            // its type. Another kind of ending is wrapped as a transport fault that keeps its
            // text.
            if (t.ended->is<util::Canceled>() || t.ended->is<util::DeadlineExceeded>()) return std::unexpected(*t.ended);
            return std::unexpected(transportFailure(TransportFault::Other, t.ended->text()));
        }
        const CURLcode code = t.code.value_or(CURLE_OK);
        long osErrno = 0;
        curl_easy_getinfo(slot.easy, CURLINFO_OS_ERRNO, &osErrno);
        long status = 0;
        curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
        char* redirect = nullptr;
        curl_easy_getinfo(slot.easy, CURLINFO_REDIRECT_URL, &redirect);
        // Copied because the string belongs to the handle and the next hop resets that. Curl has
        // already resolved a relative location against the current URL.
        std::string next = redirect != nullptr ? redirect : "";

        // Comes before the curl code, which would report just an aborted callback and hide why
        // reading the body failed.
        if (st.readFailure) return std::unexpected(*st.readFailure);
        // A write error caused by the sink's own stop is not a failure: the response is returned
        // with what the sink took.
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && st.sinkStopped)) {
            // Curl's timer is set from the combined deadline, so a timeout may really be the
            // context's end. In that case the context's own error is returned.
            if (code == CURLE_OPERATION_TIMEDOUT && ctx.err()) return std::unexpected(*ctx.err());
            util::Failure failure = classifyCurl(code, osErrno, errbuf);
            // A 502 whose connection breaks halfway through the body becomes CutReply with 502.
            // Interim replies such as 100 do not qualify, and a timeout stays a timeout.
            if (code != CURLE_OPERATION_TIMEDOUT && st.status >= 200) {
                // The status line arrived whole: the caller classifies by it.
                return std::unexpected(util::Failure::typed(CutReply{st.status, url}, "reply cut short", failure));
            }
            return std::unexpected(failure);
        }

        // A redirect status without a target falls through and is returned as an ordinary
        // response, which complete then reports as an HTTP error.
        if (isRedirect(static_cast<int>(status)) && !next.empty()) {
            auto target = parseURL(next);
            // Refused before the next hop begins, since repeating the request over http would
            // expose its path, headers and body even without the token.
            if (target && lowerASCII(parts->scheme) == "https" && lowerASCII(target->scheme) == "http") {
                Error e;
                e.kind = Kind::Network;
                e.message = "The server redirected a secure request to an unencrypted http:// address. The request "
                            "was not sent there.";
                e.technical = "redirect from https to http refused";
                return fail(std::move(e));
            }
            if (auto follow = prepareNextHop(hop, status, method, withBody, request); !follow) {
                return std::unexpected(follow.error());
            }
            // The next round uses the new URL with whatever `method` and `withBody` prepareNextHop
            // has left.
            url = next;
            continue;
        }
        Response resp;
        resp.status = static_cast<int>(status);
        resp.url = url;
        resp.headers = std::move(st.headers);
        return resp;
    }
}

util::Result<std::string> Client::complete(const util::Context& ctx, Request request, Duration wait) const {
    std::string body;
    bool cut = false;
    BodySink sink = [&](std::string_view chunk) {
        // The body never grows past the limit, so this subtraction cannot wrap. With 10 bytes of
        // room and a chunk of 25, 10 are kept, `cut` is set and the transfer stops. A chunk that
        // fills the room exactly is not a cut.
        std::size_t room = kJSONBodyLimit - body.size();
        if (chunk.size() > room) {
            body.append(chunk.substr(0, room));
            cut = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto resp = send(ctx, std::move(request), wait, sink);
    if (!resp) {
        if (const CutReply* cutReply = resp.error().find<CutReply>()) {
            // A reply cut off mid-body is judged by its status: an error status by what arrived of
            // its body, a success as the broken reply it is.
            if (cutReply->status < 200 || cutReply->status > 299) {
                std::string path = "/";
                if (auto u = parseURL(cutReply->url)) path = u->path;
                return fail(mapHTTPError(cutReply->status, body, path));
            }
            return fail(unexpectedResponse("non-json"));
        }
        // When no mapping exists, the original failure goes on unchanged.
        auto mapped = mapTransportError(origin_, resp.error());
        return std::unexpected(mapped ? toFailure(*mapped) : resp.error());
    }
    // send succeeds for any final reply, whatever its status, so errors are sorted out here. The
    // body may have been cut at the limit, which still leaves its beginning for the error message.
    if (resp->status < 200 || resp->status > 299) {
        std::string path = "/";
        if (auto u = parseURL(resp->url)) path = u->path;
        return fail(mapHTTPError(resp->status, body, path));
    }
    std::string contentType = lowerASCII(resp->header("Content-Type"));
    const bool blank = isBlank(body);
    // A wrong content type alone is forgiven when the text starts like an object or array; it
    // still has to pass the JSON check below. An HTML page, starting with "<", is refused here.
    if (!contentType.empty() && contentType.find("json") == std::string::npos && !blank && body[0] != '{' &&
        body[0] != '[') {
        return fail(unexpectedResponse("content-type"));
    }
    // A success without content, such as a 204, becomes the JSON text null, so callers can parse
    // the result in one way.
    if (blank) return std::string("null");
    // Beyond this point the text is complete, valid JSON; its shape is left to the caller.
    if (cut || !jsontext::valid(body)) return fail(unexpectedResponse("non-json"));
    return body;
}

util::Result<std::string> Client::doJSON(const util::Context& ctx, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, Duration wait) const {
    // Searches the raw path before it is joined to the origin. send repeats the test on the parsed
    // URL of each hop, which covers redirect targets as well.
    if (path.find(build::kTokenPrefix) != std::string_view::npos) {
        return std::unexpected(configFailure("Refusing to send a token in a URL."));
    }
    Request r = newRequest(method, path);
    // Without a body no Content-Type is set. An empty string still counts as a body here, unlike
    // an absent one.
    if (body) {
        r.body = *body;
        r.setHeader("Content-Type", "application/json");
    }
    return complete(ctx, std::move(r), wait);
}

}  // namespace orvanta::api
