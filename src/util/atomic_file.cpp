#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "util/fd.h"

namespace orvanta::util {

namespace fs = std::filesystem;

namespace {

Failure sysFailure(std::string_view what, const fs::path& path, int err) {
    return Failure(fmt::format("{} {}: {}", what, path.string(), errnoText(err)));
}

std::string randomSuffix() {
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }()};
    return fmt::format("{:016x}", gen());
}

fs::path folderOf(const fs::path& target) {
    fs::path dir = target.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Held while a temporary file is created and locked, and while the cleaner tries a file's lock:
// within this process the cleaner never sees a temporary file between the two steps.
std::mutex& lockStep() {
    static std::mutex mu;
    return mu;
}

struct OpenedTemp {
    fs::path path;
    int fd = -1;
    int lockFd = -1;  // a second descriptor of the same open file, holding its flock
};

// Opens a new file next to `target` named "<name>.<random>.tmp"; O_EXCL makes the name ours. The
// file is locked before anything is written to it.
Result<OpenedTemp> openUnique(const fs::path& target, mode_t mode) {
    const fs::path dir = folderOf(target);
    const std::string base = target.filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temp = dir / fmt::format("{}.{}.tmp", base, randomSuffix());
        std::lock_guard step(lockStep());
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);  // new and ours: nobody else can hold it
            int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            return OpenedTemp{std::move(temp), fd, lockFd};
        }
        if (errno != EEXIST) return std::unexpected(sysFailure("create temporary file for", target, errno));
    }
    return fail(fmt::format("create temporary file for {}: no free name", target.string()));
}

// "<base>.<16 hex digits>.tmp" or "<base>.bak.<16 hex digits>.tmp".
bool ourTemporary(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || !name.ends_with(".tmp")) return false;
    std::string_view middle = name.substr(base.size(), name.size() - base.size() - 4);
    if (middle.starts_with(".bak")) middle.remove_prefix(4);
    if (middle.size() != 17 || middle[0] != '.') return false;
    for (char c : middle.substr(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoText(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Flushes the folder so the rename itself survives a crash. Some file systems refuse fsync on a
// folder; the file is in place by then, so that is not reported as a failed write.
void syncFolder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// Copies the bytes of `from` to a new file `to` (atomically, with `from`'s permission).
Status copyFile(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(sysFailure("open", from, errno));
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(sysFailure("stat", from, errno));
    auto out = AtomicFile::create(to, AtomicOptions{.mode = static_cast<mode_t>(st.st_mode & 07777)});
    if (!out) return std::unexpected(out.error());
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sysFailure("read", from, errno));
        if (n == 0) break;
        if (auto st2 = out->write(std::string_view(buf, static_cast<std::size_t>(n))); !st2) return st2;
    }
    return out->commit();
}

// Makes "<target>.bak" the current content of `target`. A hard link costs nothing and keeps the old
// inode; where links are not possible the bytes are copied. Either way the .bak is replaced by a
// rename, so an earlier .bak stays whole until the new one is complete.
Status backup(const fs::path& target) {
    fs::path bak = target;
    bak += ".bak";
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};  // nothing to keep yet
        return std::unexpected(sysFailure("stat", target, errno));
    }
    if (!S_ISREG(st.st_mode)) return copyFile(target, bak);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path link = folderOf(target) / fmt::format("{}.bak.{}.tmp", target.filename().string(), randomSuffix());
        std::unique_lock step(lockStep());
        if (::link(target.c_str(), link.c_str()) == 0) {
            // Locked while it exists, like every temporary file of ours.
            UniqueFd held(::open(link.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (held) (void)::flock(held.get(), LOCK_EX | LOCK_NB);
            step.unlock();
            if (::rename(link.c_str(), bak.c_str()) != 0) {
                int err = errno;
                ::unlink(link.c_str());
                return std::unexpected(sysFailure("rename backup of", target, err));
            }
            // When the .bak already was this very file, rename does nothing and leaves the link.
            ::unlink(link.c_str());
            return {};
        }
        if (errno == EEXIST) continue;
        break;  // no hard links here (or not allowed): copy instead
    }
    return copyFile(target, bak);
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const fs::path& target, AtomicOptions options) {
    if (target.filename().empty()) return util::fail(fmt::format("write {}: not a file path", target.string()));
    auto opened = openUnique(target, options.mode);
    if (!opened) return std::unexpected(opened.error());
    return AtomicFile(target, std::move(opened->path), opened->fd, opened->lockFd, options);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      lockFd_(other.lockFd_),
      options_(other.options_) {
    other.fd_ = -1;
    other.lockFd_ = -1;
    other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        abort();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        fd_ = other.fd_;
        lockFd_ = other.lockFd_;
        options_ = other.options_;
        other.fd_ = -1;
        other.lockFd_ = -1;
        other.temp_.clear();
    }
    return *this;
}

AtomicFile::~AtomicFile() { abort(); }

void AtomicFile::abort() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    unlock();
}

void AtomicFile::unlock() noexcept {
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

Status AtomicFile::fail(std::string_view what, int err) {
    Failure f = sysFailure(what, target_, err);
    abort();
    return std::unexpected(std::move(f));
}

Status AtomicFile::write(std::string_view data) {
    if (fd_ < 0) return util::fail(fmt::format("write {}: file is closed", target_.string()));
    if (auto st = writeAll(fd_, data); !st) {
        Failure f(fmt::format("write {}: {}", target_.string(), st.error().text()));
        abort();
        return std::unexpected(std::move(f));
    }
    return {};
}

Status AtomicFile::commit() {
    if (fd_ < 0) return util::fail(fmt::format("write {}: file is closed", target_.string()));
    if (::fsync(fd_) != 0) return fail("flush", errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail("close", errno);
    if (options_.keepBackup) {
        if (auto st = backup(target_); !st) {
            Failure f = Failure::wrap(fmt::format("keep previous version of {}", target_.string()), st.error());
            abort();
            return std::unexpected(std::move(f));
        }
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail("rename into", errno);
    temp_.clear();
    unlock();
    syncFolder(folderOf(target_));
    return {};
}

void removeStaleTemporaries(const fs::path& target) {
    const fs::path dir = folderOf(target);
    const std::string base = target.filename().string();
    if (base.empty()) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!ourTemporary(name, base)) continue;
        std::unique_lock step(lockStep());
        UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A writer at work holds the lock; one that died released it with its life.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        step.unlock();
        ::unlink(it->path().c_str());
    }
}

Status writeFileAtomic(const fs::path& target, std::string_view data, AtomicOptions options) {
    auto file = AtomicFile::create(target, options);
    if (!file) return std::unexpected(file.error());
    if (auto st = file->write(data); !st) return st;
    return file->commit();
}

Status createDirectories(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(sysFailure("create folder", dir, ENOTDIR));
    }
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto made = createDirectories(parent, mode); !made) return made;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(sysFailure("create folder", dir, errno));
    return {};
}

}  // namespace orvanta::util
