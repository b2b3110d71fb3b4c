#pragma once
// What the feature files share: serverCall with its operation descriptor (each bound operation
// that forwards to one server call is one statement), and the save dialog's filter.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/client.h"
#include "api/errors.h"
#include "app/services.h"
#include "util/context.h"

namespace orvanta::app {

// How one operation reports itself: the scope the server is expected to require with the phrase
// for what the user tried, and the status texts before the call, on failure and on success
// (empty: none).
struct Op {
    std::string_view scope;
    std::string_view phrase;
    std::vector<std::string_view> before;
    std::string_view failed;
    std::string_view succeeded;
};

// The common pattern: client guard, statuses, the call under the program's lifetime (no deadline
// of its own), and the scope hint on failure. Records come back as JSON for the page.
template <class Call>
auto serverCall(const Services& app, const Op& op, Call&& call) {
    using R = std::invoke_result_t<Call, const api::Client&, const util::Context&>;
    using T = typename R::value_type;
    // Records go to the page with their keys in wire order.
    using Out = std::conditional_t<std::is_void_v<T>, util::Status, util::Result<nlohmann::ordered_json>>;
    auto client = app.requireClient();
    if (!client) return Out(std::unexpected(client.error()));
    for (std::string_view status : op.before) app.emitStatus(status);
    R result = call(**client, app.lifetime());
    if (!result) {
        app.emitStatus(op.failed);
        if (op.scope.empty()) return Out(std::unexpected(result.error()));
        return Out(std::unexpected(api::ScopeHint(result.error(), op.scope, op.phrase)));
    }
    app.emitStatus(op.succeeded);
    if constexpr (std::is_void_v<T>) {
        return Out();
    } else {
        return Out(nlohmann::ordered_json(std::move(*result)));
    }
}

// The last element of a path, trailing slashes ignored.
std::string_view lastElement(std::string_view path);

// The filter a save dialog offers for the extension of `name` (lower-cased); none without one.
std::vector<FileFilter> saveFilters(const std::string& name);

}  // namespace orvanta::app
