/*
 * Keeps the current server connection and the open workspace, and builds the session snapshot from
 * them. install() and clear() replace client, record, mode and SSH details together under mu_, so
 * readers taking the same lock never see a mix of two connections.
 */
#include "app/connection.h"

#include "api/errors.h"
#include "config/config.h"
#include "util/build_config.h"

namespace orvanta::app {

// find() on a null record yields end(), so a dropped workspace has the empty id, as does a record
// whose id is missing or not a string.
std::string WorkspaceState::id() const {
    auto it = record.find("id");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void WorkspaceState::drop() {
    ++gen;
    record = nullptr;
    converted = false;
    convertedFilename.clear();
    importedSourceID.clear();
    importedResource.clear();
}

std::string savedURL() {
    auto file = config::Load();
    if (file && !file->serverURL.empty()) return file->serverURL;
    return build::kDefaultServerURL;
}

util::Failure connectFirst() { return api::configFailure("Connect to an Orvanta Server first."); }

util::Failure workspaceFirst() { return api::configFailure("Import a saved Source or upload a file first."); }

// The workspace survives unless the rule is reset. The mode follows from whether SSH details are
// present, so it is set before they are moved away.
void Connection::install(VerifiedConnection verified, WorkspaceRule rule) {
    std::lock_guard lock(mu_);
    if (rule == WorkspaceRule::reset) workspace_.drop();
    client_ = std::move(verified.client);
    record_ = std::move(verified.record);
    mode_ = std::string(verified.ssh ? config::kModeSSH : config::kModeDirect);
    ssh_ = std::move(verified.ssh);
}

void Connection::clear() {
    std::lock_guard lock(mu_);
    clearLocked();
}

// The caller must already hold mu_.
void Connection::clearLocked() {
    workspace_.drop();
    client_.reset();
    record_.reset();
    mode_ = std::string(config::kModeDirect);
    ssh_.reset();
}

Session Connection::session() const {
    std::lock_guard lock(mu_);
    Session s;
    s.desktopVersion = build::kVersion;
    // The saved address stands in until a record supplies the one in use.
    s.serverURL = savedURL();
    const bool ssh = mode_ == config::kModeSSH;
    s.connectionMode = ssh ? "ssh" : "direct";
    if (ssh_) {
        s.profileID = ssh_->profileID;
        s.profileName = ssh_->profileName;
        s.sshHost = ssh_->sshHost;
        s.sshPort = ssh_->sshPort;
        s.authMethod = ssh_->authMethod;
        s.localPort = ssh_->localPort;
        s.remoteTarget = ssh_->remoteTarget;
    } else if (client_) {
        s.authMethod = "pat";
    }
    if (record_) {
        if (!ssh && record_->Authenticated) s.authMethod = "pat";
        s.connected = record_->Authenticated;
        s.serverURL = record_->ServerURL;
        s.host = ssh && !s.sshHost.empty() ? s.sshHost : record_->Host;
        s.username = record_->Username;
        s.deployment = record_->Deployment;
        s.gdalVersion = record_->GDALVersion;
        s.identity = record_->Identity;
        if (record_->System) s.features = record_->System->Features;
    }
    s.workspace = workspace_.record;
    return s;
}

CurrentConnection Connection::current() const {
    std::lock_guard lock(mu_);
    return CurrentConnection{mode_ == config::kModeSSH ? "ssh" : "direct", client_, record_, ssh_};
}

bool Connection::live() const {
    std::lock_guard lock(mu_);
    return client_ && record_ && record_->Authenticated;
}

// Checks only that a client exists; live() also asks for an authenticated record.
util::Result<api::ClientPtr> Connection::requireClient() const {
    std::lock_guard lock(mu_);
    if (!client_) return std::unexpected(connectFirst());
    return client_;
}

void Connection::updateIdentity(const api::Identity& identity) {
    std::lock_guard lock(mu_);
    if (!record_) return;
    record_->Identity = identity;
    // An empty name in the new identity keeps the username already known.
    if (!identity.Username.empty()) record_->Username = identity.Username;
}

}  // namespace orvanta::app
