// Fuzzes the ~/.ssh/config reader: the input is split at NUL bytes into a main file and files that
// it may include (by the names "0" to "9"), so Include, nesting and the per-host lookup all see
// arbitrary text. Every entry must come out as something a profile can be built from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/ssh_config.h"

using namespace orvanta::profiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto nul = all.find('\0', start);
        parts.push_back(all.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos || parts.size() == 11) break;
        start = nul + 1;
    }
    IncludeReader include = [&](std::string_view pattern) -> orvanta::util::Result<std::vector<IncludedFile>> {
        std::vector<IncludedFile> files;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string name = std::to_string(i - 1);
            if (MatchHostPattern(pattern, name)) files.push_back(IncludedFile{name, std::string(parts[i])});
        }
        if (pattern == "fail") return orvanta::util::fail("unreadable");
        return files;
    };
    ConfigImport got = ParseSSHConfig(parts[0], "/home/fuzz", include);
    for (const auto& h : got.hosts) {
        if (h.alias.empty()) __builtin_trap();
        if (h.port < 0 || h.port > 65535 || h.jumpPort < 0 || h.jumpPort > 65535) __builtin_trap();
        if (!h.jumpHost.empty() && !h.problem.empty() && h.problem.find("more than one") != std::string::npos) __builtin_trap();
        Profile p = ProfileFromConfig(h, "fuzz");
        if (p.name != h.alias) __builtin_trap();
        (void)Validate(p);
    }
    return 0;
}
