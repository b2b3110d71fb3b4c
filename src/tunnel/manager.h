#pragma once
// The program's tunnels by id: one Tunnel per id (a profile id, or a temporary id for a check or
// a switch-over). Starts a tunnel or reuses the running one, refuses a second active tunnel on
// the same local port, stops one or all, and tells which tunnel holds a local port.
//
// Lock order: the manager's lock, then a tunnel's. The manager's lock is never held while a
// tunnel starts or stops.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/tunnel.h"
#include "util/context.h"
#include "util/failure.h"

namespace orvanta::tunnel {

// The status reported for an id without a tunnel.
Status defaultStatus(const std::string& id);

class Manager {
public:
    Manager() = default;
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Returns the status of the id's tunnel when it is active (the new configuration is then
    // ignored); otherwise creates a tunnel, replacing an ended one, and starts it, blocking until
    // its first outcome. A tunnel that failed stays in the map so that Status reports why.
    // Starts for the same id wait for each other; the later one then finds the tunnel running.
    std::pair<tunnel::Status, util::Status> Start(const util::Context& ctx, Config cfg);
    // Stops the id's tunnel and returns its status afterwards; an unknown id is no error.
    std::pair<tunnel::Status, util::Status> Stop(const std::string& id);
    // Stops every tunnel, all at once, and returns when all have stopped.
    void StopAll();

    tunnel::Status Status(const std::string& id) const;
    std::vector<tunnel::Status> Statuses() const;
    // The id of the active tunnel listening on `port`, if any.
    std::optional<std::string> Holder(int port) const;
    bool HasActive() const;

private:
    mutable std::mutex mu_;
    std::condition_variable startCv_;
    std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
    std::set<std::string> starting_;
};

}  // namespace orvanta::tunnel
