#pragma once
// Waits for something another thread or process brings about, polling, within a limit.

#include <chrono>
#include <thread>

namespace orvanta::testing {

// True as soon as `pred()` is; false once `limit` has passed without it.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace orvanta::testing
