// The connect service: profile, secrets, tunnel plan, tunnel, verification, stored secrets.

#include "connect/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/system.h"
#include "connect/health.h"
#include "platform/platform.h"
#include "sshclient/errors.h"
#include "sshclient/hostkey_algos.h"
#include "util/fd.h"
#include "util/text.h"

namespace orvanta::connect {

namespace {

using util::Secret;

// Returns an owned copy, so the result may outlive the view it was made from.
std::string trimmed(std::string_view s) { return std::string(util::text::trimSpace(s)); }

// The copy without surrounding white space stays wrapped in a Secret, so a pasted token keeps its
// type on the way to the check and the store.
Secret trimmedSecret(const Secret& s) { return Secret(util::text::trimSpace(s.reveal())); }

// A tunnel that is connecting or reconnecting counts as active as well, provided its listener is
// up: it still occupies its id and port. listenPlan and startPlanned both rely on this answer.
bool activeState(const tunnel::Status& st) {
    return st.listenerActive && (st.state == tunnel::kConnected || st.state == tunnel::kConnecting ||
                                 st.state == tunnel::kReconnecting);
}

// Gives the id of a tunnel that runs beside the profile's own one until it takes over. Profile
// "p1" yields "probe:switch:p1" and a blank id yields "probe:switch". It differs from the plain
// profile id so that starting or stopping it leaves the tunnel filed under that id alone.
std::string switchID(std::string_view profileID) {
    const std::string id = trimmed(profileID);
    if (id.empty()) return std::string(kProbeSwitchID);
    return std::string(kProbeSwitchID) + ":" + id;
}

// A stored secret is usable for the profile only when it was saved for the same endpoint.
util::Result<std::optional<Secret>> storedFor(creds::Store& store, const util::Result<std::string>& account,
                                              const util::Result<std::string>& endpointAccount,
                                              const std::string& endpoint, std::string_view changedMessage) {
    // The three outcomes must stay apart: an error means stop and tell the user, an empty optional
    // means nothing is stored, and a value means the secret may be used for this endpoint.
    if (!account) return std::unexpected(account.error());
    auto secret = store.Get(*account);
    // A failed read and a blank secret both count as nothing stored. This comes before the
    // endpoint check, so a profile without a saved secret does not report a changed endpoint.
    if (!secret || secret->blank()) return std::optional<Secret>{};
    if (!endpointAccount) return std::unexpected(endpointAccount.error());
    auto saved = store.Get(*endpointAccount);
    // A secret without a readable endpoint record is refused just like one saved for another
    // endpoint, because nothing shows where it belongs. The comparison is exact, so the strings
    // must be built by the same function on saving and on reading.
    if (!saved || saved->reveal() != endpoint) return std::unexpected(api::configFailure(std::string(changedMessage)));
    return std::optional<Secret>{std::move(*secret)};
}

// Writes a secret and the endpoint it was proven on as a pair; storedFor needs both to hand the
// secret out again.
util::Status setWithEndpoint(creds::Store& store, const util::Result<std::string>& account,
                             const util::Result<std::string>& endpointAccount, const Secret& secret,
                             const std::string& endpoint) {
    // Both account names are checked before the first write, so an unusable name leaves the store
    // untouched.
    if (!account) return std::unexpected(account.error());
    if (!endpointAccount) return std::unexpected(endpointAccount.error());
    if (auto ok = store.Set(*account, secret); !ok) return ok;
    return store.Set(*endpointAccount, Secret(std::string_view(endpoint)));
}

// Cleanup for the failure paths of connect. A tunnel that was already active under this id before
// the call belongs to an earlier connection and is left running.
void stopIfFresh(tunnel::Manager& tunnels, const std::string& id, bool fresh) {
    if (fresh) tunnels.Stop(id);
}

}  // namespace

std::string tokenEndpoint(const profiles::Profile& p) {
    std::string endpoint =
        fmt::format("ssh={}:{} remote={}", util::text::lowerForMatch(util::text::trimSpace(p.sshHost)), p.sshPort,
                    remoteTarget(util::text::lowerForMatch(util::text::trimSpace(p.remoteHost)), p.remotePort));
    // The target's name is resolved by the jump host, so the jump host is part of where it leads.
    if (p.hasJump()) {
        endpoint += fmt::format(" jump={}:{}", util::text::lowerForMatch(util::text::trimSpace(p.jumpHost)), p.jumpPort);
    }
    return endpoint;
}

// The host goes through lowerForMatch but the user name is only trimmed, so "Bob" and "bob" are
// different endpoints.
std::string jumpPasswordEndpoint(const profiles::Profile& p) {
    return fmt::format("jump={}:{} user={}", util::text::lowerForMatch(util::text::trimSpace(p.jumpHost)), p.jumpPort,
                       util::text::trimSpace(p.jumpUsername));
}

// The remote host and the jump host are left out: the password is for the SSH server itself, so
// editing those fields does not ask for it again.
std::string passwordEndpoint(const profiles::Profile& p) {
    return fmt::format("ssh={}:{} user={}", util::text::lowerForMatch(util::text::trimSpace(p.sshHost)), p.sshPort,
                       util::text::trimSpace(p.username));
}

// The prefix keeps the endpoint record apart from the secret under the same profile id. It is part
// of the stored data: with another prefix the old records are no longer found, and storedFor asks
// for the secret again.
util::Result<std::string> SSHTokenEndpointAccount(std::string_view profileID) {
    auto id = creds::profileAccountID(profileID);
    if (!id) return id;
    return "ssh-profile-endpoint:" + *id;
}

util::Result<std::string> SSHPasswordEndpointAccount(std::string_view profileID) {
    auto id = creds::profileAccountID(profileID);
    if (!id) return id;
    return "ssh-password-endpoint:" + *id;
}

util::Result<std::string> SSHJumpPasswordEndpointAccount(std::string_view profileID) {
    auto id = creds::profileAccountID(profileID);
    if (!id) return id;
    return "ssh-jump-password-endpoint:" + *id;
}

// DeleteProfile walks this list, so a new kind of stored secret must be added here or it outlives
// its profile. An account that cannot be named stays in the list as an error, and the caller has
// to test each entry.
std::vector<util::Result<std::string>> profileAccounts(std::string_view id) {
    return {creds::SSHTokenAccount(id),         SSHTokenEndpointAccount(id),
            creds::SSHPassphraseAccount(id),    creds::SSHPasswordAccount(id),
            SSHPasswordEndpointAccount(id),     creds::SSHJumpPassphraseAccount(id),
            creds::SSHJumpPasswordAccount(id),  SSHJumpPasswordEndpointAccount(id)};
}

util::Failure safeErr(const util::Failure& err, std::initializer_list<const util::Secret*> secrets) {
    std::string text = err.text();
    bool replaced = false;
    for (const util::Secret* s : secrets) {
        // Very short values are left in place, since replacing them would garble ordinary words in
        // the message. This also skips blank secrets of size 0, whose empty needle would match at
        // every position.
        if (s == nullptr || s->size() <= 3) continue;
        const std::string_view needle = s->reveal();
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
            text.replace(at, needle.size(), "[redacted]");
            // The search resumes behind the marker. Otherwise a secret such as "redacted" would be
            // found again inside its own replacement and the loop would not end.
            at += std::string_view("[redacted]").size();
            replaced = true;
        }
    }
    // The untouched failure keeps its type, so callers can still test it with is or find; a
    // rewritten one carries only text.
    if (!replaced) return err;
    return util::Failure(std::move(text));
}

