// bench_json_fetch: one large data-preview reply fetched by the API client and made into the text
// the page receives, as the program does. json_fetch.sh runs it side by side with curl.
//
//   bench_json_fetch URL PATH              fetch origin URL + PATH once and make the page's text;
//                                          prints "bytes=N fetch_ms=F page_ms=P"
//   bench_json_fetch --breakdown URL PATH  medians of 5 in-process runs: bare transfer, doJSON
//                                          (transfer and JSON checks), the page's text, and the
//                                          way through a document (decode the record, encode it)
//   bench_json_fetch --curl-config         print a curl configuration with the token header
//
// The token is the test server's own: it never appears on a command line, and curl reads it from
// a private configuration file the script makes with --curl-config.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/previews.h"
#include "test_server.h"

using namespace orvanta;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Where the time of one fetch goes: the bare transfer (send into a sink that only counts), the
// whole JSON request path, the page's text made from its result, and for comparison the same
// result decoded into the record and encoded again (a document of the whole reply).
int runBreakdown(const api::Client& client, const std::string& path) {
    std::vector<double> transfer, fetch, page, document;
    for (int i = 0; i < 5; ++i) {
        std::size_t bytes = 0;
        auto t0 = Clock::now();
        auto resp = client.send(util::Context::background(), client.newRequest("GET", path), api::kShortWait,
                                [&](std::string_view chunk) {
                                    bytes += chunk.size();
                                    return true;
                                });
        auto t1 = Clock::now();
        auto raw = client.doJSON(util::Context::background(), "GET", path, std::nullopt, api::kShortWait);
        auto t2 = Clock::now();
        if (!resp || !raw) {
            std::fprintf(stderr, "bench_json_fetch: the request failed\n");
            return 1;
        }
        auto text = api::DataPreviewText(*raw, "data-preview");
        auto t3 = Clock::now();
        auto record = nlohmann::json::parse(*raw).get<api::DataPreview>();
        std::string dumped = nlohmann::ordered_json(record).dump();
        auto t4 = Clock::now();
        if (!text || dumped.size() < text->text.size() / 2) {
            std::fprintf(stderr, "bench_json_fetch: the reply is not a data preview\n");
            return 1;
        }
        transfer.push_back(Ms(t1 - t0).count());
        fetch.push_back(Ms(t2 - t1).count());
        page.push_back(Ms(t3 - t2).count());
        document.push_back(Ms(t4 - t3).count());
    }
    std::printf("transfer_ms=%.1f fetch_ms=%.1f page_ms=%.1f document_ms=%.1f\n", median(transfer), median(fetch),
                median(page), median(document));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string token = testing::defaultTestToken();
    if (argc == 2 && std::string_view(argv[1]) == "--curl-config") {
        std::printf("header = \"Authorization: Bearer %s\"\n", token.c_str());
        return 0;
    }
    const bool breakdown = argc == 4 && std::string_view(argv[1]) == "--breakdown";
    if (argc != 3 && !breakdown) {
        std::fprintf(stderr, "usage: bench_json_fetch [--breakdown] URL PATH | --curl-config\n");
        return 2;
    }
    if (breakdown) ++argv;
    auto client = api::Client::New(argv[1], token);
    if (!client) {
        std::fprintf(stderr, "bench_json_fetch: %s\n", api::FormatError(client.error()).c_str());
        return 1;
    }
    if (breakdown) return runBreakdown(**client, argv[2]);
    const auto t0 = Clock::now();
    auto raw = (*client)->doJSON(util::Context::background(), "GET", argv[2], std::nullopt, api::kShortWait);
    const auto t1 = Clock::now();
    if (!raw) {
        std::fprintf(stderr, "bench_json_fetch: %s\n", api::FormatError(raw.error()).c_str());
        return 1;
    }
    auto text = api::DataPreviewText(*raw, "data-preview");
    const auto t2 = Clock::now();
    if (!text) {
        std::fprintf(stderr, "bench_json_fetch: %s\n", api::FormatError(text.error()).c_str());
        return 1;
    }
    std::printf("bytes=%zu fetch_ms=%.1f page_ms=%.1f page_bytes=%zu\n", raw->size(), Ms(t1 - t0).count(),
                Ms(t2 - t1).count(), text->text.size());
    return 0;
}
