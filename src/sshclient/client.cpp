#include "sshclient/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, the one public way to send a global request

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/net.h"
#include "sshclient/address.h"
#include "sshclient/auth.h"
#include "sshclient/errors.h"
#include "sshclient/known_hosts.h"
#include "util/fd.h"
#include "util/wait.h"
#include "util/text.h"

namespace orvanta::sshclient {

using util::Failure;
using util::Result;
using util::Status;
using Clock = std::chrono::steady_clock;

namespace {

Failure closedFailure() { return Failure("SSH connection is closed"); }


int msUntil(Clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

// ---- TCP connect ---------------------------------------------------------------------------

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

std::vector<Endpoint> endpoints(const addrinfo* res) {
    std::vector<Endpoint> out;
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
        Endpoint e;
        std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
        e.len = a->ai_addrlen;
        out.push_back(e);
    }
    return out;
}

Result<std::vector<Endpoint>> resolve(const util::Context& ctx, const std::string& host, int port,
                                      Clock::time_point deadline) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
        auto out = endpoints(res);
        ::freeaddrinfo(res);
        return out;
    }
    // A name is looked up on a thread of its own, so that a slow resolver cannot hold the dial
    // past its budget; a late answer is dropped with the slot.
    using Answer = Result<std::vector<Endpoint>>;
    auto slot = std::make_shared<util::OneShot<Answer>>();
    std::thread([slot, host, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        if (rc != 0) {
            slot->deliver(util::fail("lookup " + host + ": " + ::gai_strerror(rc)));
            return;
        }
        auto out = endpoints(res);
        ::freeaddrinfo(res);
        slot->deliver(Answer(std::move(out)));
    }).detach();
    auto answer = slot->wait(ctx, deadline);
    if (!answer) {
        if (auto e = ctx.err()) return util::fail(*e);
        return util::fail("lookup " + host + ": i/o timeout");
    }
    return std::move(*answer);
}

Result<util::UniqueFd> connectTCP(const util::Context& ctx, const std::string& host, int port,
                                      Clock::time_point deadline) {
    auto eps = resolve(ctx, host, port, deadline);
    if (!eps) return std::unexpected(eps.error());
    if (eps->empty()) return util::fail("lookup " + host + ": no address");
    platform::CancelFd cancel(ctx);
    std::optional<Failure> last;
    for (const auto& ep : *eps) {
        if (auto e = ctx.err()) return util::fail(*e);
        util::UniqueFd fd = platform::openSocket(ep.addr.ss_family, SOCK_STREAM, true);
        if (!fd) {
            last = Failure(util::errnoText(errno));
            continue;
        }
        int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
        if (rc != 0 && errno != EINPROGRESS) {
            last = Failure(util::errnoText(errno));
            continue;
        }
        if (rc != 0) {
            pollfd p[2] = {{fd.get(), POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
            int n;
            do {
                n = ::poll(p, 2, msUntil(deadline));
            } while (n < 0 && errno == EINTR);
            if (auto e = ctx.err(); e && (p[1].revents != 0 || n == 0)) return util::fail(*e);
            if (n == 0) return util::fail("i/o timeout");
            int err = 0;
            socklen_t len = sizeof err;
            if (n < 0) err = errno;
            else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err != 0) {
                last = Failure(util::errnoText(err));
                continue;
            }
        }
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        return fd;
    }
    return util::fail(*last);
}

std::string peerAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    } else {
        return {};
    }
    return joinHostPort(host, port);
}

// ---- handshake -----------------------------------------------------------------------------

// An ssh_session together with the TCP socket handed to it. libssh 0.10 does not close a socket
// handed over with SSH_OPTIONS_FD when the session is disconnected or freed (it only forgets it),
// but it does close it when it finds the connection broken. So the socket stays ours: once the
// session is freed it is closed, unless libssh closed it already, which its identity tells (the
// number may belong to another file by then).
class SessionPtr {
public:
    SessionPtr() = default;
    explicit SessionPtr(ssh_session s) : s_(s) {}
    SessionPtr(SessionPtr&& other) noexcept { *this = std::move(other); }
    SessionPtr& operator=(SessionPtr&& other) noexcept {
        if (this != &other) {
            reset();
            s_ = std::exchange(other.s_, nullptr);
            fd_ = std::exchange(other.fd_, -1);
            dev_ = other.dev_;
            ino_ = other.ino_;
        }
        return *this;
    }
    ~SessionPtr() { reset(); }

    ssh_session get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

    // Gives the socket to the session for its I/O; it is still closed here in the end.
    bool handOver(util::UniqueFd& tcp) {
        struct stat st{};
        if (::fstat(tcp.get(), &st) != 0) return false;
        socket_t fd = tcp.get();
        if (ssh_options_set(s_, SSH_OPTIONS_FD, &fd) != SSH_OK) return false;
        fd_ = tcp.release();
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        return true;
    }

