#pragma once
// Crash-safe file replacement. The new content goes to a temporary file with a unique name in the
// target's folder, is flushed to disk and renamed over the target, so a reader sees either the old
// or the new file, never a mix, and two overlapping writers never share a temporary file.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/failure.h"

namespace orvanta::util {

struct AtomicOptions {
    // Permission of the new file (before the umask).
    mode_t mode = 0600;
    // Keep the previous version as "<target>.bak". The copy is made before the new file is renamed
    // into place, so a crash leaves the target (old or new) next to the .bak, never the .bak alone.
    bool keepBackup = false;
};

// A file being written: write() the content, then commit() renames it over the target. Dropping
// it uncommitted (or any failure) removes the temporary file.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::filesystem::path& target, AtomicOptions options = {});

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    Status write(std::string_view data);
    // Flushes the file, makes the backup when asked, renames the file over the target and flushes
    // the folder. After a failure the target is unchanged and the temporary file is gone.
    Status commit();
    // Removes the temporary file; the target is untouched. Also what the destructor does.
    void abort() noexcept;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& tempPath() const { return temp_; }

private:
    AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd, int lockFd, AtomicOptions options)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), lockFd_(lockFd), options_(options) {}
    Status fail(std::string_view what, int err);
    void unlock() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    // Holds an exclusive flock on the temporary file until it is renamed or removed: a temporary
    // file nobody holds a lock on belongs to a writer that died (see removeStaleTemporaries).
    int lockFd_ = -1;
    AtomicOptions options_;
};

// Removes the temporary files that writers of `target` left when they were killed before
// finishing ("<name>.<16 hex digits>.tmp" and "<name>.bak.<16 hex digits>.tmp" next to it). A file
// whose writer is still at work is locked and stays. Called where the file is next opened.
void removeStaleTemporaries(const std::filesystem::path& target);

// Replaces `target` with `data` in one step (see AtomicFile).
Status writeFileAtomic(const std::filesystem::path& target, std::string_view data, AtomicOptions options = {});

// Creates `dir` and any missing parents with `mode` (before the umask). Existing folders are left
// as they are.
Status createDirectories(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace orvanta::util
