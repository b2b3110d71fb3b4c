#pragma once
// Operation name -> handler. The page calls bound operations by name with a JSON array of
// arguments; the dispatcher checks the count and the types, runs the handler and gives back the
// JSON result or the failure. Independent of the shell, so it is tested without a window.
// Results keep the keys of their records in wire order (ordered JSON), which is what the page
// receives.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/json_text.h"
#include "util/failure.h"

namespace orvanta::app {

class Dispatcher {
public:
    // What a handler gives back: a value, or JSON text handed on as it is (large replies the core
    // only checks, never builds into a document).
    using Value = std::variant<nlohmann::ordered_json, api::RawJSON>;
    using Handler = std::function<util::Result<Value>(const nlohmann::json& args)>;

    // Registers `fn`, a callable returning util::Result<R> (R convertible to JSON, or void).
    // Its parameter types fix the arguments the page must send.
    template <class Fn>
    void add(std::string name, Fn fn) {
        addTyped(std::move(name), std::function(std::move(fn)));
    }

    // Runs one call. Unknown operations and malformed arguments fail with one line of text.
    util::Result<nlohmann::ordered_json> reply(std::string_view name, const nlohmann::json& args) const;
    // The same result as the text the page receives (text results are not parsed again).
    util::Result<std::string> replyText(std::string_view name, const nlohmann::json& args) const;
    // The same result as plain JSON (keys sorted).
    util::Result<nlohmann::json> call(std::string_view name, const nlohmann::json& args) const;

    bool has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }
    std::vector<std::string> operations() const;

private:
    template <class R, class... A>
    void addTyped(std::string name, std::function<util::Result<R>(A...)> fn) {
        handlers_[name] = [name, fn = std::move(fn)](const nlohmann::json& args) -> util::Result<Value> {
            constexpr std::size_t n = sizeof...(A);
            if (!args.is_array() || args.size() != n) {
                return util::fail(arityText(name, n, args.is_array() ? args.size() : 0));
            }
            std::tuple<std::decay_t<A>...> values;
            std::string problem;
            convertAll(name, args, values, problem, std::index_sequence_for<A...>{});
            if (!problem.empty()) return util::fail(problem);
            if constexpr (std::is_void_v<R>) {
                auto r = std::apply(fn, std::move(values));
                if (!r) return std::unexpected(r.error());
                return Value(nlohmann::ordered_json(nullptr));
            } else {
                auto r = std::apply(fn, std::move(values));
                if (!r) return std::unexpected(r.error());
                return ordered(std::move(*r));
            }
        };
    }

    // Records with a field table come out in wire order; other values through plain JSON.
    template <class R>
    static Value ordered(R&& value) {
        if constexpr (std::is_same_v<std::decay_t<R>, api::RawJSON>) {
            return Value(std::forward<R>(value));
        } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, R>) {
            return Value(nlohmann::ordered_json(std::forward<R>(value)));
        } else {
            return Value(nlohmann::ordered_json(nlohmann::json(std::forward<R>(value))));
        }
    }

    template <class Tuple, std::size_t... I>
    static void convertAll(const std::string& name, const nlohmann::json& args, Tuple& values, std::string& problem,
                           std::index_sequence<I...>) {
        ((problem.empty() ? void(convert(name, I, args[I], std::get<I>(values), problem)) : void()), ...);
    }

    template <class T>
    static void convert(const std::string& name, std::size_t index, const nlohmann::json& value, T& out,
                        std::string& problem) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (!value.is_string()) return void(problem = typeText(name, index, "a string"));
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!value.is_boolean()) return void(problem = typeText(name, index, "true or false"));
        } else if constexpr (std::is_integral_v<T>) {
            if (!value.is_number_integer()) return void(problem = typeText(name, index, "a whole number"));
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!value.is_number()) return void(problem = typeText(name, index, "a number"));
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            out = value;
            return;
        }
        try {
            out = value.get<T>();
        } catch (const std::exception&) {
            problem = typeText(name, index, "of the expected form");
        }
    }

    static std::string arityText(std::string_view name, std::size_t want, std::size_t got);
    static std::string typeText(std::string_view name, std::size_t index, std::string_view what);

    util::Result<Value> run(std::string_view name, const nlohmann::json& args) const;

    std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace orvanta::app
