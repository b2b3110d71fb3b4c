#pragma once
// The number of descriptors this process holds, for tests that check nothing is left open.

#include <filesystem>
#include <system_error>

namespace orvanta::testing {

// Entries of /proc/self/fd (the one the listing itself opens included, the same every time).
inline int openDescriptors() {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace orvanta::testing
