/*
 * Tracks running transfers, turns their byte counts into throttled events with a smoothed rate,
 * and lets them be stopped by id or by a change of connection. begin() registers a transfer and
 * emits its first event; the request then reports through listener(), and finish() removes the id
 * and emits the last event. stop() only records a reason and cancels the context, so the code that
 * ran the request still has to read stopped() and call finish(). The registry and the transfer
 * have separate mutexes, and cancel() takes the registry's first.
 */
#include "app/transfers.h"

#include <cmath>

#include "api/errors.h"
#include "api/redact.h"
#include "app/features.h"
#include "app/services.h"

namespace orvanta::app {

using nlohmann::json;

namespace {

// The weight of the newest interval in the smoothed rate.
constexpr double kRateWeight = 0.3;

std::string_view directionText(Direction d) { return d == Direction::upload ? "upload" : "download"; }

}  // namespace

util::Failure canceledTransfer(Direction direction) { return api::configFailure(std::string(canceledText(direction))); }

std::string_view canceledText(Direction direction) {
    return direction == Direction::upload ? "Upload canceled" : "Download canceled";
}

Transfer::Transfer(Transfers& owner, const util::Context& parent, std::string id, std::string operation,
                   Direction direction, std::string name, std::function<bool()> stillCurrent)
    : owner_(owner),
      ctx_(parent.withCancel()),
      id_(std::move(id)),
      operation_(std::move(operation)),
      name_(std::move(name)),
      direction_(direction),
      stillCurrent_(std::move(stillCurrent)),
      started_(Clock::now()),
      lastEmit_(started_) {}

// finish() does nothing here when an end was already recorded, so a completed transfer does not
// also report a failure.
Transfer::~Transfer() {
    finish(End::failed);
    ctx_.cancel();  // releases the child context from its parent
}

api::ProgressFunc Transfer::listener() {
    return [this](std::int64_t done, std::int64_t total) { progress(done, total); };
}

Transfer::Stop Transfer::stopped() const {
    std::lock_guard lock(mu_);
    return stop_;
}

void Transfer::stop(Stop why) {
    {
        std::lock_guard lock(mu_);
        // The first reason wins: a connection change noticed after the user's cancel does not
        // replace it, and a finished transfer takes no reason at all.
        if (stop_ != Stop::none || finished_) return;
        stop_ = why;
    }
    ctx_.cancel();
}

// Takes no lock itself: progress() and finish() call it holding mu_, and begin() calls it before
// the transfer is handed out.
json Transfer::event(std::string_view state) const {
    json e = json::object();
    e["id"] = id_;
    e["operation"] = operation_;
    e["direction"] = directionText(direction_);
    e["name"] = name_;
    e["done"] = done_;
    e["total"] = total_ >= 0 ? json(total_) : json(nullptr);
    e["rate"] = static_cast<std::int64_t>(std::llround(rate_));
    e["state"] = state;
    return e;
}

void Transfer::progress(std::int64_t done, std::int64_t total) {
    json out;
    {
        std::lock_guard lock(mu_);
        if (finished_) return;
        // A repeated request (a redirect) starts its body again; the bar does not run backwards.
        done_ = std::max(done_, done);
        // A total below the bytes already seen is raised to them: done 500 with total 400 gives
        // total 500. A negative total leaves the last known one in place.
        if (total >= 0) total_ = std::max(total, done_);
        const auto now = Clock::now();
        const auto elapsed = now - lastEmit_;
        // This return also skips the connection check below, so stillCurrent_ runs no more often
        // than the events.
        if (elapsed < Transfers::kInterval) return;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const double recent = static_cast<double>(done_ - lastDone_) / seconds;
        // The first measurement is taken whole, as blending it with the initial 0 would show a
        // rate far too low. After that, an old rate of 1000 and a recent one of 2000 give 0.7 *
        // 1000 + 0.3 * 2000 = 1300.
        rate_ = lastDone_ == 0 && rate_ == 0 ? recent : (1 - kRateWeight) * rate_ + kRateWeight * recent;
        lastDone_ = done_;
        lastEmit_ = now;
        if (stop_ == Stop::none) out = event("running");
    }
    // Runs after mu_ is released because stop() locks it again and std::mutex is not recursive. On
    // a connection change the event built above is discarded.
    if (stillCurrent_ && !stillCurrent_()) {
        stop(Stop::connection);
        return;
    }
    if (!out.is_null()) owner_.emit_(out);
}

void Transfer::finish(End end) {
    json out;
    {
        std::lock_guard lock(mu_);
        if (finished_) return;
        finished_ = true;
        // A completed transfer ends with done equal to total: an unknown total becomes the 500
        // bytes counted, and 900 of 1000 becomes 1000 of 1000.
        if (end == End::done) {
            if (total_ < 0) total_ = done_;
            done_ = total_;
        }
        const char* state = end == End::done ? "done" : end == End::canceled ? "canceled" : "failed";
        out = event(state);
    }
    // Must stay outside mu_: cancel() holds the registry lock while stop() takes mu_, so the
    // opposite order here could deadlock.
    owner_.forget(id_);
    owner_.emit_(out);
}

std::shared_ptr<Transfer> Transfers::begin(const util::Context& parent, std::string_view operation,
                                           Direction direction, std::string_view name,
                                           std::function<bool()> stillCurrent) {
    std::string id;
    {
        std::lock_guard lock(mu_);
        id = "transfer-" + std::to_string(++next_);
    }
    std::shared_ptr<Transfer> t(new Transfer(*this, parent, id, std::string(operation), direction,
                                             api::Redact(name), std::move(stillCurrent)));
    {
        std::lock_guard lock(mu_);
        // The map holds a plain pointer and keeps nothing alive; finish(), at the latest from the
        // destructor, removes the entry.
        running_.emplace(id, t.get());
    }
    emit_(t->event("running"));
    return t;
}

// True means the id was still registered, even if the transfer had already been told to stop.
bool Transfers::cancel(std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    // The transfer cannot go away meanwhile: finishing it takes this lock to forget the id.
    it->second->stop(Transfer::Stop::user);
    return true;
}

void Transfers::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    running_.erase(id);
}

}  // namespace orvanta::app

// ---- bound operations -------------------------------------------------------------------------

namespace orvanta::app {

std::function<bool()> onConnectionOf(Services& app, const api::ClientPtr& client) {
    return [&app, client] {
        return app.connection().withWorkspace([&](const api::ClientPtr& current, WorkspaceState&) { return current == client; });
    };
}

// The result is looked at before the stop reason, which is why a finished download wins over a
// late cancel. The transfer is finished on every path, so the caller must not expect to choose the
// end itself.
std::optional<util::Failure> stoppedTransfer(Services& app, Transfer& t, const util::Status& result,
                                             std::string_view failedText) {
    if (result) {
        t.finish(Transfer::End::done);
        return std::nullopt;
    }
    switch (t.stopped()) {
        case Transfer::Stop::user:
            t.finish(Transfer::End::canceled);
            app.emitStatus(canceledText(Direction::download));
            return canceledTransfer(Direction::download);
        case Transfer::Stop::connection:
            t.finish(Transfer::End::canceled);
            app.emitStatus(failedText);
            return api::configFailure(std::string(failedText));
        case Transfer::Stop::none:
            break;
    }
    t.finish(Transfer::End::failed);
    return std::nullopt;
}

void registerTransferOperations(Dispatcher& d, Services& app) {
    // True when a running transfer was told to stop; false when none runs under the id (it ended).
    d.add("CancelTransfer", [&app](const std::string& id) -> util::Result<bool> { return app.transfers().cancel(id); });
}

}  // namespace orvanta::app
