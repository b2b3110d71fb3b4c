#pragma once
// How the process's allocator is set up.

namespace orvanta::util {

// The most allocator arenas the process uses (see limitAllocatorArenas).
inline constexpr int kAllocatorArenas = 2;

// Caps glibc's malloc arenas at kAllocatorArenas. By default glibc gives up to eight arenas per
// core to threads that allocate at the same time; a tunnel's short-lived per-connection threads
// then leave freed memory behind in many arenas and the resident size creeps for hours although
// the heap in use is flat. Call it first thing in main, before any thread starts. A
// MALLOC_ARENA_MAX set in the environment wins, so the choice can be compared by hand.
void limitAllocatorArenas();

}  // namespace orvanta::util
