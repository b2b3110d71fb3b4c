#pragma once
// Running one curl transfer under a context: the loop shared by the API client and the tunnel's
// health check.

#include <curl/curl.h>

#include <optional>

#include "util/context.h"
#include "util/failure.h"

namespace orvanta::api {

// How a transfer ended: curl's own result, or a failure that stopped it first (the multi
// interface, or the context).
struct Transfer {
    std::optional<CURLcode> code;
    std::optional<util::Failure> ended;
};

enum class StopWhen {
    Cancelled,    // only a cancellation stops the loop; the deadline is left to curl's time limit
    ContextEnds,  // a cancellation or the context's deadline
};

// Runs the transfer set up on `easy` through `multi` until it completes or the context stops it.
// The easy handle is added to the multi handle and removed again before returning.
Transfer perform(const util::Context& ctx, CURLM* multi, CURL* easy, StopWhen stop);

}  // namespace orvanta::api
