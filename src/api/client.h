#pragma once
// The API client: one origin, one token. Immutable after New and safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/failure.h"
#include "util/secret.h"

namespace orvanta::api {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

inline constexpr Duration kDefaultRequestTimeout = 30s;
inline constexpr Duration kShortWait = 30s;
inline constexpr Duration kDefaultLongWait = 10min;
inline constexpr Duration kAssistantWait = 6min;
inline constexpr Duration kTLSHandshakeTimeout = 10s;
inline constexpr std::size_t kJSONBodyLimit = 32u << 20;
inline constexpr std::size_t kErrorBodyLimit = 64u << 10;
inline constexpr int kMaxRedirects = 10;
inline constexpr const char* kUserAgent = "orvanta-desktop/0.1.0";

using StatusFunc = std::function<void(std::string_view)>;

// The HTTP client a caller may hand to New instead of the default one.
struct HttpOptions {
    std::string caFile;    // extra trust anchors (PEM); empty: the system trust store only
    Duration timeout{0};   // overall time limit of a request; 0: none
};

// A request body read piece by piece (uploads). read returns 0 at the end.
struct BodySource {
    std::function<util::Result<std::size_t>(char* buffer, std::size_t length)> read;
    // Starts the body again from the beginning (needed to repeat it on a 307/308 redirect).
    std::function<bool()> rewind;
    std::int64_t size = -1;  // -1: unknown, sent chunked
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Told how far a transfer is: the bytes of the body moved so far and its size (-1 while unknown).
// Called on the sending thread, often; it must return quickly.
using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    std::shared_ptr<BodySource> stream;
    // When set, follows the request body as it is sent (a request with a body) or the reply body
    // of a successful final hop as it arrives (one without). Unset, the transfer is not watched.
    ProgressFunc progress;

    bool hasHeader(std::string_view name) const;
    void setHeader(std::string name, std::string value);
};

struct Response {
    int status = 0;
    std::string url;  // the URL that gave this response, after redirects
    Headers headers;
    std::string header(std::string_view name) const;  // case-insensitive; the first one
};

// Receives the response body of the final hop; returning false stops reading (not an error).
using BodySink = std::function<bool(std::string_view chunk)>;
// Told the final hop's status once, before the first byte of its body reaches the sink.
using HeadSink = std::function<void(int status)>;

// Found on a send failure when the reply broke off after its status line had arrived complete
// (the connection closed or was reset mid-body): the status, and the URL that gave it. A reply
// cut short by the time limit stays a timeout and carries no CutReply: the server was too slow,
// whatever it had begun to say.
struct CutReply {
    int status = 0;
    std::string url;
};

class Client {
public:
    static util::Result<std::shared_ptr<const Client>> New(std::string_view serverURL, std::string_view token,
                                                           const std::optional<HttpOptions>& http = std::nullopt,
                                                           Duration requestTimeout = Duration{0},
                                                           Duration longWait = Duration{0}, StatusFunc onStatus = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& Origin() const { return origin_; }
    Duration longWait() const { return longWait_; }
    // "Client{url:"…"}"; the token is never part of it.
    std::string String() const;

    void setStatus(std::string_view message) const;

    // One JSON request; the reply's raw JSON text, "null" for a blank body.
    util::Result<std::string> doJSON(const util::Context& ctx, std::string_view method, std::string_view path,
                                     const std::optional<std::string>& body, Duration wait) const;

    // A request for origin + path.
    Request newRequest(std::string_view method, std::string_view path) const;

    // Sends a prepared request under the per-call wait, following redirects, streaming the final
    // body into `sink`. Fails with the transport's own failure (see mapTransportError).
    // A redirect from https to http is refused whatever the method: the request is not repeated in
    // clear text.
    util::Result<Response> send(const util::Context& ctx, Request request, Duration wait, const BodySink& sink,
                                const HeadSink& head = {}) const;

    // Sends and checks a JSON reply; failures are classified.
    util::Result<std::string> complete(const util::Context& ctx, Request request, Duration wait) const;

    struct Transport;

private:
    Client() = default;
    std::string origin_;
    util::Secret token_;  // trimmed
    std::string host_;    // origin's host[:port], lower case
    std::string scheme_;  // origin's scheme, lower case
    Duration timeout_{0};
    Duration longWait_{0};
    StatusFunc onStatus_;
    std::unique_ptr<Transport> transport_;
};

using ClientPtr = std::shared_ptr<const Client>;

// Whether text may go into a request line or a header value: no control characters (C0, DEL, or
// C1 written as UTF-8). A line break there would end the header and start one of the sender's own.
bool headerSafe(std::string_view text);
// A token (as typed or as read back from the credential store) that is not header-safe is refused
// with "The Personal Access Token contains characters that are not allowed."
util::Status checkToken(std::string_view token);

// Whether the proxy settings of the environment send a request for this URL through a proxy, and
// which (empty: direct). Loopback hosts are never proxied.
std::string proxyForURL(std::string_view url);

}  // namespace orvanta::api
