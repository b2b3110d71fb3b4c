/*
 * Keeps a text in its own heap buffer, one byte longer than the text for the closing NUL, and
 * zeroes it before it is freed. Constructors and copy assignment fill the buffer through assign,
 * which does not wipe what was there, so a Secret that may hold bytes goes through clear first. An
 * empty secret has no buffer at all.
 */
#include "util/secret.h"

#include <cstring>
#include <ostream>

namespace orvanta::util {

void secureZero(void* data, std::size_t size) noexcept {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

Secret::Secret(std::string_view text) { assign(text); }

Secret::Secret(std::string&& text) {
    assign(text);
    // Zero the whole capacity: the caller's string may have held longer text before.
    secureZero(text.data(), text.capacity());
    text.clear();
}

Secret::Secret(const Secret& other) { assign(other.reveal()); }

Secret& Secret::operator=(const Secret& other) {
    // Without this check, clear would wipe the very bytes about to be copied.
    if (this != &other) {
        clear();
        assign(other.reveal());
    }
    return *this;
}

Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
    // The buffer pointer is null after the move, so the size must drop to 0 with it, or reveal
    // would pair "" with the old length.
    other.size_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

Secret::~Secret() { clear(); }

void Secret::assign(std::string_view text) {
    if (text.empty()) return;
    data_ = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(data_.get(), text.data(), text.size());
    data_[text.size()] = '\0';
    size_ = text.size();
}

void Secret::clear() noexcept {
    if (data_) secureZero(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
}

bool Secret::blank() const noexcept {
    for (char c : reveal()) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    }
    return true;
}

bool operator==(const Secret& a, const Secret& b) noexcept {
    if (a.size_ != b.size_) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size_; ++i) {
        // Differences are collected, not returned at once; two empty secrets skip the loop, so
        // their null buffers are not indexed.
        diff |= static_cast<unsigned char>(a.data_[i] ^ b.data_[i]);
    }
    return diff == 0;
}

void PrintTo(const Secret& secret, std::ostream* os) {
    *os << (secret.empty() ? "Secret(empty)" : "Secret(***)");
}

}  // namespace orvanta::util
