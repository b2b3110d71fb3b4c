/*
 * Keeps a map from id to tunnel and lets callers start, stop and query the tunnels from several
 * threads. The lock guards the map and the set of ids being started, while the slow work of
 * starting and stopping runs outside it on shared pointers copied out first. Start marks its id,
 * releases the lock, runs the tunnel's own Start, then clears the mark and wakes the waiters.
 * Stopped and failed tunnels stay in the map until a later Start replaces them.
 */
#include "tunnel/manager.h"

#include <system_error>
#include <thread>

#include "util/wait.h"

namespace orvanta::tunnel {

Status defaultStatus(const std::string& id) {
    tunnel::Status s;
    s.profileId = id;
    s.state = kDisconnected;
    s.message = "Disconnected.";
    s.endpointHost = std::string(kLoopbackHost);
    return s;
}

Manager::~Manager() { StopAll(); }

std::pair<Status, util::Status> Manager::Start(const util::Context& ctx, Config cfg) {
    std::shared_ptr<Tunnel> replaced;  // released after the lock, as its destructor waits for its tasks
    std::shared_ptr<Tunnel> fresh;
    {
        std::unique_lock lock(mu_);
        // A second start of the same id waits for the first: both would otherwise create a tunnel,
        // and the one replaced in the map would run on with nobody to stop it.
        if (!util::waitUntil(ctx, lock, startCv_, [&] { return !starting_.contains(cfg.id); })) {
            return {tunnel::Status{}, util::fail(ctx.err().value_or(util::canceledFailure()))};
        }
        if (auto it = tunnels_.find(cfg.id); it != tunnels_.end() && it->second->Active()) {
            return {it->second->Status(), {}};
        }
        // A tunnel in the map that is not yet listening is not Active, so two ids with one port
        // can both pass here; the later one then gets the same error type from Tunnel::listen.
        for (const auto& [id, t] : tunnels_) {
            if (id != cfg.id && t->Active() && t->LocalPort() == cfg.localPort) {
                return {tunnel::Status{},
                        util::fail(toFailure(PortInUseError{std::string(kLoopbackHost) + ":" + std::to_string(cfg.localPort)}))};
            }
        }
        // Copied because cfg is moved from on the next line.
        const std::string id = cfg.id;
        auto created = Tunnel::New(std::move(cfg));
        // Returns before the map is touched, so a rejected configuration leaves the ended tunnel
        // and its status in place.
        if (!created) return {tunnel::Status{}, util::fail(created.error())};
        fresh = *created;
        if (auto it = tunnels_.find(id); it != tunnels_.end()) replaced = std::exchange(it->second, fresh);
        else tunnels_.emplace(id, fresh);
        starting_.insert(id);
    }
    // A failed tunnel stops being Active before its listener is closed. Dropping the last
    // reference waits for its tasks, so the port is free when the new tunnel binds it.
    replaced.reset();

    auto started = fresh->Start(ctx);
    {
        std::lock_guard lock(mu_);
        // Erased before the wake-up, as waiters test the set again: after a success they find the
        // tunnel Active, after a failure the next one creates its own.
        starting_.erase(fresh->ID());
    }
    startCv_.notify_all();
    return {fresh->Status(), started};
}

std::pair<Status, util::Status> Manager::Stop(const std::string& id) {
    std::shared_ptr<Tunnel> t;
    {
        std::lock_guard lock(mu_);
        auto it = tunnels_.find(id);
        if (it == tunnels_.end()) return {defaultStatus(id), {}};
        t = it->second;
    }
    t->Stop();
    return {t->Status(), {}};
}

void Manager::StopAll() {
    std::vector<std::shared_ptr<Tunnel>> all;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, t] : tunnels_) all.push_back(t);
    }
    if (all.empty()) return;
    if (all.size() == 1) {
        all.front()->Stop();
        return;
    }
    std::vector<std::thread> stoppers;
    // With the room reserved, emplace_back never reallocates, which could throw while joinable
    // threads exist and end the program.
    stoppers.reserve(all.size());
    for (const auto& t : all) {
        try {
            stoppers.emplace_back([t] { t->Stop(); });
        } catch (const std::system_error&) {
            t->Stop();  // no thread to spare: this one is stopped here, the rest still in parallel
        }
    }
    for (auto& s : stoppers) s.join();
}

Status Manager::Status(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return defaultStatus(id);
    return it->second->Status();
}

std::vector<Status> Manager::Statuses() const {
    std::lock_guard lock(mu_);
    std::vector<tunnel::Status> out;
    out.reserve(tunnels_.size());
    for (const auto& [id, t] : tunnels_) out.push_back(t->Status());
    return out;
}

std::optional<std::string> Manager::Holder(int port) const {
    if (port == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : tunnels_) {
        // Active also covers connecting and reconnecting, so a tunnel that has lost its SSH
        // connection still holds its port.
        if (t->LocalPort() == port && t->Active()) return t->Status().profileId;
    }
    return std::nullopt;
}

bool Manager::HasActive() const {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : tunnels_) {
        if (t->Active()) return true;
    }
    return false;
}

}  // namespace orvanta::tunnel
