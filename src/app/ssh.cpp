// SSH session operations: profiles, host-key approval, SSH connect and test, with the switching
// logic that keeps the previous connection until the new one is proven and brings it back when
// the switch fails. The SSH work itself is the connect service's (connect/service.h).

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "api/errors.h"
#include "api/system.h"
#include "app/features.h"
#include "app/ssh_wiring.h"
#include "config/config.h"
#include "platform/platform.h"
#include "profiles/ssh_config.h"
#include "util/build_config.h"
#include "util/text.h"

namespace orvanta::app {

using util::Result;
using util::Secret;

// ---- wiring --------------------------------------------------------------------------------

util::Result<connect::Service*> SSHWiring::ensure() const {
    // A finished service wins; otherwise the recorded start-up error is returned, and a wiring
    // that was never started gives the general "not available" text.
    if (service) return service.get();
    if (err) return std::unexpected(*err);
    return util::fail(std::string(connect::kNotAvailable));
}

// Builds the parts in order of need: profiles, host keys, then tunnels and service. A failure
// stores its error and returns before the service exists, which is how ensure() can tell that SSH
// cannot be used.
SSHWiring initConnectIn(const std::filesystem::path& dir, const std::filesystem::path& userKnownHosts,
                        std::shared_ptr<creds::Store> cred) {
    SSHWiring w;
    auto profiles = profiles::Open(dir / "ssh-profiles.json");
    if (!profiles) {
        w.err = profiles.error();
        return w;
    }
    std::vector<std::string> extra;
    // An empty path means there is no known_hosts file of the user to consult beside the program's
    // own.
    if (!userKnownHosts.empty()) extra.push_back(userKnownHosts.string());
    auto hosts = sshclient::NewHostKeyStore((dir / "known_hosts").string(), std::move(extra));
    if (!hosts) {
        w.err = hosts.error();
        return w;
    }
    w.profiles = *profiles;
    w.hosts = *hosts;
    w.tunnels = std::make_shared<tunnel::Manager>();
    w.service = std::make_shared<connect::Service>();
    // The service shares these objects with the wiring, so stopping a tunnel through w.tunnels
    // acts on the same tunnels the service opened.
    w.service->Profiles = w.profiles;
    w.service->Hosts = w.hosts;
    w.service->Tunnels = w.tunnels;
    w.service->Creds = std::move(cred);
    return w;
}

// A missing config directory is kept as the wiring's error instead of ending the start-up.
SSHWiring initConnect(std::shared_ptr<creds::Store> cred) {
    auto dir = config::Dir();
    if (!dir) {
        SSHWiring w;
        w.err = dir.error();
        return w;
    }
    return initConnectIn(*dir, platform::UserKnownHosts(), std::move(cred));
}

ConnectGate::Hold::~Hold() {
    // A hold without a gate has nothing to release.
    if (gate_ == nullptr) return;
    {
        std::lock_guard lock(gate_->mu_);
        // Cleared under the mutex, so a waiter cannot test the flag and fall asleep between the
        // change and the notification.
        gate_->busy_ = false;
    }
    // One waiter is enough, since only one can enter.
    gate_->cv_.notify_one();
}

util::Result<ConnectGate::Hold> ConnectGate::enter(const util::Context& ctx) {
    std::unique_lock lock(mu_);
    while (busy_) {
        if (auto err = ctx.err()) return std::unexpected(*err);
        // Wakes every 50 ms even without a notification, because the end of the context does not
        // signal this condition variable. A closing program is thus noticed within about that
        // time. The loop tests the flag again after each wake-up, which also covers spurious ones.
        cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    busy_ = true;
    return Hold(this);
}

namespace {

// ---- records -------------------------------------------------------------------------------

struct SSHRequest {
    // One parsed request from the page. The restore at start-up fills in the profile alone and
    // leaves the secrets empty and the flags false.
    profiles::Profile profile;
    Secret token;
    Secret passphrase;
    Secret password;
    Secret jumpPassword;
    Secret jumpPassphrase;
    bool savePassword = false;
    bool clearPassword = false;
    bool releasePort = false;
};

// A text member as a secret; the JSON copy stays with the dispatcher's arguments.
Secret secretAt(const nlohmann::json& j, const char* key) {
    // A missing member and one that is not text both give an empty secret, not an error.
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return Secret(std::string_view(it->get_ref<const std::string&>()));
}

// Only a JSON true counts; 1, "true" and a missing member are all false.
bool flagAt(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// `operation` only words the error message. The request must be an object and a given profile must
// convert; the other members are read leniently.
Result<SSHRequest> requestFrom(const nlohmann::json& j, std::string_view operation) {
    const auto badRequest = [&] {
        return util::fail("The " + std::string(operation) + " request is not of the expected form.");
    };
    if (!j.is_object()) return badRequest();
    SSHRequest r;
    try {
        // A missing or null profile leaves the default one. get() throws on a wrong form, and the
        // catch turns that into the plain message.
        if (auto it = j.find("profile"); it != j.end() && !it->is_null()) r.profile = it->get<profiles::Profile>();
    } catch (const std::exception&) {
        return badRequest();
    }
    r.token = secretAt(j, "token");
    r.passphrase = secretAt(j, "passphrase");
    r.password = secretAt(j, "password");
    r.jumpPassword = secretAt(j, "jump_password");
    r.jumpPassphrase = secretAt(j, "jump_passphrase");
    r.savePassword = flagAt(j, "save_password");
    r.clearPassword = flagAt(j, "clear_password");
    r.releasePort = flagAt(j, "release_port");
    return r;
}

connect::Login loginFrom(const SSHRequest& r) {
    // The members are filled by position: password, save, clear, jump password, jump passphrase.
    // Code that must leave stored secrets alone builds its own Login with both flags false.
    return connect::Login{r.password, r.savePassword, r.clearPassword, r.jumpPassword, r.jumpPassphrase};
}

// The form shows no timing fields: a saved profile keeps the values in the file, and only a new
// profile gets the defaults.
profiles::Profile withStoredTiming(const SSHWiring& w, profiles::Profile p) {
    // A profile without an id is new and has no stored values to take over.
    if (!w.profiles || util::text::isBlank(p.id)) return p;
    auto stored = w.profiles->Get(util::text::trimSpace(p.id));
    if (!stored) return p;
    // Zero or less means "not given": a sent 0 with a stored 20 becomes 20, while a sent 5 stays
    // 5. Each field is decided on its own.
    if (p.connectTimeoutSec <= 0) p.connectTimeoutSec = stored->connectTimeoutSec;
    if (p.keepaliveSec <= 0) p.keepaliveSec = stored->keepaliveSec;
    if (p.maxReconnects <= 0) p.maxReconnects = stored->maxReconnects;
    return p;
}

SSHLink linkFrom(const connect::Result& r) {
    SSHLink l;
    l.profileID = r.profile.id;
    l.profileName = r.profile.name;
    l.sshHost = r.profile.sshHost;
    l.sshPort = r.profile.sshPort;
    l.authMethod = r.profile.authMethod;
    // Prefers the port actually in use: with 8080 in the profile and 8081 in the result the link
    // reports 8081; a result of 0 falls back to 8080.
    l.localPort = r.localPort != 0 ? r.localPort : r.profile.localPort;
    l.remoteTarget = connect::remoteTarget(r.profile.remoteHost, r.profile.remotePort);
    l.tunnelID = r.tunnelID;
    return l;
}

void setProfileFields(Session& s, const profiles::Profile& p) {
    s.profileID = p.id;
    s.profileName = p.name;
    s.sshHost = p.sshHost;
    s.remoteTarget = connect::remoteTarget(p.remoteHost, p.remotePort);
}

// ---- the switch ----------------------------------------------------------------------------

// What a switch must remember to bring the current connection back.
struct Snapshot {
    // Holds one of two ways back: the profile for an SSH connection, or the server URL with its
    // token for a direct one. When both are missing, nothing can be restored.
    std::string mode;
    std::optional<profiles::Profile> profile;
    std::string serverURL;
    Secret directToken;
};

Snapshot sessionSnapshot(Services& app) {
    const CurrentConnection cur = app.connection().current();
    Snapshot s;
    s.mode = cur.mode;
    if (cur.record) s.serverURL = cur.record->ServerURL;
    const SSHWiring& w = app.ssh();
    if (cur.mode == config::kModeSSH) {
        if (cur.ssh && w.profiles) {
            // Fetches the profile from the store by id. If it has been deleted, the snapshot stays
            // without one and restoreSnap returns without doing anything, as no direct token is
            // set either.
            if (auto p = w.profiles->Get(cur.ssh->profileID)) s.profile = *p;
        }
    } else if (!s.serverURL.empty()) {
        // The token comes from the credential store under the server's address, the account
        // connectResolved writes it to.
        if (auto t = app.credentials().Get(creds::DirectAccount(s.serverURL))) s.directToken = std::move(*t);
    }
    return s;
}

// Decides whether the old connection survived a failed switch, so that bringBack does not redial
// one that still works.
bool tunnelStillUp(Services& app, const Snapshot& snap) {
    const SSHWiring& w = app.ssh();
    if (snap.mode == config::kModeSSH && snap.profile && !snap.profile->id.empty() && w.tunnels) {
        // Connected alone is not enough: the local listener must be active too, or the client
        // could not reach the tunnel.
        const auto own = w.tunnels->Status(snap.profile->id);
        if (own.state == tunnel::kConnected && own.listenerActive) return true;
        // The profile's tunnel may also run under a second id, made of the switch prefix, a colon
        // and the profile id, so that one is asked as well.
        const auto beside = w.tunnels->Status(std::string(connect::kProbeSwitchID) + ":" + snap.profile->id);
        return beside.state == tunnel::kConnected && beside.listenerActive;
    }
    // A direct connection has no tunnel to ask about, so the connection's own state decides.
    return app.connection().live();
}

// Dereferences r.connection, so callers check it, and the client, beforehand. Installs the pair
// with its link data and returns the fresh session.
Session applySSH(Services& app, const connect::Result& r, WorkspaceRule rule) {
    app.connection().install(VerifiedConnection{r.client, *r.connection, linkFrom(r)}, rule);
    app.emitStatus("Connected to " + r.profile.sshHost);
    Session s = app.connection().session();
    // The port message is shown only while the tunnel sits on a temporary port.
    if (r.temporary && !r.portMessage.empty()) s.portMessage = r.portMessage;
    return s;
}

// Brings the snapshot's connection back; every failure is silent.
void restoreSnap(Services& app, const Snapshot& snap) {
    const SSHWiring& w = app.ssh();
    if (snap.mode == config::kModeSSH && snap.profile && !snap.profile->id.empty()) {
        if (!w.service) return;
        // No secrets are passed: the snapshot holds none for SSH, so the service has to manage
        // with what it can find itself.
        auto r = w.service->ConnectWithLogin(app.lifetime(), *snap.profile, {}, {}, connect::Login{});
        // The workspace is kept here, since this is the connection it belonged to; adoptSSH resets
        // it for a new one.
        if (r && r->connected && r->client && r->connection) applySSH(app, *r, WorkspaceRule::keep);
        return;
    }
    // Without both a URL and a token there is no direct connection to rebuild.
    if (snap.serverURL.empty() || snap.directToken.blank()) return;
    auto client = api::Client::New(snap.serverURL, snap.directToken.reveal());
    if (!client) return;
    // The old server must answer again before its client is installed; if it does not, the program
    // stays as the failed switch left it.
    auto conn = api::Verify(**client, app.lifetime());
    if (!conn) return;
    app.connection().install(VerifiedConnection{std::move(*client), std::move(*conn), std::nullopt},
                             WorkspaceRule::keep);
}

void bringBack(Services& app, const Snapshot& snap) {
    if (!tunnelStillUp(app, snap)) restoreSnap(app, snap);
}

util::Status persistSSH(const std::string& profileID) {
    return config::Update([&](config::File& f) {
        // Keeps a server URL already in the file; only a blank one gets the default.
        if (util::text::isBlank(f.serverURL)) f.serverURL = build::kDefaultServerURL;
        f.connectionMode = std::string(config::kModeSSH);
        f.activeProfileID = profileID;
        // Undoes the mark a sign-out left, so the next start restores this profile.
        f.skipRestore = false;
    });
}

// While a connection is live the session keeps its own server and profile fields and only gains
// the host key to confirm. Without one it describes the profile being dialled, so the page knows
// what the key belongs to.
Session approvalSession(Services& app, const connect::Result* r) {
    Session s = app.connection().session();
    if (!s.connected) {
        s.connectionMode = "ssh";
        s.serverURL = savedURL();
    }
    if (r != nullptr) {
        if (!s.connected) setProfileFields(s, r->profile);
        if (r->approval) s.hostKey = *r->approval;
    }
    return s;
}

Result<connect::Result> dialSSH(Services& app, bool preserve, const SSHRequest& req) {
    // The pointer is not checked here; connectSSH has called ensure() before the first dial.
    connect::Service& svc = *app.ssh().service;
    const profiles::Profile p = withStoredTiming(app.ssh(), req.profile);
    // The preserving variant is used while a connection is live, so that the new tunnel comes up
    // beside the old one.
    if (preserve) return svc.ConnectPreservingWithLogin(app.lifetime(), p, req.token, req.passphrase, loginFrom(req));
    return svc.ConnectWithLogin(app.lifetime(), p, req.token, req.passphrase, loginFrom(req));
}

// Turns a proven tunnel into the current connection. The profile is recorded first, while the
// previous tunnels still run, so a failed write can be answered without losing them.
Result<Session> adoptSSH(Services& app, connect::Result r, const SSHRequest& req) {
    if (!r.connected || !r.client || !r.connection) return util::fail(std::string(connect::kNotReady));
    const SSHWiring& w = app.ssh();
    if (auto saved = persistSSH(r.profile.id); !saved) {
        // Only a tunnel opened by this attempt is stopped; one that was already running may be
        // carrying the current connection.
        if (r.startedFresh && !r.tunnelID.empty() && w.tunnels) w.tunnels->Stop(r.tunnelID);
        return std::unexpected(saved.error());
    }
    // From here on the previous tunnels are gone, which also frees the local port the profile asks
    // for.
    if (w.tunnels) w.service->StopExcept(r.tunnelID);
    if (r.temporary) {
        // Both flags are false because the first dial already carried the user's choice to save or
        // clear the password.
        connect::Login passwordOnly{req.password, false, false, req.jumpPassword, req.jumpPassphrase};
        auto moved = w.service->ConnectPreservingWithLogin(app.lifetime(), r.profile, req.token, req.passphrase,
                                                           passwordOnly);
        // The new tunnel replaces the temporary one only if it is connected, has a client and is
        // no longer temporary. Otherwise the temporary tunnel stays in use, so this step cannot
        // cost the user a working connection.
        if (moved && moved->connected && !moved->temporary && moved->client) {
            if (!r.tunnelID.empty()) w.tunnels->Stop(r.tunnelID);
            r = std::move(*moved);
        }
    }
    // A newly chosen connection starts with its workspace state reset.
    return applySSH(app, r, WorkspaceRule::reset);
}

// Dials, settles a busy port or an unknown host key, then adopts the result. A port question or a
// key to approve is returned as a session, not as an error, so the page can ask and call again.
// Callers hold the connect gate.
Result<Session> connectSSH(Services& app, const SSHRequest& req) {
    if (auto svc = app.ssh().ensure(); !svc) return std::unexpected(svc.error());
    const bool wasLive = app.connection().live();
    // Taken before the dial, because later steps may stop the old tunnel and its data must be at
    // hand by then.
    const Snapshot snap = sessionSnapshot(app);
    app.emitStatus("Opening SSH tunnel…");
    auto r = dialSSH(app, wasLive, req);
    if (!r) {
        app.emitStatus("Could not connect");
        return std::unexpected(r.error());
    }
    if (r->needsPortRelease) {
        // Without the user's consent the port is not taken: the session goes back with the
        // question. The same happens when no connection is live, even with consent.
        if (!req.releasePort || !wasLive) {
            Session s = app.connection().session();
            s.needsPortRelease = true;
            s.portMessage = r->portMessage;
            return s;
        }
        // Stops the tunnel that holds the port, then dials once more. From here a failure has to
        // bring the old connection back.
        if (!r->holderID.empty() && app.ssh().tunnels) app.ssh().tunnels->Stop(r->holderID);
        auto second = dialSSH(app, true, req);
        // An approval request counts as unfinished too, so the old connection returns while the
        // user decides.
        if (!second || !second->connected || second->approval) {
            bringBack(app, snap);
            if (!second) {
                app.emitStatus("Could not connect");
                return std::unexpected(second.error());
            }
            // The session is read after bringBack, so it shows the restored connection together
            // with the host key.
            if (second->approval) {
                app.emitStatus(second->approval->message);
                return approvalSession(app, &*second);
            }
            app.emitStatus("Could not connect");
            return util::fail(std::string(connect::kNotReady));
        }
        // The second result continues below like a first one; it is connected and has no approval
        // pending.
        r = std::move(second);
    }
    if (r->approval) {
        app.emitStatus(r->approval->message);
        return approvalSession(app, &*r);
    }
    if (r->connected && r->client && r->connection) {
        auto adopted = adoptSSH(app, std::move(*r), req);
        if (!adopted) {
            // adoptSSH may have failed after the port holder was stopped, so the old tunnel is
            // checked and redialled if needed.
            bringBack(app, snap);
            app.emitStatus("Could not connect");
            return std::unexpected(adopted.error());
        }
        return adopted;
    }
    app.emitStatus("Could not connect");
    return util::fail(std::string(connect::kNotReady));
}

// Probes with the request's secrets and reports through a copy of the session; nothing is
// installed or recorded as the active profile.
Result<Session> testSSH(Services& app, const SSHRequest& req) {
    auto svc = app.ssh().ensure();
    if (!svc) return std::unexpected(svc.error());
    app.emitStatus("Testing SSH connection…");
    // A test never changes a stored secret, whatever the save-password choice.
    const connect::Login login{req.password, false, false, req.jumpPassword, req.jumpPassphrase};
    auto r = (*svc)->ProbeWithLogin(app.lifetime(), withStoredTiming(app.ssh(), req.profile), req.token,
                                    req.passphrase, login);
    if (!r) {
        app.emitStatus("Could not connect");
        return std::unexpected(r.error());
    }
    if (r->approval) {
        app.emitStatus(r->approval->message);
        return approvalSession(app, &*r);
    }
    if (r->connected) {
        app.emitStatus("SSH connection succeeded");
        Session s = app.connection().session();
        s.notice = "SSH connection succeeded. The current session was not changed.";
        // Passes on the service's remark about the port even though the test succeeded.
        if (!r->portMessage.empty()) s.portMessage = r->portMessage;
        return s;
    }
    app.emitStatus("Could not connect");
    return util::fail(std::string(connect::kNotReady));
}

// The session to show when a saved SSH connection did not come up: marked unconnected, with the
// saved server and, if the profile still exists, its fields, so the page can offer it again.
Session disconnectedSSH(Services& app, const config::File& file, const profiles::Profile& p) {
    Session s = app.connection().session();
    s.connected = false;
    s.connectionMode = "ssh";
    if (!file.serverURL.empty()) s.serverURL = file.serverURL;
    if (!p.id.empty()) setProfileFields(s, p);
    return s;
}

util::Status deleteProfile(Services& app, const std::string& rawID) {
    auto svc = app.ssh().ensure();
    if (!svc) return std::unexpected(svc.error());
    // Trimmed once, so the comparisons and the deletion below use the same id.
    const std::string id(util::text::trimSpace(rawID));
    const CurrentConnection cur = app.connection().current();
    // When the profile is in use, its connection ends before the profile is deleted, so no live
    // session refers to a missing profile.
    if (cur.ssh && cur.ssh->profileID == id) {
        app.stopAllTunnels();
        app.connection().clear();
    }
    if (auto ok = (*svc)->DeleteProfile(id); !ok) return ok;
    if (auto file = config::Load(); file && file->activeProfileID == id) {
        (void)config::Update([&](config::File& f) {
            // Checked again inside the update, because the file may have changed since Load read
            // it; another active profile is then left alone.
            if (f.activeProfileID != id) return;
            f.connectionMode = std::string(config::kModeDirect);
            f.activeProfileID.clear();
        });
    }
    app.emitStatus("SSH profile removed");
    return {};
}

// The hosts of ~/.ssh/config, each with the profile it would become. The file is only read.
Result<nlohmann::ordered_json> readSSHConfig() {
    auto home = platform::HomeDir();
    if (!home) return std::unexpected(home.error());
    auto read = profiles::ReadSSHConfig(*home / ".ssh" / "config", *home);
    if (!read) return std::unexpected(read.error());
    std::string localUser;
    // getpwuid returns null when the user has no entry; the name then stays empty. The text is
    // copied because the record belongs to the C library.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) localUser = pw->pw_name;
    nlohmann::ordered_json out = *read;
    for (std::size_t i = 0; i < read->hosts.size(); ++i) {
        // The JSON list was made from read->hosts, so index i means the same host in both.
        out["hosts"][i]["profile"] = profiles::ProfileFromConfig(read->hosts[i], localUser);
    }
    return out;
}

// Runs `fn` once no other connection change is running.
template <class Fn>
auto gated(Services& app, Fn&& fn) -> decltype(fn()) {
    // `hold` lives until fn has returned. The result type of fn must accept an unexpected error,
    // since a failed wait is returned through it.
    auto hold = app.connectGate().enter(app.lifetime());
    if (!hold) return std::unexpected(hold.error());
    return fn();
}

}  // namespace

// An empty result tells restoreSession to try the direct connection. Any session, even an
// unconnected one, means SSH was the saved mode and the direct way is not tried.
std::optional<Session> restoreSSHSession(Services& app, const config::File& file) {
    const SSHWiring& w = app.ssh();
    if (config::EffectiveMode(file) != config::kModeSSH || !w.profiles) return std::nullopt;
    auto profile = w.profiles->Get(file.activeProfileID);
    if (!profile) {
        app.emitStatus("Saved SSH connection could not be restored.");
        return disconnectedSSH(app, file, profiles::Profile{});
    }
    // Only the profile is set: no typed secrets exist at start-up, and releasePort stays false, so
    // a busy port ends as "not restored" instead of stopping its holder.
    SSHRequest req;
    req.profile = *profile;
    auto s = connectSSH(app, req);
    if (!s || !s->connected) {
        app.emitStatus("Saved SSH connection could not be restored.");
        // A pending host key is kept in the answer, so the page can ask for approval instead of
        // showing a plain failure.
        if (s && s->hostKey) return *s;
        return disconnectedSSH(app, file, *profile);
    }
    return *s;
}

void registerSSHOperations(Dispatcher& d, Services& app) {
    using J = const nlohmann::json&;
    d.add("ListSSHProfiles", [&app]() -> Result<std::vector<profiles::Profile>> {
        // A successful ensure() also vouches for the profiles pointer used next: initConnectIn
        // sets it before it creates the service.
        if (auto svc = app.ssh().ensure(); !svc) return std::unexpected(svc.error());
        return app.ssh().profiles->List();
    });
    d.add("SaveSSHProfile", [&app](J raw) -> Result<profiles::Profile> {
        if (auto svc = app.ssh().ensure(); !svc) return std::unexpected(svc.error());
        profiles::Profile p;
        try {
            p = raw.get<profiles::Profile>();
        } catch (const std::exception&) {
            return util::fail("The SSH profile is not of the expected form.");
        }
        // Timing fields the form did not send are filled from the stored profile first, so that
        // saving does not reset them.
        return app.ssh().profiles->Save(withStoredTiming(app.ssh(), std::move(p)));
    });
    d.add("DeleteSSHProfile", [&app](const std::string& id) -> util::Status {
        return gated(app, [&] { return deleteProfile(app, id); });
    });
    d.add("ReadSSHConfig", []() -> Result<nlohmann::ordered_json> { return readSSHConfig(); });
    d.add("ChoosePrivateKey", [&app]() -> Result<std::string> {
        auto path = app.askOpenPath(DialogOptions{"SSH private key", "", {}});
        // No window and a cancelled dialog both reach the page as an empty text.
        return path.value_or(std::string());
    });
    d.add("ApproveSSHHostKey", [&app](const std::string& address, const std::string& fingerprint) -> util::Status {
        auto svc = app.ssh().ensure();
        if (!svc) return std::unexpected(svc.error());
        // Only records the key. It opens no connection, so the connect has to be requested again
        // afterwards.
        auto ok = (*svc)->Approve(util::text::trimSpace(address), util::text::trimSpace(fingerprint));
        if (!ok) return ok;
        app.emitStatus("SSH host key saved");
        return {};
    });
    d.add("ConnectSSH", [&app](J raw) -> Result<Session> {
        // Wiring and request form are checked before the gate, so a bad request fails at once
        // instead of waiting for another change to finish.
        if (auto svc = app.ssh().ensure(); !svc) return std::unexpected(svc.error());
        auto req = requestFrom(raw, "SSH connection");
        if (!req) return std::unexpected(req.error());
        return gated(app, [&] { return connectSSH(app, *req); });
    });
    d.add("TestSSH", [&app](J raw) -> Result<Session> {
        if (auto svc = app.ssh().ensure(); !svc) return std::unexpected(svc.error());
        auto req = requestFrom(raw, "SSH connection");
        if (!req) return std::unexpected(req.error());
        // A test waits for the gate as well, so its tunnel is not opened in the middle of a
        // switch.
        return gated(app, [&] { return testSSH(app, *req); });
    });
}

}  // namespace orvanta::app
