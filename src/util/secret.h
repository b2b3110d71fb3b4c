#pragma once
// A secret text (token, password, passphrase) held in a buffer of its own that is zeroed when the
// secret is destroyed or replaced. It has no stream or format output, so it cannot end up in a log
// or an error text by accident; the bytes are reached only through reveal().

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace orvanta::util {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop.
void secureZero(void* data, std::size_t size) noexcept;

class Secret {
public:
    Secret() noexcept = default;
    explicit Secret(std::string_view text);
    // Takes the text and zeroes the caller's buffer, so only the Secret holds the bytes.
    explicit Secret(std::string&& text);
    Secret(const char*) = delete;  // literals are never secrets; say Secret(std::string_view(...))

    Secret(const Secret& other);
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    // The bytes, followed by a NUL that is not part of them (for C interfaces).
    std::string_view reveal() const noexcept { return {data_ ? data_.get() : "", size_}; }
    const char* c_str() const noexcept { return data_ ? data_.get() : ""; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // True when the secret is empty or white space only.
    bool blank() const noexcept;

    // Zeroes and drops the bytes.
    void clear() noexcept;

    // Byte equality that takes the same time wherever the first difference lies.
    friend bool operator==(const Secret& a, const Secret& b) noexcept;

    // Never printable. GoogleTest's printer gets a fixed placeholder instead of the bytes.
    friend std::ostream& operator<<(std::ostream&, const Secret&) = delete;
    friend void PrintTo(const Secret& secret, std::ostream* os);

private:
    void assign(std::string_view text);
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

}  // namespace orvanta::util
