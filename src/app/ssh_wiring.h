#pragma once
// The SSH machinery the application owns from start to exit: the profile store, the host-key
// store, the tunnel manager and the connect service over them. Built once at start; when a part
// cannot be built the first failure is kept, SSH operations fail with it and direct connections
// keep working.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "connect/service.h"
#include "creds/store.h"
#include "profiles/store.h"
#include "sshclient/hostkey.h"
#include "tunnel/manager.h"
#include "util/context.h"
#include "util/failure.h"

namespace orvanta::app {

struct SSHWiring {
    std::shared_ptr<profiles::Store> profiles;
    std::shared_ptr<sshclient::HostKeyStore> hosts;
    std::shared_ptr<tunnel::Manager> tunnels;
    std::shared_ptr<connect::Service> service;
    std::optional<util::Failure> err;  // why the wiring stopped, if it did

    // The service, or the failure of the wiring ("SSH is not available" when none was kept).
    util::Result<connect::Service*> ensure() const;
};

// The wiring in the configuration folder: "ssh-profiles.json", the program's own "known_hosts"
// and, read only, the user's own known_hosts file.
SSHWiring initConnect(std::shared_ptr<creds::Store> cred);
// The same in `dir`, with `userKnownHosts` as the read-only extra file (empty: none).
SSHWiring initConnectIn(const std::filesystem::path& dir, const std::filesystem::path& userKnownHosts,
                        std::shared_ptr<creds::Store> cred);

// Connection changes run one at a time: a second connect waits for the first, so two clicks never
// start two tunnels for one profile and a probe never shares a tunnel with a connect.
class ConnectGate {
public:
    class Hold {
    public:
        explicit Hold(ConnectGate* gate) : gate_(gate) {}
        Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        ConnectGate* gate_;
    };
    // Waits for the running change to end; fails when `ctx` ends first.
    util::Result<Hold> enter(const util::Context& ctx);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
};

}  // namespace orvanta::app