Approval approvalFrom(const sshclient::HostKeyError& e, std::string_view hop) {
    std::string message = e.text();
    if (hop == kHopJump) message = "Jump host: " + message;
    if (hop == kHopTarget) message = "Target server (through the jump host): " + message;
    // The values are positional and must follow the field order of Approval. The seventh is true
    // only for an unknown key, so a key of any other kind is described but not offered for
    // approval.
    return Approval{e.kind,    e.address, e.keyType, e.fingerprint, e.expectedFingerprint,
                    message,   e.kind == "unknown", std::string(hop)};
}

// A colon anywhere marks the host as IPv6: "::1" and 8080 give "[::1]:8080". Pass the host without
// brackets, since they are added here.
std::string remoteTarget(std::string_view host, int port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// Agent, Health and FreePort are not tested because each has a fallback when absent. The four
// stores and managers have none, and the private methods dereference them without checking, so the
// public methods must ask here first.
bool Service::ready() const { return Profiles && Hosts && Tunnels && Creds; }

// The empty Login supplies no password and neither saves nor clears one; a password already stored
// for the profile can still be used.
util::Result<Result> Service::ConnectSSH(const util::Context& ctx, profiles::Profile profile, const Secret& token,
                                         const Secret& passphrase) {
    return connect(ctx, Mode::Replace, std::move(profile), token, passphrase, Login{});
}

util::Result<Result> Service::ConnectWithLogin(const util::Context& ctx, profiles::Profile profile,
                                               const Secret& token, const Secret& passphrase, const Login& login) {
    return connect(ctx, Mode::Replace, std::move(profile), token, passphrase, login);
}

util::Result<Result> Service::ConnectSSHPreserving(const util::Context& ctx, profiles::Profile profile,
                                                   const Secret& token, const Secret& passphrase) {
    return connect(ctx, Mode::Preserve, std::move(profile), token, passphrase, Login{});
}

util::Result<Result> Service::ConnectPreservingWithLogin(const util::Context& ctx, profiles::Profile profile,
                                                         const Secret& token, const Secret& passphrase,
                                                         const Login& login) {
    return connect(ctx, Mode::Preserve, std::move(profile), token, passphrase, login);
}

util::Result<Result> Service::ProbeSSH(const util::Context& ctx, profiles::Profile profile, const Secret& token,
                                       const Secret& passphrase) {
    return ProbeWithLogin(ctx, std::move(profile), token, passphrase, Login{});
}

util::Result<Result> Service::ProbeWithLogin(const util::Context& ctx, profiles::Profile profile,
                                             const Secret& token, const Secret& passphrase, const Login& login) {
    auto r = connect(ctx, Mode::Probe, std::move(profile), token, passphrase, login);
    // Only a tunnel this probe started is stopped. When connect fails it has already cleaned up,
    // so there is nothing to do for an error. After the stop, the client in the result no longer
    // has a tunnel behind it; the result only reports what the probe found.
    if (r && !r->tunnelID.empty() && r->startedFresh && Tunnels) Tunnels->Stop(r->tunnelID);
    return r;
}

// Probe prepares its own copy and leaves the store alone; the other modes continue with what Save
// returns, so later steps use the saved form and not the caller's input.
util::Result<profiles::Profile> Service::prepareProfile(Mode mode, profiles::Profile profile) {
    if (mode == Mode::Probe) {
        profiles::normalize(profile);
        // Defaults are filled in before validation, so a field the user left empty is judged by
        // its default.
        profiles::ApplyDefaults(profile);
        if (auto ok = profiles::Validate(profile); !ok) return std::unexpected(ok.error());
        return profile;
    }
    return Profiles->Save(std::move(profile));
}

// A typed token wins over the stored one. Unlike the other secrets a token is required, so finding
// none is an error here instead of a blank result.
util::Result<Secret> Service::tokenFor(const profiles::Profile& p, const Secret& given) {
    if (!given.blank()) {
        Secret typed = trimmedSecret(given);
        if (auto ok = api::checkToken(typed.reveal()); !ok) return std::unexpected(ok.error());
        return typed;
    }
    auto stored = storedFor(*Creds, creds::SSHTokenAccount(p.id), SSHTokenEndpointAccount(p.id), tokenEndpoint(p),
                            kTokenEndpointChanged);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
        // A stored token passes the same check as a typed one, so a malformed entry fails here,
        // before any tunnel is touched.
        if (auto ok = api::checkToken((**stored).reveal()); !ok) return std::unexpected(ok.error());
        return std::move(**stored);
    }
    return std::unexpected(api::configFailure(std::string(kEnterToken)));
}

