// Fuzzes the health check's reading of a reply: a loopback server answers the check's request
// with the input's bytes and closes. Whatever arrives, the check ends within its time limit, its
// failure text is valid UTF-8 (it reaches the page), and it succeeds only for a final status 200.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "connect/health.h"
#include "fuzz_util.h"
#include "util/context.h"

using namespace orvanta;
using fuzz::require;

namespace {

// Serves one reply per connection: reads the request's head, writes the reply, closes.
class ReplyServer {
public:
    ReplyServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        require(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        require(::listen(fd_, 16) == 0);
        socklen_t len = sizeof addr;
        require(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        port_ = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    void setReply(std::string_view reply) {
        std::lock_guard lock(mu_);
        reply_.assign(reply);
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard lock(mu_);
                reply = reply_;
            }
            std::size_t off = 0;
            while (off < reply.size()) {
                ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::string reply_;
};

// Whether the reply's final head (the first one whose status is not 1xx) has a status line that
// says 200. Only heads are read: a body may hold anything, "HTTP/" lines included.
bool claims200(std::string_view reply) {
    std::size_t at = 0;
    while (at < reply.size()) {
        std::size_t eol = reply.find('\n', at);
        if (eol == std::string_view::npos) return false;
        std::string_view status = reply.substr(at, eol - at);
        if (!status.starts_with("HTTP/")) return false;
        std::size_t space = status.find(' ');
        if (space == std::string_view::npos) return false;
        std::string_view code = status.substr(space + 1, 3);
        // Skip the head's header lines up to its blank line.
        at = eol + 1;
        for (;;) {
            eol = reply.find('\n', at);
            if (eol == std::string_view::npos) return false;
            std::string_view line = reply.substr(at, eol - at);
            at = eol + 1;
            if (line.empty() || line == "\r") break;
        }
        if (!code.starts_with('1')) return code == "200";
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ReplyServer server;
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    server.setReply(reply);

    constexpr auto kLimit = std::chrono::milliseconds(2000);
    const auto started = std::chrono::steady_clock::now();
    util::Status st = connect::healthzWithin(util::Context::background(), server.address(), kLimit);
    const auto took = std::chrono::steady_clock::now() - started;

    require(took < kLimit + std::chrono::milliseconds(1000));
    if (st) {
        require(reply.starts_with("HTTP/") && claims200(reply));
    } else {
        require(fuzz::validUTF8(st.error().text()));
    }
    return 0;
}
