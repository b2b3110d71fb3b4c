// Fuzzes config.json as read at start: the file either decodes or is refused (no exception
// escapes); what decodes writes back to bytes that decode to the same settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_util.h"

using namespace orvanta;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = config::Decode(text);
    if (!decoded) return 0;
    (void)config::EffectiveMode(*decoded);
    const std::string written = config::encode(*decoded);
    auto again = config::Decode(written);
    require(again && *again == *decoded);
    require(fuzz::validUTF8(written));
    return 0;
}
