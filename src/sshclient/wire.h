#pragma once
// A bounds-checked reader of SSH wire data (RFC 4251 types): public key blobs, certificates and
// the OpenSSH private-key container. Every read fails, rather than reading past the end, on data
// that is cut short.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvanta::sshclient {

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool u32(std::uint32_t& v) {
        if (data_.size() - pos_ < 4) return false;
        v = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
            (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t hi = 0, lo = 0;
        if (!u32(hi) || !u32(lo)) return false;
        v = (std::uint64_t{hi} << 32) | lo;
        return true;
    }
    // A length-prefixed string, as bytes.
    bool bytes(std::span<const std::uint8_t>& s) {
        std::uint32_t n = 0;
        if (!u32(n) || data_.size() - pos_ < n) return false;
        s = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    // A length-prefixed string, copied.
    bool text(std::string& s) {
        std::span<const std::uint8_t> b;
        if (!bytes(b)) return false;
        s.assign(b.begin(), b.end());
        return true;
    }
    // A length-prefixed string, viewed in place.
    bool string(std::string_view& s) {
        std::span<const std::uint8_t> b;
        if (!bytes(b)) return false;
        s = {reinterpret_cast<const char*>(b.data()), b.size()};
        return true;
    }
    // A non-negative multiple-precision integer of at most 16384 bits.
    bool mpint(std::span<const std::uint8_t>& s) {
        if (!bytes(s)) return false;
        if (!s.empty() && (s[0] & 0x80) != 0) return false;
        if (s.size() > 2049 || (s.size() == 2049 && s[0] != 0)) return false;
        return true;
    }
    // `n` bytes without a length prefix.
    bool raw(std::size_t n, std::span<const std::uint8_t>& s) {
        if (data_.size() - pos_ < n) return false;
        s = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
    bool done() const { return pos_ == data_.size(); }
    std::size_t offset() const { return pos_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace orvanta::sshclient
