/*
 * Caps glibc's arenas through mallopt; an empty MALLOC_ARENA_MAX counts as unset, and without
 * glibc nothing happens.
 */
#include "util/memory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvanta::util {

void limitAllocatorArenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    const char* set = std::getenv("MALLOC_ARENA_MAX");
    if (set != nullptr && *set != '\0') return;
    ::mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace orvanta::util
