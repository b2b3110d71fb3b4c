#pragma once
// The socket calls that differ between systems, each with a plain POSIX form beside the Linux
// one. Building with ORVANTA_POSIX_FALLBACKS uses the plain forms on Linux too, so the tests run
// over them as they would on macOS.

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "util/context.h"
#include "util/fd.h"

namespace orvanta::platform {

// A descriptor for poll loops that turns readable once notified and stays so until drained: an
// eventfd on Linux, a non-blocking pipe elsewhere.
class WakeFd {
public:
    WakeFd();
    bool valid() const { return read_.valid(); }
    int fd() const { return read_.get(); }
    // Safe from any thread, and from a signal handler.
    void notify() const;
    void drain() const;

private:
    util::UniqueFd read_;
    util::UniqueFd write_;  // the pipe's other end; unused with an eventfd
};

// A descriptor that turns readable when the context is cancelled (not when its deadline passes:
// poll loops bound themselves by the deadline).
class CancelFd {
public:
    explicit CancelFd(const util::Context& ctx);
    bool valid() const { return wake_->valid(); }
    int fd() const { return wake_->fd(); }

private:
    std::shared_ptr<WakeFd> wake_;
    util::Context::Registration reg_;
};

// A close-on-exec socket, non-blocking when asked; invalid with errno set on failure.
util::UniqueFd openSocket(int domain, int type, bool nonBlocking);
// A close-on-exec connected pair of local stream sockets; false with errno set on failure.
bool socketPair(util::UniqueFd& a, util::UniqueFd& b);
// Takes one connection from a listener as a close-on-exec, non-blocking socket; -1 with errno
// set on failure.
int acceptConnection(int listenFd);

void setNonBlocking(int fd);

// Asks for immediate acknowledgements on a TCP socket where the system can (Linux re-arms delayed
// ACKs, so this is asked again after each read); nothing elsewhere.
void quickAck(int fd);

// send() that never raises SIGPIPE for a peer that has gone: MSG_NOSIGNAL, or else SO_NOSIGPIPE on
// the socket, or else SIGPIPE ignored for the whole program.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size, int flags = 0);

}  // namespace orvanta::platform
