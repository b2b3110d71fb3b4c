#include "util/fd.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#if defined(ORVANTA_POSIX_FALLBACKS) && defined(__GLIBC__)
// glibc's name for the POSIX strerror_r, which <string.h> hides in GNU mode.
extern "C" int __xpg_strerror_r(int errnum, char* buf, std::size_t buflen) noexcept;
#endif

namespace orvanta::util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// strerror_r comes in two forms: POSIX returns a status and fills the buffer, GNU returns the text
// (which may not be the buffer). Overloads take whichever the C library declares.
[[maybe_unused]] const char* errorText(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }

}  // namespace

std::string errnoText(int err) {
    char buf[256] = {};
#if defined(ORVANTA_POSIX_FALLBACKS) && defined(__GLIBC__)
    // The POSIX form, as other C libraries have it.
    const char* text = errorText(::__xpg_strerror_r(err, buf, sizeof buf), buf);
#else
    const char* text = errorText(::strerror_r(err, buf, sizeof buf), buf);
#endif
    std::string s = text != nullptr && *text != '\0' ? text : "error " + std::to_string(err);
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace orvanta::util