// A missing or unreadable passphrase is no error: the result is blank and the key is tried without
// one. There is no endpoint check because the passphrase unlocks a local key file and is not what
// the server is shown.
util::Result<Secret> Service::passphraseFor(const profiles::Profile& p, const Secret& given) {
    if (!given.blank() || p.authMethod != profiles::kAuthPrivateKey) return given;
    auto account = creds::SSHPassphraseAccount(p.id);
    if (!account) return Secret{};
    auto stored = Creds->Get(*account);
    if (!stored) return Secret{};
    return std::move(*stored);
}

util::Result<Secret> Service::passwordFor(const profiles::Profile& p, const Login& login) {
    // With another login method even a typed password is dropped, so it cannot reach the tunnel
    // configuration or the store.
    if (p.authMethod != profiles::kAuthPassword) return Secret{};
    if (!login.password.blank()) return login.password;
    // An id the store cannot file anything under has nothing stored either.
    auto account = creds::SSHPasswordAccount(p.id);
    if (!account) return Secret{};
    auto stored = storedFor(*Creds, account, SSHPasswordEndpointAccount(p.id), passwordEndpoint(p),
                            kPasswordEndpointChanged);
    // A password saved for another endpoint is an error that asks for it again, while having none
    // stored gives a blank one and lets the login attempt decide.
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return std::move(**stored);
    return Secret{};
}

