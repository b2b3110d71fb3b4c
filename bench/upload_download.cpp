// bench_upload_download: the workspace upload (streamed from disk) and the download of a converted
// result to disk, as the program does them. upload_download.sh runs it side by side with curl.
//
//   bench_upload_download upload URL FILE          upload FILE; prints "id=ID bytes=N ms=T"
//   bench_upload_download convert URL ID           convert the workspace; prints "bytes=N" of the output
//   bench_upload_download download URL ID DEST     save the converted output to DEST; prints "bytes=N ms=T"
//   bench_upload_download --curl-config            print a curl configuration with the token header
//
// With --listener after the arguments, an upload or download reports its progress as the program's
// transfers do (app::Transfers: throttled, smoothed, each event built and handed on, here dropped),
// so that runs with and without it show what the reporting costs.
//
// The token is the test server's own: it never appears on a command line, and curl reads it from
// a private configuration file the script makes with --curl-config.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/workspaces.h"
#include "app/transfers.h"
#include "test_server.h"
#include "util/memory.h"

using namespace orvanta;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

int failed(std::string_view what, const util::Failure& f) {
    std::fprintf(stderr, "bench_upload_download: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 api::FormatError(f).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    orvanta::util::limitAllocatorArenas();  // as the program does
    const std::string token = testing::defaultTestToken();
    bool listen = false;
    if (argc > 2 && std::string_view(argv[argc - 1]) == "--listener") {
        listen = true;
        --argc;
    }
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc == 2 && mode == "--curl-config") {
        std::printf("header = \"Authorization: Bearer %s\"\n", token.c_str());
        return 0;
    }
    const bool ok = (argc == 4 && (mode == "upload" || mode == "convert")) || (argc == 5 && mode == "download");
    if (!ok) {
        std::fprintf(stderr,
                     "usage: bench_upload_download upload URL FILE | convert URL ID | download URL ID DEST | "
                     "--curl-config\n");
        return 2;
    }
    auto client = api::Client::New(argv[2], token);
    if (!client) return failed("client", client.error());
    const auto ctx = util::Context::background();
    std::size_t events = 0;
    app::Transfers transfers([&events](const nlohmann::json&) { ++events; });
    auto watch = [&](app::Direction direction, const char* path) -> std::shared_ptr<app::Transfer> {
        if (!listen) return nullptr;
        return transfers.begin(ctx, mode, direction, std::filesystem::path(path).filename().string(), [] { return true; });
    };

    if (mode == "upload") {
        auto t0 = Clock::now();
        auto transfer = watch(app::Direction::upload, argv[3]);
        auto ws = api::CreateWorkspace(**client, ctx, argv[3], transfer ? transfer->listener() : api::ProgressFunc{});
        if (transfer) transfer->finish(ws ? app::Transfer::End::done : app::Transfer::End::failed);
        auto t1 = Clock::now();
        if (!ws) return failed("upload", ws.error());
        std::printf("id=%s bytes=%lld ms=%.1f\n", ws->ID.c_str(), static_cast<long long>(ws->Size), Ms(t1 - t0).count());
        return 0;
    }
    if (mode == "convert") {
        auto ws = api::Convert(**client, ctx, argv[3], api::ConvertRequest{"gpkg", "", {}});
        if (!ws) return failed("convert", ws.error());
        std::printf("bytes=%lld\n", static_cast<long long>(ws->Output ? ws->Output->Size : 0));
        return 0;
    }
    auto t0 = Clock::now();
    auto transfer = watch(app::Direction::download, argv[4]);
    auto saved = api::DownloadToFile(**client, ctx, argv[3], argv[4], transfer ? transfer->listener() : api::ProgressFunc{});
    if (transfer) transfer->finish(saved ? app::Transfer::End::done : app::Transfer::End::failed);
    auto t1 = Clock::now();
    if (!saved) return failed("download", saved.error());
    std::error_code ec;
    std::printf("bytes=%lld ms=%.1f\n", static_cast<long long>(std::filesystem::file_size(argv[4], ec)),
                Ms(t1 - t0).count());
    return 0;
}
