// Fuzzes the file names a server suggests: the Content-Disposition reader and the sanitising that
// turns any name into one plain file name in the user's folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/workspaces.h"
#include "fuzz_util.h"

using namespace orvanta;
using fuzz::require;

namespace {

void checkName(std::string_view raw) {
    const std::string name = api::SanitizeFilename(raw);
    require(!name.empty() && name != "." && name != "..");
    for (unsigned char c : name) require(c >= 0x20 && c != '/' && c != '\\');
    require(api::SanitizeFilename(name) == name);
    require(fuzz::validUTF8(name) || !fuzz::validUTF8(raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkName(text);
    if (auto named = api::filenameFromDisposition(text)) checkName(*named);
    return 0;
}