util::Result<Secret> Service::jumpPassphraseFor(const profiles::Profile& p, const Login& login) {
    // Without a jump host, jump secrets left in the request or the store are ignored. Otherwise
    // the rules are those of passphraseFor: typed first, then stored, then blank.
    if (!p.hasJump() || p.jumpAuthMethod != profiles::kAuthPrivateKey) return Secret{};
    if (!login.jumpPassphrase.blank()) return login.jumpPassphrase;
    auto account = creds::SSHJumpPassphraseAccount(p.id);
    if (!account) return Secret{};
    auto stored = Creds->Get(*account);
    if (!stored) return Secret{};
    return std::move(*stored);
}

// Follows passwordFor, but against the jump host's own accounts and endpoint, so editing the
// target server does not invalidate the jump host's password.
util::Result<Secret> Service::jumpPasswordFor(const profiles::Profile& p, const Login& login) {
    if (!p.hasJump() || p.jumpAuthMethod != profiles::kAuthPassword) return Secret{};
    if (!login.jumpPassword.blank()) return login.jumpPassword;
    auto account = creds::SSHJumpPasswordAccount(p.id);
    if (!account) return Secret{};
    auto stored = storedFor(*Creds, account, SSHJumpPasswordEndpointAccount(p.id), jumpPasswordEndpoint(p),
                            kJumpPasswordEndpointChanged);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return std::move(**stored);
    return Secret{};
}

bool Service::tunnelActive(const std::string& id) const { return activeState(Tunnels->Status(id)); }

// Binds a loopback socket to port 0 so that the system picks a free port, reads that number back
// and closes the socket. A port below 1024 or one held by a known tunnel costs one of the eight
// attempts; a failing socket, bind or listen ends the search at once.
util::Result<int> Service::freeLocalPort() {
    if (FreePort) return FreePort();
    for (int attempt = 0; attempt < 8; ++attempt) {
        util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return util::fail("listen on 127.0.0.1:0: " + util::errnoText(errno));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0) {
            return util::fail("listen on 127.0.0.1:0: " + util::errnoText(errno));
        }
        socklen_t len = sizeof a;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
        // The port arrives in network byte order and has to be converted before it is compared or
        // returned.
        const int port = ntohs(a.sin_port);
        // The socket must be closed before the port is handed out, or the tunnel could not listen
        // on it.
        fd.reset();
        if (port >= 1024 && !Tunnels->Holder(port)) return port;
    }
    return util::fail("no temporary local port is available");
}

// Chooses id and port without starting anything. Example in Preserve mode for profile "p1" on port
// 8080: if the port is free and p1 has no active tunnel, the plan is p1 on 8080; if either is
// taken, it is "probe:switch:p1" on a temporary port. Probe uses its own id in both cases.
util::Result<Service::Plan> Service::listenPlan(Mode mode, const profiles::Profile& p) {
    const std::string ownID = p.id.empty() ? std::string(kProbeTestID) : p.id;
    // No holder is looked up because connect has already stopped every tunnel in this mode.
    if (mode == Mode::Replace) return Plan{ownID, p.localPort, false};
    const auto holder = Tunnels->Holder(p.localPort);
    // The profile's own tunnel matters even when the wanted port is free: after the local port was
    // edited from 8080 to 9090, reusing the id would disturb the tunnel still running on 8080.
    const bool ownActive = !p.id.empty() && tunnelActive(p.id);
    if (!holder && !ownActive) {
        // A probe's plan is marked temporary even on the profile's own port, which also keeps it
        // out of the second start attempt in connect.
        if (mode == Mode::Probe) return Plan{std::string(kProbeCheckID), p.localPort, true};
        return Plan{ownID, p.localPort, false};
    }
    auto port = freeLocalPort();
    // Running out of ports becomes a question to the user, not a failure. The holder id may be
    // empty, because this branch is also reached when only the profile's own tunnel is active.
    if (!port) {
        Plan question;
        question.needsRelease = true;
        question.holderID = holder.value_or(std::string());
        question.message = fmt::format(
            "Local port {} is in use by the current connection, and no temporary port is available. Releasing that "
            "port interrupts the current session. Confirm before switching. The current connection was left running.",
            p.localPort);
        return question;
    }
    if (mode == Mode::Probe) return Plan{std::string(kProbeCheckID), *port, true};
    return Plan{switchID(p.id), *port, true};
}

