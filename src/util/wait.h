#pragma once
// Waiting with a context: the one loop that sleeps until a condition holds, the context ends, or
// an optional time limit passes; and a one-shot value built on it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "util/context.h"

namespace orvanta::util {

// Waits on `cv` (whose mutex `lock` holds) until `ready()` holds, `ctx` ends or `limit` passes,
// and returns ready(). The lock is let go for a moment at the start and at the end, to register
// and unregister the wake-up on cancellation, so `ready()` must read state guarded by the lock.
template <class Pred>
bool waitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred ready,
               std::optional<Context::Clock::time_point> limit = std::nullopt) {
    if (ready()) return true;
    std::mutex* mu = lock.mutex();
    lock.unlock();
    {
        // The callback takes the mutex, so it cannot slip in between a check and the sleep; the
        // registration ends before the function returns, waiting for a callback that runs now.
        auto reg = ctx.onCancel([mu, &cv] {
            std::lock_guard guard(*mu);
            cv.notify_all();
        });
        std::optional<Context::Clock::time_point> until = ctx.deadline();
        if (limit && (!until || *limit < *until)) until = limit;
        lock.lock();
        while (!ready() && !ctx.done() && !(until && Context::Clock::now() >= *until)) {
            if (until) {
                cv.wait_until(lock, *until);
            } else {
                cv.wait(lock);
            }
        }
        lock.unlock();
    }
    lock.lock();
    return ready();
}

// Blocks until the context has ended, by cancellation or by its deadline.
void waitDone(const Context& ctx);

// A value handed from one thread to one waiting caller, once. It holds the one value, so the
// producer can always deliver and move on, even when nobody waits any more; the producer then
// gets the value back to dispose of (a late stream is closed, not leaked).
template <class T>
class OneShot {
public:
    // False when the waiter has given up; the value is left with the producer.
    bool deliver(T&& value) {
        {
            std::lock_guard lock(mu_);
            if (abandoned_ || value_) return false;
            value_.emplace(std::move(value));
        }
        cv_.notify_all();
        return true;
    }

    bool abandoned() const {
        std::lock_guard lock(mu_);
        return abandoned_;
    }

    // Waits until the value arrives, the context ends or `limit` passes. Without a value the
    // slot is abandoned, so a late value goes back to its producer.
    std::optional<T> wait(const Context& ctx, std::optional<Context::Clock::time_point> limit = std::nullopt) {
        std::unique_lock lock(mu_);
        if (!waitUntil(ctx, lock, cv_, [this] { return value_.has_value(); }, limit)) {
            abandoned_ = true;
            return std::nullopt;
        }
        std::optional<T> v = std::move(value_);
        value_.reset();
        return v;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> value_;
    bool abandoned_ = false;
};

}  // namespace orvanta::util
