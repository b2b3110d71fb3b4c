#pragma once
// Reading whole server replies into records described with util/wire.h: any mismatch is an
// unexpected reply named by a word of the caller's.

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "api/errors.h"
#include "util/failure.h"
#include "api/record.h"

namespace orvanta::api {

// A reply that is one record; a blank (null) reply is the zero record.
template <class T>
util::Result<T> decodeReply(std::string_view raw, std::string_view word) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (j.is_discarded()) return fail(unexpectedResponse(word));
    T out{};
    if (j.is_null()) return out;
    try {
        wire::decodeRecord(j, out);
    } catch (const std::exception&) {
        return fail(unexpectedResponse(word));
    }
    return out;
}

// A list reply wrapped in one object ({"jobs": [...]}); a blank reply, a missing list or null is
// an empty list.
template <class T>
util::Result<std::vector<T>> decodeList(std::string_view raw, std::string_view key, std::string_view word) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    std::vector<T> out;
    if (j.is_null()) return out;
    try {
        if (j.is_discarded() || !j.is_object()) throw wire::DecodeError("not an object");
        auto it = j.find(key);
        if (it != j.end() && !it->is_null()) wire::readValue(*it, out, key, wire::Always);
    } catch (const std::exception&) {
        return fail(unexpectedResponse(word));
    }
    return out;
}

}  // namespace orvanta::api