std::pair<tunnel::Status, util::Status> Service::startPlanned(const util::Context& ctx, tunnel::Config cfg,
                                                              bool& fresh) {
    // This must be read before Start, because afterwards the tunnel looks active either way. The
    // flag decides whether a later failure may stop the tunnel.
    fresh = !activeState(Tunnels->Status(cfg.id));
    return Tunnels->Start(ctx, std::move(cfg));
}

// Translates the profile and the gathered secrets into a tunnel configuration. The id and local
// port set here are the profile's own; connect replaces them with those of the plan.
util::Result<tunnel::Config> Service::tunnelConfig(const Secret& passphrase, const Secret& password,
                                                   const Secret& jumpPassphrase, const Secret& jumpPassword,
                                                   const profiles::Profile& p) {
    sshclient::Config ssh;
    ssh.host = p.sshHost;
    ssh.port = p.sshPort;
    ssh.user = p.username;
    ssh.authMethod = p.authMethod;
    ssh.privateKeyPath = p.privateKeyPath;
    ssh.passphrase = passphrase;
    ssh.password = password;
    ssh.timeout = std::chrono::seconds(p.connectTimeoutSec);
    // Target and jump host each get the host key store applied, so both hops have their keys
    // checked, and either call can end the connect.
    if (auto ok = sshclient::Apply(Hosts.get(), &ssh); !ok) return std::unexpected(ok.error());
    const auto agent = Agent ? Agent : sshclient::AgentDialer([] { return platform::DialSSHAgent(); });
    // The agent dialer is set only for a hop that logs in through the agent, so target and jump
    // host can use different methods.
    if (p.authMethod == profiles::kAuthAgent) ssh.agentDial = agent;
    if (p.hasJump()) {
        auto jump = std::make_shared<sshclient::Config>();
        jump->host = p.jumpHost;
        jump->port = p.jumpPort;
        jump->user = p.jumpUsername;
        jump->authMethod = p.jumpAuthMethod;
        jump->privateKeyPath = p.jumpPrivateKeyPath;
        jump->passphrase = jumpPassphrase;
        jump->password = jumpPassword;
        jump->timeout = ssh.timeout;
        if (auto ok = sshclient::Apply(Hosts.get(), jump.get()); !ok) return std::unexpected(ok.error());
        if (p.jumpAuthMethod == profiles::kAuthAgent) jump->agentDial = agent;
        ssh.jump = std::move(jump);
    }
    tunnel::Config cfg;
    cfg.id = p.id;
    cfg.ssh = std::move(ssh);
    cfg.remoteHost = p.remoteHost;
    cfg.remotePort = p.remotePort;
    cfg.maxReconnects = p.maxReconnects;
    cfg.localHost = std::string(tunnel::kLoopbackHost);
    cfg.localPort = p.localPort;
    cfg.keepalive = std::chrono::seconds(p.keepaliveSec);
    cfg.probeTimeout = std::chrono::seconds(p.connectTimeoutSec);
    cfg.reconnectBase = std::chrono::seconds(1);
    // The check captures a copy of the function instead of the service, so it stays valid for as
    // long as the tunnel manager keeps the configuration. An absent Health falls back to Healthz.
    HealthFunc health = Health;
    cfg.readyCheck = [health](const util::Context& c, std::string_view address) {
        return health ? health(c, address) : Healthz(c, address);
    };
    return cfg;
}

