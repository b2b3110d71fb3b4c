#pragma once
// The readiness check of a freshly opened tunnel: the Orvanta Server's "/healthz" must answer 200
// through the tunnel's local loopback address before the tunnel counts as connected.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "util/context.h"
#include "util/failure.h"

namespace orvanta::connect {

inline constexpr std::chrono::milliseconds kHealthTimeout{10'000};
inline constexpr std::size_t kHealthBodyLimit = 4096;

// GET http://<address>/healthz, where `address` must be "127.0.0.1:<port>": the check can only
// test a tunnel and never sends a request over the network. No proxy, no redirects (a 3xx is the
// answer), at most kHealthTimeout or until `ctx` ends, whichever comes first. Only the first
// kHealthBodyLimit bytes of the body are read. Success only for status 200.
util::Status Healthz(const util::Context& ctx, std::string_view address);

// Healthz with `limit` in place of kHealthTimeout.
util::Status healthzWithin(const util::Context& ctx, std::string_view address, std::chrono::milliseconds limit);

}  // namespace orvanta::connect
