/*
 * Prepares the single login method of a connection and turns login failures into errors fit for
 * the user. authMethod copies the password, loads a private key from disk, or dials the agent and
 * asks it to list its identities. The agent exchange waits on the socket and a cancellation
 * descriptor together, under one deadline for the whole exchange. Key bytes are wiped after use,
 * and the password and passphrase are removed from failure texts before these are classified or
 * passed on.
 */
#include "sshclient/auth.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net.h"
#include "sshclient/errors.h"

namespace orvanta::sshclient {

using util::Failure;
using util::Result;
using Clock = std::chrono::steady_clock;

void KeyFree::operator()(ssh_key_struct* key) const noexcept { ssh_key_free(key); }

namespace {

Failure keyInvalid(std::string text) { return toFailure(AuthError{"key_invalid", Failure(std::move(text))}); }

Failure agentUnavailable(Failure cause) { return toFailure(AuthError{"agent_unavailable", std::move(cause)}); }

// Go's %q for the texts that reach the user: quotes, backslashes and control bytes escaped.
std::string goQuoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes from 0x80 up stay out of this branch because c is unsigned, so UTF-8 text
            // passes unchanged. Byte 0x1b becomes the four characters \x1b, which with the
            // terminator fill the buffer exactly.
            if (c < 0x20 || c == 0x7f) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
    // An empty needle matches at every position, so without this check an unset password would
    // make the loop run on.
    if (what.empty()) return;
    // The search resumes after the inserted text. Otherwise a password of "a" would be found again
    // inside "[redacted]" and the loop would not end.
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
        s.replace(pos, what.size(), with);
    }
}

// The key file's bytes, cleared when dropped: they hold the private key.
class KeyText {
public:
    // Clears the current size alone, so bytes that a resize cuts off must be wiped before it.
    ~KeyText() { util::secureZero(bytes_.data(), bytes_.size()); }
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

// Records that libssh needed a passphrase, and gives it none, so that an encrypted key never
// reaches OpenSSL's own terminal prompt.
int refusePassphrase(const char*, char*, std::size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    // A negative result makes the import fail; the flag is what later tells an encrypted key from
    // a damaged one.
    return -1;
}

// Waits until `fd` is ready for `events`; false at the deadline, on cancellation (`cancelFd`
// turns readable) or on a poll failure.
bool waitFd(int fd, short events, int cancelFd, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that a remainder below one millisecond still waits instead of spinning
        // with a zero timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        // The cap keeps the value within int. A wait that ends early with nothing ready, or is
        // interrupted, goes round again with the time left recomputed.
        int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n < 0 && errno != EINTR) return false;
        // Cancellation wins when both descriptors are ready. An error or hang-up on fd counts as
        // ready and shows in the send or receive that follows.
        if (n > 0) return p[1].revents == 0;
    }
}