// Runs only after the server accepted the token. A token that came from the store is written again
// with the current endpoint. A blank passphrase leaves the stored one as it is and does not erase
// it.
util::Status Service::storeSecrets(const Secret& token, const Secret& passphrase, const profiles::Profile& p) {
    if (auto ok = setWithEndpoint(*Creds, creds::SSHTokenAccount(p.id), SSHTokenEndpointAccount(p.id), token,
                                  tokenEndpoint(p));
        !ok) {
        return ok;
    }
    if (p.authMethod == profiles::kAuthPrivateKey && !passphrase.blank()) {
        auto account = creds::SSHPassphraseAccount(p.id);
        if (!account) return std::unexpected(account.error());
        return Creds->Set(*account, passphrase);
    }
    return {};
}

util::Status Service::storeJumpSecrets(const Secret& passphrase, const Secret& password, const profiles::Profile& p,
                                       const Login& login) {
    if (!p.hasJump()) return {};
    // The passphrase is stored without asking for login.save; the save and clear choices below
    // cover only the password.
    if (p.jumpAuthMethod == profiles::kAuthPrivateKey && !passphrase.blank()) {
        auto account = creds::SSHJumpPassphraseAccount(p.id);
        if (!account) return std::unexpected(account.error());
        if (auto ok = Creds->Set(*account, passphrase); !ok) return ok;
    }
    if (p.jumpAuthMethod != profiles::kAuthPassword || (!login.save && !login.clear)) return {};
    if (login.clear) {
        auto account = creds::SSHJumpPasswordAccount(p.id);
        if (!account) return std::unexpected(account.error());
        // Nothing stored is as good as deleted, so only other failures are reported.
        if (auto ok = Creds->Delete(*account); !ok && !ok.error().is<creds::ErrCredentialNotFound>()) return ok;
        // The result is ignored on purpose: an endpoint record without its secret has no effect,
        // since storedFor looks for the secret first.
        if (auto endpoint = SSHJumpPasswordEndpointAccount(p.id)) Creds->Delete(*endpoint);
        return {};
    }
    if (password.blank()) return {};
    return setWithEndpoint(*Creds, creds::SSHJumpPasswordAccount(p.id), SSHJumpPasswordEndpointAccount(p.id), password,
                           jumpPasswordEndpoint(p));
}

util::Status Service::storePassword(const Secret& password, const profiles::Profile& p, const Login& login) {
    // Without a save or clear choice the stored password stays as it was, even when a different
    // one was typed for this connect.
    if (p.authMethod != profiles::kAuthPassword || (!login.save && !login.clear)) return {};
    if (login.clear) {
        auto account = creds::SSHPasswordAccount(p.id);
        if (!account) return std::unexpected(account.error());
        if (auto ok = Creds->Delete(*account); !ok && !ok.error().is<creds::ErrCredentialNotFound>()) return ok;
        if (auto endpoint = SSHPasswordEndpointAccount(p.id)) Creds->Delete(*endpoint);
        return {};
    }
    // Saving a blank password is skipped, so it cannot overwrite one stored earlier.
    if (password.blank()) return {};
    return setWithEndpoint(*Creds, creds::SSHPasswordAccount(p.id), SSHPasswordEndpointAccount(p.id), password,
                           passwordEndpoint(p));
}

