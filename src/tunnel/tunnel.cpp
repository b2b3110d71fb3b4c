#include "tunnel/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/net.h"
#include "sshclient/address.h"
#include "util/fd.h"
#include "util/wait.h"
#include "util/text.h"

namespace orvanta::tunnel {

using util::Failure;
using util::Result;
using Clock = std::chrono::steady_clock;

namespace {

template <class Json>
Json toObject(const Status& s) {
    Json j = Json::object();
    j["profileId"] = s.profileId;
    j["state"] = s.state;
    j["message"] = s.message;
    j["sshConnected"] = s.sshConnected;
    j["listenerActive"] = s.listenerActive;
    j["remoteReachable"] = s.remoteReachable;
    j["localAddress"] = s.localAddress;
    j["endpointHost"] = s.endpointHost;
    j["endpointPort"] = s.endpointPort;
    j["lastError"] = s.lastError;
    j["reconnectAttempt"] = s.reconnectAttempt;
    return j;
}

template <class T>
void readKey(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = it->get<T>();
}

bool transientAcceptError(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM;
}

// Out of descriptors or memory: the listener itself is fine, so accepting is retried shortly.
bool exhaustedAcceptError(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

void to_json(nlohmann::json& j, const Status& s) { j = toObject<nlohmann::json>(s); }
void to_json(nlohmann::ordered_json& j, const Status& s) { j = toObject<nlohmann::ordered_json>(s); }

void from_json(const nlohmann::json& j, Status& s) {
    readKey(j, "profileId", s.profileId);
    readKey(j, "state", s.state);
    readKey(j, "message", s.message);
    readKey(j, "sshConnected", s.sshConnected);
    readKey(j, "listenerActive", s.listenerActive);
    readKey(j, "remoteReachable", s.remoteReachable);
    readKey(j, "localAddress", s.localAddress);
    readKey(j, "endpointHost", s.endpointHost);
    readKey(j, "endpointPort", s.endpointPort);
    readKey(j, "lastError", s.lastError);
    readKey(j, "reconnectAttempt", s.reconnectAttempt);
}

std::string PortInUseError::text() const {
    if (address.empty()) return "local port is already in use";
    return "local port " + address + " is already in use";
}

Failure toFailure(PortInUseError e) {
    std::string text = e.text();
    return Failure::typed(std::move(e), std::move(text));
}

Duration reconnectWait(int attempt, Duration base) {
    if (attempt <= 0 || base <= Duration::zero()) return Duration::zero();
    Duration::rep product = 0;
    if (__builtin_mul_overflow(base.count(), static_cast<Duration::rep>(attempt), &product)) return Duration::zero();
    return std::min<Duration>(Duration(product), kMaxReconnectWait);
}

// ---- task bookkeeping ----------------------------------------------------------------------

// Counts running tasks. Tasks are detached and hold the group themselves, so the last thing a
// task touches is the group and never the tunnel, which may be gone once the count is zero.
struct Tunnel::Group {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;

    void add(int n) {
        std::lock_guard lock(mu);
        count += n;
    }
    void done() {
        std::lock_guard lock(mu);
        if (--count == 0) cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return count == 0; });
    }
};

// The first outcome of Start, delivered once: none when connected, else why not.
struct Tunnel::Ready : util::OneShot<std::optional<Failure>> {};

namespace {

// Runs `fn` on a detached thread counted in `group` (already added by the caller). False when no
// thread could be made; the count is then given back.
template <class Group, class Fn>
bool spawn(const std::shared_ptr<Group>& group, Fn fn) {
    try {
        std::thread([group, fn = std::move(fn)]() mutable {
            {
                auto task = std::move(fn);  // destroyed before the count goes down
                task();
            }
            group->done();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        group->done();
        return false;
    }
}

}  // namespace

// ---- Tunnel --------------------------------------------------------------------------------

Result<std::shared_ptr<Tunnel>> Tunnel::New(Config cfg) {
    if (cfg.localHost.empty()) cfg.localHost = std::string(kLoopbackHost);
    if (cfg.localHost != kLoopbackHost) return util::fail("local listener must bind to 127.0.0.1");
    if (cfg.localPort < 1024 || cfg.localPort > 65535) return util::fail("local port must be between 1024 and 65535");
    if (util::text::isBlank(cfg.remoteHost)) return util::fail("remote host is required");
    if (cfg.remotePort < 1 || cfg.remotePort > 65535) {
        return util::fail(fmt::format("remote port {} is invalid", cfg.remotePort));
    }
    if (util::text::isBlank(cfg.ssh.host)) return util::fail("SSH host is required");
    if (!cfg.ssh.hostKeyCallback) return util::fail("SSH host key verification is not configured");

    if (cfg.keepalive <= Duration::zero()) cfg.keepalive = kDefaultKeepalive;
    if (cfg.probeTimeout <= Duration::zero()) cfg.probeTimeout = kDefaultProbeTimeout;
    if (cfg.reconnectBase <= Duration::zero()) cfg.reconnectBase = kDefaultReconnectBase;
    return std::shared_ptr<Tunnel>(new Tunnel(std::move(cfg)));
}

Tunnel::Tunnel(Config cfg)
    : cfg_(std::move(cfg)),
      wg_(std::make_shared<Group>()),
      connWg_(std::make_shared<Group>()),
      ready_(std::make_shared<Ready>()) {
    status_.profileId = cfg_.id;
    status_.state = kDisconnected;
    status_.message = "Disconnected.";
    status_.endpointHost = cfg_.localHost;
    status_.endpointPort = cfg_.localPort;
}

Tunnel::~Tunnel() { Stop(); }

util::Status Tunnel::Start(const util::Context& c) {
    std::unique_lock lock(mu_);
    if (started_) return util::fail(running_ ? "tunnel is already running" : "tunnel has already been started");
    auto local = listen();
    if (!local) return std::unexpected(local.error());

    ctx_ = c.withCancel();
    running_ = true;
    started_ = true;
    status_ = tunnel::Status{};
    status_.profileId = cfg_.id;
    status_.state = kConnecting;
    status_.message = "Connecting.";
    status_.listenerActive = true;
    status_.localAddress = *local;
    status_.endpointHost = cfg_.localHost;
    status_.endpointPort = cfg_.localPort;
    lock.unlock();

    launch();
    return awaitReady(c);
}

Result<std::string> Tunnel::listen() {
    const std::string address = sshclient::joinHostPort(cfg_.localHost, cfg_.localPort);
    auto listenFailure = [&](int e) -> std::unexpected<Failure> {
        if (e == EADDRINUSE) return util::fail(toFailure(PortInUseError{address}));
        return util::wrapFail("listen on " + address, Failure(util::errnoText(e)));
    };
    util::UniqueFd fd = platform::openSocket(AF_INET, SOCK_STREAM, true);
    if (!fd) return listenFailure(errno);
    int one = 1;
    // As other servers do: a port left in TIME_WAIT by an earlier tunnel can be listened on again.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(cfg_.localPort));
    ::inet_pton(AF_INET, cfg_.localHost.c_str(), &addr.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        return listenFailure(errno);
    }
    if (!wake_) wake_ = std::make_unique<platform::WakeFd>();
    if (!wake_->valid()) return listenFailure(errno);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    {
        std::lock_guard ln(lnMu_);
        listener_ = std::move(fd);
        lnClosed_ = false;
    }
    return sshclient::joinHostPort(host, ntohs(addr.sin_port));
}

void Tunnel::launch() {
    wg_->add(3);
    bool tasks = spawn(wg_, [this] { acceptLoop(); });
    tasks = spawn(wg_, [this] { watch(); }) && tasks;
    if (tasks) {
        tasks = spawn(wg_, [this] { run(); });
    } else {
        wg_->done();  // the connect loop is not started
    }
    if (!tasks) {
        // Without its tasks the tunnel cannot run: wind down what did start.
        ctx_->cancel();
        closeListener();
        markInactive();
        signalReady(Failure("tunnel could not start its tasks"));
    }
}

util::Status Tunnel::awaitReady(const util::Context& c) {
    auto outcome = ready_->wait(c);
    if (!outcome) {
        Stop();
        return util::fail(c.err().value_or(util::canceledFailure()));
    }
    if (!*outcome) return {};
    // The first dial failed: the tunnel winds down before the caller hears of it.
    wg_->wait();
    connWg_->wait();
    return util::fail(**outcome);
}

void Tunnel::Stop() {
    // A second Stop waits here for the first, so neither returns before the streams are done.
    std::lock_guard stopping(stopMu_);
    std::optional<util::Context> ctx;
    bool started;
    {
        std::lock_guard lock(mu_);
        stopRequested_ = true;
        ctx = ctx_;
        started = started_;
    }
    if (ctx) ctx->cancel();
    closeListener();
    closeClient();
    if (!started) return;
    wg_->wait();
    // The accept loop has ended, so no new connection can arrive; a connection still opening its
    // channel sees the stop and closes its stream itself. The streams tracked belong to a client
    // that is closed already and finish at once.
    connWg_->wait();
    auto conns = takeConns();
    for (auto& f : conns) f->close();
    for (auto& f : conns) f->wait();
}

Status Tunnel::Status() const {
    std::lock_guard lock(mu_);
    return status_;
}

bool Tunnel::Active() const {
    std::lock_guard lock(mu_);
    return running_ && (status_.state == kConnecting || status_.state == kConnected || status_.state == kReconnecting);
}

// ---- tasks ---------------------------------------------------------------------------------

void Tunnel::run() {
    int attempt = 0;
    bool connectedBefore = false;
    auto isStopping = [&] {
        std::lock_guard lock(mu_);
        return stopping();
    };
    for (;;) {
        if (isStopping()) {
            signalReady(errStopped());
            break;
        }
        if (!connectedBefore) {
            setConnecting();
        } else if (cfg_.maxReconnects <= 0) {
            setError(Failure("SSH connection lost"));
            break;
        } else {
            setReconnecting(attempt + 1);
        }

        auto client = dial();
        if (client) {
            if (!install(*client)) {
                (*client)->Close();
                signalReady(errStopped());
                break;
            }
            signalReady(std::nullopt);
            hold(*client);
            clearClient();
            if (isStopping()) break;
            connectedBefore = true;
            attempt = 0;
            continue;
        }
        if (isStopping()) {
            signalReady(errStopped());
            break;
        }
        if (!connectedBefore) {
            // The first connect is not retried: the caller hears of it at once.
            setError(client.error());
            signalReady(client.error());
            break;
        }
        ++attempt;
        if (attempt >= cfg_.maxReconnects) {
            setError(Failure(fmt::format("SSH connection lost and reconnection stopped after {} attempts: {}", attempt,
                                         client.error().text())));
            break;
        }
        setReconnecting(attempt);
        if (!ctx_->sleepFor(reconnectWait(attempt, cfg_.reconnectBase))) {
            signalReady(errStopped());
            break;
        }
    }
    closeListener();
    closeClient();
    markInactive();
    ctx_->cancel();
}

Result<std::shared_ptr<sshclient::Client>> Tunnel::dial() {
    const util::Context& ctx = *ctx_;
    auto client = sshclient::Dial(ctx, cfg_.ssh);
    if (!client) return std::unexpected(client.error());

    auto probed = (*client)->Probe(ctx.withTimeout(cfg_.probeTimeout), cfg_.remoteHost, cfg_.remotePort);
    if (auto e = ctx.err()) {
        (*client)->Close();
        return util::fail(*e);
    }
    if (!probed) {
        (*client)->Close();
        return util::wrapFail("Orvanta at " + sshclient::joinHostPort(cfg_.remoteHost, cfg_.remotePort) +
                                  " is not reachable from the SSH server",
                              probed.error());
    }

    if (cfg_.readyCheck) {
        // Installed for forwarding only, so the check's own connection is already carried.
        if (!attach(*client)) {
            (*client)->Close();
            return util::fail(errStopped());
        }
        std::string address;
        {
            std::lock_guard lock(mu_);
            address = status_.localAddress;
        }
        if (address.empty()) address = sshclient::joinHostPort(cfg_.localHost, cfg_.localPort);
        auto checked = cfg_.readyCheck(ctx.withTimeout(cfg_.probeTimeout), address);
        if (auto e = ctx.err()) {
            clearClient();
            return util::fail(*e);
        }
        if (!checked) {
            clearClient();
            return util::wrapFail("Orvanta health check failed", checked.error());
        }
    }
    return client;
}

void Tunnel::hold(const std::shared_ptr<sshclient::Client>& client) {
    util::Context keepCtx = ctx_->withCancel();
    std::thread keepalive;
    try {
        keepalive = std::thread([client, keepCtx, interval = cfg_.keepalive] {
            while (keepCtx.sleepFor(interval)) {
                // An unanswered keepalive ends the connection; Wait below then returns.
                if (!client->KeepAlive()) {
                    client->Close();
                    return;
                }
            }
        });
    } catch (const std::system_error&) {
        // Without the task the connection still runs; only a silent peer goes unnoticed.
    }
    // Stop and the watcher close the installed client, which ends this wait too.
    client->Wait();
    keepCtx.cancel();
    if (keepalive.joinable()) keepalive.join();
}

void Tunnel::acceptLoop() {
    for (;;) {
        int fd;
        int err = 0;
        {
            std::unique_lock lock(lnMu_);
            if (lnClosed_) return;
            pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
            lock.unlock();
            // The descriptor is closed only under lnMu_ and after lnClosed_ is set, and the wake-up
            // turns readable then, so polling a stale number ends at once.
            if (::poll(p, 2, -1) < 0 && errno != EINTR) {
                // Nothing can be accepted any more: the port is given up rather than left open
                // with nobody answering.
                closeListener();
                markListenerGone();
                return;
            }
            lock.lock();
            if (lnClosed_) return;
            fd = platform::acceptConnection(listener_.get());
            if (fd < 0) err = errno;
        }
        if (fd < 0) {
            if (transientAcceptError(err)) continue;
            if (exhaustedAcceptError(err)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            closeListener();
            markListenerGone();
            return;
        }
        util::UniqueFd conn(fd);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        std::shared_ptr<sshclient::Client> client;
        {
            std::lock_guard lock(mu_);
            if (!stopping()) client = client_;
            if (client) connWg_->add(1);
        }
        // Reconnecting (or stopping): nothing is queued for a later connection, and the socket is
        // closed as it goes out of scope.
        if (!client) continue;
        spawn(connWg_, [this, conn = std::make_shared<util::UniqueFd>(std::move(conn)), client = std::move(client)]() mutable {
            serve(std::move(*conn), std::move(client));
        });
    }
}

void Tunnel::serve(util::UniqueFd conn, std::shared_ptr<sshclient::Client> client) {
    // The connection's I/O thread carries the socket from here on, half-close included; this
    // task only waits for the channel to open.
    auto fwd = client->Forward(*ctx_, cfg_.remoteHost, cfg_.remotePort, std::move(conn));
    client.reset();
    if (!fwd) return;  // the socket has been closed
    bool stop;
    {
        // Tracked even when stopping, so that Stop waits for it to wind down.
        std::lock_guard lock(mu_);
        std::erase_if(conns_, [](const auto& f) { return f->done(); });
        conns_.push_back(*fwd);
        stop = stopping();
    }
    if (stop) (*fwd)->close();
}

void Tunnel::watch() {
    util::waitDone(*ctx_);
    closeListener();
    closeClient();
    // Closed but kept: Stop waits for them to finish.
    for (auto& f : liveConns()) f->close();
}

// ---- state ---------------------------------------------------------------------------------

bool Tunnel::stopping() const { return stopRequested_ || (ctx_ && ctx_->done()); }

Failure Tunnel::errStopped() const {
    if (ctx_) {
        if (auto e = ctx_->err()) return *e;
    }
    return Failure("tunnel stopped");
}

void Tunnel::signalReady(std::optional<Failure> err) { ready_->deliver(std::move(err)); }

void Tunnel::setConnecting() {
    std::lock_guard lock(mu_);
    status_.state = kConnecting;
    status_.message = "Connecting.";
    status_.sshConnected = false;
    status_.remoteReachable = false;
    running_ = true;
}

bool Tunnel::install(const std::shared_ptr<sshclient::Client>& client) {
    std::lock_guard lock(mu_);
    // Stop and the watcher take the installed client out to close it; one installed after they
    // looked would never be closed.
    if (stopping()) return false;
    client_ = client;
    status_.state = kConnected;
    status_.message = "Connected.";
    status_.sshConnected = true;
    status_.listenerActive = true;
    status_.remoteReachable = true;
    status_.lastError.clear();
    status_.reconnectAttempt = 0;
    return true;
}

bool Tunnel::attach(const std::shared_ptr<sshclient::Client>& client) {
    std::lock_guard lock(mu_);
    if (stopping()) return false;
    client_ = client;
    return true;
}

void Tunnel::clearClient() {
    std::shared_ptr<sshclient::Client> client;
    {
        std::lock_guard lock(mu_);
        client = std::move(client_);
        client_.reset();
        if (status_.state == kConnected) {
            status_.sshConnected = false;
            status_.remoteReachable = false;
        }
    }
    if (client) client->Close();
}

void Tunnel::setReconnecting(int attempt) {
    std::lock_guard lock(mu_);
    status_.state = kReconnecting;
    status_.reconnectAttempt = attempt;
    status_.sshConnected = false;
    status_.listenerActive = true;
    status_.remoteReachable = false;
    status_.message = fmt::format("SSH connection lost. Reconnecting (attempt {} of {}).", attempt, cfg_.maxReconnects);
    running_ = true;
}

void Tunnel::setError(const Failure& err) {
    std::lock_guard lock(mu_);
    status_.state = kError;
    status_.message = err.text().empty() ? "SSH connection failed" : err.text();
    status_.lastError = status_.message;
    status_.sshConnected = false;
    status_.remoteReachable = false;
}

void Tunnel::markListenerGone() {
    std::lock_guard lock(mu_);
    status_.listenerActive = false;
    status_.localAddress.clear();
}

void Tunnel::markInactive() {
    std::lock_guard lock(mu_);
    running_ = false;
    status_.sshConnected = false;
    status_.listenerActive = false;
    status_.remoteReachable = false;
    status_.localAddress.clear();
    if (stopping()) {
        status_.state = kDisconnected;
        status_.message = "Disconnected.";
        status_.lastError.clear();
        status_.reconnectAttempt = 0;
    }
}

void Tunnel::closeListener() {
    {
        std::lock_guard lock(lnMu_);
        if (lnClosed_ || !listener_) return;
        lnClosed_ = true;
        listener_.reset();
    }
    wake_->notify();
}

void Tunnel::closeClient() {
    std::shared_ptr<sshclient::Client> client;
    {
        std::lock_guard lock(mu_);
        client = std::move(client_);
        client_.reset();
    }
    if (client) client->Close();
}

std::vector<std::shared_ptr<sshclient::Forwarded>> Tunnel::takeConns() {
    std::lock_guard lock(mu_);
    return std::exchange(conns_, {});
}

std::vector<std::shared_ptr<sshclient::Forwarded>> Tunnel::liveConns() const {
    std::lock_guard lock(mu_);
    return conns_;
}

}  // namespace orvanta::tunnel
