#pragma once
// File descriptors: one owner that closes exactly once, and the text of a system error.

#include <string>

namespace orvanta::util {

// An open file descriptor with one owner; closed exactly once, when the owner lets go of it.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership (for a library that closes the descriptor itself).
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// The system's text for an errno value, starting in lower case as it reads inside a longer
// message ("connect to ...: connection refused").
std::string errnoText(int err);

}  // namespace orvanta::util
