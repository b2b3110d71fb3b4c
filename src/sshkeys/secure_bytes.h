#pragma once
// Byte buffers for key material: the allocator zeroes every block before giving it back, so
// copies left behind by growth and the final buffer are both wiped.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "util/secret.h"

namespace orvanta::sshkeys {

template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        util::secureZero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

}  // namespace orvanta::sshkeys
