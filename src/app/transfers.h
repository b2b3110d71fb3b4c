#pragma once
// File transfers the page can follow and stop: an upload of a workspace, a download of a converted
// file, a synchronization file or a CSV export. Each has an id the program assigns; it is
// announced in the transfer's first "transfer" event, and CancelTransfer(id) stops it.
//
// An event is one object: "id", "operation" (the bound operation doing the work), "direction"
// ("upload" or "download"), "name" (the file name only, never a folder), "done" and "total" (bytes;
// total null while unknown), "rate" (bytes per second, smoothed) and "state" ("running", then one
// of "done", "canceled", "failed"). Running events come at most ten times a second.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/client.h"
#include "util/context.h"
#include "util/failure.h"

namespace orvanta::app {

class Services;

enum class Direction { upload, download };

class Transfers;

class Transfer {
public:
    enum class Stop { none, user, connection };
    enum class End { done, canceled, failed };

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // A transfer that was not finished ends as failed.
    ~Transfer();

    const std::string& id() const { return id_; }
    // The context of the transfer's calls: ends with its parent, on CancelTransfer and when the
    // connection it started on stops being the current one.
    const util::Context& context() const { return ctx_; }
    // What the transfer's request reports its progress to.
    api::ProgressFunc listener();
    // Why the transfer was stopped, if it was.
    Stop stopped() const;

    // Sends the last event and forgets the id. Only the first call counts.
    void finish(End end);

private:
    friend class Transfers;
    using Clock = std::chrono::steady_clock;
    Transfer(Transfers& owner, const util::Context& parent, std::string id, std::string operation, Direction direction,
             std::string name, std::function<bool()> stillCurrent);
    void stop(Stop why);
    void progress(std::int64_t done, std::int64_t total);
    nlohmann::json event(std::string_view state) const;

    Transfers& owner_;
    util::Context ctx_;
    const std::string id_, operation_, name_;
    const Direction direction_;
    const std::function<bool()> stillCurrent_;

    mutable std::mutex mu_;
    Stop stop_ = Stop::none;
    bool finished_ = false;
    std::int64_t done_ = 0;
    std::int64_t total_ = -1;
    double rate_ = 0;
    Clock::time_point started_;
    Clock::time_point lastEmit_;
    std::int64_t lastDone_ = 0;
};

class Transfers {
public:
    using Emit = std::function<void(const nlohmann::json& event)>;
    // Running events are at least this far apart.
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit Transfers(Emit emit) : emit_(std::move(emit)) {}

    // Starts a transfer of the file `name` for `operation` and announces it. `stillCurrent` says
    // whether the connection the transfer started on is still the current one.
    std::shared_ptr<Transfer> begin(const util::Context& parent, std::string_view operation, Direction direction,
                                    std::string_view name, std::function<bool()> stillCurrent);
    // Stops the running transfer `id`; false when there is none under that id (it may have ended).
    bool cancel(std::string_view id);

private:
    friend class Transfer;
    void forget(const std::string& id);

    const Emit emit_;
    std::mutex mu_;
    std::uint64_t next_ = 0;
    std::map<std::string, Transfer*, std::less<>> running_;
};

// The failure of a transfer the user stopped: "Upload canceled" or "Download canceled".
util::Failure canceledTransfer(Direction direction);
// The status text of a stopped transfer ("Upload canceled", "Download canceled").
std::string_view canceledText(Direction direction);
// Ends the download `t` that returned `result`. When it failed because it was stopped, also emits
// the status ("Download canceled", or `failedText` after a connection change) and gives the
// failure to return; otherwise gives nothing and the caller reports `result` as usual. A download
// that completed before a cancel took effect stays saved.
std::optional<util::Failure> stoppedTransfer(Services& app, Transfer& t, const util::Status& result,
                                             std::string_view failedText);
// Whether the current connection is still the one of `client` (a transfer's stillCurrent).
std::function<bool()> onConnectionOf(Services& app, const api::ClientPtr& client);

}  // namespace orvanta::app
