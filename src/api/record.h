#pragma once
// What every header of server records needs: the field-table machinery (util/wire.h) under the
// short name `wire`, and its conversions visible to nlohmann for the records of this namespace.

#include "util/wire.h"

namespace orvanta::api {

namespace wire = util::wire;
using util::wire::from_json;
using util::wire::to_json;

}  // namespace orvanta::api
