// A writer that dies on cue: runs one file-changing operation of the program and, when
// ORVANTA_KILL_AFTER=N is set, kills itself with SIGKILL as it is about to make its N-th
// file-changing call (write, fsync, rename, link, unlink). Finishing, it prints how many such calls
// the operation made ("calls=N"). Used by kill_mid_write_test.
//
//   kill_writer config <config-home>
//   kill_writer profiles <file>
//   kill_writer known_hosts <file> <public key line>
//   kill_writer download <file> <server url> <token> <workspace id>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/client.h"
#include "api/workspaces.h"
#include "config/config.h"
#include "profiles/store.h"
#include "sshclient/hostkey.h"

namespace {

long gCalls = 0;
long gKillAt = [] {
    const char* v = std::getenv("ORVANTA_KILL_AFTER");
    return v != nullptr ? std::atol(v) : 0L;
}();

void step() {
    ++gCalls;
    if (gKillAt > 0 && gCalls == gKillAt) ::kill(::getpid(), SIGKILL);
}

}  // namespace

// The program's own calls resolve to these (its libraries are linked in statically); each counts
// and then makes the system call itself.
extern "C" {
ssize_t write(int fd, const void* buf, size_t n) {
    if (fd > 2) step();
    return ::syscall(SYS_write, fd, buf, n);
}
int fsync(int fd) {
    step();
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
int rename(const char* from, const char* to) {
    step();
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}
int link(const char* from, const char* to) {
    step();
    return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}
int unlink(const char* path) {
    step();
    return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}
}

using namespace orvanta;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string kind = argv[1];
    const std::string path = argv[2];
    util::Status done;
    if (kind == "config") {
        ::setenv("XDG_CONFIG_HOME", path.c_str(), 1);
        done = config::Update([](config::File& f) {
            f.serverURL = "https://new.example:8443";
            f.connectionMode = "ssh";
            f.activeProfileID = "p-new";
        });
    } else if (kind == "profiles") {
        auto store = profiles::Open(path);
        if (!store) return 3;
        profiles::Profile p;
        p.name = "Added";
        p.sshHost = "gw-new.example";
        p.username = "ada";
        p.authMethod = "password";
        p.remoteHost = "127.0.0.1";
        p.remotePort = 8443;
        auto saved = (*store)->Save(p);
        if (!saved) done = std::unexpected(saved.error());
    } else if (kind == "known_hosts" && argc >= 4) {
        auto store = sshclient::NewHostKeyStore(path, {});
        if (!store) return 3;
        auto key = sshclient::parseAuthorizedKey(argv[3]);
        auto cb = (*store)->Callback();
        if (!key || !cb) return 3;
        (void)(*cb)("new-host.example:22", "127.0.0.1:22", *key);  // unknown: waits for approval
        done = (*store)->Approve("new-host.example:22", sshclient::fingerprintSHA256(*key));
    } else if (kind == "download" && argc >= 6) {
        auto client = api::Client::New(argv[3], argv[4]);
        if (!client) return 3;
        done = api::DownloadToFile(**client, util::Context::background(), argv[5], path);
    } else {
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().text().c_str());
        return 1;
    }
    std::printf("calls=%ld\n", gCalls);
    return 0;
}
