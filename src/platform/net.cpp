/*
 * Wraps descriptor and socket calls so that callers see the same behaviour whichever system calls
 * are used. The Linux branches pass flags within the creating call, while the others create the
 * descriptor first and then adjust it through the fcntl helpers. WakeFd turns a notification into
 * a readable descriptor, and CancelFd ties one to a context's cancellation.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#if defined(__linux__) && !defined(ORVANTA_POSIX_FALLBACKS)
#include <sys/eventfd.h>
// The functions below test this macro rather than __linux__, so one build switch moves them
// together.
#define ORVANTA_LINUX_CALLS 1
#endif

namespace orvanta::platform {

namespace {

[[maybe_unused]] void setCloseOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

void setNonBlocking(int fd) {
    // The current flags are read first because F_SETFL replaces the whole set.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

WakeFd::WakeFd() {
#ifdef ORVANTA_LINUX_CALLS
    // The counter starts at 0, so the descriptor is not readable until the first notify.
    read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
#else
    int p[2];
    // On failure both members stay empty and valid() reports false.
    if (::pipe(p) != 0) return;
    read_.reset(p[0]);
    write_.reset(p[1]);
    // Both ends must be non-blocking: the read end so that drain stops at an empty pipe, the write
    // end so that notify cannot hang on a full one.
    for (int fd : p) {
        setCloseOnExec(fd);
        setNonBlocking(fd);
    }
#endif
}

void WakeFd::notify() const {
#ifdef ORVANTA_LINUX_CALLS
    // An eventfd takes an 8-byte number and adds it to its counter, so three notifies before a
    // drain leave 3.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(read_.get(), &one, sizeof one);
#else
    // A full pipe is readable already.
    const char one = 1;
    [[maybe_unused]] auto n = ::write(write_.get(), &one, sizeof one);
#endif
}

void WakeFd::drain() const {
#ifdef ORVANTA_LINUX_CALLS
    std::uint64_t count;
    // One read returns the whole count and resets it to 0.
    [[maybe_unused]] auto n = ::read(read_.get(), &count, sizeof count);
#else
    char buf[64];
    // Reads until the pipe is empty: 100 pending bytes come as 64, then 36, then a failing read
    // ends the loop.
    while (::read(read_.get(), buf, sizeof buf) > 0) {
    }
#endif
}

CancelFd::CancelFd(const util::Context& ctx) : wake_(std::make_shared<WakeFd>()) {
    // The callback holds its own share of the WakeFd, so the descriptor outlives this object if a
    // notify is still running.
    reg_ = ctx.onCancel([wake = wake_] { wake->notify(); });
}

util::UniqueFd openSocket(int domain, int type, bool nonBlocking) {
#ifdef ORVANTA_LINUX_CALLS
    return util::UniqueFd(::socket(domain, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
#else
    util::UniqueFd fd(::socket(domain, type, 0));
    // Returning before the helpers run keeps the errno of socket().
    if (!fd) return fd;
    setCloseOnExec(fd.get());
    if (nonBlocking) setNonBlocking(fd.get());
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
#endif
}

bool socketPair(util::UniqueFd& a, util::UniqueFd& b) {
    int p[2];
#ifdef ORVANTA_LINUX_CALLS
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return false;
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) return false;
    for (int fd : p) {
        setCloseOnExec(fd);
#ifdef SO_NOSIGPIPE
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    }
#endif
    // The outputs are assigned only after success, so a failure leaves a and b as they were.
    a.reset(p[0]);
    b.reset(p[1]);
    return true;
}

int acceptConnection(int listenFd) {
#ifdef ORVANTA_LINUX_CALLS
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) return fd;
    setCloseOnExec(fd);
    setNonBlocking(fd);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
#endif
}

void quickAck([[maybe_unused]] int fd) {
#if defined(ORVANTA_LINUX_CALLS) && defined(TCP_QUICKACK)
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t size, int flags) {
#if defined(ORVANTA_LINUX_CALLS) && defined(MSG_NOSIGNAL)
    return ::send(fd, data, size, flags | MSG_NOSIGNAL);
#else
#ifndef SO_NOSIGPIPE
    // Nothing per socket or per call: the program ignores the signal and sees EPIPE instead.
    static std::once_flag once;
    // Runs once, at the first send, and changes the signal's handling for the whole process.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
#endif
    return ::send(fd, data, size, flags);
#endif
}

}  // namespace orvanta::platform
