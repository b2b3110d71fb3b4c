#pragma once
// One authenticated SSH connection and the operations the program runs over it: forwarded TCP
// streams, reachability probes, keepalives and one remote command fed from memory.
//
// libssh sessions are not thread-safe, so each connection is an actor: one I/O thread owns the
// session and all its channels in non-blocking mode and serves requests that other threads post.
// Every public operation of Client is safe to call from several threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sshclient/config.h"
#include "util/context.h"
#include "util/failure.h"
#include "util/fd.h"

namespace orvanta::sshclient {

// A local socket carried over a direct-tcpip channel by the connection's I/O thread.
class Forwarded {
public:
    // Blocks until both directions have finished (or the stream was torn down) and the local
    // socket is closed.
    void wait();
    // Waits at most until the context ends; true when the stream has finished.
    bool wait(const util::Context& ctx);
    bool done() const;
    // Tears the stream down now, both ways. Returns at once.
    void close();

    struct State;
    explicit Forwarded(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

class Client {
public:
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // A stream to host:port as seen from the SSH server: the caller's end of a local socket pair
    // whose other end the I/O thread carries over the channel. Half-close passes both ways
    // (shutdown(SHUT_WR) on it sends EOF to the remote side, and the remote EOF reads as EOF).
    util::Result<util::UniqueFd> DialTCP(const util::Context& ctx, std::string_view host, int port);

    // Carries an already connected local socket (such as an accepted connection) to host:port.
    // The socket is handed over in every case; on failure it has been closed.
    util::Result<std::shared_ptr<Forwarded>> Forward(const util::Context& ctx, std::string_view host, int port,
                                                     util::UniqueFd local);

    // Opens a forwarded channel to host:port and closes it at once.
    util::Status Probe(const util::Context& ctx, std::string_view host, int port);

    // One keepalive request (on the jump host's connection too, when there is one); fails when
    // nothing comes back within 10 seconds.
    util::Status KeepAlive();

    // Blocks until the connection has ended and returns why. A lost jump host ends the connection
    // through it as well.
    util::Failure Wait();

    // Runs one command with `input` on its standard input; output is discarded.
    util::Status ExecStdin(std::string_view command, std::span<const std::uint8_t> input,
                           const util::Context& ctx = util::Context::background());

    // Ends the connection, and then the jump host's. Only the first call does anything; later
    // calls return success.
    util::Status Close();

    struct Actor;

private:
    friend util::Result<std::shared_ptr<Client>> Dial(const util::Context& ctx, Config config);
    explicit Client(std::shared_ptr<Actor> actor);

    std::shared_ptr<Actor> actor_;
    std::shared_ptr<Client> via_;  // the jump host's connection carrying this one, if any
};

// Opens and authenticates one SSH connection. The context bounds the whole dial, through the jump
// host too; a failure on the way to the jump host carries a JumpHostError.
util::Result<std::shared_ptr<Client>> Dial(const util::Context& ctx, Config config);

inline constexpr std::size_t kMaxCommandInput = 16384;
inline constexpr std::chrono::seconds kKeepAliveWindow{10};

}  // namespace orvanta::sshclient
