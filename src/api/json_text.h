#pragma once
// JSON text checked and split without building a document: a large reply that the core only
// checks and hands on is read once, byte by byte, and its parts are kept as slices of the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::api {

// A result that reaches the page as this text, already checked to be one JSON value.
struct RawJSON {
    std::string text;
};

}  // namespace orvanta::api

namespace orvanta::api::jsontext {

// One value of an object or array: the key as written between its quotes (escapes kept; empty for
// array elements) and the value's own text, without the whitespace around it.
struct Part {
    std::string_view key;
    std::string_view value;
};

// Whether `text` is exactly one JSON value (RFC 8259), whitespace around it allowed: strings are
// valid UTF-8 without raw control characters, \u escapes pair their surrogates, numbers have the
// JSON form. Nesting depth is bounded only by memory (no recursion).
bool valid(std::string_view text);

// The members of `text` when it is a valid JSON object (the elements when it is a valid array), in
// order; nullopt when it is not valid JSON or not of that kind.
std::optional<std::vector<Part>> members(std::string_view text);
std::optional<std::vector<Part>> elements(std::string_view text);

}  // namespace orvanta::api::jsontext
