#include "util/context.h"

#include <algorithm>
#include <atomic>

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

    void cancelTree() {
        std::vector<std::function<void()>> run;
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lock(mu);
            if (cancelled) return;
            cancelled = true;
            for (auto& [id, fn] : callbacks) run.push_back(std::move(fn));
            callbacks.clear();
            kids.swap(children);
        }
        cv.notify_all();
        for (auto& fn : run) fn();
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

Context::Registration::~Registration() {
    if (auto s = state_.lock()) {
        std::lock_guard lock(s->mu);
        auto& cbs = s->callbacks;
        cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](auto& p) { return p.first == id_; }), cbs.end());
    }
}

}  // namespace orvanta::util
