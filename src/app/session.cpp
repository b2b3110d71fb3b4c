// Session state and the direct connection.

#include "api/errors.h"
#include "api/system.h"
#include "api/url.h"
#include "app/app.h"
#include "config/config.h"
#include "util/build_config.h"

namespace orvanta::app {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string App::savedURL() const {
    auto file = config::Load();
    if (file && !file->serverURL.empty()) return file->serverURL;
    return build::kDefaultServerURL;
}

Session App::sessionLocked() const {
    Session s;
    s.desktopVersion = build::kVersion;
    s.serverURL = savedURL();
    const bool ssh = mode_ == config::kModeSSH;
    s.connectionMode = ssh ? "ssh" : "direct";
    s.profileID = profileID_;
    s.profileName = profileName_;
    s.sshHost = sshHost_;
    s.sshPort = sshPort_;
    s.authMethod = authMethod_;
    s.localPort = localPort_;
    s.remoteTarget = remoteTarget_;
    if (conn_) {
        if (!ssh && conn_->Authenticated) s.authMethod = "pat";
        s.connected = conn_->Authenticated;
        s.serverURL = conn_->ServerURL;
        s.host = ssh && !sshHost_.empty() ? sshHost_ : conn_->Host;
        s.username = conn_->Username;
        s.deployment = conn_->Deployment;
        s.gdalVersion = conn_->GDALVersion;
        s.identity = conn_->Identity;
        if (conn_->System) s.features = conn_->System->Features;
    }
    s.workspace = workspace_;
    return s;
}

Session App::GetSession() const {
    std::lock_guard lock(mu_);
    return sessionLocked();
}

util::Result<App::Resolved> App::tokenForDirect(const std::string& url, const std::string& token) const {
    auto normalized = api::NormalizeURL(url);
    if (!normalized) return std::unexpected(normalized.error());
    if (!blank(token)) return Resolved{*normalized, util::Secret(std::string_view(trim(token)))};
    if (auto stored = cred_->Get(creds::DirectAccount(*normalized)); stored && !stored->blank()) {
        return Resolved{*normalized, std::move(*stored)};
    }
    return std::unexpected(api::configFailure("Enter a Personal Access Token."));
}

util::Status App::persistDirect(const std::string& url) const {
    return config::Update([&](config::File& f) {
        f = config::File{};
        f.serverURL = url;
        f.connectionMode = std::string(config::kModeDirect);
    });
}

void App::clearSessionLocked() {
    dropWorkspaceLocked();
    client_.reset();
    conn_.reset();
    mode_ = std::string(config::kModeDirect);
    profileID_.clear();
    profileName_.clear();
    sshHost_.clear();
    authMethod_.clear();
    remoteTarget_.clear();
    sshPort_ = 0;
    localPort_ = 0;
}

util::Result<std::pair<api::ClientPtr, api::Connection>> App::verifyDirect(const Resolved& resolved) {
    auto client = api::Client::New(resolved.url, resolved.token.reveal(), std::nullopt, {}, {},
                                   [this](std::string_view m) { emitStatus(m); });
    if (!client) return std::unexpected(client.error());
    auto conn = api::Verify(**client, lifetime_);
    if (!conn) {
        emitStatus("Could not connect");
        return std::unexpected(conn.error());
    }
    return std::pair{std::move(*client), std::move(*conn)};
}

util::Result<Session> App::TestConnection(const std::string& serverURL, const std::string& token) {
    emitStatus("Testing connection…");
    auto resolved = tokenForDirect(serverURL, token);
    if (!resolved) return std::unexpected(resolved.error());
    auto verified = verifyDirect(*resolved);
    if (!verified) return std::unexpected(verified.error());
    const api::Connection* conn = &verified->second;
    emitStatus("Connected to " + conn->Host);
    const std::string notice = "Connection succeeded for " + conn->Host + ". The current session was not changed.";
    Session s = GetSession();
    s.notice = notice;
    if (!s.connected) {
        s = Session{};
        s.connected = conn->Authenticated;
        s.serverURL = conn->ServerURL;
        s.host = conn->Host;
        s.username = conn->Username;
        s.deployment = conn->Deployment;
        s.gdalVersion = conn->GDALVersion;
        s.identity = conn->Identity;
        if (conn->System) s.features = conn->System->Features;
        s.desktopVersion = build::kVersion;
        s.connectionMode = "direct";
        s.authMethod = "pat";
        s.notice = notice;
    }
    return s;
}

util::Result<Session> App::Connect(const std::string& serverURL, const std::string& token) {
    emitStatus("Connecting…");
    auto resolved = tokenForDirect(serverURL, token);
    if (!resolved) return std::unexpected(resolved.error());
    return connectResolved(*resolved);
}

util::Result<Session> App::connectResolved(const Resolved& resolved) {
    auto verified = verifyDirect(resolved);
    if (!verified) return std::unexpected(verified.error());
    auto& [client, conn] = *verified;
    const std::string origin = client->Origin();
    if (auto stored = cred_->Set(creds::DirectAccount(origin), resolved.token); !stored) {
        // The store's own sentence, as plain text.
        return util::fail(stored.error().text());
    }
    if (auto saved = persistDirect(origin); !saved) return std::unexpected(saved.error());
    stopAllTunnels();
    {
        std::lock_guard lock(mu_);
        clearSessionLocked();
        client_ = client;
        conn_ = conn;
        authMethod_ = "pat";
    }
    emitStatus("Connected to " + conn.Host);
    return GetSession();
}

Session App::Disconnect() {
    {
        std::lock_guard lock(mu_);
        clearSessionLocked();
    }
    stopAllTunnels();
    (void)config::Update([](config::File& f) {
        f.connectionMode = std::string(config::kModeDirect);
        f.activeProfileID.clear();
        f.skipRestore = true;
    });
    emitStatus("Not connected");
    return GetSession();
}

Session App::ChangeConnection() { return Disconnect(); }

Session App::RestoreSession() {
    auto file = config::Load();
    if (file && file->skipRestore) {
        emitStatus("Not connected");
        return GetSession();
    }
    // Restoring an SSH connection needs the profile store, which joins with the SSH session
    // operations; until then an SSH configuration restores like a direct one.
    const std::string url = savedURL();
    auto token = cred_->Get(creds::DirectAccount(url));
    if (token && !token->empty()) {
        emitStatus("Connecting…");
        auto normalized = api::NormalizeURL(url);
        if (!normalized || !connectResolved(Resolved{*normalized, std::move(*token)})) {
            emitStatus("Saved connection could not be restored. Sign in again.");
        }
    }
    return GetSession();
}

Session App::NewWorkspace() {
    {
        std::lock_guard lock(mu_);
        dropWorkspaceLocked();
    }
    emitStatus("Ready");
    return GetSession();
}

util::Result<api::ClientPtr> App::requireClient() const {
    std::lock_guard lock(mu_);
    if (!client_) return std::unexpected(api::configFailure("Connect to an Orvanta Server first."));
    return client_;
}

util::Result<std::pair<api::ClientPtr, nlohmann::json>> App::requireWorkspace() const {
    std::lock_guard lock(mu_);
    if (!client_) return std::unexpected(api::configFailure("Connect to an Orvanta Server first."));
    const bool hasID = workspace_.is_object() && workspace_.contains("id") && workspace_["id"].is_string() &&
                       !workspace_["id"].get<std::string>().empty();
    if (!hasID) return std::unexpected(api::configFailure("Import a saved Source or upload a file first."));
    return std::pair{client_, workspace_};
}

bool App::live() const {
    std::lock_guard lock(mu_);
    return client_ && conn_ && conn_->Authenticated;
}

}  // namespace orvanta::app
