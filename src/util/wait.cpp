/*
 * Sleeps until a context ends.
 */
#include "util/wait.h"

namespace orvanta::util {

void waitDone(const Context& ctx) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    // Never ready, so only ctx ends the loop.
    waitUntil(ctx, lock, cv, [] { return false; });
}

}  // namespace orvanta::util
