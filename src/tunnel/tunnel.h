#pragma once
// One SSH local forward: a listener on a loopback port whose connections are carried, through one
// SSH connection, to a host and port as seen from the SSH server. The tunnel dials, proves that
// the remote port answers and that the service passes its readiness check, keeps the connection
// alive, and reconnects with a linear back-off when it is lost, until it is stopped or its
// reconnect budget is spent.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/net.h"
#include "sshclient/client.h"
#include "util/context.h"
#include "util/failure.h"
#include "util/fd.h"

namespace orvanta::tunnel {

using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr std::chrono::seconds kDefaultKeepalive{30};
inline constexpr std::chrono::seconds kDefaultProbeTimeout{5};
inline constexpr std::chrono::seconds kDefaultReconnectBase{1};
inline constexpr std::chrono::seconds kMaxReconnectWait{15};

// Readiness check run through the tunnel after each successful dial, with the listener's address.
using ReadyFunc = std::function<util::Status(const util::Context& ctx, std::string_view localAddress)>;

struct Config {
    std::string id;             // key in the manager: a profile id or a temporary id
    sshclient::Config ssh;      // host-key verifier and algorithms already applied; reused on reconnects
    std::string remoteHost;     // required
    int remotePort = 0;         // 1..65535
    std::string localHost;      // empty means 127.0.0.1; nothing else is accepted
    int localPort = 0;          // 1024..65535
    Duration keepalive{};       // 0 or less: 30 s
    Duration probeTimeout{};    // remote probe and readiness check; 0 or less: 5 s
    int maxReconnects = 0;      // attempts after a lost connection; 0 or less: none
    Duration reconnectBase{};   // back-off step; 0 or less: 1 s
    ReadyFunc readyCheck;       // optional
};

inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kReconnecting = "reconnecting";
inline constexpr std::string_view kError = "error";

// The published state. Wire keys are camel case, in the order of the fields.
struct Status {
    std::string profileId;         // "profileId": the tunnel's id
    std::string state;             // "state"
    std::string message;           // "message"
    bool sshConnected = false;     // "sshConnected"
    bool listenerActive = false;   // "listenerActive"
    bool remoteReachable = false;  // "remoteReachable"
    std::string localAddress;      // "localAddress": empty while no listener is open
    std::string endpointHost;      // "endpointHost"
    int endpointPort = 0;          // "endpointPort"
    std::string lastError;         // "lastError"
    int reconnectAttempt = 0;      // "reconnectAttempt"

    bool operator==(const Status&) const = default;
};

void to_json(nlohmann::json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const Status& s);
// Missing or null keys leave the field empty; a key of the wrong type throws nlohmann's type_error.
void from_json(const nlohmann::json& j, Status& s);

// The local port is taken, by another program or by another active tunnel.
struct PortInUseError {
    std::string address;  // loopback host and port

    std::string text() const;
};
util::Failure toFailure(PortInUseError e);

// The wait after failed reconnect attempt `attempt`: attempt x base, at most 15 s; a product
// that overflows counts as 0.
Duration reconnectWait(int attempt, Duration base);

class Tunnel {
public:
    // A stopped tunnel in state "disconnected", or the first rule the configuration breaks.
    static util::Result<std::shared_ptr<Tunnel>> New(Config cfg);
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Listens, then dials in the background; returns at the first outcome: connected (the tunnel
    // keeps running), the first dial's failure (after the tunnel has wound down), or the end of
    // `ctx`. `ctx` is also the parent of the tunnel's lifetime. A tunnel starts at most once.
    util::Status Start(const util::Context& ctx);
    // Stops from any state and returns when every task of the tunnel has ended.
    void Stop();

    tunnel::Status Status() const;
    // The connect loop is live and the state is connecting, connected or reconnecting.
    bool Active() const;
    int LocalPort() const { return cfg_.localPort; }
    const std::string& ID() const { return cfg_.id; }

private:
    struct Group;
    struct Ready;

    explicit Tunnel(Config cfg);

    // The phases of Start: open the listener (returns its address), start the tasks, wait for
    // the first outcome.
    util::Result<std::string> listen();
    void launch();
    util::Status awaitReady(const util::Context& ctx);

    void run();
    void acceptLoop();
    void watch();
    void serve(util::UniqueFd conn, std::shared_ptr<sshclient::Client> client);
    util::Result<std::shared_ptr<sshclient::Client>> dial();
    void hold(const std::shared_ptr<sshclient::Client>& client);

    bool stopping() const;  // under mu_
    util::Failure errStopped() const;
    void signalReady(std::optional<util::Failure> err);

    void setConnecting();
    bool install(const std::shared_ptr<sshclient::Client>& client);
    bool attach(const std::shared_ptr<sshclient::Client>& client);
    void clearClient();
    void setReconnecting(int attempt);
    void setError(const util::Failure& err);
    void markInactive();
    void markListenerGone();

    void closeListener();
    void closeClient();
    std::vector<std::shared_ptr<sshclient::Forwarded>> takeConns();
    std::vector<std::shared_ptr<sshclient::Forwarded>> liveConns() const;

    const Config cfg_;

    mutable std::mutex mu_;
    tunnel::Status status_;
    std::shared_ptr<sshclient::Client> client_;
    std::vector<std::shared_ptr<sshclient::Forwarded>> conns_;
    bool running_ = false;
    bool started_ = false;
    bool stopRequested_ = false;
    std::optional<util::Context> ctx_;

    // The listener: its descriptor is closed exactly once, and never while the accept loop is
    // inside accept(), so the number cannot be reused under it.
    std::mutex lnMu_;
    util::UniqueFd listener_;
    bool lnClosed_ = false;
    std::unique_ptr<platform::WakeFd> wake_;  // wakes the accept loop when the listener closes
    std::mutex stopMu_;                       // one Stop at a time

    std::shared_ptr<Group> wg_;      // connect loop, watcher, accept loop
    std::shared_ptr<Group> connWg_;  // connections still opening their channel
    std::shared_ptr<Ready> ready_;
};

}  // namespace orvanta::tunnel
