// Writers of config.json, ssh-profiles.json, known_hosts approvals and a download, run in a child
// process (kill_writer) that is killed with SIGKILL as it is about to make its N-th file-changing
// call, for every N (or, for long writes, a sample from a logged seed: ORVANTA_KILL_SEED repeats
// it). After each kill the file holds the previous content or the complete new one, the next open
// reads it, and no temporary file is left once it has.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/workspaces.h"
#include "config/config.h"
#include "files.h"
#include "profiles/store.h"
#include "sshclient/hostkey.h"
#include "test_server.h"

extern char** environ;

using namespace orvanta;
namespace fs = std::filesystem;
namespace fixture = orvanta::testing;

namespace {

constexpr const char* kKeyLine = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1rcfzIcYwO3Ro3nKkDpGr/VWkayVJlEuYFHNsSTms0";
constexpr std::size_t kMostPoints = 40;

struct WriterRun {
    bool killed = false;
    int exitCode = -1;
    long calls = -1;
};

// Runs kill_writer with `args`, killed at call `killAt` (0: never).
WriterRun runWriter(const std::vector<std::string>& args, long killAt, const fs::path& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("ORVANTA_KILL_AFTER=")) env.emplace_back(*e);
    }
    if (killAt > 0) env.push_back("ORVANTA_KILL_AFTER=" + std::to_string(killAt));
    std::vector<std::string> argv{KILL_WRITER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argvP = pointers(argv);
    auto envP = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    WriterRun r;
    if (posix_spawn(&pid, argvP[0], &actions, nullptr, argvP.data(), envP.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    const std::string printed = fixture::readFile(out);
    if (auto at = printed.find("calls="); at != std::string::npos) r.calls = std::stol(printed.substr(at + 6));
    return r;
}

struct Writer {
    std::string name;
    fs::path target;                                     // inside the folder
    std::function<void(const fs::path& dir)> seed;       // the previous state
    std::vector<std::string> args;                       // kill_writer's arguments after the folder path
    fs::path argPath;                                    // what kill_writer is given as its path
    // Whether `content` is the previous or the complete new file.
    std::function<bool(const std::string& content, const std::string& previous, const std::string& next)> wholeFile;
    // The next open of the file, as the program does it; false when it fails.
    std::function<bool(const fs::path& dir)> reopen;
};

unsigned seedFromEnvironment() {
    if (const char* s = std::getenv("ORVANTA_KILL_SEED")) return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    return std::random_device{}();
}

// The points to kill at: all of 1..calls, or the first and last few and a seeded sample.
std::vector<long> killPoints(long calls, unsigned seed) {
    std::set<long> points;
    if (calls <= static_cast<long>(kMostPoints)) {
        for (long k = 1; k <= calls; ++k) points.insert(k);
    } else {
        std::mt19937 gen(seed);
        std::uniform_int_distribution<long> pick(1, calls);
        for (long k = 1; k <= 5; ++k) points.insert(k), points.insert(calls + 1 - k);
        while (points.size() < kMostPoints) points.insert(pick(gen));
    }
    return {points.begin(), points.end()};
}

std::vector<std::string> leftovers(const fs::path& dir, const std::set<std::string>& allowed) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (!allowed.contains(name)) out.push_back(name);
    }
    return out;
}

nlohmann::json profileNames(const std::string& content) {
    auto doc = nlohmann::json::parse(content, nullptr, false);
    nlohmann::json names = nlohmann::json::array();
    if (doc.is_discarded() || !doc.contains("profiles")) return nullptr;
    for (const auto& p : doc["profiles"]) names.push_back(p.value("name", ""));
    return names;
}

struct KillMidWrite : ::testing::Test {
    fixture::TestServer server;
    fixture::TempDir scratch{"orvanta-kill"};
    std::string workspaceID;
    std::string downloadContent;

    void SetUp() override { ASSERT_TRUE(server.start()); }

    // A converted workspace whose output is half a megabyte, delivered in many writes.
    void prepareDownload() {
        downloadContent.resize(512u << 10);
        for (std::size_t i = 0; i < downloadContent.size(); ++i) downloadContent[i] = static_cast<char>('a' + i % 23);
        const fs::path source = scratch.path() / "source.bin";
        ASSERT_TRUE(fixture::writeFile(source, downloadContent));
        auto client = api::Client::New(server.url(), fixture::defaultTestToken());
        ASSERT_TRUE(client);
        auto ws = api::CreateWorkspace(**client, util::Context::background(), source.string());
        ASSERT_TRUE(ws) << api::FormatError(ws.error());
        ASSERT_TRUE(api::Convert(**client, util::Context::background(), ws->ID, api::ConvertRequest{"gpkg", "", {}}));
        workspaceID = ws->ID;
        fs::remove(source);
    }

