/*
 * Checks that replacing a file is all or nothing: a reader sees the old or the new content, and a
 * write that fails leaves the target as it was. Two routes are covered, the single call
 * writeFileAtomic and the longer one through AtomicFile, where the data goes to a temporary file
 * beside the target and appears only at commit. Each test works in a temporary folder of its own
 * and usually ends by comparing the complete listing of that folder, so a forgotten temporary file
 * fails the test. Backups, creating folders and clearing up after dead writers are tested in the
 * same way.
 */
#include <gtest/gtest.h>

#include "files.h"
#include "test_files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "util/atomic_file.h"

using namespace orvanta::util;
namespace fs = std::filesystem;

namespace {

using orvanta::testing::readFile;
using orvanta::testing::names;
using orvanta::testing::modeOf;
using orvanta::testing::FileSizeLimit;

class AtomicFileTest : public ::testing::Test {
protected:
    orvanta::testing::TempDir tmp{"atomic-file-test"};  // removed with the fixture

    void SetUp() override {
        dir = tmp.path();
        ASSERT_FALSE(dir.empty());
        // The umask belongs to the whole process and affects the modes checked here, so it is set
        // to a known value and put back in TearDown. With 022, the modes 0600, 0644 and 0700 all
        // pass through unchanged.
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
    }
    fs::path dir;
    mode_t oldMask = 0;
};

TEST_F(AtomicFileTest, CreatesFileWithGivenModeAndLeavesNothingElse) {
    for (auto [mode, name] : {std::pair{mode_t{0600}, "private"}, std::pair{mode_t{0644}, "shared"}}) {
        fs::path target = dir / name;
        ASSERT_TRUE(writeFileAtomic(target, "content", AtomicOptions{.mode = mode}));
        EXPECT_EQ(readFile(target), "content");
        EXPECT_EQ(modeOf(target), mode);
    }
    EXPECT_EQ(names(dir), (std::set<std::string>{"private", "shared"}));
}

// The backup trails the target by one version: writing v2 saves v1, and writing v3 replaces that
// with v2. The first write has nothing to save and must not create an empty .bak.
TEST_F(AtomicFileTest, BackupHoldsThePreviousVersion) {
    fs::path target = dir / "profiles.json";
    ASSERT_TRUE(writeFileAtomic(target, "v1", AtomicOptions{.keepBackup = true}));
    EXPECT_FALSE(fs::exists(dir / "profiles.json.bak"));  // nothing to keep yet
    ASSERT_TRUE(writeFileAtomic(target, "v2", AtomicOptions{.keepBackup = true}));
    EXPECT_EQ(readFile(dir / "profiles.json.bak"), "v1");
    ASSERT_TRUE(writeFileAtomic(target, "v3", AtomicOptions{.keepBackup = true}));
    EXPECT_EQ(readFile(target), "v3");
    EXPECT_EQ(readFile(dir / "profiles.json.bak"), "v2");
    // Without the option the .bak is left alone.
    ASSERT_TRUE(writeFileAtomic(target, "v4"));
    EXPECT_EQ(readFile(dir / "profiles.json.bak"), "v2");
    EXPECT_EQ(names(dir), (std::set<std::string>{"profiles.json", "profiles.json.bak"}));
}

TEST_F(AtomicFileTest, FailedWriteKeepsTargetAndRemovesTemporaryFile) {
    fs::path target = dir / "config.json";
    ASSERT_TRUE(writeFileAtomic(target, "old", AtomicOptions{.keepBackup = true}));
    {
        // The limit of 16 bytes lets the write begin and then fail partway through the 4096. It
        // applies only inside the braces.
        FileSizeLimit limit(16);
        auto st = writeFileAtomic(target, std::string(4096, 'x'), AtomicOptions{.keepBackup = true});
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find("config.json"), std::string::npos) << st.error().text();
    }
    EXPECT_EQ(readFile(target), "old");
    // The failed call also asked for a backup, yet no .bak may appear: the target was never
    // replaced, so there is no previous version to keep.
    EXPECT_EQ(names(dir), (std::set<std::string>{"config.json"}));
}

// Covers the last step, when the temporary file is already complete. rename can't put a file in
// place of a folder, so the call must fail, remove its temporary file and leave the folder's
// content alone.
TEST_F(AtomicFileTest, FailedRenameRemovesTemporaryFile) {
    // A non-empty folder where the file should go: everything succeeds up to the rename.
    fs::create_directories(dir / "target" / "inside");
    auto st = writeFileAtomic(dir / "target", "data");
    ASSERT_FALSE(st);
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
    EXPECT_EQ(names(dir), (std::set<std::string>{"target"}));
}