bool writeAll(int fd, int cancelFd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!waitFd(fd, POLLOUT, cancelFd, deadline)) return false;
        // Non-blocking even after a successful wait, since a blocking call could outlast the
        // deadline. Partial sends are normal and the loop continues with the rest; after a failure
        // part of the data may already be sent.
        ssize_t n = platform::sendNoSignal(fd, data, size, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, int cancelFd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!waitFd(fd, POLLIN, cancelFd, deadline)) return false;
        ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        // The peer closed the connection before all the bytes asked for had arrived.
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t be32(const std::uint8_t* p) {
    // Widened before shifting, because a first byte of 0x80 or more would overflow a signed int.
    // Bytes 0, 0, 1, 2 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// Tries the key without a passphrase first, so a plain key loads even when a passphrase is
// configured; the passphrase is used just for a key that proves encrypted.
Result<PrivateKey> signerFromFile(std::string_view path, const util::Secret& passphrase) {
    if (path.empty()) return util::fail(keyInvalid("private key path is required"));
    const std::string p(path);
    // The system's reason is left out: it would only repeat the path.
    auto unreadable = [&p] { return util::fail(keyInvalid("cannot read private key " + p)); };

    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return unreadable();
    if (st.st_size > static_cast<off_t>(kMaxPrivateKeyFile)) return util::fail(keyInvalid("private key file is too large"));

    // Lives until the function returns because a second import may need the text. The buffer gets
    // its full size once, before reading, so no reallocation leaves an uncleared copy behind.
    KeyText text;
    {
        util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return unreadable();
        // One byte past the limit tells a file that grew since stat from one that fits.
        text.bytes().resize(kMaxPrivateKeyFile + 1);
        std::size_t got = 0;
        bool failed = false;
        // A read may return less than asked for, so reading goes on until end of file, an error or
        // a full buffer.
        while (got < text.bytes().size()) {
            ssize_t n = ::read(fd.get(), text.bytes().data() + got, text.bytes().size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        fd.reset();
        if (failed) return unreadable();
        if (got > kMaxPrivateKeyFile) return util::fail(keyInvalid("private key file is too large"));
        util::secureZero(text.bytes().data() + got, text.bytes().size() - got);
        text.bytes().resize(got);
    }

    ssh_key raw = nullptr;
    bool asked = false;
    int rc = ssh_pki_import_privkey_base64(text.bytes().c_str(), nullptr, refusePassphrase, &asked, &raw);
    // Takes ownership at once, so that each return below frees the key.
    PrivateKey key(raw);
    if (rc != SSH_OK) {
        key.reset();
        // libssh asks for a passphrase only for an encrypted key; PEM headers say so as well.
        bool encrypted = asked || text.bytes().find("ENCRYPTED") != std::string::npos;
        if (!encrypted) return util::fail(keyInvalid("could not parse the private key"));
        if (passphrase.empty()) return util::fail(toFailure(AuthError{"passphrase_required", std::nullopt}));
        raw = nullptr;
        rc = ssh_pki_import_privkey_base64(text.bytes().c_str(), passphrase.c_str(), nullptr, nullptr, &raw);
        key.reset(raw);
        if (rc != SSH_OK) return util::fail(keyInvalid("could not decrypt the private key"));
    }
    // Checked after either import, so a caller that gets a value can rely on a non-null private
    // key.
    if (!key || ssh_key_is_private(key.get()) != 1) return util::fail(keyInvalid("could not use the private key"));
    return key;
}

Result<std::size_t> agentIdentityCount(const util::Context& ctx, int fd, Clock::time_point deadline) {
    constexpr std::uint8_t kRequestIdentities = 11;
    constexpr std::uint8_t kIdentitiesAnswer = 12;
    constexpr std::uint32_t kMaxReply = 256 * 1024;
    auto failed = [] { return util::fail("the SSH agent did not return identities"); };

    platform::CancelFd cancel(ctx);
    if (!cancel.valid()) return failed();
    // A big-endian length of 1, then the one-byte message type.
    const std::array<std::uint8_t, 5> request{0, 0, 0, 1, kRequestIdentities};
    if (!writeAll(fd, cancel.fd(), request.data(), request.size(), deadline)) return failed();
    std::array<std::uint8_t, 4> head{};
    if (!readAll(fd, cancel.fd(), head.data(), head.size(), deadline)) return failed();
    const std::uint32_t len = be32(head.data());
    // The smallest answer is the type byte and a four-byte count. The upper bound is checked
    // before the peer's length is used to allocate memory.
    if (len < 5 || len > kMaxReply) return failed();
    std::vector<std::uint8_t> body(len);
    if (!readAll(fd, cancel.fd(), body.data(), body.size(), deadline)) return failed();
    if (body[0] != kIdentitiesAnswer) return failed();

    const std::uint32_t count = be32(body.data() + 1);
    std::size_t pos = 5;
    for (std::uint32_t i = 0; i < count; ++i) {
        for (int field = 0; field < 2; ++field) {  // key blob, comment
            // pos never exceeds the body size, so the subtraction cannot wrap, whereas adding an
            // untested length to pos might. With one identity, a 3-byte blob and a 2-byte comment,
            // pos goes 5, 9, 12, 16, 18, the size of the body. An inflated count soon fails here,
            // as each identity takes at least 8 bytes.
            if (body.size() - pos < 4) return failed();
            std::uint32_t n = be32(body.data() + pos);
            pos += 4;
            if (body.size() - pos < n) return failed();
            pos += n;
        }
    }
    return static_cast<std::size_t>(count);
}

Result<AuthMethod> authMethod(const util::Context& ctx, const Config& config, Clock::time_point deadline) {
    AuthMethod m;
    if (config.authMethod == "password") {
        if (config.password.empty()) return util::fail(toFailure(AuthError{"password_required", std::nullopt}));
        m.kind = AuthMethod::Kind::Password;
        m.password = config.password;
        return m;
    }
    if (config.authMethod == "privatekey") {
        auto key = signerFromFile(config.privateKeyPath, config.passphrase);
        if (!key) return std::unexpected(key.error());
        m.kind = AuthMethod::Kind::PrivateKey;
        m.key = std::move(*key);
        return m;
    }
    if (config.authMethod == "agent") {
        if (!config.agentDial) return util::fail(agentUnavailable(Failure("no SSH agent dialer is configured")));
        auto conn = config.agentDial();
        if (!conn) return util::fail(agentUnavailable(conn.error()));
        if (!conn->valid()) return util::fail(agentUnavailable(Failure("SSH agent is not available")));
        auto count = agentIdentityCount(ctx, conn->get(), deadline);
        // Asked before the count is looked at: a cancelled wait also comes back as a failed count,
        // and would otherwise be reported as an unavailable agent.
        if (auto e = ctx.err()) return util::fail(*e);
        if (!count) return util::fail(agentUnavailable(count.error()));
        if (*count == 0) return util::fail(agentUnavailable(Failure("the SSH agent has no identities")));
        m.kind = AuthMethod::Kind::Agent;
        // The connection that answered is the one kept; on the returns above it closes with conn.
        m.agent = std::move(*conn);
        m.agentIdentities = *count;
        return m;
    }
    // Names are compared exactly, so "Password" also ends here.
    return util::fail("unsupported SSH authentication method " + goQuoted(config.authMethod));
}

bool attemptedMethod(std::string_view text, std::string_view method) {
    constexpr std::string_view marker = "attempted methods [";
    auto start = text.find(marker);
    if (start == std::string_view::npos) return false;
    auto rest = text.substr(start + marker.size());
    auto end = rest.find(']');
    if (end == std::string_view::npos) return false;
    rest = rest.substr(0, end);
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        std::size_t j = i;
        while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
        // Whole words are compared: "[none password]" lists "password", but "[none password-x]"
        // does not.
        if (j > i && rest.substr(i, j - i) == method) return true;
        i = j;
    }
    return false;
}

// The wording is a contract: sanitizeAuthFailure searches for "unable to authenticate" and
// attemptedMethod for "attempted methods [", so changing either phrase breaks the classification.
std::string refusedLoginText(std::string_view attempted) {
    return "unable to authenticate, attempted methods [" + std::string(attempted) + "], no supported methods remain";
}

Failure sanitizeAuthFailure(std::string_view text, const Config& config) {
    std::string t(text);
    // Done first, so that no later branch can carry the secrets into its message.
    replaceAll(t, config.password.reveal(), "[redacted]");
    replaceAll(t, config.passphrase.reveal(), "[redacted]");
    if (t.find("unable to authenticate") != std::string::npos || t.find("no supported methods") != std::string::npos) {
        // For a password login, "[none publickey]" gives "password_disabled" and "[none password]"
        // gives "auth_failed". A text without a list counts as not attempted; other login methods
        // get "auth_failed".
        bool disabled = config.authMethod == "password" && !attemptedMethod(t, "password");
        return toFailure(AuthError{disabled ? "password_disabled" : "auth_failed", std::nullopt});
    }
    return Failure("SSH handshake failed: " + t);
}

}  // namespace orvanta::sshclient
