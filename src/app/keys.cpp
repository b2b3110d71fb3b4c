// SSH key setup operations: create a key pair on this computer, find the public key of a private
// key, copy a public key, and install it on the SSH server with the password once, proving that
// the key logs in. None of them touches the session.

#include <nlohmann/json.hpp>

#include "app/features.h"
#include "app/ssh_wiring.h"
#include "sshclient/hostkey_algos.h"
#include "sshkeys/generate.h"
#include "sshkeys/install.h"
#include "sshkeys/public.h"
#include "util/text.h"
#include "util/wire.h"

namespace orvanta::app {

namespace {

using util::Result;
using util::Secret;

// What InstallSSHPublicKey answers. Wire keys in the order of the fields; "host_key" only when a
// host key waits for the user's decision.
struct SetupResult {
    // The flags start false, so an answer that waits for a host key decision claims nothing as
    // done.
    bool ok = false;
    bool installed = false;
    bool verified = false;
    bool manual = false;
    bool passwordDisabled = false;
    std::string publicKey;
    std::string fingerprint;
    std::string message;
    std::optional<HostKeyPrompt> hostKey;
};

// The pointer just selects this overload by type and is not read. The order of the tuple is the
// order of the keys on the wire, so moving an entry changes the reply.
constexpr auto wireFields(const SetupResult*) {
    using namespace util::wire;
    using R = SetupResult;
    return std::tuple{field("ok", &R::ok),
                      field("installed", &R::installed),
                      field("verified", &R::verified),
                      field("manual", &R::manual),
                      field("password_disabled", &R::passwordDisabled),
                      field("public_key", &R::publicKey),
                      field("fingerprint", &R::fingerprint),
                      field("message", &R::message),
                      field("host_key", &R::hostKey, OmitAbsent)};
}

using util::wire::to_json;

// Turns a host key problem into an ordinary answer instead of a failure, so that the page receives
// the fingerprints to show. The public key is returned too, since the setup has not finished.
SetupResult setupFromHost(const sshclient::HostKeyError& e, const std::string& publicKey) {
    SetupResult r;
    r.publicKey = publicKey;
    r.message = e.text();
    // The last value is true for the kind "unknown" alone; a host key problem of any other kind
    // yields false.
    r.hostKey = HostKeyPrompt{e.kind, e.address, e.keyType, e.fingerprint, e.expectedFingerprint, e.text(),
                              e.kind == "unknown"};
    return r;
}

// A missing key and a value that is not a string both read as empty, so a wrong type is not
// reported as such.
std::string textAt(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads the string in place through a reference, which avoids a temporary plain copy of the secret
// on its way into Secret.
Secret secretAt(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return Secret(std::string_view(it->get_ref<const std::string&>()));
}

// A name that is already taken is a successful reply carrying a suggested name and a message,
// because the page can offer the user another try. Other errors come back as failures. The status
// text is sent after a key was really created.
Result<sshkeys::GenerateResponse> generateKey(Services& app, const std::string& name, const std::string& passphrase,
                                              const std::string& confirmation, bool allowUnencrypted) {
    // Tests for blank, not just empty: a passphrase of three spaces is stopped here as well,
    // unless an unencrypted key was allowed.
    if (util::text::isBlank(passphrase) && !allowUnencrypted) {
        return util::fail("This key would not be encrypted. Confirm that you want to create it without a passphrase.");
    }
    auto folder = sshkeys::DefaultDirectory();
    if (!folder) return std::unexpected(folder.error());
    // The confirmation is handed on without being compared here.
    auto key = sshkeys::Generate(*folder, name, Secret(std::string_view(passphrase)),
                                 Secret(std::string_view(confirmation)));
    sshkeys::GenerateResponse r;
    if (!key) {
        if (const auto* c = key.error().find<sshkeys::CollisionError>()) {
            r.suggestedName = c->suggestedName;
            r.message = key.error().text();
            return r;
        }
        return std::unexpected(key.error());
    }
    app.emitStatus("SSH key created on this computer");
    r.created = true;
    r.name = key->name;
    r.privateKeyPath = key->privateKeyPath;
    r.publicKeyPath = key->publicKeyPath;
    r.publicKey = key->publicKey;
    r.fingerprint = key->fingerprint;
    r.message = "The key was created on this computer. The private key was not sent anywhere.";
    r.unencrypted = passphrase.empty();
    return r;
}

util::Status copyPublicKey(Services& app, const std::string& text) {
    // The clipboard receives the one-line form, not the page's text; text that cannot be brought
    // into that form leaves the clipboard alone.
    auto line = sshkeys::OneLinePublicKey(text);
    if (!line) return std::unexpected(line.error());
    return app.copyToClipboard(*line);
}

// An answer comes in three shapes: a failure, a result that waits for a decision on the host key,
// or the outcome of the installation. The last can have `ok` false and still be no failure.
Result<SetupResult> installPublicKey(Services& app, const nlohmann::json& raw) {
    // The host store is looked at after ensure() has succeeded; without a store the server's key
    // could not be checked, so the setup stops before any password is read.
    auto svc = app.ssh().ensure();
    if (!svc) return std::unexpected(svc.error());
    if (!app.ssh().hosts) return util::fail(std::string(connect::kNoHostStore));
    if (!raw.is_object()) return util::fail("The key setup request is not of the expected form.");

    sshkeys::InstallRequest req;
    req.host = textAt(raw, "host");
    // A port that is missing or not an integer, such as "22" in quotes, leaves the request's
    // default in place.
    if (auto it = raw.find("port"); it != raw.end() && it->is_number_integer()) req.port = it->get<int>();
    req.user = textAt(raw, "username");
    req.password = secretAt(raw, "password");
    req.publicKey = textAt(raw, "public_key");
    req.privateKeyPath = textAt(raw, "private_key_path");
    req.passphrase = secretAt(raw, "passphrase");
    req.timeout = sshkeys::kDefaultInstallTimeout;
    // Fills in the host key callback and algorithms for this host and port, so both must be set
    // before it, and it must run before Install() connects.
    if (auto ok = sshclient::Apply(app.ssh().hosts.get(), req.host, req.port, req.hostKeyCallback,
                                   req.hostKeyAlgorithms);
        !ok) {
        return std::unexpected(ok.error());
    }

    app.emitStatus("Setting up the SSH key…");
    auto result = sshkeys::Install(app.lifetime(), req);
    if (!result) {
        // A host key problem can arrive in two ways: inside the error, as here, or in a successful
        // result, as below. Both must be handled, or the user would not be asked. Here there is no
        // result, so the public key comes from the request.
        if (const auto* hk = result.error().find<sshclient::HostKeyError>()) {
            app.emitStatus(hk->text());
            return setupFromHost(*hk, req.publicKey);
        }
        app.emitStatus("Could not set up the SSH key");
        return std::unexpected(result.error());
    }
    if (result->hostKey) {
        app.emitStatus(result->hostKey->text());
        return setupFromHost(*result->hostKey, result->publicKey);
    }
    app.emitStatus(result->ok ? "SSH key is ready" : "The SSH key still needs to be authorized");
    // `hostKey` stays unset on this path, which drops "host_key" from the reply.
    SetupResult r;
    r.ok = result->ok;
    r.installed = result->installed;
    r.verified = result->verified;
    r.manual = result->manual;
    r.passwordDisabled = result->passwordDisabled;
    r.publicKey = result->publicKey;
    r.fingerprint = result->fingerprint;
    r.message = result->message;
    return r;
}

}  // namespace

void registerKeyOperations(Dispatcher& d, Services& app) {
    using S = const std::string&;
    d.add("GenerateSSHKey", [&app](S name, S passphrase, S confirmation, bool allowUnencrypted) {
        return generateKey(app, name, passphrase, confirmation, allowUnencrypted);
    });
    d.add("InspectSSHPublicKey", [](S path) { return sshkeys::Inspect(path); });
    d.add("CopySSHPublicKey", [&app](S text) { return copyPublicKey(app, text); });
    // Takes the whole request as one JSON value, so the dispatcher checks no types inside it;
    // installPublicKey() does that itself.
    d.add("InstallSSHPublicKey", [&app](const nlohmann::json& raw) { return installPublicKey(app, raw); });
}

}  // namespace orvanta::app
