#include "sshkeys/perms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvanta::sshkeys {

util::Failure osFailure(std::string_view op, std::string_view path, int code) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(code);
    return util::Failure::typed(OsError{code}, std::move(text));
}

int osErrorCode(const util::Failure& f) {
    const auto* e = f.find<OsError>();
    return e != nullptr ? e->code : 0;
}

util::Result<bool> entryExists(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return util::fail(osFailure("lstat", path, errno));
}

namespace {

// mkdir -p with 0700 for every folder it creates.
util::Status makeFolders(const std::string& dir) {
    std::string partial;
    std::size_t pos = 0;
    while (pos <= dir.size()) {
        std::size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        partial = dir.substr(0, next);
        pos = next + 1;
        if (partial.empty() || partial.back() == '/') continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(osFailure("mkdir", partial, errno));
    }
    return {};
}

util::Failure restrictFailure(const std::string& dir, int code) {
    return util::Failure::wrap("could not restrict the key folder", osFailure("chmod", dir, code));
}

}  // namespace

util::Status prepareDirectory(const std::string& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return util::wrapFail("could not open the key folder", osFailure("lstat", dir, errno));
        if (auto made = makeFolders(dir); !made) return util::wrapFail("could not create the key folder", made.error());
        if (::lstat(dir.c_str(), &st) != 0) {
            return util::wrapFail("could not create the key folder", osFailure("lstat", dir, errno));
        }
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return util::fail("the key folder could not be created");
        if (::chmod(dir.c_str(), 0700) != 0) return util::fail(restrictFailure(dir, errno));
        return {};
    }
    if (S_ISLNK(st.st_mode)) return util::fail("the key folder is a link, so the key was not written");
    if (!S_ISDIR(st.st_mode)) return util::fail("the key folder is not a directory");
    if (::chmod(dir.c_str(), 0700) != 0) return util::fail(restrictFailure(dir, errno));
    return {};
}

util::Status writeKeyFile(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                          std::string_view permissionStep) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return util::fail(osFailure("open", path, errno));  // nothing of ours to remove

    auto step = [&]() -> util::Status {
        if (::fchmod(fd, mode) != 0) return util::wrapFail(permissionStep, osFailure("chmod", path, errno));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return util::fail(osFailure("write", path, errno));
            }
            if (n == 0) return util::fail("write " + path + ": short write");
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0) return util::fail(osFailure("sync", path, errno));
        return {};
    }();

    const int closed = ::close(fd);
    const int closeErr = errno;
    if (!step) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            const util::Failure removal = osFailure("remove", path, errno);
            const util::Failure& cause = step.error();
            std::string text = cause.text() + " (cleanup failed: " + removal.text() + ")";
            if (const auto* os = cause.find<OsError>()) return util::fail(util::Failure::typed(*os, std::move(text)));
            return util::fail(std::move(text));
        }
        return step;
    }
    if (closed != 0) {
        ::unlink(path.c_str());
        return util::fail(osFailure("close", path, closeErr));
    }
    return {};
}

util::Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return util::fail(osFailure("lstat", path, errno));
    auto acceptable = [&](const struct stat& s) {
        return S_ISREG(s.st_mode) && static_cast<std::uint64_t>(s.st_size) <= limit;
    };
    if (!acceptable(st)) return util::fail(osFailure("read", path, EINVAL));
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return util::fail(osFailure("open", path, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return util::fail(osFailure("fstat", path, errno));
    if (!acceptable(st)) return util::fail(osFailure("read", path, EINVAL));
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(osFailure("read", path, errno));
        }
        if (n == 0) return util::fail("read " + path + ": unexpected end of file");
        done += static_cast<std::size_t>(n);
    }
    return data;
}

}  // namespace orvanta::sshkeys
