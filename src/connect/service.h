#pragma once
// The connect service: turns an SSH profile into a verified server connection through a loopback
// tunnel. It saves or validates the profile, gathers the secrets from the request or the
// credential store, picks the tunnel's id and local port so that a running connection is not
// disturbed, starts the tunnel, verifies the server behind it and stores the secrets that proved
// right. An unknown host key comes back as an Approval and a busy local port as a question; both
// are results, not errors. The service holds no state of its own and takes no lock.
//
// Stored secrets follow the endpoint they were proven on, not only the profile id: beside each
// stored token and password the service keeps what it was saved for (the SSH server and the
// server behind it for a token; SSH host, port and user for a password). When the profile has
// been edited since, a blank secret field is not filled from the store: the connect asks for the
// secret again and nothing is sent to the new endpoint.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/client.h"
#include "api/types.h"
#include "connect/approval.h"
#include "creds/store.h"
#include "profiles/profile.h"
#include "profiles/store.h"
#include "sshclient/client.h"
#include "sshclient/hostkey.h"
#include "tunnel/manager.h"
#include "util/context.h"
#include "util/failure.h"
#include "util/secret.h"
#include "util/wire.h"

namespace orvanta::connect {

inline constexpr std::string_view kNotAvailable = "SSH is not available";
inline constexpr std::string_view kEnterToken = "Enter a Personal Access Token.";
inline constexpr std::string_view kNotReady = "SSH tunnel is not ready";
inline constexpr std::string_view kNoHostStore = "SSH host key store is not available";
inline constexpr std::string_view kTokenEndpointChanged =
    "The SSH connection of this profile changed since its Personal Access Token was saved. Enter the token again.";
inline constexpr std::string_view kPasswordEndpointChanged =
    "The SSH server or user of this profile changed since its password was saved. Enter the SSH password again.";
inline constexpr std::string_view kJumpPasswordEndpointChanged =
    "The jump host or its user changed since its password was saved. Enter the jump host's password again.";

// Which connection of a profile with a jump host an approval is for ("hop" of Approval).
inline constexpr std::string_view kHopJump = "jump";
inline constexpr std::string_view kHopTarget = "target";

inline constexpr std::string_view kProbeTestID = "probe:test";
inline constexpr std::string_view kProbeCheckID = "probe:check";
inline constexpr std::string_view kProbeSwitchID = "probe:switch";

// The password part of a connect request. The jump host's password and passphrase come beside
// the target's; the save and clear choices cover both passwords.
struct Login {
    util::Secret password;
    bool save = false;   // store the password after a successful connect
    bool clear = false;  // delete the stored password after a successful connect; wins over save
    util::Secret jumpPassword;
    util::Secret jumpPassphrase;
};


// The outcome of a connect or probe that is not an error.
struct Result {
    bool connected = false;
    api::ClientPtr client;
    std::optional<api::Connection> connection;
    profiles::Profile profile;
    std::string origin;
    std::optional<Approval> approval;
    std::string tunnelID;
    int localPort = 0;
    bool temporary = false;
    bool startedFresh = false;
    bool needsPortRelease = false;
    std::string portMessage;
    std::string holderID;
};

// Readiness check of a fresh tunnel (context, "127.0.0.1:<port>").
using HealthFunc = std::function<util::Status(const util::Context&, std::string_view)>;
// A free loopback port for a temporary tunnel.
using FreePortFunc = std::function<util::Result<int>()>;

class Service {
public:
    std::shared_ptr<profiles::Store> Profiles;
    std::shared_ptr<sshclient::HostKeyStore> Hosts;
    std::shared_ptr<tunnel::Manager> Tunnels;
    std::shared_ptr<creds::Store> Creds;
    sshclient::AgentDialer Agent;  // absent: the agent named by SSH_AUTH_SOCK
    HealthFunc Health;             // absent: the server's /healthz
    FreePortFunc FreePort;         // absent: a port the system picks

    // Replace mode: every running tunnel is stopped first; the profile's own id and port.
    util::Result<Result> ConnectSSH(const util::Context& ctx, profiles::Profile profile, const util::Secret& token,
                                    const util::Secret& passphrase);
    util::Result<Result> ConnectWithLogin(const util::Context& ctx, profiles::Profile profile,
                                          const util::Secret& token, const util::Secret& passphrase,
                                          const Login& login);
    // Preserve mode: running tunnels are kept; a busy port moves the new tunnel to a temporary one.
    util::Result<Result> ConnectSSHPreserving(const util::Context& ctx, profiles::Profile profile,
                                              const util::Secret& token, const util::Secret& passphrase);
    util::Result<Result> ConnectPreservingWithLogin(const util::Context& ctx, profiles::Profile profile,
                                                    const util::Secret& token, const util::Secret& passphrase,
                                                    const Login& login);
    // Probe mode: the profile is not saved, no token or passphrase is stored, and a tunnel the
    // probe started is stopped before it returns.
    util::Result<Result> ProbeSSH(const util::Context& ctx, profiles::Profile profile, const util::Secret& token,
                                  const util::Secret& passphrase);
    util::Result<Result> ProbeWithLogin(const util::Context& ctx, profiles::Profile profile,
                                        const util::Secret& token, const util::Secret& passphrase,
                                        const Login& login);

