// bench_tunnel: the pieces of bench/tunnel.sh, which compares our tunnel with OpenSSH's
// `ssh -N -L` through the same sshd.
//
//   bench_tunnel env DIR CIPHER        an sshd offering only CIPHER, a client key, a known_hosts
//                                      file and a bulk source server; writes DIR/env, runs until
//                                      SIGTERM or SIGINT
//   bench_tunnel tunnel DIR LOCAL REMOTE [jump]
//                                      our tunnel from 127.0.0.1:LOCAL to 127.0.0.1:REMOTE as seen
//                                      from the sshd of DIR (with "jump": through that sshd twice);
//                                      prints "ready", runs until SIGTERM
//   bench_tunnel bulk PORT MIB         one download of MIB MiB from the source; prints "ms=T"
//   bench_tunnel parallel PORT N MIB   N downloads of MIB MiB at once; prints "ms=T"
//   bench_tunnel http PORT COUNT       COUNT sequential GET /healthz, one connection each;
//                                      prints "ms=T p50_us=A p99_us=B"
//   bench_tunnel ports N               N loopback ports that were free a moment ago
//   bench_tunnel soak SECONDS STREAMS RESTART
//                                      STREAMS checked downloads at a time through one tunnel
//                                      while the sshd restarts every RESTART seconds (and is
//                                      frozen once); prints the figures, fails on a lost stream
//
// The source server answers a request of 8 bytes (a big-endian byte count) with that many bytes
// of a fixed pseudo-random pattern and then closes; the loads check every byte they receive.
// Only loopback addresses are used.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "sshclient/hostkey.h"
#include "sshclient/hostkey_algos.h"
#include "sshd.h"
#include "tunnel/tunnel.h"
#include "util/memory.h"

using namespace orvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr std::size_t kPattern = 1u << 20;
constexpr std::size_t kChunk = 256u << 10;

const std::vector<char>& pattern() {
    static const std::vector<char> p = [] {
        std::mt19937_64 rng(20240611);
        std::vector<char> v(kPattern);
        for (std::size_t i = 0; i < v.size(); i += 8) {
            std::uint64_t x = rng();
            std::memcpy(v.data() + i, &x, 8);
        }
        return v;
    }();
    return p;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "bench_tunnel: %s\n", what.c_str());
    return 1;
}

// Blocks the stop signals for every thread made from here on, so that one sigwait sees them.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

void waitForStop(const sigset_t& set) {
    int sig = 0;
    sigwait(&set, &sig);
}

int connectLocal(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- source server -------------------------------------------------------------------------

class Source {
public:
    Source() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 128);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                std::thread([c] { serve(c); }).detach();
            }
        }).detach();
    }
    int port() const { return port_; }

private:
    static void serve(int fd) {
        unsigned char req[8];
        std::size_t got = 0;
        while (got < sizeof req) {
            ssize_t n = ::read(fd, req + got, sizeof req - got);
            if (n <= 0) {
                ::close(fd);  // a reachability probe, or a client that went away
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        std::uint64_t size = 0;
        for (unsigned char b : req) size = (size << 8) | b;
        const auto& p = pattern();
        std::uint64_t sent = 0;
        while (sent < size) {
            const std::size_t off = sent % kPattern;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPattern - off, size - sent));
            if (!writeAll(fd, p.data() + off, std::min(n, kChunk))) break;
            sent += std::min(n, kChunk);
        }
        ::shutdown(fd, SHUT_WR);
        char sink[256];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }

    int fd_ = -1;
    int port_ = 0;
};

