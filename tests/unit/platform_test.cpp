/*
 * Checks how the platform layer dials the SSH agent named by SSH_AUTH_SOCK and where it looks for
 * the user's known_hosts. The fixture gives each test its own temporary folder. A test puts a
 * socket, another kind of file or nothing there, sets the environment variable through a scoped
 * EnvVar, and only then calls the platform function. One test needs a real ssh-agent on the PATH,
 * while the failing cases build their peers by hand and compare the exact error text.
 */
#include <gtest/gtest.h>

#include "test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"

extern char** environ;

using namespace orvanta;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using orvanta::testing::EnvVar;

// A Unix socket bound at `path`, listening only when asked.
util::UniqueFd boundSocket(const fs::path& path, bool listening, int backlog = 0) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays terminated. A
    // longer path would be cut without notice, so callers must keep it within sun_path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the descriptor is still handed back.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Without listen the socket file exists, but connecting to it is refused.
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), backlog), 0);
    }
    return fd;
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and dir is
        // set only after it succeeds.
        std::string tmpl = (fs::temp_directory_path() / "platform-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The guard matters: kill with pid -1 would signal every process the user may signal.
        // Waiting reaps the agent before its folder is removed.
        if (agentPid > 0) {
            ::kill(agentPid, SIGTERM);
            ::waitpid(agentPid, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    // Starts a real ssh-agent in the foreground on `sock`; stopped in TearDown.
    void startAgent(const fs::path& sock) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::string sockArg = sock.string();
        // With -D the agent does not fork into the background, so agentPid is the agent itself and
        // TearDown can stop it.
        char* argv[] = {const_cast<char*>("ssh-agent"), const_cast<char*>("-D"), const_cast<char*>("-a"),
                        sockArg.data(), nullptr};
        int rc = ::posix_spawnp(&agentPid, "ssh-agent", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number instead of setting errno.
        ASSERT_EQ(rc, 0) << "ssh-agent: " << std::strerror(rc);
        // The socket appears some time after the spawn, so poll for it: 500 tries of 10 ms, about
        // 5 seconds at most.
        for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(sock)) << "ssh-agent did not create its socket";
    }

    fs::path dir;
    pid_t agentPid = -1;
};

TEST_F(PlatformTest, DialsARealAgent) {
    const fs::path sock = dir / "agent.sock";
    startAgent(sock);
    EnvVar env("SSH_AUTH_SOCK", sock.string());

    auto conn = platform::DialSSHAgent();
    ASSERT_TRUE(conn) << conn.error().text();
    // The connection speaks the agent protocol: ask for the identities (11), expect the answer (12).
    const unsigned char request[] = {0, 0, 0, 1, 11};
    ASSERT_EQ(::write(conn->get(), request, sizeof request), static_cast<ssize_t>(sizeof request));
    unsigned char reply[5] = {};
    // Five bytes are the 4-byte length and the message type. MSG_WAITALL keeps a short read from
    // ending the check early.
    ASSERT_EQ(::recv(conn->get(), reply, sizeof reply, MSG_WAITALL), 5);
    EXPECT_EQ(reply[4], 12);

    // The descriptor is closed exactly once, by its last owner.
    const int fd = conn->get();
    util::UniqueFd moved = std::move(*conn);
    EXPECT_FALSE(conn->valid());
    EXPECT_EQ(moved.get(), fd);
    moved.reset();
    // F_GETFD fails on a closed descriptor. Nothing may open a new one between the reset and this
    // check, or the number could be reused.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(PlatformTest, NoAgentSocketConfigured) {
    // An absent value and an empty string must give the same error.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        EnvVar env("SSH_AUTH_SOCK", value);
        auto conn = platform::DialSSHAgent();
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().text(), "SSH_AUTH_SOCK is not set");
    }
}

TEST_F(PlatformTest, NobodyAnswersAtTheSocket) {
    const fs::path notListening = dir / "bound.sock";
    util::UniqueFd bound = boundSocket(notListening, false);
    std::ofstream(dir / "plain-file") << "x";
    // All five paths must end in one error text, whatever the underlying cause.
    for (const std::string& path : {
             (dir / "missing.sock").string(),
             notListening.string(),
             (dir / "plain-file").string(),
             dir.string(),
             (dir / std::string(200, 'a')).string(),  // longer than a socket address holds
         }) {
        EnvVar env("SSH_AUTH_SOCK", path);
        auto conn = platform::DialSSHAgent();
        ASSERT_FALSE(conn) << path;
        EXPECT_EQ(conn.error().text(), "SSH agent is not available") << path;
    }
}

TEST_F(PlatformTest, AgentThatNeverAcceptsIsGivenUpOn) {
    // A listener with a full accept queue: connecting neither succeeds nor fails by itself, so
    // only the time limit ends the attempt.
    const fs::path sock = dir / "stuck.sock";
    // On Linux a backlog of 0 still leaves room for one pending connection. The queued socket
    // takes that place and must stay open while the agent is dialed.
    util::UniqueFd listener = boundSocket(sock, true, 0);
    util::UniqueFd queued(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    EnvVar env("SSH_AUTH_SOCK", sock.string());
    auto conn = platform::DialSSHAgent();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "SSH agent is not available");
}

TEST_F(PlatformTest, UserKnownHostsIsInHomeAndNotCreated) {
    // HOME points at a folder that does not exist, so a lookup that created anything would show.
    EnvVar home("HOME", (dir / "home").string());
    EXPECT_EQ(platform::UserKnownHosts(), dir / "home" / ".ssh" / "known_hosts");
    EXPECT_FALSE(fs::exists(dir / "home"));
}

}  // namespace
