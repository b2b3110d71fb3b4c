// Fuzzes ssh-profiles.json as read at start: any content opens or is refused with a readable
// message (valid UTF-8: it is shown to the user), and the profiles that open encode for the page
// and open again unchanged from what the store wrote.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "profiles/store.h"

using namespace orvanta;
using fuzz::require;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "orvanta-profiles-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

nlohmann::json listed(const profiles::Store& store) { return nlohmann::json(store.List()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path path = folder() / "ssh-profiles.json";
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(fs::path(path.string() + ".bak"), ec);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto store = profiles::Open(path);
    if (!store) {
        require(fuzz::validUTF8(store.error().text()));
        return 0;
    }
    const nlohmann::json first = listed(**store);
    (void)first.dump();  // strict: throws on invalid UTF-8
    auto again = profiles::Open(path);
    require(again.has_value());
    require(listed(**again) == first);
    return 0;
}
