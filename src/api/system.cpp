/*
 * Checks that a server answers in the expected shape and accepts the token, then gathers what the
 * session shows about it. Verify drives the flow: it reads the system reply, tests its shape,
 * probes the transformation catalog for permission, and asks for the account last. GetIdentity,
 * Formats and Transformations each make one GET with the short wait and decode the reply into a
 * record. Failures of the client or of decoding are handed on as they came, except where Verify
 * rewrites a refusal.
 */
#include "api/system.h"

#include "api/decode.h"
#include "api/url.h"
#include "util/text.h"

namespace orvanta::api {

namespace {

struct MeResponse {
    bool authenticated = false;
    std::string username;
    std::string authMethod;
    std::vector<std::string> scopes;
};

constexpr auto wireFields(const MeResponse*) {
    using R = MeResponse;
    return std::tuple{wire::field("authenticated", &R::authenticated), wire::field("username", &R::username),
                      wire::field("auth_method", &R::authMethod), wire::field("scopes", &R::scopes)};
}

// Keeps the undecoded text beside the record, because looksLikeSystem also searches for a key that
// SystemInfo has no member for.
struct SystemReply {
    SystemInfo info;
    std::string raw;
};

util::Result<SystemReply> getSystem(const Client& client, const util::Context& ctx) {
    auto raw = client.doJSON(ctx, "GET", "/api/v1/system", std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    auto info = decodeReply<SystemInfo>(*raw, "system json");
    if (!info) return std::unexpected(info.error());
    return SystemReply{std::move(*info), std::move(*raw)};
}

util::Result<MeResponse> me(const Client& client, const util::Context& ctx) {
    auto raw = client.doJSON(ctx, "GET", "/api/v1/auth/me", std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return decodeReply<MeResponse>(*raw, "auth/me");
}

// Sets Authenticated without looking at the reply, so callers must test m.authenticated first, as
// both do here.
Identity identityFrom(const MeResponse& m) {
    Identity id;
    id.Authenticated = true;
    id.Username = m.username;
    id.AuthMethod = m.authMethod;
    id.Scopes = m.scopes;
    return id;
}

}  // namespace

bool looksLikeSystem(const SystemInfo& info, std::string_view raw) {
    if (!util::text::isBlank(info.GDALVersion) || !util::text::isBlank(info.Deployment)) return true;
    if (info.GDALDriverCount > 0 || info.VectorDriverCount > 0) return true;
    // Parsing with exceptions off yields a discarded value for bad JSON, which is not an object
    // and so gives false. An object such as {"formats":[]} passes, since the key's presence counts
    // and not its content.
    auto j = nlohmann::json::parse(raw, nullptr, false);
    return j.is_object() && (j.contains("formats") || j.contains("features"));
}

util::Result<Connection> Verify(const Client& client, const util::Context& ctx) {
    auto system = getSystem(client, ctx);
    if (!system) return std::unexpected(system.error());
    if (!looksLikeSystem(system->info, system->raw)) return fail(unexpectedResponse("system"));
    // The catalog is fetched as a permission probe and its content is dropped. A Forbidden reply
    // gets a message naming the scopes to ask for, while its status and code are kept.
    if (auto catalog = Transformations(client, ctx); !catalog) {
        if (const Error* e = asError(catalog.error()); e != nullptr && e->kind == Kind::Forbidden) {
            Error denied;
            denied.kind = Kind::Forbidden;
            denied.message =
                "Your token does not have permission to use Workspaces. Create a Personal Access Token with the "
                "workspaces:read and workspaces:write scopes.";
            denied.status = e->status;
            denied.code = e->code;
            return fail(std::move(denied));
        }
        return std::unexpected(catalog.error());
    }
    Connection c;
    c.ServerURL = client.Origin();
    c.Host = DisplayHost(client.Origin());
    c.Authenticated = true;
    c.Deployment = system->info.Deployment;
    c.GDALVersion = system->info.GDALVersion;
    c.System = system->info;
    // The account is optional: if this request fails or reports no login, the connection still
    // succeeds with Username empty and Identity unset.
    if (auto m = me(client, ctx); m && m->authenticated) {
        c.Username = m->username;
        c.Identity = identityFrom(*m);
    }
    return c;
}

util::Result<Identity> GetIdentity(const Client& client, const util::Context& ctx) {
    auto m = me(client, ctx);
    if (!m) return std::unexpected(m.error());
    if (m->authenticated) return identityFrom(*m);
    // An unauthenticated answer is a success holding a default Identity; an error means that the
    // request or its decoding failed.
    return Identity{};
}

util::Result<FormatCatalog> Formats(const Client& client, const util::Context& ctx) {
    auto raw = client.doJSON(ctx, "GET", "/api/v1/formats", std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return decodeReply<FormatCatalog>(*raw, "formats");
}

util::Result<Catalog> Transformations(const Client& client, const util::Context& ctx) {
    auto raw = client.doJSON(ctx, "GET", "/api/v1/transformations", std::nullopt, kShortWait);
    if (!raw) return std::unexpected(raw.error());
    return decodeReply<Catalog>(*raw, "transformations");
}

}  // namespace orvanta::api