// The common path of all modes: prepare the profile, gather the secrets, plan id and port, start
// the tunnel, verify the server, then store. Each failure after the start must go through
// stopIfFresh, or the new tunnel would keep running with no result that names it.
util::Result<Result> Service::connect(const util::Context& ctx, Mode mode, profiles::Profile input,
                                      const Secret& givenToken, const Secret& givenPassphrase, const Login& login) {
    if (!ready()) return util::fail(std::string(kNotAvailable));
    auto prepared = prepareProfile(mode, std::move(input));
    if (!prepared) return std::unexpected(prepared.error());
    const profiles::Profile profile = std::move(*prepared);

    auto token = tokenFor(profile, givenToken);
    if (!token) return std::unexpected(token.error());
    auto passphrase = passphraseFor(profile, givenPassphrase);
    if (!passphrase) return std::unexpected(passphrase.error());
    auto password = passwordFor(profile, login);
    if (!password) return std::unexpected(password.error());
    auto jumpPassphrase = jumpPassphraseFor(profile, login);
    if (!jumpPassphrase) return std::unexpected(jumpPassphrase.error());
    auto jumpPassword = jumpPasswordFor(profile, login);
    if (!jumpPassword) return std::unexpected(jumpPassword.error());
    // Server and library messages may quote what was sent, so failures from the start onward pass
    // through here. It refers to the five secrets above and needs all of them loaded.
    auto redact = [&](const util::Failure& f) {
        return safeErr(f, {&*token, &*passphrase, &*password, &*jumpPassphrase, &*jumpPassword});
    };

    // Stopping waits until the profile and the secrets are in order, so a missing token does not
    // cost the user a running connection. It must come before planning and starting, because the
    // new tunnel wants the profile's own port.
    if (mode == Mode::Replace) Tunnels->StopAll();

    auto plan = listenPlan(mode, profile);
    if (!plan) return std::unexpected(plan.error());
    if (plan->needsRelease) {
        Result r;
        r.profile = profile;
        r.needsPortRelease = true;
        r.portMessage = plan->message;
        r.holderID = plan->holderID;
        return r;
    }

    auto cfg = tunnelConfig(*passphrase, *password, *jumpPassphrase, *jumpPassword, profile);
    if (!cfg) return std::unexpected(cfg.error());
    // The plan decides where the tunnel runs; the profile keeps its own port, so a temporary one
    // is not saved as the user's choice.
    cfg->id = plan->id;
    cfg->localPort = plan->port;

    bool fresh = false;
    auto [status, started] = startPlanned(ctx, *cfg, fresh);
    // The plan knows only the ports held by the manager's own tunnels; a port taken by something
    // else shows up when the tunnel starts. Preserve then tries once more on a temporary port, and
    // a plan that is already temporary is not retried.
    if (!started && mode == Mode::Preserve && !plan->temporary && started.error().is<tunnel::PortInUseError>()) {
        stopIfFresh(*Tunnels, plan->id, fresh);
        auto port = freeLocalPort();
        if (!port) {
            Result r;
            r.profile = profile;
            r.needsPortRelease = true;
            r.portMessage = fmt::format(
                "Local port {} is already in use on this computer, and no temporary port is available. The current "
                "connection was left running.",
                profile.localPort);
            return r;
        }
        plan = Plan{switchID(profile.id), *port, true};
        cfg->id = plan->id;
        cfg->localPort = plan->port;
        // This sets fresh again for the new id, so the cleanup below applies to the second tunnel
        // and not the first.
        std::tie(status, started) = startPlanned(ctx, *cfg, fresh);
    }
    if (!started) {
        stopIfFresh(*Tunnels, plan->id, fresh);
        // A host key failure is tested first because an unknown key is returned as an approval
        // question. Any other kind, such as a changed key, stays an error and keeps its type.
        if (const auto* hk = started.error().find<sshclient::HostKeyError>()) {
            if (hk->kind == "unknown") {
                std::string_view hop;
                // A jump host error around the host key error tells which hop refused. Without a
                // jump host the hop stays empty and the message gets no prefix.
                if (profile.hasJump()) hop = started.error().is<sshclient::JumpHostError>() ? kHopJump : kHopTarget;
                Result r;
                r.profile = profile;
                r.approval = approvalFrom(*hk, hop);
                return r;
            }
            return std::unexpected(started.error());
        }
        return std::unexpected(redact(started.error()));
    }
    // A successful start is not enough: the state, the SSH connection and the remote side must all
    // be good before the token is sent through the tunnel.
    if (status.state != tunnel::kConnected || !status.sshConnected || !status.remoteReachable) {
        stopIfFresh(*Tunnels, plan->id, fresh);
        if (status.lastError.empty()) return util::fail(std::string(kNotReady));
        return std::unexpected(redact(util::Failure(status.lastError)));
    }
    // The origin below is built from the planned port, so a tunnel listening elsewhere would let
    // the token go to whatever answers on that port.
    if (status.endpointPort != plan->port) {
        stopIfFresh(*Tunnels, plan->id, fresh);
        return util::fail(fmt::format("tunnel listened on port {} instead of {}", status.endpointPort, plan->port));
    }

    const std::string origin = fmt::format("http://127.0.0.1:{}", plan->port);
    auto client = api::Client::New(origin, token->reveal());
    if (!client) {
        stopIfFresh(*Tunnels, plan->id, fresh);
        return std::unexpected(redact(client.error()));
    }
    auto conn = api::Verify(**client, ctx);
    if (!conn) {
        stopIfFresh(*Tunnels, plan->id, fresh);
        return std::unexpected(redact(conn.error()));
    }
    // Storing comes after verification, so a mistyped token or passphrase does not replace a
    // working one. If storing fails, the connect fails too and its fresh tunnel is stopped.
    if (mode != Mode::Probe) {
        if (auto ok = storeSecrets(*token, *passphrase, profile); !ok) {
            stopIfFresh(*Tunnels, plan->id, fresh);
            return std::unexpected(ok.error());
        }
        if (auto ok = storeJumpSecrets(*jumpPassphrase, *jumpPassword, profile, login); !ok) {
            stopIfFresh(*Tunnels, plan->id, fresh);
            return std::unexpected(ok.error());
        }
    }
    // This runs in Probe mode as well, so a save or clear choice for the target's password takes
    // effect after a successful probe.
    if (auto ok = storePassword(*password, profile, login); !ok) {
        stopIfFresh(*Tunnels, plan->id, fresh);
        return std::unexpected(ok.error());
    }

    Result r;
    r.connected = true;
    r.client = std::move(*client);
    r.connection = std::move(*conn);
    r.profile = profile;
    r.origin = origin;
    r.tunnelID = plan->id;
    r.localPort = plan->port;
    r.temporary = plan->temporary;
    r.startedFresh = fresh;
    // A probe's plan is always marked temporary, even on the profile's own port, so the message
    // about a busy port is kept to the other modes.
    if (plan->temporary && mode != Mode::Probe) {
        r.portMessage = fmt::format(
            "Local port {} is in use by the current connection. The new connection was checked on temporary port {}. "
            "The current tunnel stays up until this connection replaces it.",
            profile.localPort, plan->port);
    }
    return r;
}