    void reset() {
        if (s_ != nullptr) {
            ssh_disconnect(s_);
            ssh_free(s_);
            s_ = nullptr;
        }
        if (fd_ >= 0) {
            struct stat st{};
            if (::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::close(fd_);
            fd_ = -1;
        }
    }

private:
    ssh_session s_ = nullptr;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

enum class Ready { Yes, Cancelled, TimedOut, Failed };

// Waits until the session's socket can do what libssh wants next.
Ready awaitSession(ssh_session s, int cancelFd, Clock::time_point deadline) {
    short events = POLLIN;
    if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
    pollfd p[2] = {{ssh_get_fd(s), events, 0}, {cancelFd, POLLIN, 0}};
    int n;
    do {
        n = ::poll(p, 2, msUntil(deadline));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Ready::Failed;
    if (p[1].revents != 0) return Ready::Cancelled;
    if (n == 0) return Ready::TimedOut;
    return Ready::Yes;
}

// Repeats one non-blocking libssh call until it stops answering `again`, waiting for the socket
// in between. `why` tells why it stopped early.
template <class Step>
int drive(ssh_session s, int cancelFd, Clock::time_point deadline, int again, Step step, Ready& why) {
    why = Ready::Yes;
    for (;;) {
        int rc = step();
        if (rc != again) return rc;
        why = awaitSession(s, cancelFd, deadline);
        if (why != Ready::Yes) return rc;
    }
}

// libssh words a failed negotiation "... no match for method server host key algo: server [a,b],
// client [c,d]"; this returns the server's list, or nullopt for any other failure.
std::optional<std::vector<std::string>> offeredHostKeyAlgorithms(std::string_view text) {
    constexpr std::string_view marker = "no match for method server host key algo: server [";
    auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(at + marker.size());
    rest = rest.substr(0, rest.find(']'));
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= rest.size()) {
        auto j = rest.find(',', i);
        if (j == std::string_view::npos) j = rest.size();
        if (j > i) out.emplace_back(rest.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool isCertificateAlgorithm(std::string_view name) { return name.find("-cert-v01@openssh.com") != std::string_view::npos; }

// ---- session actor pieces ------------------------------------------------------------------

int signalNumber(std::string_view name) {
    static constexpr std::pair<std::string_view, int> kSignals[] = {
        {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
        {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
        {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
    };
    for (auto [n, v] : kSignals) {
        if (n == name) return v;
    }
    return 0;
}

// A refused direct-tcpip open, in the words of the SSH reason codes.
Failure openFailure(std::string_view text) {
    constexpr std::string_view marker = "error (";
    auto at = text.find(marker);
    if (text.find("Channel opening failure") != std::string_view::npos && at != std::string_view::npos) {
        auto rest = text.substr(at + marker.size());
        auto close = rest.find(')');
        if (close != std::string_view::npos) {
            std::string_view code = rest.substr(0, close);
            std::string_view message = rest.substr(close + 1);
            while (!message.empty() && message.front() == ' ') message.remove_prefix(1);
            std::string reason = code == "1"   ? "administratively prohibited"
                                 : code == "2" ? "connect failed"
                                 : code == "3" ? "unknown channel type"
                                 : code == "4" ? "resource shortage"
                                               : "unknown reason " + std::string(code);
            std::string out = "rejected: " + reason;
            if (!message.empty()) out += " (" + std::string(message) + ")";
            return Failure(out);
        }
    }
    return Failure(text.empty() ? "the channel could not be opened" : std::string(text));
}

}  // namespace

// ---- Forwarded -----------------------------------------------------------------------------

struct Forwarded::State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::weak_ptr<Client::Actor> actor;

    void finish() {
        {
            std::lock_guard lock(mu);
            done = true;
        }
        cv.notify_all();
    }
};

// ---- Actor ---------------------------------------------------------------------------------

namespace {

struct OpenRequest {
    std::string host;
    int port = 0;
    util::UniqueFd local;  // invalid for a probe
    std::shared_ptr<util::OneShot<Status>> slot;
    std::shared_ptr<Forwarded::State> fwd;
};
struct ExecRequest {
    std::string command;
    std::vector<std::uint8_t> input;
    std::shared_ptr<util::OneShot<Status>> slot;
};
struct KeepAliveRequest {
    std::shared_ptr<util::OneShot<Status>> slot;
};
struct StopStreamRequest {
    std::shared_ptr<Forwarded::State> fwd;
};
using Request = std::variant<OpenRequest, ExecRequest, KeepAliveRequest, StopStreamRequest>;

// A channel with its callbacks. libssh keeps a pointer to `cb`, so these never move.
struct Channel {
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    bool hasData = false;  // data arrived that has not been read yet
};

struct Stream : Channel {
    bool open = false;
    std::string host;
    int port = 0;
    util::UniqueFd local;
    std::shared_ptr<util::OneShot<Status>> slot;
    std::shared_ptr<Forwarded::State> fwd;
    std::vector<char> pending;  // remote bytes the local socket has not taken yet
    std::size_t pendingOff = 0;
    std::vector<char> unsent;   // local bytes the channel has not taken yet (during a key exchange)
    std::size_t unsentOff = 0;
    short revents = 0;
    bool localEof = false;
    bool eofSent = false;
    bool localShut = false;
    bool broken = false;

    bool probe() const { return !local.valid(); }
    bool pendingEmpty() const { return pendingOff >= pending.size(); }
    bool unsentEmpty() const { return unsentOff >= unsent.size(); }
};

struct Exec : Channel {
    enum class Phase { Opening, Requesting, Writing, Waiting } phase = Phase::Opening;
    std::string command;
    std::vector<std::uint8_t> input;
    std::size_t written = 0;
    std::optional<int> exitStatus;
    std::shared_ptr<util::OneShot<Status>> slot;
};

struct KeepAliveWait {
    std::uint64_t baseline = 0;
    Clock::time_point deadline;
    std::shared_ptr<util::OneShot<Status>> slot;
};

int markData(ssh_session, ssh_channel, void*, uint32_t, int, void* user) {
    static_cast<Channel*>(user)->hasData = true;
    return 0;  // left in libssh's buffer until the local side can take it
}

int discardData(ssh_session, ssh_channel, void*, uint32_t len, int, void*) {
    return static_cast<int>(len);  // a command's output is not used
}

void recordExitStatus(ssh_session, ssh_channel, int status, void* user) {
    static_cast<Exec*>(static_cast<Channel*>(user))->exitStatus = status;
}

void recordExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
    // As a shell reports a command killed by a signal.
    static_cast<Exec*>(static_cast<Channel*>(user))->exitStatus = 128 + signalNumber(signal != nullptr ? signal : "");
}

Failure execSetupFailure() { return Failure("the server did not accept the key setup"); }

constexpr std::size_t kPumpBuffer = 256 * 1024;

}  // namespace

struct Client::Actor : std::enable_shared_from_this<Client::Actor> {
    SessionPtr session;
    ssh_event event = nullptr;
    platform::WakeFd wakeFd;
    ssh_counter_struct counters{};  // packets in and out, kept by libssh on the I/O thread

    std::mutex mu;
    std::condition_variable endedCv;
    std::deque<Request> queue;
    bool closing = false;
    bool ended = false;
    std::optional<Failure> endReason;
    std::thread thread;

    // I/O thread only.
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<std::unique_ptr<Exec>> execs;
    std::vector<KeepAliveWait> keepalives;
    std::vector<char> scratch;
    std::vector<pollfd> pfds;

    ~Actor() {
        if (thread.joinable()) thread.join();
    }

    bool isEnded() {
        std::lock_guard lock(mu);
        return ended;
    }

    void wake() {
        wakeFd.notify();
    }

    // False once the connection has ended; the request is then dropped by the caller.
    bool post(Request&& r) {
        {
            std::lock_guard lock(mu);
            if (ended || closing) return false;
            queue.push_back(std::move(r));
        }
        wake();
        return true;
    }

    void run();

private:
    bool takeRequests();
    bool attach(Channel& c, bool discard);
    void release(Channel& c);
    void closeStream(Stream& s);
    bool progressOpen(Stream& s);
    bool pump(Stream& s);
    bool flushPending(Stream& s);
    void writeLocal(Stream& s, const char* data, std::size_t size);
    bool flushUnsent(Stream& s);
    void writeChannel(Stream& s, const char* data, std::size_t size);
    bool progressExec(Exec& e);
    void progressKeepAlives();
    bool sessionLost() const;
    void finish(const Failure& reason);
    int nextTimeout() const;
};

bool Client::Actor::attach(Channel& c, bool discard) {
    c.ch = ssh_channel_new(session.get());
    if (c.ch == nullptr) return false;
    ssh_callbacks_init(&c.cb);
    c.cb.userdata = &c;
    c.cb.channel_data_function = discard ? discardData : markData;
    if (discard) {
        c.cb.channel_exit_status_function = recordExitStatus;
        c.cb.channel_exit_signal_function = recordExitSignal;
    }
    ssh_set_channel_callbacks(c.ch, &c.cb);
    return true;
}

void Client::Actor::release(Channel& c) {
    if (c.ch == nullptr) return;
    // The callbacks point into `c`, which is about to go; libssh may keep the channel until the
    // server's close arrives.
    ssh_remove_channel_callbacks(c.ch, &c.cb);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
}

void Client::Actor::closeStream(Stream& s) {
    release(s);
    s.local.reset();
    if (s.fwd) s.fwd->finish();
}

namespace {

// A request that will not be served: its caller learns that the connection is closed.
void dropRequest(Request& r) {
    std::visit(
        [](auto& req) {
            using T = std::decay_t<decltype(req)>;
            if constexpr (!std::is_same_v<T, StopStreamRequest>) req.slot->deliver(util::fail(closedFailure()));
            if constexpr (std::is_same_v<T, OpenRequest>) {
                if (req.fwd) req.fwd->finish();
            }
        },
        r);
}

}  // namespace

bool Client::Actor::takeRequests() {
    std::deque<Request> work;
    bool closeNow;
    {
        std::lock_guard lock(mu);
        work.swap(queue);
        closeNow = closing;
    }
    if (closeNow) {
        for (auto& r : work) dropRequest(r);
        return true;
    }
    for (auto& r : work) {
        if (auto* open = std::get_if<OpenRequest>(&r)) {
            if (open->slot->abandoned()) {  // the caller gave up before the channel was asked for
                if (open->fwd) open->fwd->finish();
                continue;
            }
            auto s = std::make_unique<Stream>();
            s->host = std::move(open->host);
            s->port = open->port;
            s->local = std::move(open->local);
            s->slot = std::move(open->slot);
            s->fwd = std::move(open->fwd);
            if (!attach(*s, false)) {
                s->slot->deliver(util::fail("could not create a channel"));
                closeStream(*s);
                continue;
            }
            streams.push_back(std::move(s));
        } else if (auto* exec = std::get_if<ExecRequest>(&r)) {
            auto e = std::make_unique<Exec>();
            e->command = std::move(exec->command);
            e->input = std::move(exec->input);
            e->slot = std::move(exec->slot);
            if (!attach(*e, true)) {
                e->slot->deliver(util::fail("could not open an SSH session"));
                continue;
            }
            execs.push_back(std::move(e));
        } else if (auto* ka = std::get_if<KeepAliveRequest>(&r)) {
            KeepAliveWait w{counters.in_packets, Clock::now() + kKeepAliveWindow, std::move(ka->slot)};
            // libssh sends the request only from its idle state; a call made while an earlier
            // answer is still recorded just clears it, so a second call is needed then. While an
            // earlier request is unanswered nothing new is sent, and any packet still counts.
            const std::uint64_t sent = counters.out_packets;
            ssh_send_keepalive(session.get());
            if (counters.out_packets == sent) ssh_send_keepalive(session.get());
            keepalives.push_back(std::move(w));
        } else if (auto* stop = std::get_if<StopStreamRequest>(&r)) {
            for (auto& s : streams) {
                if (s->fwd == stop->fwd) s->broken = true;
            }
        }
    }
    return false;
}

bool Client::Actor::progressOpen(Stream& s) {
    int rc = ssh_channel_open_forward(s.ch, s.host.c_str(), s.port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return true;
    if (rc != SSH_OK) {
        Failure why = openFailure(ssh_get_error(session.get()));
        s.slot->deliver(util::fail(why));
        closeStream(s);
        return false;
    }
    if (s.probe()) {
        s.slot->deliver(Status{});
        closeStream(s);
        return false;
    }
    s.open = true;
    s.hasData = true;  // data may have come with the confirmation
    if (!s.slot->deliver(Status{})) {  // the caller gave up meanwhile: the late stream is closed
        closeStream(s);
        return false;
    }
    return true;
}

void Client::Actor::writeLocal(Stream& s, const char* data, std::size_t size) {
    ssize_t n = platform::sendNoSignal(s.local.get(), data, size, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            s.broken = true;
            return;
        }
        n = 0;
    }
    if (static_cast<std::size_t>(n) < size) {
        s.pending.assign(data + n, data + size);
        s.pendingOff = 0;
    }
}

bool Client::Actor::flushPending(Stream& s) {
    while (!s.pendingEmpty()) {
        ssize_t n = platform::sendNoSignal(s.local.get(), s.pending.data() + s.pendingOff,
                                           s.pending.size() - s.pendingOff, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) s.broken = true;
            return false;
        }
        s.pendingOff += static_cast<std::size_t>(n);
    }
    s.pending.clear();
    s.pendingOff = 0;
    return true;
}

// libssh takes no channel data while keys are being re-exchanged (the write returns short), so
// what it did not take waits here and goes first once it can.
void Client::Actor::writeChannel(Stream& s, const char* data, std::size_t size) {
    int n = ssh_channel_write(s.ch, data, static_cast<uint32_t>(size));
    if (n < 0) {
        s.broken = true;
        return;
    }
    if (static_cast<std::size_t>(n) < size) {
        s.unsent.assign(data + n, data + size);
        s.unsentOff = 0;
    }
}

bool Client::Actor::flushUnsent(Stream& s) {
    while (!s.unsentEmpty()) {
        const uint32_t window = ssh_channel_window_size(s.ch);
        if (window == 0) return false;
        auto size = std::min<std::size_t>(window, s.unsent.size() - s.unsentOff);
        int n = ssh_channel_write(s.ch, s.unsent.data() + s.unsentOff, static_cast<uint32_t>(size));
        if (n < 0) s.broken = true;
        if (n <= 0) return false;
        s.unsentOff += static_cast<std::size_t>(n);
    }
    s.unsent.clear();
    s.unsentOff = 0;
    return true;
}

// Moves what it can both ways; false once the stream has finished and been closed.
bool Client::Actor::pump(Stream& s) {
    const short revents = s.revents;
    s.revents = 0;

    // Remote to local, only as fast as the local side takes it: what stays unread in libssh
    // holds the channel window shut.
    for (int round = 0; round < 4 && !s.broken; ++round) {
        if (!flushPending(s) || !s.hasData) break;
        int n = ssh_channel_read_nonblocking(s.ch, scratch.data(), static_cast<uint32_t>(scratch.size()), 0);
        if (n == 0 || n == SSH_EOF) {
            s.hasData = false;
            break;
        }
        if (n < 0) {
            s.broken = true;
            break;
        }
        // A short read took all that libssh held; asking again would only poll the connection.
        if (static_cast<std::size_t>(n) < scratch.size()) s.hasData = false;
        writeLocal(s, scratch.data(), static_cast<std::size_t>(n));
    }
    if (!s.broken && !s.localShut && s.pendingEmpty() && ssh_channel_is_eof(s.ch) != 0) {
        ::shutdown(s.local.get(), SHUT_WR);
        s.localShut = true;
    }

    // Local to remote, never more than the window and only while the connection's output is
    // flushed, so nothing piles up in libssh.
    const bool flushed = s.broken || flushUnsent(s);
    if (!s.broken && flushed && !s.localEof && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const uint32_t window = ssh_channel_window_size(s.ch);
        if (window > 0 && (ssh_get_status(session.get()) & SSH_WRITE_PENDING) == 0) {
            ssize_t n = ::recv(s.local.get(), scratch.data(), std::min<std::size_t>(window, scratch.size()), MSG_DONTWAIT);
            if (n > 0) {
                writeChannel(s, scratch.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                s.localEof = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                s.broken = true;
            }
        }
    }
    if (!s.broken && s.localEof && !s.eofSent && s.unsentEmpty()) {
        if (ssh_channel_send_eof(s.ch) == SSH_ERROR) s.broken = true;
        s.eofSent = true;
    }
    // A local socket that hung up after its EOF can take nothing more.
    if ((revents & POLLHUP) != 0 && s.localEof && !s.localShut) s.broken = true;

    const bool remoteClosed = ssh_channel_is_closed(s.ch) != 0 && !s.hasData && s.pendingEmpty();
    if (s.broken || (s.eofSent && s.localShut) || remoteClosed) {
        closeStream(s);
        return false;
    }
    return true;
}

bool Client::Actor::progressExec(Exec& e) {
    if (e.slot->abandoned()) {
        release(e);
        return false;
    }
    auto done = [&](Status result) {
        e.slot->deliver(std::move(result));
        release(e);
        return false;
    };
    if (e.phase == Exec::Phase::Opening) {
        int rc = ssh_channel_open_session(e.ch);
        if (rc == SSH_AGAIN) return true;
        if (rc != SSH_OK) return done(util::fail("could not open an SSH session"));
        e.phase = Exec::Phase::Requesting;
    }
    if (e.phase == Exec::Phase::Requesting) {
        int rc = ssh_channel_request_exec(e.ch, e.command.c_str());
        if (rc == SSH_AGAIN) return true;
        if (rc != SSH_OK) return done(util::fail(execSetupFailure()));
        e.phase = Exec::Phase::Writing;
    }
    if (e.phase == Exec::Phase::Writing) {
        while (e.written < e.input.size()) {
            const uint32_t window = ssh_channel_window_size(e.ch);
            if (window == 0) break;
            auto n = std::min<std::size_t>(window, e.input.size() - e.written);
            int w = ssh_channel_write(e.ch, e.input.data() + e.written, static_cast<uint32_t>(n));
            if (w < 0) return done(util::fail(execSetupFailure()));
            if (w == 0) break;  // keys are being re-exchanged: later
            e.written += static_cast<std::size_t>(w);
        }
        if (e.written < e.input.size()) {
            if (ssh_channel_is_closed(e.ch) != 0) return done(util::fail(execSetupFailure()));
            return true;
        }
        if (ssh_channel_send_eof(e.ch) == SSH_ERROR) return done(util::fail(execSetupFailure()));
        e.phase = Exec::Phase::Waiting;
    }
    if (ssh_channel_is_closed(e.ch) == 0) return true;
    if (!e.exitStatus) return done(util::fail(execSetupFailure()));
    if (*e.exitStatus != 0) {
        return done(util::fail("the server did not authorize the key (status " + std::to_string(*e.exitStatus) + ")"));
    }
    return done(Status{});
}

void Client::Actor::progressKeepAlives() {
    const auto now = Clock::now();
    std::erase_if(keepalives, [&](KeepAliveWait& w) {
        if (counters.in_packets > w.baseline) {
            w.slot->deliver(Status{});
            return true;
        }
        if (now >= w.deadline) {
            w.slot->deliver(util::fail("SSH keepalive timed out"));
            return true;
        }
        return false;
    });
}

bool Client::Actor::sessionLost() const {
    return ssh_is_connected(session.get()) == 0 || (ssh_get_status(session.get()) & SSH_CLOSED_ERROR) != 0;
}

int Client::Actor::nextTimeout() const {
    if (keepalives.empty()) return -1;
    auto first = std::min_element(keepalives.begin(), keepalives.end(),
                                  [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
    return msUntil(first->deadline);
}

void Client::Actor::run() {
    scratch.resize(kPumpBuffer);
    const int sessionFd = ssh_get_fd(session.get());
    for (;;) {
        const std::uint64_t packetsBefore = counters.in_packets;
        if (takeRequests()) {
            finish(closedFailure());
            return;
        }
        std::erase_if(streams, [&](const std::unique_ptr<Stream>& s) {
            if (!s->open && !progressOpen(*s)) return true;
            return s->open && !pump(*s);  // a stream just opened may already have data waiting
        });
        std::erase_if(execs, [&](const std::unique_ptr<Exec>& e) { return !progressExec(*e); });
        progressKeepAlives();
        if (sessionLost()) {
            const char* text = ssh_get_error(session.get());
            finish(Failure(text != nullptr && *text != '\0' ? text : "SSH connection closed"));
            return;
        }

        // libssh reads packets inside the calls above too; anything it took in may be waiting
        // in a channel already visited, so go round again without sleeping.
        bool again = counters.in_packets != packetsBefore;
        const bool backlog = (ssh_get_status(session.get()) & SSH_WRITE_PENDING) != 0;
        pfds.clear();
        pfds.push_back({wakeFd.fd(), POLLIN, 0});
        short sessionEvents = POLLIN;
        if (backlog || (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) != 0) sessionEvents |= POLLOUT;
        pfds.push_back({sessionFd, sessionEvents, 0});
        for (auto& s : streams) {
            short ev = 0;
            if (s->open) {
                if (s->hasData && s->pendingEmpty()) again = true;  // more than one pump round's worth
                if (!s->localEof && !backlog && s->unsentEmpty() && ssh_channel_window_size(s->ch) > 0) ev |= POLLIN;
                if (!s->pendingEmpty()) ev |= POLLOUT;
            }
            // A socket with nothing to wait for stays out of the poll, so its hang-up cannot spin.
            pfds.push_back({ev != 0 ? s->local.get() : -1, ev, 0});
        }
        int timeout = again ? 0 : nextTimeout();
        int n;
        do {
            n = ::poll(pfds.data(), pfds.size(), timeout);
        } while (n < 0 && errno == EINTR);

        if (pfds[0].revents != 0) {
            wakeFd.drain();
        }
        for (std::size_t i = 0; i < streams.size(); ++i) streams[i]->revents = pfds[i + 2].revents;
        if (pfds[1].revents != 0) {
            // libssh reads at most 4 KiB per call: take in what is there, within reason.
            for (int i = 0; i < 64; ++i) {
                if (ssh_event_dopoll(event, 0) != SSH_OK) break;
            }
            // Acknowledge at once: servers leave Nagle on, so a small packet after another
            // (a channel's EOF and CLOSE after its last data) would otherwise wait for our
            // delayed ACK, about 40 ms. The kernel clears the flag again, so re-arm it each round.
            platform::quickAck(sessionFd);
        }
    }
}

void Client::Actor::finish(const Failure& reason) {
    for (auto& s : streams) {
        if (!s->open) s->slot->deliver(util::fail(reason));
        closeStream(*s);
    }
    streams.clear();
    for (auto& e : execs) {
        e->slot->deliver(util::fail(execSetupFailure()));
        release(*e);
    }
    execs.clear();
    for (auto& k : keepalives) k.slot->deliver(util::fail(reason));
    keepalives.clear();

    ssh_event_remove_session(event, session.get());
    ssh_event_free(event);
    event = nullptr;
    session.reset();

    std::deque<Request> rest;
    {
        std::lock_guard lock(mu);
        ended = true;
        endReason = reason;
        rest.swap(queue);
    }
    endedCv.notify_all();
    for (auto& r : rest) dropRequest(r);
}

// ---- Client --------------------------------------------------------------------------------

Client::Client(std::shared_ptr<Actor> actor) : actor_(std::move(actor)) {}

Client::~Client() { Close(); }

Status Client::Close() {
    {
        std::lock_guard lock(actor_->mu);
        if (actor_->closing) return {};
        actor_->closing = true;
    }
    actor_->wake();
    if (actor_->thread.joinable()) actor_->thread.join();
    if (via_) via_->Close();
    return {};
}

Failure Client::Wait() {
    std::unique_lock lock(actor_->mu);
    actor_->endedCv.wait(lock, [&] { return actor_->ended; });
    return *actor_->endReason;
}

Result<std::shared_ptr<Forwarded>> Client::Forward(const util::Context& ctx, std::string_view host, int port,
                                                  util::UniqueFd local) {
    if (actor_->isEnded()) return util::fail(closedFailure());
    const std::string address = joinHostPort(host, port);
    if (!local) return util::fail("forward to " + address + ": no local connection");
    // A context that has already ended opens nothing.
    if (auto err = ctx.err()) return util::fail(*err);
    platform::setNonBlocking(local.get());
    auto slot = std::make_shared<util::OneShot<Status>>();
    auto state = std::make_shared<Forwarded::State>();
    state->actor = actor_;
    if (!actor_->post(OpenRequest{std::string(host), port, std::move(local), slot, state})) {
        return util::fail(closedFailure());
    }
    auto result = slot->wait(ctx);
    if (!result) return util::fail(ctx.err().value_or(util::canceledFailure()));
    if (!*result) return util::wrapFail("forward to " + address, result->error());
    return std::make_shared<Forwarded>(state);
}

Result<util::UniqueFd> Client::DialTCP(const util::Context& ctx, std::string_view host, int port) {
    if (actor_->isEnded()) return util::fail(closedFailure());
    util::UniqueFd mine, theirs;
    if (!platform::socketPair(mine, theirs)) {
        return util::fail("forward to " + joinHostPort(host, port) + ": " + util::errnoText(errno));
    }
    auto fwd = Forward(ctx, host, port, std::move(theirs));
    if (!fwd) return std::unexpected(fwd.error());
    return mine;
}

Status Client::Probe(const util::Context& ctx, std::string_view host, int port) {
    if (actor_->isEnded()) return util::fail(closedFailure());
    if (auto err = ctx.err()) return util::fail(*err);
    auto slot = std::make_shared<util::OneShot<Status>>();
    if (!actor_->post(OpenRequest{std::string(host), port, util::UniqueFd(), slot, nullptr})) {
        return util::fail(closedFailure());
    }
    auto result = slot->wait(ctx);
    if (!result) return util::fail(ctx.err().value_or(util::canceledFailure()));
    if (!*result) return util::wrapFail("forward to " + joinHostPort(host, port), result->error());
    return {};
}

Status Client::KeepAlive() {
    if (actor_->isEnded()) return util::fail(closedFailure());
    auto slot = std::make_shared<util::OneShot<Status>>();
    if (!actor_->post(KeepAliveRequest{slot})) return util::fail(closedFailure());
    auto result = slot->wait(util::Context::background(), Clock::now() + kKeepAliveWindow);
    if (!result) return util::fail("SSH keepalive timed out");
    if (!*result || !via_) return *result;
    if (auto jump = via_->KeepAlive(); !jump) return util::wrapFail("jump host", jump.error());
    return {};
}

Status Client::ExecStdin(std::string_view command, std::span<const std::uint8_t> input, const util::Context& ctx) {
    if (actor_->isEnded()) return util::fail(closedFailure());
    if (util::text::isBlank(command)) return util::fail("SSH command is required");
    if (input.size() > kMaxCommandInput) return util::fail("SSH command input is too large");
    auto slot = std::make_shared<util::OneShot<Status>>();
    ExecRequest req{std::string(command), std::vector<std::uint8_t>(input.begin(), input.end()), slot};
    if (!actor_->post(std::move(req))) return util::fail(closedFailure());
    auto result = slot->wait(ctx);
    if (!result) {
        actor_->wake();  // so the I/O thread drops the abandoned command now
        return util::fail(ctx.err().value_or(util::canceledFailure()));
    }
    return *result;
}

void Forwarded::wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
}

bool Forwarded::wait(const util::Context& ctx) {
    std::unique_lock lock(state_->mu);
    return util::waitUntil(ctx, lock, state_->cv, [&] { return state_->done; });
}

bool Forwarded::done() const {
    std::lock_guard lock(state_->mu);
    return state_->done;
}

void Forwarded::close() {
    if (done()) return;
    if (auto actor = state_->actor.lock()) actor->post(StopStreamRequest{state_});
}

// ---- Dial ----------------------------------------------------------------------------------

namespace {

// libssh talks to the agent with blocking reads. Shutting the agent socket down is the one way to
// end such a read at the deadline or on cancellation.
class AgentWatchdog {
public:
    AgentWatchdog(const util::Context& ctx, int agentFd, Clock::time_point deadline) : cancel_(ctx) {
        thread_ = std::thread([this, agentFd, deadline] {
            pollfd p[2] = {{cancel_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            int n;
            do {
                n = ::poll(p, 2, msUntil(deadline));
            } while (n < 0 && errno == EINTR);
            if (p[1].revents == 0) ::shutdown(agentFd, SHUT_RDWR);
        });
    }
    ~AgentWatchdog() {
        stop_.notify();
        thread_.join();
    }

private:
    platform::CancelFd cancel_;
    platform::WakeFd stop_;
    std::thread thread_;
};

// One dial in progress: what the phases below share.
struct Dialing {
    const util::Context& ctx;
    Config& cfg;
    int port = 0;
    Clock::duration budget{};
    std::string offerList;  // host-key algorithms to offer, comma-separated; empty: libssh's own
    std::string address;    // host:port as dialled
    std::string remote;     // the peer's address as connected
    Clock::time_point deadline;
    SessionPtr session;
    std::optional<platform::CancelFd> cancel;

    std::unexpected<Failure> algorithmError(std::string trusted, std::string offered) const {
        return util::fail(toFailure(HostKeyError{.kind = "algorithm",
                                                 .address = HostAddress(cfg.host, port),
                                                 .trustedAlgorithms = std::move(trusted),
                                                 .serverOffered = std::move(offered)}));
    }
    // A non-blocking libssh step that stopped early: the context's own failure, or a timeout.
    std::unexpected<Failure> interrupted(Ready why) const {
        if (auto e = ctx.err()) return util::fail(*e);
        if (why == Ready::Failed) return util::fail(sanitizeAuthFailure(util::errnoText(errno), cfg));
        return util::fail(sanitizeAuthFailure("i/o timeout", cfg));
    }
    std::string libsshError() const { return ssh_get_error(session.get()); }
};

// The settings alone, before any traffic: required fields, the port, the time budget, and the
// host-key algorithms that can be offered.
util::Status validate(Dialing& d) {
    const Config& cfg = d.cfg;
    if (auto e = d.ctx.err()) return util::fail(*e);
    if (util::text::isBlank(cfg.host)) return util::fail("SSH host is required");
    if (util::text::isBlank(cfg.user)) return util::fail("SSH username is required");
    if (!cfg.hostKeyCallback) return util::fail("SSH host key verification is not configured");
    d.port = cfg.port == 0 ? 22 : cfg.port;
    if (d.port < 1 || d.port > 65535) return util::fail("SSH port " + std::to_string(cfg.port) + " is invalid");

    d.budget = cfg.timeout > Clock::duration::zero() ? cfg.timeout : Clock::duration(kDefaultDialTimeout);
    if (auto dl = d.ctx.deadline()) d.budget = std::min(d.budget, *dl - Clock::now());
    if (d.budget <= Clock::duration::zero()) return util::fail(util::deadlineFailure());

    if (cfg.hostKeyAlgorithms) {
        if (cfg.hostKeyAlgorithms->empty()) return d.algorithmError("none", "");
        // libssh 0.10 negotiates no host certificates: only plain algorithms can be offered.
        std::vector<std::string> plain;
        for (const auto& a : *cfg.hostKeyAlgorithms) {
            if (!isCertificateAlgorithm(a)) plain.push_back(a);
        }
        if (plain.empty()) return d.algorithmError(join(*cfg.hostKeyAlgorithms, ", "), "");
        d.offerList = join(plain, ",");
    }
    d.address = joinHostPort(cfg.host, d.port);
    return {};
}

// A session over the connected socket, with the user, the algorithms and the agent.
util::Status configure(Dialing& d, util::UniqueFd& tcp, AuthMethod& auth, std::optional<AgentWatchdog>& watchdog) {
    const Config& cfg = d.cfg;
    d.session = SessionPtr(ssh_new());
    if (!d.session) return util::fail("SSH handshake failed: out of memory");
    ssh_session s = d.session.get();
    bool no = false;
    const char* nothing = "/dev/null";  // libssh would otherwise read the user's known_hosts to order algorithms
    // The host name only labels libssh's own messages here; the socket is ours.
    if (ssh_options_set(s, SSH_OPTIONS_HOST, cfg.host.c_str()) != SSH_OK) {
        ssh_options_set(s, SSH_OPTIONS_HOST, ("[" + cfg.host + "]").c_str());
    }
    ssh_options_set(s, SSH_OPTIONS_PORT, &d.port);
    if (ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, nothing) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, nothing) != SSH_OK) {
        return util::fail("SSH handshake failed: " + d.libsshError());
    }
    if (!d.offerList.empty() && ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, d.offerList.c_str()) != SSH_OK) {
        return d.algorithmError(join(*cfg.hostKeyAlgorithms, ", "), "");
    }
    if (auth.kind == AuthMethod::Kind::Agent) {
        const int agentFd = auth.agent.get();
        if (ssh_set_agent_socket(s, agentFd) != SSH_OK) {
            return util::fail(toFailure(AuthError{"agent_unavailable", Failure("SSH agent is not available")}));
        }
        auth.agent.release();  // libssh closes it with the session
        watchdog.emplace(d.ctx, agentFd, d.deadline);
    }
    if (!d.session.handOver(tcp)) return util::fail("SSH handshake failed: " + d.libsshError());
    ssh_set_blocking(s, 0);
    d.cancel.emplace(d.ctx);
    return {};
}

// Key exchange. A failed negotiation over the trusted algorithms names what the server offered.
util::Status handshake(Dialing& d) {
    ssh_session s = d.session.get();
    Ready why;
    int rc = drive(s, d.cancel->fd(), d.deadline, SSH_AGAIN, [&] { return ssh_connect(s); }, why);
    if (rc == SSH_AGAIN) return d.interrupted(why);
    if (rc == SSH_OK) return {};
    if (auto e = d.ctx.err()) return util::fail(*e);
    const std::string text = d.libsshError();
    if (d.cfg.hostKeyAlgorithms) {
        if (auto offered = offeredHostKeyAlgorithms(text)) {
            return d.algorithmError(join(*d.cfg.hostKeyAlgorithms, ", "), join(*offered, ", "));
        }
    }
    return util::fail(sanitizeAuthFailure(text, d.cfg));
}

// The server's key goes to the verifier before any login is attempted.
util::Status verifyHostKey(Dialing& d) {
    ssh_session s = d.session.get();
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK || raw == nullptr) {
        return util::fail(sanitizeAuthFailure("no host key from the server", d.cfg));
    }
    PrivateKey serverKey(raw);  // a public key here; the deleter is the same
    // libssh 0.10 exports the wire blob only as base64.
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(serverKey.get(), &b64) != SSH_OK || b64 == nullptr) {
        return util::fail(sanitizeAuthFailure("the host key could not be read", d.cfg));
    }
    auto blob = base64Decode(b64);
    ssh_string_free_char(b64);
    if (!blob) return util::fail(sanitizeAuthFailure("the host key could not be read", d.cfg));
    auto key = parsePublicKey(*blob);
    if (!key) return util::fail(sanitizeAuthFailure(key.error().text(), d.cfg));
    auto verdict = d.cfg.hostKeyCallback(d.address, d.remote, *key);
    if (!verdict) {
        if (const auto* hk = verdict.error().find<HostKeyError>()) return util::fail(toFailure(*hk));
        if (const auto* ae = verdict.error().find<AuthError>()) return util::fail(toFailure(*ae));
        return util::fail(sanitizeAuthFailure(verdict.error().text(), d.cfg));
    }
    return {};
}

// "none" first, which also tells the methods the server accepts, then the one configured method.
util::Status login(Dialing& d, const AuthMethod& auth) {
    ssh_session s = d.session.get();
    const int cancelFd = d.cancel->fd();
    Ready why;
    int rc = drive(s, cancelFd, d.deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(s, nullptr); }, why);
    if (rc == SSH_AUTH_AGAIN) return d.interrupted(why);
    if (rc == SSH_AUTH_ERROR) {
        if (auto e = d.ctx.err()) return util::fail(*e);
        return util::fail(sanitizeAuthFailure(d.libsshError(), d.cfg));
    }
    if (rc == SSH_AUTH_SUCCESS) return {};

    const int offered = ssh_userauth_list(s, nullptr);
    std::string attempted = "none";
    rc = SSH_AUTH_DENIED;
    switch (auth.kind) {
    case AuthMethod::Kind::Password:
        if ((offered & SSH_AUTH_METHOD_PASSWORD) != 0) {
            attempted += " password";
            rc = drive(s, cancelFd, d.deadline, SSH_AUTH_AGAIN,
                       [&] { return ssh_userauth_password(s, nullptr, auth.password.c_str()); }, why);
        }
        break;
    case AuthMethod::Kind::PrivateKey:
        if ((offered & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
            attempted += " publickey";
            rc = drive(s, cancelFd, d.deadline, SSH_AUTH_AGAIN,
                       [&] { return ssh_userauth_publickey(s, nullptr, auth.key.get()); }, why);
        }
        break;
    case AuthMethod::Kind::Agent:
        if ((offered & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
            attempted += " publickey";
            rc = drive(s, cancelFd, d.deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_agent(s, nullptr); }, why);
        }
        break;
    }
    if (rc == SSH_AUTH_AGAIN) return d.interrupted(why);
    if (auto e = d.ctx.err(); e && rc != SSH_AUTH_SUCCESS) return util::fail(*e);
    if (rc == SSH_AUTH_ERROR) {
        // A dead agent connection also ends here; the deadline tells a stalled one apart.
        if (Clock::now() >= d.deadline) return d.interrupted(Ready::TimedOut);
        return util::fail(sanitizeAuthFailure(d.libsshError(), d.cfg));
    }
    if (rc != SSH_AUTH_SUCCESS) return util::fail(sanitizeAuthFailure(refusedLoginText(attempted), d.cfg));
    return {};
}

// The session, logged in, goes to the actor whose I/O thread owns it from here on.
Result<std::shared_ptr<Client::Actor>> startActor(SessionPtr session) {
    ssh_session s = session.get();
    auto actor = std::make_shared<Client::Actor>();
    actor->event = ssh_event_new();
    if (!actor->wakeFd.valid() || actor->event == nullptr || ssh_event_add_session(actor->event, s) != SSH_OK) {
        if (actor->event != nullptr) ssh_event_free(actor->event);
        return util::fail("SSH handshake failed: out of memory");
    }
    ssh_set_counters(s, nullptr, &actor->counters);
    actor->session = std::move(session);
    actor->thread = std::thread([a = actor.get()] { a->run(); });
    return actor;
}

}  // namespace

Result<std::shared_ptr<Client>> Dial(const util::Context& ctx, Config cfg) {
    Dialing d{ctx, cfg};
    if (auto ok = validate(d); !ok) return std::unexpected(ok.error());

    auto auth = authMethod(ctx, cfg, Clock::now() + d.budget);
    if (!auth) return std::unexpected(auth.error());

    // Through a jump host the socket is a stream forwarded by the jump host's connection, which
    // then lives as long as this one.
    std::shared_ptr<Client> via;
    Result<util::UniqueFd> tcp = util::UniqueFd();
    if (cfg.jump) {
        Config jumpCfg = *cfg.jump;
        jumpCfg.jump.reset();  // one hop
        if (jumpCfg.timeout <= Clock::duration::zero() || jumpCfg.timeout > d.budget) jumpCfg.timeout = d.budget;
        const std::string jumpAddress = joinHostPort(jumpCfg.host, jumpCfg.port == 0 ? 22 : jumpCfg.port);
        auto jumped = Dial(ctx, std::move(jumpCfg));
        if (!jumped) {
            return std::unexpected(Failure::typed(JumpHostError{jumpAddress}, "jump host " + jumpAddress, jumped.error()));
        }
        via = std::move(*jumped);
        tcp = via->DialTCP(ctx, cfg.host, d.port);
        if (!tcp) return util::wrapFail("connect to SSH server " + d.address + " through jump host " + jumpAddress, tcp.error());
    } else {
        tcp = connectTCP(ctx, cfg.host, d.port, Clock::now() + d.budget);
        if (!tcp) return util::wrapFail("connect to SSH server " + d.address, tcp.error());
        d.remote = peerAddress(tcp->get());
    }

    // Handshake and login get a budget of their own after the connect, within the context's.
    d.deadline = Clock::now() + d.budget;
    if (auto dl = ctx.deadline()) d.deadline = std::min(d.deadline, *dl);
    std::optional<AgentWatchdog> watchdog;
    if (auto ok = configure(d, *tcp, *auth, watchdog); !ok) return std::unexpected(ok.error());
    if (auto ok = handshake(d); !ok) return std::unexpected(ok.error());
    if (auto ok = verifyHostKey(d); !ok) return std::unexpected(ok.error());
    if (auto ok = login(d, *auth); !ok) return std::unexpected(ok.error());
    watchdog.reset();
    auto actor = startActor(std::move(d.session));
    if (!actor) return std::unexpected(actor.error());
    std::shared_ptr<Client> client(new Client(std::move(*actor)));
    client->via_ = std::move(via);
    return client;
}

}  // namespace orvanta::sshclient
