/*
 * Reads a file in chunks of up to 64 KiB into one string, with UniqueFd closing the descriptor on
 * each way out.
 */
#include "util/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

namespace orvanta::util {

namespace {

Failure fileFailure(const char* what, const std::filesystem::path& path, int err) {
    return Failure(std::string(what) + " " + path.string() + ": " + errnoText(err));
}

}  // namespace

Result<std::optional<std::string>> readFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A missing file is a success holding nullopt; an existing empty file gives an empty
        // string instead.
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(fileFailure("open", path, errno));
    }
    std::string data;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal interrupted the read before it delivered data, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fileFailure("read", path, errno));
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(data));
}

}  // namespace orvanta::util
