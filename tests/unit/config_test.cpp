/*
 * Exercises the JSON settings file end to end: where it lives, the exact bytes written, how
 * damaged or partial content reads, and how updates behave under failure and contention. Most
 * tests share a fixture that points the environment at a fresh temporary root, so the
 * configuration calls resolve to a path the test can inspect directly. Tests either save through
 * the configuration code and look at the disk, or write raw bytes and look at what loading
 * returns. Environment variables, the umask and the file size limit belong to the whole process,
 * so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include "files.h"
#include "test_env.h"

#include "test_files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

using namespace orvanta;
using config::File;
namespace fs = std::filesystem;

namespace {

using orvanta::testing::readFile;
using orvanta::testing::writeFile;
using orvanta::testing::names;
using orvanta::testing::modeOf;

using orvanta::testing::EnvVar;

class ConfigTest : public ::testing::Test {
protected:
    orvanta::testing::TempDir tmp{"config-test"};  // removed with the fixture

    // The root must exist before the variables are set, because both values and the expected paths
    // are built from it. Neither the settings folder nor its parent is created here, so a test
    // that writes raw content has to create the folder first.
    void SetUp() override {
        root = tmp.path();
        ASSERT_FALSE(root.empty());
        xdg.emplace("XDG_CONFIG_HOME", (root / "xdg").string());
        home.emplace("HOME", (root / "home").string());
        // A umask of 022 would leave ordinary new folders at 0755 and files at 0644, so the 0700
        // and 0600 expected by the permission test can't come from the environment by accident.
        oldMask = ::umask(022);
        folder = root / "xdg" / "Orvanta Desktop";
        file = folder / "config.json";
    }
    void TearDown() override {
        ::umask(oldMask);
        xdg.reset();
        home.reset();
    }
    fs::path root, folder, file;
    // Optional because the values depend on the temporary root, which is only read in SetUp.
    std::optional<EnvVar> xdg, home;
    mode_t oldMask = 0;
};

TEST_F(ConfigTest, FolderFollowsXdgConfigHomeElseHome) {
    struct Case {
        std::optional<std::string> xdg;
        fs::path want;
    };
    const fs::path home = root / "home";
    for (const Case& c : {
             Case{(root / "xdg").string(), root / "xdg" / "Orvanta Desktop"},
             Case{std::nullopt, home / ".config" / "Orvanta Desktop"},
             Case{"", home / ".config" / "Orvanta Desktop"},
             Case{"relative/dir", home / ".config" / "Orvanta Desktop"},  // invalid by the XDG rules
         }) {
        // Overrides the fixture's value for this iteration; nullopt stands for an unset variable.
        // An empty or relative value must give the same folder as an unset one, so "relative/dir"
        // still resolves below home/.config.
        EnvVar v("XDG_CONFIG_HOME", c.xdg);
        auto dir = config::Dir();
        ASSERT_TRUE(dir) << c.xdg.value_or("(unset)");
        EXPECT_EQ(*dir, c.want) << c.xdg.value_or("(unset)");
        EXPECT_EQ(*config::Path(), c.want / "config.json");
    }
}

TEST_F(ConfigTest, SavedBytesAndRoundTrip) {
    struct Case {
        File in;
        std::string bytes;
    };
    // The expected strings fix key order, two-space indentation and the absence of a final
    // newline. server_url is written even when empty, while the other fields appear only when they
    // are non-empty or true, so File{} gives a single key.
    const std::vector<Case> cases = {
        {File{.serverURL = "https://example.test:8443"}, "{\n  \"server_url\": \"https://example.test:8443\"\n}"},
        {File{}, "{\n  \"server_url\": \"\"\n}"},
        {File{.serverURL = "https://h", .connectionMode = "direct", .skipRestore = true},
         "{\n  \"server_url\": \"https://h\",\n  \"connection_mode\": \"direct\",\n  \"skip_restore\": true\n}"},
        {File{.serverURL = "https://h", .connectionMode = "ssh", .activeProfileID = "0123abcd"},
         "{\n  \"server_url\": \"https://h\",\n  \"connection_mode\": \"ssh\",\n  \"active_profile_id\": "
         "\"0123abcd\"\n}"},
        {File{.serverURL = "https://h/base", .connectionMode = "ssh", .activeProfileID = "p", .skipRestore = true},
         "{\n  \"server_url\": \"https://h/base\",\n  \"connection_mode\": \"ssh\",\n  \"active_profile_id\": \"p\",\n"
         "  \"skip_restore\": true\n}"},
        // Profile without a mode: the id is still kept; text is written as UTF-8, not escaped.
        {File{.serverURL = "https://bücher.test", .activeProfileID = "p\"1"},
         "{\n  \"server_url\": \"https://bücher.test\",\n  \"active_profile_id\": \"p\\\"1\"\n}"},
    };
    // All cases save to the same path, so each one also replaces its predecessor. The second is
    // shorter than the first, and the exact comparison would expose any leftover bytes.
    for (const Case& c : cases) {
        ASSERT_TRUE(config::Save(c.in));
        EXPECT_EQ(readFile(file), c.bytes);
        auto loaded = config::Load();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, c.in) << c.bytes;
    }
}

TEST_F(ConfigTest, MissingFileIsEmptyWithoutFailure) {
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, File{});
    EXPECT_FALSE(fs::exists(folder));  // reading creates nothing
}

TEST_F(ConfigTest, UndecodableFileFailsAndReadsAsNoFile) {
    fs::create_directories(folder);
    // Covers empty input, broken syntax, valid JSON that is not an object, and fields of the wrong
    // type. In the last entry server_url is valid but skip_restore is a string: the whole load
    // must fail rather than return the half that parsed.
    for (const char* content : {"", "{", "not json", "[1, 2]", "\"text\"", "{\"server_url\": 5}",
                                "{\"server_url\": \"x\", \"skip_restore\": \"yes\"}"}) {
        writeFile(file, content);
        auto loaded = config::Load();
        EXPECT_FALSE(loaded) << content;
        EXPECT_EQ(loaded.value_or(File{.serverURL = "unchanged"}).serverURL, "unchanged");
    }
}

TEST_F(ConfigTest, UnknownKeysAndNullsAreIgnored) {
    fs::create_directories(folder);
    writeFile(file, R"({"extra": {"a": 1}, "connection_mode": "ssh", "server_url": "https://h",
                        "active_profile_id": null, "skip_restore": false})");
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The null profile id and the explicit false both compare equal to fields that were never set,
    // and the unknown "extra" object leaves no trace.
    EXPECT_EQ(*loaded, (File{.serverURL = "https://h", .connectionMode = "ssh"}));
}

TEST(ConfigEffectiveMode, SSHOnlyWithExactModeAndProfile) {
    struct Case {
        std::string mode, profile, want;
    };
    for (const Case& c : {
             Case{"ssh", "p1", "ssh"},
             Case{"ssh", "", "direct"},  // ssh without a profile
             Case{"direct", "p1", "direct"},
             Case{"", "p1", "direct"},
             Case{"SSH", "p1", "direct"},
             Case{" ssh", "p1", "direct"},
             Case{"tunnel", "p1", "direct"},
         }) {
        // The mode must match "ssh" exactly, with no trimming or case folding, and needs a profile
        // id; every other combination falls back to "direct".
        EXPECT_EQ(config::EffectiveMode(File{.connectionMode = c.mode, .activeProfileID = c.profile}), c.want)
            << "mode=" << c.mode << " profile=" << c.profile;
    }
}

TEST_F(ConfigTest, SaveMakesPrivateFolderAndFile) {
    ASSERT_TRUE(config::Save(File{.serverURL = "https://h"}));
    EXPECT_EQ(modeOf(root / "xdg"), 0700u);  // missing parents too
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(names(folder), (std::set<std::string>{"config.json"}));
}

TEST_F(ConfigTest, FailedSaveLeavesPreviousFileIntact) {
    const File before{.serverURL = "https://h", .connectionMode = "ssh", .activeProfileID = "p1"};
    ASSERT_TRUE(config::Save(before));
    {
        // Writes beyond 64 bytes fail (EFBIG), before anything is renamed.
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Exceeding the size limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored, the write returns an error that Save can report.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise
        // the soft one again afterwards without privileges.
        lim.rlim_cur = 64;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The URL alone is 213 characters, well past the 64-byte limit. The result is kept and
        // checked only after the limit is restored, since the limit would also apply to test
        // output going to a file.
        auto st = config::Save(File{.serverURL = "https://" + std::string(200, 'x') + ".test"});
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(st);
    }
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, before);
    EXPECT_EQ(names(folder), (std::set<std::string>{"config.json"}));  // no temporary file left
}

TEST_F(ConfigTest, CorruptFileIsReplacedAndUpdateStartsFromEmpty) {
    fs::create_directories(folder);
    writeFile(file, "{\"server_url\": \"https://old\", \"connection_mode\": ");
    // Content cut off in mid-object doesn't block an update: the callback receives empty settings,
    // so the old URL is not salvaged.
    ASSERT_TRUE(config::Update([](File& f) {
        EXPECT_EQ(f, File{});
        f.serverURL = "https://new";
    }));
    EXPECT_EQ(config::Load().value_or(File{}), File{.serverURL = "https://new"});
}

TEST_F(ConfigTest, UpdateDoesNotReplaceWhatItCannotRead) {
    // A folder named config.json cannot be read (and is not "absent"): it must stay as it is.
    fs::create_directories(file / "keep");
    // Shows that the update fails before the callback runs, not merely when the result is written.
    bool called = false;
    EXPECT_FALSE(config::Update([&](File&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_FALSE(config::Load());
    EXPECT_TRUE(fs::is_directory(file / "keep"));
}

TEST_F(ConfigTest, UpdateThatChangesNothingLeavesTheFileAlone) {
    fs::create_directories(folder);
    // The single-line layout and the unknown "later" key differ from what Save produces, so
    // identical bytes afterwards prove that the file was not rewritten.
    const std::string bytes = "{\"server_url\": \"https://a\", \"connection_mode\": \"direct\", \"later\": 1}";
    writeFile(file, bytes);
    ASSERT_TRUE(config::Update([](File& f) { f.connectionMode = "direct"; }));
    EXPECT_EQ(readFile(file), bytes);
    // A real change does go through, and the fields the callback left alone keep their loaded
    // values.
    ASSERT_TRUE(config::Update([](File& f) { f.skipRestore = true; }));
    EXPECT_EQ(config::Load().value_or(File{}), (File{.serverURL = "https://a", .connectionMode = "direct", .skipRestore = true}));
    // No file reads as empty settings: a change that leaves them empty has nothing to record.
    fs::remove(file);
    ASSERT_TRUE(config::Update([](File&) {}));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigTest, ConcurrentUpdatesLoseNothingAndReadersSeeValidFiles) {
    // Each update increments a counter kept in server_url; the total shows no update was lost.
    ASSERT_TRUE(config::Save(File{.serverURL = "0"}));
    constexpr int kThreads = 6, kUpdates = 25;
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0}, failedWrites{0};
    // Loads in a tight loop while the writers run, so a moment when the file is missing its
    // content or half written can show up as a failed read.
    std::thread reader([&] {
        while (!done) {
            if (!config::Load()) ++badReads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the threads run. The
        // other captures are references to locals that outlive the threads, which are joined
        // below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kUpdates; ++i) {
                auto st = config::Update([&](File& f) {
                    f.serverURL = std::to_string(std::stoi(f.serverURL) + 1);
                    // Threads disagree on this flag, so its final value depends on which one
                    // writes last and is not checked.
                    f.skipRestore = (t % 2 == 0);
                });
                if (!st) ++failedWrites;
                // A change of another field interleaves with the counter's.
                if (i % 5 == 0 && !config::Update([](File& f) { f.connectionMode = "direct"; })) ++failedWrites;
            }
        });
    }
    // Writers finish first so that the reader covers their whole run. The flag must then be set
    // before the reader is joined, or its loop would never end.
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(failedWrites, 0);
    EXPECT_EQ(badReads, 0);
    // 6 threads with 25 increments each give "150". An update working from a stale read, including
    // one that only sets the mode, would put back an older count and lower the total.
    EXPECT_EQ(config::Load().value_or(File{}).serverURL, std::to_string(kThreads * kUpdates));
    EXPECT_EQ(names(folder), (std::set<std::string>{"config.json"}));
}

}  // namespace
