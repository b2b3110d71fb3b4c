#include "connect/health.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/client.h"
#include "api/perform.h"

namespace orvanta::connect {

namespace {

constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";

void ensureCurl() {
    static const bool once = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)once;
}

// Exactly "127.0.0.1:" and a port. Anything after the prefix other than digits could turn the
// URL's host into a different one ("127.0.0.1:80@example.com" has the host example.com).
bool isLoopbackAddress(std::string_view address) {
    if (!address.starts_with(kLoopbackPrefix)) return false;
    std::string_view port = address.substr(kLoopbackPrefix.size());
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int value = 0;
    for (char c : port) value = value * 10 + (c - '0');
    return value >= 1 && value <= 65535;
}

struct ReplyState {
    int status = 0;            // of the last status line; -1 when it was not a well-formed one
    bool malformed = false;    // some status line was not a well-formed one
    bool interim = false;      // the last status line was a 1xx, which another answer follows
    bool headersDone = false;  // the final status line and all its headers arrived
    bool expectStatus = true;  // the next line opens a head, so it must be a status line
    std::size_t read = 0;      // body bytes
};

// The status of an HTTP/1 status line, "HTTP/" digit ["." digit] " " three digits, then a blank
// or the line's end; -1 for anything else. curl itself is lenient here ("HTTP/ OK" reads as 200 to
// it), so the check reads the line on its own.
int statusOf(std::string_view line) {
    auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    std::size_t i = 5;  // after "HTTP/"
    if (!digit(i)) return -1;
    ++i;
    if (i < line.size() && line[i] == '.') {
        if (!digit(i + 1)) return -1;
        i += 2;
    }
    if (i >= line.size() || line[i] != ' ' || !digit(i + 1) || !digit(i + 2) || !digit(i + 3)) return -1;
    const std::string_view rest = line.substr(i + 4);
    if (!rest.empty() && rest[0] != ' ' && rest != "\r\n" && rest != "\n") return -1;
    return (line[i + 1] - '0') * 100 + (line[i + 2] - '0') * 10 + (line[i + 3] - '0');
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* st = static_cast<ReplyState*>(userdata);
    std::string_view line(data, size * count);
    // Every head opens with a status line; curl also takes "http/" in any letter case there, which
    // the protocol does not. Any other line of a head is a header, whatever it looks like: curl
    // reads a line starting "HTTP/" there as a header too.
    if (st->expectStatus) {
        st->status = line.starts_with("HTTP/") ? statusOf(line) : -1;
        st->malformed = st->malformed || st->status < 0;
        st->interim = st->status >= 100 && st->status <= 199;
        st->headersDone = false;
        st->expectStatus = false;
    } else if (line == "\r\n" || line == "\n") {
        if (st->interim) {
            st->expectStatus = true;
        } else {
            st->headersDone = true;
        }
    } else if (line.starts_with('\r') || line.starts_with('\n')) {
        st->malformed = true;  // curl takes a line that starts with CR for the head's end
    }
    return size * count;
}

std::size_t onBody(char*, std::size_t size, std::size_t count, void* userdata) {
    auto* st = static_cast<ReplyState*>(userdata);
    st->read += size * count;
    return st->read >= kHealthBodyLimit ? 0 : size * count;  // 0 ends the transfer
}

struct Handles {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Handles() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
};

util::Failure transportFailure(const util::Failure& cause) { return util::Failure::wrap("GET /healthz failed", cause); }

}  // namespace

util::Status Healthz(const util::Context& ctx, std::string_view address) { return healthzWithin(ctx, address, kHealthTimeout); }

util::Status healthzWithin(const util::Context& ctx, std::string_view address, std::chrono::milliseconds limit) {
    if (!isLoopbackAddress(address)) return util::fail("Orvanta health check must use the loopback tunnel");
    const std::string url = fmt::format("http://{}/healthz", address);

    ensureCurl();
    Handles h;
    if (h.multi == nullptr || h.easy == nullptr) return util::fail("create the health check request: out of memory");
    h.headers = curl_slist_append(h.headers, "Accept: text/plain");
    curl_slist* withAgent = curl_slist_append(h.headers, fmt::format("User-Agent: {}", api::kUserAgent).c_str());
    if (withAgent == nullptr) return util::fail("create the health check request: out of memory");
    h.headers = withAgent;

    if (auto err = ctx.err()) return util::fail(transportFailure(*err));
    bool contextLimit = false;  // the context's deadline comes before our own limit
    if (auto deadline = ctx.deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - util::Context::Clock::now());
        if (left < limit) {
            limit = std::max(left, std::chrono::milliseconds(1));
            contextLimit = true;
        }
    }

    ReplyState reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* easy = h.easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // also ignores the proxy variables of the environment
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);

    // The deadline is curl's own time limit; only a cancellation stops the loop early.
    api::Transfer t = api::perform(ctx, h.multi, easy, api::StopWhen::Cancelled);
    const std::optional<util::Failure>& ended = t.ended;
    const std::optional<CURLcode>& code = t.code;

    if (ended) return util::fail(transportFailure(*ended));
    if (!code) return util::fail(transportFailure(util::Failure("the request ended without a result")));
    // Once the whole status and headers are in, the answer is known: the body is not
    // interpreted, so stopping it early or losing it to the time limit changes nothing.
    if (*code != CURLE_OK && !reply.headersDone) {
        // A timeout that is the context's own deadline reports as such.
        if (*code == CURLE_OPERATION_TIMEDOUT && contextLimit) return util::fail(transportFailure(util::deadlineFailure()));
        std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(*code));
        return util::fail(transportFailure(util::Failure(std::move(why))));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (reply.malformed || !reply.headersDone) return util::fail("GET /healthz returned a reply that is not HTTP");
    if (status != 200 || reply.status != 200) {
        return util::fail(fmt::format("GET /healthz returned HTTP {}", reply.status != 200 ? reply.status : status));
    }
    return {};
}

}  // namespace orvanta::connect