    // Trusts the host key waiting for `address` when `fingerprint` is its fingerprint.
    util::Status Approve(std::string_view address, std::string_view fingerprint);
    // Stops the profile's tunnel, removes the profile and every secret filed under its id.
    util::Status DeleteProfile(std::string_view id);
    // Stops every tunnel except the one with this id.
    void StopExcept(std::string_view id);
    // Stops every tunnel.
    void Disconnect();
    // A verified client for a direct connection; the token is stored under the client's origin.
    util::Result<std::pair<api::ClientPtr, api::Connection>> ConnectDirect(const util::Context& ctx,
                                                                          std::string_view serverURL,
                                                                          const util::Secret& token);

    enum class Mode { Replace, Preserve, Probe };

private:
    struct Plan {
        std::string id;
        int port = 0;
        bool temporary = false;
        bool needsRelease = false;
        std::string holderID;
        std::string message;
    };

    util::Result<Result> connect(const util::Context& ctx, Mode mode, profiles::Profile profile,
                                 const util::Secret& token, const util::Secret& passphrase, const Login& login);
    bool ready() const;
    util::Result<profiles::Profile> prepareProfile(Mode mode, profiles::Profile profile);
    util::Result<util::Secret> tokenFor(const profiles::Profile& p, const util::Secret& given);
    util::Result<util::Secret> passphraseFor(const profiles::Profile& p, const util::Secret& given);
    util::Result<util::Secret> passwordFor(const profiles::Profile& p, const Login& login);
    util::Result<util::Secret> jumpPassphraseFor(const profiles::Profile& p, const Login& login);
    util::Result<util::Secret> jumpPasswordFor(const profiles::Profile& p, const Login& login);
    util::Result<Plan> listenPlan(Mode mode, const profiles::Profile& p);
    util::Result<int> freeLocalPort();
    bool tunnelActive(const std::string& id) const;
    std::pair<tunnel::Status, util::Status> startPlanned(const util::Context& ctx, tunnel::Config cfg, bool& fresh);
    util::Result<tunnel::Config> tunnelConfig(const util::Secret& passphrase, const util::Secret& password,
                                              const util::Secret& jumpPassphrase, const util::Secret& jumpPassword,
                                              const profiles::Profile& p);
    util::Status storeSecrets(const util::Secret& token, const util::Secret& passphrase, const profiles::Profile& p);
    util::Status storePassword(const util::Secret& password, const profiles::Profile& p, const Login& login);
    util::Status storeJumpSecrets(const util::Secret& passphrase, const util::Secret& password,
                                  const profiles::Profile& p, const Login& login);
};

// What a stored token was proven on: the SSH server and the server behind it.
std::string tokenEndpoint(const profiles::Profile& p);
// What a stored SSH password belongs to: SSH host, port and user.
std::string passwordEndpoint(const profiles::Profile& p);
// What a stored jump host password belongs to: jump host, port and user.
std::string jumpPasswordEndpoint(const profiles::Profile& p);
// The credential-store accounts that keep those endpoints beside the secrets.
util::Result<std::string> SSHTokenEndpointAccount(std::string_view profileID);
util::Result<std::string> SSHPasswordEndpointAccount(std::string_view profileID);
util::Result<std::string> SSHJumpPasswordEndpointAccount(std::string_view profileID);

// Every credential-store account a profile may have secrets under.
std::vector<util::Result<std::string>> profileAccounts(std::string_view profileID);

// Every occurrence of a secret longer than 3 characters in the failure's text replaced with
// "[redacted]"; a new plain failure when anything was replaced, else the failure unchanged.
util::Failure safeErr(const util::Failure& err, std::initializer_list<const util::Secret*> secrets);

// The Approval for a refused host key; only an unknown key can be approved. `hop` names the
// connection of a profile with a jump host ("jump" or "target"); empty without one.
Approval approvalFrom(const sshclient::HostKeyError& e, std::string_view hop = {});

// "host:port", with an IPv6 host in brackets.
std::string remoteTarget(std::string_view host, int port);

}  // namespace orvanta::connect
