// Session state and the direct connection: the bound operations that create, test, restore and
// end a direct connection, the session snapshot, and the token's identity.

#include "api/errors.h"
#include "api/system.h"
#include "api/url.h"
#include "app/features.h"
#include "config/config.h"
#include "util/build_config.h"
#include "util/text.h"

namespace orvanta::app {

namespace {

using util::Result;

// A server address and the token to use with it.
struct Resolved {
    // The form NormalizeURL gave, not the text the user typed.
    std::string url;
    util::Secret token;
    // The account the token was read from in the credential store; empty for a typed token.
    std::string storedAs = {};
};

// The normalised URL with the given token, or the one stored for that URL.
Result<Resolved> tokenForDirect(Services& app, const std::string& url, const std::string& token) {
    // Normalising comes first because the stored token is looked up under an account built from
    // the URL; the raw text could miss it.
    auto normalized = api::NormalizeURL(url);
    if (!normalized) return std::unexpected(normalized.error());
    // A typed token wins over a stored one. It is trimmed before the check, so spaces picked up
    // when pasting do no harm, and storedAs stays empty, which later makes connectResolved write
    // it to the store.
    if (!util::text::isBlank(token)) {
        const std::string_view typed = util::text::trimSpace(token);
        if (auto ok = api::checkToken(typed); !ok) return std::unexpected(ok.error());
        return Resolved{*normalized, util::Secret(typed)};
    }
    // A failed read, a missing entry and a blank one all end the same way: the user is asked to
    // enter a token.
    if (auto stored = app.credentials().Get(creds::DirectAccount(*normalized)); stored && !stored->blank()) {
        if (auto ok = api::checkToken(stored->reveal()); !ok) return std::unexpected(ok.error());
        return Resolved{*normalized, std::move(*stored), creds::DirectAccount(*normalized)};
    }
    return std::unexpected(api::configFailure("Enter a Personal Access Token."));
}

// A client for the resolved address and token, proven by Verify; emits "Could not connect".
Result<VerifiedConnection> verifyDirect(Services& app, const Resolved& resolved) {
    // The callback passes the client's own messages to the status line while it works.
    auto client = api::Client::New(resolved.url, resolved.token.reveal(), std::nullopt, {}, {},
                                   [&app](std::string_view m) { app.emitStatus(m); });
    if (!client) return std::unexpected(client.error());
    auto conn = api::Verify(**client, app.lifetime());
    if (!conn) {
        app.emitStatus("Could not connect");
        return std::unexpected(conn.error());
    }
    return VerifiedConnection{std::move(*client), std::move(*conn), std::nullopt};
}

// Starts from a default record, so nothing of an earlier connection, such as an active SSH
// profile, stays in the file beside the direct mode.
util::Status persistDirect(const std::string& url) {
    return config::Update([&](config::File& f) {
        f = config::File{};
        f.serverURL = url;
        f.connectionMode = std::string(config::kModeDirect);
    });
}

// The order protects the current connection: verify, store the token, write the config, and only
// then stop the tunnels and install. A failure in one of the first three steps returns with the
// running session untouched. The callers here hold the connect gate.
Result<Session> connectResolved(Services& app, const Resolved& resolved) {
    auto verified = verifyDirect(app, resolved);
    if (!verified) return std::unexpected(verified.error());
    const std::string origin = verified->client->Origin();
    // A token read from the store under this address is not written again (every restore would).
    if (resolved.storedAs != creds::DirectAccount(origin)) {
        if (auto stored = app.credentials().Set(creds::DirectAccount(origin), resolved.token); !stored) {
            // The store's own sentence, as plain text.
            return util::fail(stored.error().text());
        }
    }
    if (auto saved = persistDirect(origin); !saved) return std::unexpected(saved.error());
    app.stopAllTunnels();
    // Copied out first, because the next line moves `verified` away.
    const std::string host = verified->record.Host;
    app.connection().install(std::move(*verified));
    app.emitStatus("Connected to " + host);
    return app.connection().session();
}

// Proves an address and token without installing, storing or recording them; it changes only a
// copy of the session.
Result<Session> testConnection(Services& app, const std::string& serverURL, const std::string& token) {
    app.emitStatus("Testing connection…");
    auto resolved = tokenForDirect(app, serverURL, token);
    if (!resolved) return std::unexpected(resolved.error());
    auto verified = verifyDirect(app, *resolved);
    if (!verified) return std::unexpected(verified.error());
    const api::Connection& conn = verified->record;
    app.emitStatus("Connected to " + conn.Host);
    const std::string notice = "Connection succeeded for " + conn.Host + ". The current session was not changed.";
    Session s = app.connection().session();
    s.notice = notice;
    // With a live session the page gets that session plus the notice. Without one, the record is
    // filled from the server just tested, so the page can show what it found, although GetSession
    // would still report no connection.
    if (!s.connected) {
        s = Session{};
        s.connected = conn.Authenticated;
        s.serverURL = conn.ServerURL;
        s.host = conn.Host;
        s.username = conn.Username;
        s.deployment = conn.Deployment;
        s.gdalVersion = conn.GDALVersion;
        s.identity = conn.Identity;
        if (conn.System) s.features = conn.System->Features;
        s.desktopVersion = build::kVersion;
        s.connectionMode = "direct";
        s.authMethod = "pat";
        s.notice = notice;
    }
    return s;
}

Result<Session> connect(Services& app, const std::string& serverURL, const std::string& token) {
    app.emitStatus("Connecting…");
    auto resolved = tokenForDirect(app, serverURL, token);
    if (!resolved) return std::unexpected(resolved.error());
    return connectResolved(app, *resolved);
}

// Clears the connection before stopping the tunnels, so no request can pick up a client whose
// tunnel is already gone. Only the config is changed on disk; the stored token is not removed.
Session disconnect(Services& app) {
    app.connection().clear();
    app.stopAllTunnels();
    auto recorded = config::Update([](config::File& f) {
        f.connectionMode = std::string(config::kModeDirect);
        f.activeProfileID.clear();
        // restoreSession checks this flag first and then stays signed out. The server URL is left
        // in the file.
        f.skipRestore = true;
    });
    if (!recorded) {
        // config.json could not be read, so it was left as it was: the next start would sign in
        // again, and the user has to know that.
        app.emitStatus("Not connected. Staying signed out could not be recorded, so the next start may connect "
                       "again.");
        return app.connection().session();
    }
    app.emitStatus("Not connected");
    return app.connection().session();
}

// Tries, in order: the sign-out flag, the SSH profile, the direct token. Failures become a status
// text and an unconnected session, never an error, so the start-up can go on. An unreadable config
// skips the first two steps and still tries the direct one.
Session restoreSession(Services& app) {
    auto file = config::Load();
    if (file && file->skipRestore) {
        app.emitStatus("Not connected");
        return app.connection().session();
    }
    if (file) {
        // Comes back empty when the saved mode is not SSH or there are no profiles; any session it
        // does return is final, connected or not.
        if (auto ssh = restoreSSHSession(app, *file)) return *ssh;
    }
    const std::string url = savedURL();
    auto token = app.credentials().Get(creds::DirectAccount(url));
    if (token && !token->empty()) {
        app.emitStatus("Connecting…");
        auto normalized = api::NormalizeURL(url);
        // The last member names the account the token came from. If the client's origin leads to
        // the same account, connectResolved skips writing the token back.
        if (!normalized || !connectResolved(app, Resolved{*normalized, std::move(*token), creds::DirectAccount(url)})) {
            app.emitStatus("Saved connection could not be restored. Sign in again.");
        }
    }
    return app.connection().session();
}

Session newWorkspace(Services& app) {
    app.connection().withWorkspace([](const api::ClientPtr&, WorkspaceState& ws) { ws.drop(); });
    app.emitStatus("Ready");
    return app.connection().session();
}

// The token's identity, kept in the session so that the next GetSession reports it.
Result<api::Identity> identity(Services& app) {
    auto client = app.requireClient();
    if (!client) return std::unexpected(client.error());
    auto identity = api::GetIdentity(**client, app.lifetime());
    // A refusal becomes a sentence that names the missing scope and the action, as serverCall does
    // for other operations.
    if (!identity) return std::unexpected(api::ScopeHint(identity.error(), "account:read", "read account details"));
    app.connection().updateIdentity(*identity);
    return identity;
}

}  // namespace

Result<Session> restoreSavedSession(Services& app) {
    // `hold` keeps the gate until this function returns, so the restore cannot overlap another
    // gated change.
    auto hold = app.connectGate().enter(app.lifetime());
    if (!hold) return std::unexpected(hold.error());
    return restoreSession(app);
}

void registerSessionOperations(Dispatcher& d, Services& app) {
    using S = const std::string&;
    d.add("Version", []() -> Result<std::string> { return std::string(build::kVersion); });
    d.add("DefaultServerURL", []() -> Result<std::string> { return std::string(build::kDefaultServerURL); });
    d.add("GetSession", [&app]() -> Result<Session> { return app.connection().session(); });
    d.add("RestoreSession", [&app]() -> Result<Session> {
        // The restore started early is handed over once. A later call finds nothing there and runs
        // a full restore itself.
        if (auto ahead = app.takeRestoredAhead()) return std::move(*ahead);
        return restoreSavedSession(app);
    });
    // Installs nothing, so it runs without the connect gate.
    d.add("TestConnection", [&app](S url, S token) { return testConnection(app, url, token); });
    d.add("Connect", [&app](S url, S token) -> Result<Session> {
        // Waiting for the gate ends with an error if the program closes meanwhile.
        auto hold = app.connectGate().enter(app.lifetime());
        if (!hold) return std::unexpected(hold.error());
        return connect(app, url, token);
    });
    d.add("ChangeConnection", [&app]() -> Result<Session> { return disconnect(app); });
    d.add("Disconnect", [&app]() -> Result<Session> { return disconnect(app); });
    d.add("NewWorkspace", [&app]() -> Result<Session> { return newWorkspace(app); });
    d.add("Identity", [&app]() { return identity(app); });
}

}  // namespace orvanta::app
