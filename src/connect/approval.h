#pragma once

// The host key a connection waits on: what the page shows the user to approve or refuse.

#include <string>
#include <tuple>

#include "util/wire.h"

namespace orvanta::connect {

// A host key waiting for the user's decision. Wire keys in the order of the fields;
// "expected_fingerprint" and "hop" are left out when empty. Through a jump host the hop is "jump"
// or "target" and the message begins with the hop's name.
struct Approval {
    std::string kind;
    std::string address;
    std::string keyType;
    std::string fingerprint;
    std::string expectedFingerprint;
    std::string message;
    bool canApprove = false;
    std::string hop;
};
constexpr auto wireFields(const Approval*) {
    using namespace util::wire;
    using R = Approval;
    return std::tuple{field("kind", &R::kind),
                      field("address", &R::address),
                      field("key_type", &R::keyType),
                      field("fingerprint", &R::fingerprint),
                      field("expected_fingerprint", &R::expectedFingerprint, OmitEmpty),
                      field("message", &R::message),
                      field("can_approve", &R::canApprove),
                      field("hop", &R::hop, OmitEmpty)};
}
using util::wire::to_json;

}  // namespace orvanta::connect