    void check(const Writer& w, const std::set<std::string>& allowed) {
        const unsigned seed = seedFromEnvironment();
        const fs::path out = scratch.path() / "writer.out";
        // The whole write once, to learn the new content and how many calls it makes.
        const fs::path full = scratch.path() / (w.name + "-full");
        fs::create_directories(full);
        w.seed(full);
        const std::string previous = fixture::readFile(full / w.target);
        std::vector<std::string> args{(full / w.argPath).string()};
        args.insert(args.end(), w.args.begin() + 1, w.args.end());
        args.insert(args.begin(), w.args.front());
        WriterRun whole = runWriter(args, 0, out);
        ASSERT_EQ(whole.exitCode, 0) << w.name;
        ASSERT_GT(whole.calls, 0) << w.name;
        const std::string next = fixture::readFile(full / w.target);
        ASSERT_NE(previous, next) << w.name;

        int survived = 0;
        for (long k : killPoints(whole.calls, seed)) {
            SCOPED_TRACE(w.name + ": killed at call " + std::to_string(k) + " of " + std::to_string(whole.calls) +
                         " (ORVANTA_KILL_SEED=" + std::to_string(seed) + ")");
            const fs::path dir = scratch.path() / (w.name + "-" + std::to_string(k));
            fs::create_directories(dir);
            w.seed(dir);
            std::vector<std::string> a{w.args.front(), (dir / w.argPath).string()};
            a.insert(a.end(), w.args.begin() + 1, w.args.end());
            WriterRun r = runWriter(a, k, out);
            if (!r.killed) {
                // A download's number of writes varies with how the data arrives: a run that made
                // fewer calls than `k` ends on its own, and must have ended with the whole file.
                ASSERT_EQ(r.exitCode, 0) << "the writer was not killed and failed";
                ASSERT_GE(r.calls, 0) << "the writer was not killed";
                ASSERT_LT(r.calls, k) << "the writer made the call it was to be killed at and went on";
            }
            const std::string content = fixture::readFile(dir / w.target);
            EXPECT_TRUE(w.wholeFile(content, previous, next)) << "a partial file was left";
            EXPECT_TRUE(w.reopen(dir)) << "the next open failed";
            EXPECT_EQ(leftovers(dir, allowed), std::vector<std::string>{});
            if (!::testing::Test::HasFailure()) ++survived;
            fs::remove_all(dir);
        }
        std::cout << "[ kills    ] " << w.name << ": " << whole.calls << " file-changing calls, " << survived
                  << " kills survived, seed " << seed << "\n";
    }
};

}  // namespace

TEST_F(KillMidWrite, ConfigFile) {
    Writer w;
    w.name = "config.json";
    w.target = fs::path("Orvanta Desktop") / "config.json";
    w.argPath = ".";
    w.args = {"config"};
    w.seed = [](const fs::path& dir) {
        fs::create_directories(dir / "Orvanta Desktop");
        fixture::writeFile(dir / "Orvanta Desktop" / "config.json",
                           "{\n  \"server_url\": \"https://old.example\",\n  \"connection_mode\": \"direct\"\n}");
    };
    w.wholeFile = [](const std::string& c, const std::string& prev, const std::string& next) { return c == prev || c == next; };
    w.reopen = [](const fs::path& dir) {
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        auto loaded = config::Load();
        return loaded.has_value() && !loaded->serverURL.empty();
    };
    check(w, {"config.json"});
}

TEST_F(KillMidWrite, SSHProfiles) {
    Writer w;
    w.name = "ssh-profiles.json";
    w.target = "ssh-profiles.json";
    w.argPath = "ssh-profiles.json";
    w.args = {"profiles"};
    w.seed = [](const fs::path& dir) {
        fixture::writeFile(dir / "ssh-profiles.json",
                           R"({"profiles":[{"id":"p1","name":"Office","sshHost":"gw.example","sshPort":22,)"
                           R"("username":"ada","authMethod":"password","remoteHost":"127.0.0.1","remotePort":8443,)"
                           R"("localPort":18443,"connectTimeoutSec":15,"keepaliveSec":30,"maxReconnects":5}]})");
    };
    // New profiles get random ids: compare the names listed.
    w.wholeFile = [](const std::string& c, const std::string& prev, const std::string& next) {
        auto names = profileNames(c);
        return !names.is_null() && (names == profileNames(prev) || names == profileNames(next));
    };
    w.reopen = [](const fs::path& dir) {
        auto store = profiles::Open(dir / "ssh-profiles.json");
        return store.has_value() && !(*store)->List().empty();
    };
    check(w, {"ssh-profiles.json", "ssh-profiles.json.bak"});
}

TEST_F(KillMidWrite, KnownHostsApproval) {
    Writer w;
    w.name = "known_hosts";
    w.target = "known_hosts";
    w.argPath = "known_hosts";
    w.args = {"known_hosts", kKeyLine};
    w.seed = [](const fs::path& dir) {
        fixture::writeFile(dir / "known_hosts",
                           "old-host.example ssh-ed25519 "
                           "AAAAC3NzaC1lZDI1NTE5AAAAIH1rcfzIcYwO3Ro3nKkDpGr/VWkayVJlEuYFHNsSTms0\n");
    };
    w.wholeFile = [](const std::string& c, const std::string& prev, const std::string& next) { return c == prev || c == next; };
    w.reopen = [](const fs::path& dir) {
        auto store = sshclient::NewHostKeyStore((dir / "known_hosts").string(), {});
        return store.has_value() && (*store)->loadKnownHosts().has_value();
    };
    check(w, {"known_hosts", "known_hosts.bak"});
}

TEST_F(KillMidWrite, Download) {
    prepareDownload();
    Writer w;
    w.name = "download";
    w.target = "out.gpkg";
    w.argPath = "out.gpkg";
    w.args = {"download", server.url(), fixture::defaultTestToken(), workspaceID};
    w.seed = [](const fs::path& dir) { fixture::writeFile(dir / "out.gpkg", "the previous download"); };
    w.wholeFile = [](const std::string& c, const std::string& prev, const std::string& next) { return c == prev || c == next; };
    // The next download to the same place clears what the killed one left.
    w.reopen = [this](const fs::path& dir) {
        auto client = api::Client::New(server.url(), fixture::defaultTestToken());
        return client && api::DownloadToFile(**client, util::Context::background(), workspaceID,
                                              (dir / "out.gpkg").string())
                             .has_value() &&
               fixture::readFile(dir / "out.gpkg") == downloadContent;
    };
    check(w, {"out.gpkg"});
}
