/*
 * Checks JSON text in one forward pass and, on request, slices the outermost object or array into
 * its direct children. The scanner's helpers share one position: each begins at the token it reads
 * and leaves the position just past it on success, while a failure ends the whole run. The main
 * loop reads a value, then closes whatever ends with it, keeping open containers on an explicit
 * stack instead of recursing. The slices point into the caller's text, so that text must outlive
 * them.
 */
#include "api/json_text.h"

#include <cstdint>

namespace orvanta::api::jsontext {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One scanner serves one run: pos_ is not reset, and children are appended as they are found, so a
// failed run may leave some of them in `parts`.
class Scanner {
public:
    // With `parts`, the direct children of the outermost value are collected; `kind` is '{' or '['.
    Scanner(std::string_view text, std::vector<Part>* parts, char kind) : text_(text), parts_(parts), kind_(kind) {}

    bool run() {
        skipSpace();
        // Only a collecting run asks for a certain outermost type; a plain check also accepts a
        // scalar such as 12.
        if (parts_ != nullptr && (pos_ >= text_.size() || text_[pos_] != kind_)) return false;
        std::vector<char> stack;  // the open containers, '{' or '['
        std::size_t start = 0;
        std::string_view key;
        for (;;) {
            // A value starts here.
            skipSpace();
            if (pos_ >= text_.size()) return false;
            // At depth one the value is a direct child. Deeper values leave `start` alone, so it
            // still marks the child's opening bracket when the child closes: in {"a":[1,2]} start
            // stays 5, pos_ is 10 after the "]", and the slice is "[1,2]".
            if (stack.size() == 1) start = pos_;
            const char c = text_[pos_];
            if (c == '{' || c == '[') {
                ++pos_;
                skipSpace();
                const char close = c == '{' ? '}' : ']';
                // An empty container is a finished value and is not pushed. After a comma there is
                // no such shortcut, so "[]" passes while "[1,]" fails when "]" is read as a value.
                if (pos_ < text_.size() && text_[pos_] == close) {
                    ++pos_;
                } else {
                    stack.push_back(c);
                    // The depth is taken after the push, so it is 1 for members of the outermost
                    // object.
                    if (c == '{' && !memberKey(key, stack.size())) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string()) return false;
            } else if (c == 't') {
                if (!literal("true")) return false;
            } else if (c == 'f') {
                if (!literal("false")) return false;
            } else if (c == 'n') {
                if (!literal("null")) return false;
            } else if (!number()) {
                return false;
            }
            // A value ended here: close what ends with it, then find the next one.
            for (;;) {
                // The outermost value is complete, so only whitespace may follow: "1 2" fails
                // here.
                if (stack.empty()) {
                    skipSpace();
                    return pos_ == text_.size();
                }
                // The slice is taken before whitespace is skipped, which keeps trailing blanks out
                // of it.
                if (stack.size() == 1 && parts_ != nullptr) {
                    parts_->push_back(Part{stack.back() == '{' ? key : std::string_view(), text_.substr(start, pos_ - start)});
                }
                skipSpace();
                if (pos_ >= text_.size()) return false;
                const char next = text_[pos_++];
                if (next == ',') {
                    if (stack.back() == '{' && !memberKey(key, stack.size())) return false;
                    break;
                }
                // The closing character must match the innermost open container. Once popped, that
                // container is itself a value that just ended, so the loop goes round again for
                // its parent.
                if (next != (stack.back() == '{' ? '}' : ']')) return false;
                stack.pop_back();
            }
        }
    }

private:
    void skipSpace() {
        while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    // `"key" :` before a member's value; the key is kept when the member is a direct child.
    bool memberKey(std::string_view& key, std::size_t depth) {
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        const std::size_t begin = pos_ + 1;
        if (!string()) return false;
        // The slice runs from after the opening quote to before the closing one. Keys of nested
        // members must not overwrite it, because a child object is recorded only after its own
        // members have been read.
        if (depth == 1) key = text_.substr(begin, pos_ - 1 - begin);
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != ':') return false;
        ++pos_;
        return true;
    }

    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off "tru" simply compares unequal.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t begin = pos_;
        while (pos_ < text_.size() && isDigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        return pos_ > begin;
    }

    bool number() {
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        if (pos_ >= text_.size()) return false;
        // A leading zero stands alone. In "01" the number ends after 0, and the caller then
        // rejects the 1 where a comma, a closing bracket or the end must come.
        if (text_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        return true;
    }

    // Four hex digits after "\u".
    bool hex4(unsigned& out) {
        // pos_ never exceeds the size, so the subtraction cannot wrap.
        if (text_.size() - pos_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hexValue(static_cast<unsigned char>(text_[pos_ + i]));
            if (v < 0) return false;
            out = out * 16 + static_cast<unsigned>(v);
        }
        pos_ += 4;
        return true;
    }

    // One UTF-8 sequence of two to four bytes starting with `lead` at pos_ (shortest form, no
    // surrogates, at most U+10FFFF).
    bool multiByte(unsigned char lead) {
        auto at = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xbf;
        // Only the second byte has narrowed limits, set by the lead: e0 and f0 raise the lower one
        // to exclude overlong forms, ed lowers the upper one to exclude surrogates, and f4 lowers
        // it to stay within U+10FFFF. So e2 82 ac passes, but ed a0 80 fails because a0 is above
        // 9f.
        if (lead >= 0xc2 && lead <= 0xdf) {
            n = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            n = 3;
            if (lead == 0xe0) lo = 0xa0;
            if (lead == 0xed) hi = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            n = 4;
            if (lead == 0xf0) lo = 0x90;
            if (lead == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        if (text_.size() - pos_ < n) return false;
        if (at(1) < lo || at(1) > hi) return false;
        for (std::size_t i = 2; i < n; ++i) {
            if (at(i) < 0x80 || at(i) > 0xbf) return false;
        }
        pos_ += n;
        return true;
    }

    // A string from its opening quote at pos_ to just past its closing quote.
    bool string() {
        ++pos_;
        const std::size_t size = text_.size();
        const char* data = text_.data();
        for (;;) {
            // Plain printable ASCII, the bulk of most text.
            while (pos_ < size) {
                const auto c = static_cast<unsigned char>(data[pos_]);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++pos_;
            }
            if (pos_ >= size) return false;
            const auto c = static_cast<unsigned char>(data[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!multiByte(c)) return false;
                continue;
            }
            // An escape.
            if (++pos_ >= size) return false;
            // This steps past the escape letter, so after "u" hex4 starts at the first hex digit.
            const char e = data[pos_++];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
            if (e != 'u') return false;
            unsigned unit = 0;
            if (!hex4(unit)) return false;
            if (unit >= 0xdc00 && unit <= 0xdfff) return false;  // a low surrogate alone
            if (unit >= 0xd800 && unit <= 0xdbff) {
                unsigned low = 0;
                if (text_.substr(pos_, 2) != "\\u") return false;
                pos_ += 2;
                if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<Part>* parts_;
    char kind_;
};

// Children gathered before a failure are dropped with the local vector. An empty container gives
// an empty vector, which is distinct from nullopt.
std::optional<std::vector<Part>> split(std::string_view text, char kind) {
    std::vector<Part> parts;
    if (!Scanner(text, &parts, kind).run()) return std::nullopt;
    return parts;
}

}  // namespace

bool valid(std::string_view text) { return Scanner(text, nullptr, 0).run(); }

std::optional<std::vector<Part>> members(std::string_view text) { return split(text, '{'); }

std::optional<std::vector<Part>> elements(std::string_view text) { return split(text, '['); }

}  // namespace orvanta::api::jsontext