// One download of `size` bytes, every byte checked; an empty text on success.
std::string download(int port, std::uint64_t size) {
    int fd = connectLocal(port);
    if (fd < 0) return "connect failed";
    unsigned char req[8];
    for (int i = 7; i >= 0; --i) req[7 - i] = static_cast<unsigned char>(size >> (8 * i));
    if (!writeAll(fd, reinterpret_cast<const char*>(req), sizeof req)) {
        ::close(fd);
        return "request failed";
    }
    std::vector<char> buf(kChunk);
    const auto& p = pattern();
    std::uint64_t got = 0;
    std::string err;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const std::size_t off = (got + done) % kPattern;
            const std::size_t len = std::min<std::size_t>(kPattern - off, static_cast<std::size_t>(n) - done);
            if (std::memcmp(buf.data() + done, p.data() + off, len) != 0) err = "corrupt bytes";
            done += len;
        }
        got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (!err.empty()) return err;
    if (got != size) return "received " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
    return {};
}

// ---- modes ---------------------------------------------------------------------------------

int envMode(const fs::path& dir, const std::string& cipher) {
    const sigset_t stop = stopSignals();
    pattern();
    auto sshd = testing::Sshd::Start({.extraConfig = {"Ciphers " + cipher}});
    if (!sshd) return fail("sshd: " + sshd.error().text());
    const fs::path key = dir / "id_ed25519";
    if (auto s = testing::generateKey(key, "ed25519"); !s) return fail("ssh-keygen: " + s.error().text());
    if (auto s = (*sshd)->authorize(testing::publicKeyLine(key.string() + ".pub")); !s) return fail(s.error().text());
    std::ofstream(dir / "known_hosts")
        << "[127.0.0.1]:" << (*sshd)->port() << " " << (*sshd)->hostPublicKey("ed25519") << "\n";
    Source source;
    {
        std::ofstream env(dir / "env.tmp");
        env << "SSH_PORT=" << (*sshd)->port() << "\nSSH_USER=" << (*sshd)->user() << "\nSOURCE_PORT=" << source.port()
            << "\n";
    }
    fs::rename(dir / "env.tmp", dir / "env");
    waitForStop(stop);
    return 0;
}

// With `jump` the tunnel goes through the same sshd twice: the first connection is the jump host
// and forwards the second one's traffic, so every byte is encrypted and carried twice.
int tunnelMode(const fs::path& dir, int local, int remote, bool jump) {
    const sigset_t stop = stopSignals();
    std::ifstream envFile(dir / "env");
    std::string line, user;
    int sshPort = 0;
    while (std::getline(envFile, line)) {
        if (line.starts_with("SSH_PORT=")) sshPort = std::stoi(line.substr(9));
        if (line.starts_with("SSH_USER=")) user = line.substr(9);
    }
    auto hosts = sshclient::NewHostKeyStore((dir / "known_hosts").string(), {});
    if (!hosts) return fail("known_hosts: " + hosts.error().text());
    tunnel::Config cfg;
    cfg.id = "bench";
    cfg.ssh.host = "127.0.0.1";
    cfg.ssh.port = sshPort;
    cfg.ssh.user = user;
    cfg.ssh.authMethod = "privatekey";
    cfg.ssh.privateKeyPath = (dir / "id_ed25519").string();
    if (auto s = sshclient::Apply(hosts->get(), &cfg.ssh); !s) return fail("host keys: " + s.error().text());
    if (jump) cfg.ssh.jump = std::make_shared<sshclient::Config>(cfg.ssh);
    cfg.remoteHost = "127.0.0.1";
    cfg.remotePort = remote;
    cfg.localPort = local;
    auto t = tunnel::Tunnel::New(std::move(cfg));
    if (!t) return fail(t.error().text());
    if (auto s = (*t)->Start(util::Context::background()); !s) return fail("start: " + s.error().text());
    std::printf("ready\n");
    std::fflush(stdout);
    waitForStop(stop);
    (*t)->Stop();
    return 0;
}

int bulkMode(int port, std::uint64_t mib) {
    auto t0 = Clock::now();
    auto err = download(port, mib << 20);
    auto t1 = Clock::now();
    if (!err.empty()) return fail(err);
    std::printf("ms=%.3f\n", Ms(t1 - t0).count());
    return 0;
}