// Needs only the host key store, so a key can be approved even when the rest of the service is not
// ready.
util::Status Service::Approve(std::string_view address, std::string_view fingerprint) {
    if (!Hosts) return util::fail(std::string(kNoHostStore));
    return Hosts->Approve(address, fingerprint);
}

util::Status Service::DeleteProfile(std::string_view id) {
    if (!ready()) return util::fail(std::string(kNotAvailable));
    // The tunnel is stopped first so that it does not keep running for a profile that is gone. If
    // removing the profile then fails, its secrets stay, because the profile still needs them.
    Tunnels->Stop(std::string(id));
    if (auto ok = Profiles->Delete(id); !ok) return ok;
    for (const auto& account : profileAccounts(id)) {
        // Most profiles use only some of these accounts, so a failed delete is ignored and the
        // remaining ones are still tried.
        if (account) (void)Creds->Delete(*account);
    }
    return {};
}

void Service::StopExcept(std::string_view id) {
    if (!Tunnels) return;
    for (const auto& st : Tunnels->Statuses()) {
        // Tunnels without a profile id are skipped. An empty argument matches none of the others,
        // so all of those are stopped.
        if (!st.profileId.empty() && st.profileId != id) Tunnels->Stop(st.profileId);
    }
}

void Service::Disconnect() {
    if (Tunnels) Tunnels->StopAll();
}

// Works without SSH: there is no ready check, and the credential store is optional. Without one
// the connection still succeeds and the token is simply not kept.
util::Result<std::pair<api::ClientPtr, api::Connection>> Service::ConnectDirect(const util::Context& ctx,
                                                                              std::string_view serverURL,
                                                                              const Secret& token) {
    auto client = api::Client::New(serverURL, util::text::trimSpace(token.reveal()));
    if (!client) return std::unexpected(client.error());
    auto conn = api::Verify(**client, ctx);
    if (!conn) return std::unexpected(conn.error());
    if (Creds) {
        // The token is filed only after Verify succeeded, under the origin the client reports and
        // not the URL as typed, so a later lookup must use that origin too.
        if (auto ok = Creds->Set(creds::DirectAccount((*client)->Origin()), trimmedSecret(token)); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return std::pair{std::move(*client), std::move(*conn)};
}

}  // namespace orvanta::connect
