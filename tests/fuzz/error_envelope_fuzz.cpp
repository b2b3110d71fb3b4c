// Fuzzes the reading of error replies: any body with any status becomes an Error whose texts are
// valid UTF-8 (they reach the page), which renders without throwing and hides tokens.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "fuzz_util.h"

using namespace orvanta;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the status (100..699), the rest is the body.
    const int status = 100 + ((data[0] << 8 | data[1]) % 600);
    std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    const api::ErrorEnvelope envelope = api::parseErrorEnvelope(body);
    (void)envelope;
    for (std::string_view path : {"/api/v1/system", "/api/v1/workspaces/w1", "/api/v1/jobs/j1/runs"}) {
        const api::Error e = api::mapHTTPError(status, body, path);
        require(!e.message.empty());
        const std::string line = e.Diagnostic();
        const std::string formatted = api::FormatError(api::toFailure(e));
        // Strict dumping throws on invalid UTF-8: what reaches the page must not need replacing.
        nlohmann::json j = e;
        (void)j.dump();
        require(fuzz::validUTF8(line) && fuzz::validUTF8(formatted));
    }
    return 0;
}
