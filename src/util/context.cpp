#include "util/context.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace orvanta::util {

struct Context::State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;  // own deadline, not the parent's
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::vector<std::weak_ptr<State>> children;
    // The callback being run by cancelTree, and on which thread, so that its registration's end
    // can wait for it.
    std::uint64_t runningId = 0;
    std::thread::id runner;
    std::condition_variable callbackDone;

    void cancelTree() {
        std::vector<std::weak_ptr<State>> kids;
        {
            std::unique_lock lock(mu);
            if (cancelled) return;
            cancelled = true;
            kids.swap(children);
            cv.notify_all();
            // One at a time, each taken out of the list just before it runs: a registration that
            // ends before its turn removes it, one that ends during it waits for it.
            while (!callbacks.empty()) {
                auto [id, fn] = std::move(callbacks.front());
                callbacks.erase(callbacks.begin());
                runningId = id;
                runner = std::this_thread::get_id();
                lock.unlock();
                fn();
                fn = nullptr;  // whatever it holds goes before its registration may end
                lock.lock();
                runningId = 0;
                callbackDone.notify_all();
            }
        }
        for (auto& k : kids) {
            if (auto s = k.lock()) s->cancelTree();
        }
    }
};

Failure canceledFailure() { return Failure::typed(Canceled{}, "context canceled"); }
Failure deadlineFailure() { return Failure::typed(DeadlineExceeded{}, "context deadline exceeded"); }

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
    auto s = std::make_shared<State>();
    s->parent = state_;
    bool parentCancelled;
    {
        std::lock_guard lock(state_->mu);
        parentCancelled = state_->cancelled;
        if (!parentCancelled) {
            auto& kids = state_->children;
            kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
            kids.push_back(s);
        }
    }
    if (parentCancelled) s->cancelled = true;
    return Context(s);
}

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

Context Context::withDeadline(Clock::time_point deadline) const {
    Context c = withCancel();
    c.state_->deadline = deadline;
    return c;
}

void Context::cancel() const { state_->cancelTree(); }

std::optional<Context::Clock::time_point> Context::deadline() const {
    std::optional<Clock::time_point> best;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    }
    return best;
}

std::optional<Failure> Context::err() const {
    {
        std::lock_guard lock(state_->mu);
        if (state_->cancelled) return canceledFailure();
    }
    if (auto d = deadline(); d && Clock::now() >= *d) return deadlineFailure();
    return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

bool Context::sleepFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    if (auto dl = deadline(); dl && *dl < until) {
        std::unique_lock lock(state_->mu);
        state_->cv.wait_until(lock, *dl, [&] { return state_->cancelled; });
        return false;
    }
    std::unique_lock lock(state_->mu);
    return !state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
    Registration r;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->cancelled) {
            r.state_ = state_;
            r.id_ = state_->nextId++;
            state_->callbacks.emplace_back(r.id_, std::move(fn));
            return r;
        }
    }
    fn();
    return r;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Context::Registration::release() noexcept {
    auto s = state_.lock();
    state_.reset();
    if (s) {
        std::unique_lock lock(s->mu);
        auto& cbs = s->callbacks;
        cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](auto& p) { return p.first == id_; }), cbs.end());
        // A callback that is running now may use what its owner is about to free. On its own
        // thread (the callback ending its own registration) there is nothing to wait for.
        s->callbackDone.wait(lock, [&] { return s->runningId != id_ || s->runner == std::this_thread::get_id(); });
    }
}

}  // namespace orvanta::util