int parallelMode(int port, int n, std::uint64_t mib) {
    std::vector<std::string> errors(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { errors[static_cast<std::size_t>(i)] = download(port, mib << 20); });
    for (auto& t : threads) t.join();
    auto t1 = Clock::now();
    for (const auto& e : errors) {
        if (!e.empty()) return fail(e);
    }
    std::printf("ms=%.3f\n", Ms(t1 - t0).count());
    return 0;
}

int httpMode(int port, int count) {
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    char buf[4096];
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto r0 = Clock::now();
        int fd = connectLocal(port);
        if (fd < 0) return fail("connect failed");
        if (!writeAll(fd, request.data(), request.size())) return fail("request failed");
        std::string reply;
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (!reply.starts_with("HTTP/1.1 200")) return fail("unexpected reply: " + reply.substr(0, 40));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
    }
    auto t1 = Clock::now();
    std::sort(us.begin(), us.end());
    std::printf("ms=%.3f p50_us=%.1f p99_us=%.1f\n", Ms(t1 - t0).count(), us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)]);
    return 0;
}

// ---- soak ----------------------------------------------------------------------------------

long procStatusKiB(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

// Bytes the allocator hands out right now, over all its arenas. Unlike the resident size, this
// does not grow when freed memory stays with a thread's arena, so a rise here is a leak.
long heapInUseKiB() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

long openDescriptors(pid_t pid) {
    long n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

// What the soak and the tunnel's own process share: the tunnel's state, and requests the tunnel's
// process answers (its heap in use, a trim of its free memory, the end).
struct SoakShared {
    std::atomic<int> connected{0};
    std::atomic<int> request{0};  // 1 heap, 2 trim, 3 quit; back to 0 once answered
    std::atomic<long> heapKiB{0};
};

// The tunnel's process: runs the tunnel and answers the soak's requests until told to quit.
[[noreturn]] void runSoakTunnel(tunnel::Config cfg, SoakShared* shared) {
    auto t = tunnel::Tunnel::New(std::move(cfg));
    if (!t) {
        std::fprintf(stderr, "tunnel: %s\n", t.error().text().c_str());
        ::_exit(1);
    }
    if (auto st = (*t)->Start(util::Context::background()); !st) {
        std::fprintf(stderr, "tunnel start: %s\n", st.error().text().c_str());
        ::_exit(1);
    }
    for (;;) {
        auto st = (*t)->Status();
        shared->connected = st.state == tunnel::kConnected && st.sshConnected ? 1 : 0;
        switch (shared->request.load()) {
            case 1:
                shared->heapKiB = heapInUseKiB();
                shared->request = 0;
                break;
            case 2:
                ::malloc_trim(0);
                shared->request = 0;
                break;
            case 3:
                (*t)->Stop();
                shared->request = 0;
                ::_exit(0);
            default:
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// `streams` downloads at a time through one tunnel for `seconds`, every byte checked, while the
// sshd is stopped and started again every `restartEvery` seconds and its connection processes are
// frozen (SIGSTOP) once, for three keepalive periods. A stream counts as lost when it failed
// although it started after the tunnel was connected again and ended before the next disruption.
// The tunnel runs in a process of its own, so that its memory and descriptors are measured apart
// from the streams' and the data source's threads. Fails when such a stream exists or when the
// tunnel's descriptors grew.
int soakMode(int seconds, int streams, int restartEvery) {
    std::signal(SIGPIPE, SIG_IGN);
    pattern();
    auto sshd = testing::Sshd::Start({.passwordAuthentication = false});
    if (!sshd) return fail("sshd: " + sshd.error().text());
    testing::TempDir dir("orvanta-soak");
    const fs::path key = dir.path() / "id_ed25519";
    if (auto st = testing::generateKey(key, "ed25519"); !st) return fail("ssh-keygen: " + st.error().text());
    if (auto st = (*sshd)->authorize(testing::publicKeyLine(key.string() + ".pub")); !st) return fail(st.error().text());
    std::ofstream(dir.path() / "known_hosts")
        << "[127.0.0.1]:" << (*sshd)->port() << " " << (*sshd)->hostPublicKey("ed25519") << "\n";
    Source source;
    auto hosts = sshclient::NewHostKeyStore((dir.path() / "known_hosts").string(), {});
    if (!hosts) return fail("known_hosts: " + hosts.error().text());
    int local = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        local = ntohs(a.sin_port);
        ::close(fd);
    }
    tunnel::Config cfg;
    cfg.id = "soak";
    cfg.ssh.host = "127.0.0.1";
    cfg.ssh.port = (*sshd)->port();
    cfg.ssh.user = (*sshd)->user();
    cfg.ssh.authMethod = "privatekey";
    cfg.ssh.privateKeyPath = key.string();
    if (auto st = sshclient::Apply(hosts->get(), &cfg.ssh); !st) return fail("host keys: " + st.error().text());
    cfg.remoteHost = "127.0.0.1";
    cfg.remotePort = source.port();
    cfg.localPort = local;
    cfg.keepalive = std::chrono::seconds(2);
    cfg.maxReconnects = 1000;
    cfg.reconnectBase = std::chrono::milliseconds(200);
    void* mem = ::mmap(nullptr, sizeof(SoakShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return fail("mmap failed");
    auto* shared = new (mem) SoakShared();
    const pid_t child = ::fork();
    if (child < 0) return fail("fork failed");
    if (child == 0) runSoakTunnel(std::move(cfg), shared);
    auto connected = [&] { return shared->connected.load() == 1; };
    // Asks the tunnel's process and waits for its answer.
    auto ask = [&](int what) {
        shared->request = what;
        while (shared->request.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    {
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (!connected() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!connected()) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return fail("the tunnel did not connect");
        }
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long fdsStart = openDescriptors(child);
    // Memory is compared between a warm moment (the streams running, before any disruption) and the
    // end, so that the first connections' buffers do not count as growth.
    long rssStart = -1;
    long heapStart = -1;

    struct Outcome {
        Clock::time_point start, end;
        bool ok;
        std::uint64_t bytes;
    };
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> disruptions;  // start, connected again
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < streams; ++i) {
        workers.emplace_back([&, i] {
            std::uint64_t size = (256u << 10) + static_cast<std::uint64_t>(i) * 4096;
            while (!stop) {
                const auto t0 = Clock::now();
                const bool ok = download(local, size).empty();
                std::lock_guard lock(mu);
                outcomes.push_back({t0, Clock::now(), ok, ok ? size : 0});
            }
        });
    }

    const auto begin = Clock::now();
    const auto until = begin + std::chrono::seconds(seconds);
    bool frozen = false;
    auto nextRestart = begin + std::chrono::seconds(restartEvery);
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (rssStart < 0 && Clock::now() - begin >= std::chrono::seconds(restartEvery) / 2) {
            rssStart = procStatusKiB(child, "VmRSS:");
            ask(1);
            heapStart = shared->heapKiB;
        }
        if (Clock::now() < nextRestart) continue;
        const auto d0 = Clock::now();
        if (!frozen && Clock::now() - begin >= std::chrono::seconds(seconds) / 2) {
            // Frozen once: the tunnel must notice the silent link by its keepalives.
            frozen = true;
            auto pids = (*sshd)->connectionPids();
            for (pid_t p : pids) ::kill(p, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(6));
            for (pid_t p : pids) ::kill(p, SIGCONT);
        } else {
            (void)(*sshd)->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (auto st = (*sshd)->start(); !st) return fail("sshd restart: " + st.error().text());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (!connected() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        disruptions.emplace_back(d0, Clock::now());
        nextRestart = Clock::now() + std::chrono::seconds(restartEvery);
    }
    const long rssEnd = procStatusKiB(child, "VmRSS:");
    ask(1);
    const long heapEnd = shared->heapKiB;
    // What of the rise is free memory the allocator kept: hand it back and look again.
    ask(2);
    const long rssTrimmed = procStatusKiB(child, "VmRSS:");
    stop = true;
    for (auto& w : workers) w.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long fdsEnd = openDescriptors(child);
    shared->request = 3;
    ::waitpid(child, nullptr, 0);

    std::sort(outcomes.begin(), outcomes.end(), [](const Outcome& a, const Outcome& b) { return a.end < b.end; });
    std::uint64_t bytes = 0;
    long ok = 0, failed = 0, lost = 0;
    double longestGap = 0;
    Clock::time_point lastOk = begin;
    for (const auto& o : outcomes) {
        if (o.ok) {
            ++ok;
            bytes += o.bytes;
            longestGap = std::max(longestGap, Ms(o.end - lastOk).count());
            lastOk = o.end;
            continue;
        }
        ++failed;
        // Lost: started with the tunnel connected after the latest disruption, ended before the next.
        bool calm = true;
        for (const auto& [d0, d1] : disruptions) {
            if (o.start < d1 && o.end > d0) calm = false;
        }
        if (calm) ++lost;
    }
    int reconnects = 0;
    for (const auto& [d0, d1] : disruptions) reconnects += d1 > d0 ? 1 : 0;
    const char* arenas = std::getenv("MALLOC_ARENA_MAX");  // set by hand, else the program's cap
    std::printf("soak: %d s, %d streams, %zu disruptions (%d reconnected), %.1f MiB moved in %ld streams, "
                "%ld failed during disruptions, %ld lost or corrupted outside them, longest gap %.0f ms, "
                "tunnel process: rss %ld -> %ld KiB (%ld KiB once free memory is handed back), heap in use %ld -> %ld KiB, "
                "fds %ld -> %ld, allocator arenas at most %s\n",
                seconds, streams, disruptions.size(), reconnects, static_cast<double>(bytes) / (1u << 20), ok,
                failed - lost, lost, longestGap, rssStart, rssEnd, rssTrimmed, heapStart, heapEnd, fdsStart, fdsEnd,
                arenas ? arenas : std::to_string(util::kAllocatorArenas).c_str());
    if (lost > 0) return fail("streams were lost outside disruptions");
    if (fdsEnd > fdsStart) return fail("descriptors grew");
    return 0;
}

int portsMode(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return fail("no free port");
        }
        std::printf("%d\n", ntohs(a.sin_port));
        fds.push_back(fd);  // held until all are chosen, so they differ
    }
    for (int fd : fds) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    // Our tunnel runs with the allocator set up as the program sets it up.
    if (!a.empty() && (a[0] == "tunnel" || a[0] == "soak")) util::limitAllocatorArenas();
    try {
        if (a.size() == 3 && a[0] == "env") return envMode(a[1], a[2]);
        if (a.size() == 4 && a[0] == "soak") return soakMode(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]));
        if ((a.size() == 4 || (a.size() == 5 && a[4] == "jump")) && a[0] == "tunnel") {
            return tunnelMode(a[1], std::stoi(a[2]), std::stoi(a[3]), a.size() == 5);
        }
        if (a.size() == 3 && a[0] == "bulk") return bulkMode(std::stoi(a[1]), std::stoull(a[2]));
        if (a.size() == 4 && a[0] == "parallel") return parallelMode(std::stoi(a[1]), std::stoi(a[2]), std::stoull(a[3]));
        if (a.size() == 3 && a[0] == "http") return httpMode(std::stoi(a[1]), std::stoi(a[2]));
        if (a.size() == 2 && a[0] == "ports") return portsMode(std::stoi(a[1]));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    std::fprintf(stderr,
                 "usage: bench_tunnel env DIR CIPHER | tunnel DIR LOCAL REMOTE [jump] | bulk PORT MIB | "
                 "parallel PORT N MIB | http PORT COUNT | ports N\n");
    return 2;
}
