#pragma once
// Proving that a server is an Orvanta Server that accepts the token, reading the token's
// identity, and the format and transformation catalogs.

#include "api/client.h"
#include "api/types.h"

namespace orvanta::api {

util::Result<Connection> Verify(const Client& client, const util::Context& ctx);
util::Result<Identity> GetIdentity(const Client& client, const util::Context& ctx);
util::Result<FormatCatalog> Formats(const Client& client, const util::Context& ctx);
util::Result<Catalog> Transformations(const Client& client, const util::Context& ctx);

// Internal steps, exposed for tests.
bool looksLikeSystem(const SystemInfo& info, std::string_view raw);

}  // namespace orvanta::api
