/*
 * Finds a handler by operation name, runs it and shapes its result for the caller. The three call
 * forms all go through run(), which yields either an ordered JSON value or JSON text that was not
 * built into a document. reply() parses that text, replyText() hands it on untouched, and call()
 * turns the result of reply() into plain JSON. Failures travel as values, so a handler's own
 * message reaches the caller unchanged.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

namespace orvanta::app {

util::Result<nlohmann::json> Dispatcher::call(std::string_view name, const nlohmann::json& args) const {
    auto r = reply(name, args);
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(*r);
}

util::Result<nlohmann::ordered_json> Dispatcher::reply(std::string_view name, const nlohmann::json& args) const {
    auto r = run(name, args);
    if (!r) return std::unexpected(r.error());
    if (auto* value = std::get_if<nlohmann::ordered_json>(&*r)) return std::move(*value);
    return nlohmann::ordered_json::parse(std::get<api::RawJSON>(*r).text);
}

util::Result<std::string> Dispatcher::replyText(std::string_view name, const nlohmann::json& args) const {
    auto r = run(name, args);
    if (!r) return std::unexpected(r.error());
    if (auto* raw = std::get_if<api::RawJSON>(&*r)) return std::move(raw->text);
    // Compact output; invalid UTF-8 in a string is replaced instead of making dump() throw.
    return std::get<nlohmann::ordered_json>(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

util::Result<Dispatcher::Value> Dispatcher::run(std::string_view name, const nlohmann::json& args) const {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) {
        // The name comes from the page; keep it short and printable in the message.
        std::string shown;
        // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
        // and turn into '?'.
        for (char c : name.substr(0, 64)) shown += (static_cast<unsigned char>(c) < 0x20 || c == '"') ? '?' : c;
        return util::fail(fmt::format("There is no operation named \"{}\".", shown));
    }
    try {
        return it->second(args);
    } catch (const std::exception& e) {
        // Handlers report failures as values; an exception here is a fault of ours.
        return util::fail(fmt::format("{} failed unexpectedly: {}", it->first, e.what()));
    }
}

std::vector<std::string> Dispatcher::operations() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers_) names.push_back(name);
    return names;
}

std::string Dispatcher::arityText(std::string_view name, std::size_t want, std::size_t got) {
    // "GetJob takes 1 argument, not 0." is also the text when the arguments are no array at all.
    return fmt::format("{} takes {} argument{}, not {}.", name, want, want == 1 ? "" : "s", got);
}

std::string Dispatcher::typeText(std::string_view name, std::size_t index, std::string_view what) {
    return fmt::format("Argument {} of {} must be {}.", index + 1, name, what);
}

}  // namespace orvanta::app
