#pragma once
// Decoding of server records with the tolerance the server's JSON needs: a missing key or null
// leaves the field at its zero value, a value of the wrong type is a decoding failure.
// Encoding helpers for the "omitted when empty" wire rule.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.h"
#include "util/failure.h"

namespace orvanta::api::wire {

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value under `key` when present and not null.
inline const nlohmann::json* field(const nlohmann::json& j, std::string_view key) {
    if (!j.is_object()) throw DecodeError("not an object");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

inline void get(const nlohmann::json& j, std::string_view key, std::string& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_string()) throw DecodeError(std::string(key));
        out = v->get<std::string>();
    }
}
inline void get(const nlohmann::json& j, std::string_view key, bool& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_boolean()) throw DecodeError(std::string(key));
        out = v->get<bool>();
    }
}
inline void get(const nlohmann::json& j, std::string_view key, std::int64_t& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_number_integer()) throw DecodeError(std::string(key));
        out = v->get<std::int64_t>();
    }
}
inline void get(const nlohmann::json& j, std::string_view key, double& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_number()) throw DecodeError(std::string(key));
        out = v->get<double>();
    }
}
inline void get(const nlohmann::json& j, std::string_view key, nlohmann::json& out) {
    if (auto* v = field(j, key)) out = *v;
}
// A list that stays absent (nullopt) when the key is missing or null.
template <class T>
void get(const nlohmann::json& j, std::string_view key, std::optional<std::vector<T>>& out);
inline void get(const nlohmann::json& j, std::string_view key, std::vector<std::string>& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_array()) throw DecodeError(std::string(key));
        out.clear();
        for (const auto& item : *v) {
            if (item.is_null()) {
                out.emplace_back();
                continue;
            }
            if (!item.is_string()) throw DecodeError(std::string(key));
            out.push_back(item.get<std::string>());
        }
    }
}
inline void get(const nlohmann::json& j, std::string_view key, std::map<std::string, bool>& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_object()) throw DecodeError(std::string(key));
        out.clear();
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (it->is_null()) {
                out[it.key()] = false;
                continue;
            }
            if (!it->is_boolean()) throw DecodeError(std::string(key));
            out[it.key()] = it->get<bool>();
        }
    }
}

// Records provide: void decode(const nlohmann::json&, T&).
template <class T>
void get(const nlohmann::json& j, std::string_view key, std::optional<std::vector<T>>& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_array()) throw DecodeError(std::string(key));
        std::vector<T> items;
        for (const auto& item : *v) {
            T t{};
            if (!item.is_null()) decode(item, t);
            items.push_back(std::move(t));
        }
        out = std::move(items);
    }
}

// A list kept as an empty vector when the key is missing or null.
template <class T>
void getList(const nlohmann::json& j, std::string_view key, std::vector<T>& out) {
    std::optional<std::vector<T>> items;
    get(j, key, items);
    if (items) out = std::move(*items);
}

// A nested record that stays absent when the key is missing or null.
template <class T>
void getRecord(const nlohmann::json& j, std::string_view key, std::optional<T>& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_object()) throw DecodeError(std::string(key));
        T t{};
        decode(*v, t);
        out = std::move(t);
    }
}

// An object-valued key kept as raw JSON: missing and null leave `out` null.
inline void getObject(const nlohmann::json& j, std::string_view key, nlohmann::json& out) {
    if (auto* v = field(j, key)) {
        if (!v->is_object()) throw DecodeError(std::string(key));
        out = *v;
    }
}

// Decodes a whole reply; any mismatch is an unexpected reply named by `word`.
template <class T>
util::Result<T> decodeReply(std::string_view raw, std::string_view word) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (j.is_discarded()) return fail(unexpectedResponse(word));
    T out{};
    if (j.is_null()) return out;
    try {
        decode(j, out);
    } catch (const std::exception&) {
        return fail(unexpectedResponse(word));
    }
    return out;
}

template <class V>
void putNonEmpty(nlohmann::json& j, const char* key, const V& v) {
    if constexpr (std::is_same_v<V, bool>) {
        if (v) j[key] = v;
    } else if constexpr (std::is_arithmetic_v<V>) {
        if (v != 0) j[key] = v;
    } else {
        if (!v.empty()) j[key] = v;
    }
}

}  // namespace orvanta::api::wire
