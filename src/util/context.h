#pragma once
// Cancellation and deadlines for blocking work. A Context is cheap to copy; copies share state.
// A child context ends when its parent ends, when it is cancelled, or when its own deadline passes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/failure.h"

namespace orvanta::util {

// Records carried by the failure a context ends with, so callers can branch on the reason.
struct Canceled {};
struct DeadlineExceeded {};

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that never ends on its own.
    static Context background();

    // A child that can be cancelled with cancel().
    Context withCancel() const;
    // A child that also ends after `timeout` (or at the parent's deadline when that is earlier).
    Context withTimeout(Clock::duration timeout) const;
    Context withDeadline(Clock::time_point deadline) const;

    // Ends this context and its children. Safe from any thread, idempotent.
    void cancel() const;

    // True once cancelled (here or in a parent) or past the deadline.
    bool done() const;
    // The failure the context ended with: "context canceled" (Canceled) or
    // "context deadline exceeded" (DeadlineExceeded); nullopt while it has not ended.
    std::optional<Failure> err() const;

    // The earliest deadline along the chain, if any.
    std::optional<Clock::time_point> deadline() const;

    // Sleeps up to `d`; returns false early when the context ends first.
    bool sleepFor(Clock::duration d) const;

    // Runs `fn` once when the context is cancelled (not on deadline expiry); runs it at once when
    // already cancelled. The returned handle unregisters when destroyed; when `fn` is running on
    // another thread at that moment, the destructor waits for it to return, so `fn` may use what
    // the handle's owner frees afterwards. Do not end a registration while holding a lock that
    // its callback takes.
    class Registration;
    [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

private:
    struct State;
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

class Context::Registration {
public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { release(); }

private:
    friend class Context;
    void release() noexcept;
    std::weak_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
};

Failure canceledFailure();
Failure deadlineFailure();

}  // namespace orvanta::util