TEST_F(AtomicFileTest, UncommittedFileIsDiscarded) {
    fs::path target = dir / "download.bin";
    {
        // Leaving the braces without a commit destroys the object, and that alone must remove the
        // temporary file.
        auto f = AtomicFile::create(target);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write("part one, "));
        EXPECT_TRUE(fs::exists(f->tempPath()));
        // The temporary file has to be in the target's own folder, because rename works only
        // within one file system.
        EXPECT_EQ(f->tempPath().parent_path(), dir);
    }
    EXPECT_TRUE(fs::is_empty(dir));

    auto f = AtomicFile::create(target);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("part one, "));
    ASSERT_TRUE(f->write("part two"));
    EXPECT_FALSE(fs::exists(target));  // nothing visible before the commit
    ASSERT_TRUE(f->commit());
    EXPECT_EQ(readFile(target), "part one, part two");
    EXPECT_FALSE(f->commit());  // a file commits once
}

TEST_F(AtomicFileTest, OverlappingWritersNeverMixTheirBytes) {
    // Each writer's content is one repeated letter; a reader must only ever see one whole version.
    fs::path target = dir / "shared.json";
    ASSERT_TRUE(writeFileAtomic(target, std::string(64 * 1024, 'a')));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            std::string s = readFile(target);
            // The size is tested first, so s[0] is read only when there are 65536 bytes. A missing
            // or short file counts as torn, as does a second letter anywhere in the content.
            if (s.size() != 64 * 1024 || s.find_first_not_of(s[0]) != std::string::npos) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w) {
        // w is captured by value because the loop changes it while the threads run. The writers
        // use the letters b to g, and a is the content from before they start.
        writers.emplace_back([&, w] {
            const std::string data(64 * 1024, static_cast<char>('b' + w));
            for (int i = 0; i < 40; ++i) {
                // Every second write keeps a backup, so the handling of .bak is raced as well: 20
                // of the 40 writes of each writer.
                if (!writeFileAtomic(target, data, AtomicOptions{.keepBackup = (i % 2 == 0)})) ++failures;
            }
        });
    }
    // The writers are joined before done is set, so the reader keeps checking for as long as
    // anything is being written.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(names(dir), (std::set<std::string>{"shared.json", "shared.json.bak"}));
}

TEST_F(AtomicFileTest, CreateDirectoriesMakesMissingParentsPrivate) {
    fs::path leaf = dir / "a" / "b" / "c";
    ASSERT_TRUE(createDirectories(leaf, 0700));
    // The mode must apply to each parent that was missing, not just to the last folder.
    for (const fs::path& p : {dir / "a", dir / "a" / "b", leaf}) EXPECT_EQ(modeOf(p), 0700u) << p;
    EXPECT_TRUE(createDirectories(leaf, 0700));  // existing: fine, left alone

    std::ofstream(dir / "file") << "x";
    // An existing path is accepted only if it is a folder. A regular file fails both as the target
    // itself and as a parent.
    EXPECT_FALSE(createDirectories(dir / "file", 0700));
    EXPECT_FALSE(createDirectories(dir / "file" / "sub", 0700));
}

}  // namespace

TEST_F(AtomicFileTest, StaleTemporariesOfDeadWritersAreRemovedAndLiveOnesKept) {
    const fs::path target = dir / "config.json";
    ASSERT_TRUE(writeFileAtomic(target, "{}"));
    // Stays open and uncommitted during the cleanup. Its temporary file follows the same naming as
    // the stale ones, so the lock is what tells them apart.
    auto live = AtomicFile::create(target);
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->write("half"));
    // What a killed writer leaves: its name pattern, and no lock held on it.
    for (const char* name : {"config.json.0123456789abcdef.tmp", "config.json.bak.fedcba9876543210.tmp"}) {
        std::ofstream(dir / name) << "partial";
    }
    // Not ours, or not of this file: left alone.
    const std::set<std::string> foreign{"config.json.tmp", "config.json.0123456789ABCDEF.tmp", "config.json.12.tmp",
                                        "other.json.0123456789abcdef.tmp", "config.json.0123456789abcdef.tmp.keep"};
    for (const auto& name : foreign) std::ofstream(dir / name) << "x";

    removeStaleTemporaries(target);
    // What must survive is the foreign files, the target and the live temporary file. Comparing
    // full listings catches both a leftover that stayed and a file removed by mistake.
    std::set<std::string> want = foreign;
    want.insert("config.json");
    want.insert(live->tempPath().filename().string());
    EXPECT_EQ(names(dir), want);
    // The live writer still finishes.
    ASSERT_TRUE(live->commit());
    EXPECT_EQ(readFile(target), "half");
}
