#pragma once
// Records described once. A record lists its fields in wire order, each as a wire key, a member
// and a rule, in a function `wireFields(const T*)` beside the struct (found by argument-dependent
// lookup); decoding and encoding both come from that one list:
//
//   constexpr auto wireFields(const Issue*) {
//       return std::tuple{wire::field("code", &Issue::Code), wire::field("message", &Issue::Message)};
//   }
//
// Decoding is tolerant of what is missing and strict on what is wrong: a missing key or null
// leaves the field at its zero value (or the struct's default), unknown keys are ignored, and a
// value of the wrong type throws DecodeError naming the key. Encoding writes the keys in the
// listed order when the target keeps order (nlohmann::ordered_json, used for the page and for
// files); nlohmann::json sorts them as it always does.
//
// The namespace that declares records pulls in the to_json/from_json below with
// `using util::wire::to_json; using util::wire::from_json;`, so that nlohmann's conversions
// (`json j = record;`, `j.get<Record>()`) reach them.

#include <climits>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace orvanta::util::wire {

// A nlohmann exception like the library's own type errors, so that callers catch one kind.
struct DecodeError : nlohmann::json::exception {
    explicit DecodeError(const std::string& what) : nlohmann::json::exception(302, what.c_str()) {}
};

// How a field is written, and what a raw JSON field may hold. Rules combine with |.
enum Rule : unsigned {
    Always = 0,       // always written; an absent optional is written as null
    OmitEmpty = 1,    // left out when false, 0, empty (text, list, map, object) or absent
    OmitAbsent = 2,   // left out only when absent (an empty optional, null); false, 0 and [] are written
    Object = 4,       // raw JSON that must be an object (for a list: each item an object or null)
};

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    unsigned rule;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned rule = Always) {
    return {key, member, rule};
}

template <class T>
concept Described = requires(const T* p) { wireFields(p); };

template <class J>
concept JsonValue = nlohmann::detail::is_basic_json<J>::value;

// ---- decoding ---------------------------------------------------------------------------------

template <Described T>
void decodeRecord(const nlohmann::json& j, T& out);

template <class> inline constexpr bool kIsOptional = false;
template <class E> inline constexpr bool kIsOptional<std::optional<E>> = true;
template <class> inline constexpr bool kIsVector = false;
template <class E> inline constexpr bool kIsVector<std::vector<E>> = true;

[[noreturn]] inline void wrongType(std::string_view key, std::string_view want) {
    throw DecodeError(std::string(key) + " must be " + std::string(want));
}

// Reads a value that is present and not null.
template <class M>
void readValue(const nlohmann::json& v, M& out, std::string_view key, unsigned rule) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (!v.is_string()) wrongType(key, "text");
        out = v.get<std::string>();
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!v.is_boolean()) wrongType(key, "true or false");
        out = v.get<bool>();
    } else if constexpr (std::is_same_v<M, int>) {
        // Out-of-range whole numbers are clamped, so that range checks report them as too large
        // instead of a wrapped value passing them.
        if (!v.is_number_integer()) wrongType(key, "a whole number");
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            out = n > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        } else {
            const auto n = v.get<std::int64_t>();
            out = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
        }
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
        if (!v.is_number_integer()) wrongType(key, "a whole number");
        out = v.get<std::int64_t>();
    } else if constexpr (std::is_same_v<M, double>) {
        if (!v.is_number()) wrongType(key, "a number");
        out = v.get<double>();
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        if ((rule & Object) != 0 && !v.is_object()) wrongType(key, "an object");
        out = v;
    } else if constexpr (std::is_same_v<M, std::map<std::string, bool>>) {
        if (!v.is_object()) wrongType(key, "an object");
        out.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
            bool flag = false;
            if (!it->is_null()) readValue(*it, flag, key, Always);
            out[it.key()] = flag;
        }
    } else if constexpr (kIsOptional<M>) {
        typename M::value_type value{};
        readValue(v, value, key, rule);
        out = std::move(value);
    } else if constexpr (kIsVector<M>) {
        // A null item is the item's zero value.
        if (!v.is_array()) wrongType(key, "a list");
        M items;
        items.reserve(v.size());
        for (const auto& item : v) {
            typename M::value_type value{};
            if (!item.is_null()) readValue(item, value, key, rule);
            items.push_back(std::move(value));
        }
        out = std::move(items);
    } else {
        static_assert(Described<M>, "a field type without a wire rule");
        if (!v.is_object()) wrongType(key, "an object");
        M value{};
        decodeRecord(v, value);
        out = std::move(value);
    }
}

template <Described T>
void decodeRecord(const nlohmann::json& j, T& out) {
    if (!j.is_object()) throw DecodeError("not an object");
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                auto it = j.find(fd.key);
                if (it != j.end() && !it->is_null()) readValue(*it, out.*(fd.member), fd.key, fd.rule);
            };
            (one(f), ...);
        },
        wireFields(static_cast<const T*>(nullptr)));
}

// ---- encoding ---------------------------------------------------------------------------------

template <class M>
bool isEmpty(const M& v) {
    if constexpr (std::is_same_v<M, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<M>) {
        return v == 0;
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
    } else if constexpr (kIsOptional<M>) {
        return !v.has_value();
    } else if constexpr (Described<M>) {
        return false;
    } else {
        return v.empty();
    }
}

template <class M>
bool isAbsent(const M& v) {
    if constexpr (std::is_same_v<M, nlohmann::json>) {
        return v.is_null();
    } else if constexpr (kIsOptional<M>) {
        return !v.has_value();
    } else {
        return false;
    }
}

template <JsonValue J, Described T>
void encodeRecord(J& j, const T& v);

template <JsonValue J, class M>
J encodeValue(const M& v) {
    if constexpr (kIsOptional<M>) {
        return v ? encodeValue<J>(*v) : J(nullptr);
    } else if constexpr (kIsVector<M>) {
        J list = J::array();
        for (const auto& item : v) list.push_back(encodeValue<J>(item));
        return list;
    } else if constexpr (std::is_same_v<M, std::map<std::string, bool>>) {
        J object = J::object();
        for (const auto& [key, flag] : v) object[key] = flag;
        return object;
    } else if constexpr (Described<M>) {
        J out;
        encodeRecord(out, v);
        return out;
    } else {
        return J(v);
    }
}

template <JsonValue J, Described T>
void encodeRecord(J& j, const T& v) {
    j = J::object();
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                const auto& value = v.*(fd.member);
                if ((fd.rule & OmitEmpty) != 0 && isEmpty(value)) return;
                if ((fd.rule & OmitAbsent) != 0 && isAbsent(value)) return;
                j[std::string(fd.key)] = encodeValue<J>(value);
            };
            (one(f), ...);
        },
        wireFields(static_cast<const T*>(nullptr)));
}

// The hooks nlohmann's conversions call. A null document decodes as the zero record.
template <JsonValue J, Described T>
void to_json(J& j, const T& v) {
    encodeRecord(j, v);
}

template <Described T>
void from_json(const nlohmann::json& j, T& v) {
    v = T{};
    if (!j.is_null()) decodeRecord(j, v);
}

// The record as ordered JSON, keys in wire order: what goes to the page and into files.
template <Described T>
nlohmann::ordered_json ordered(const T& v) {
    nlohmann::ordered_json j;
    encodeRecord(j, v);
    return j;
}

}  // namespace orvanta::util::wire
