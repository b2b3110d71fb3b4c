#include "sshkeys/install.h"

#include <cstdint>
#include <span>

#include "sshclient/client.h"
#include "sshkeys/public.h"
#include "util/text.h"

namespace orvanta::sshkeys {

namespace {

using util::text::isBlank;
using util::text::trimSpace;

// One line per step; kept free of anything that varies per call.
constexpr std::string_view kScript[] = {
    "umask 077",
    "LC_ALL=C",
    "export LC_ALL",
    "dir=\"$HOME/.ssh\"",
    "mkdir -p \"$dir\" || exit 20",
    "chmod 700 \"$dir\" || exit 21",
    "file=\"$dir/authorized_keys\"",
    "if [ ! -e \"$file\" ]; then touch \"$file\" || exit 22; fi",
    "chmod 600 \"$file\" || exit 23",
    "IFS= read -r line || [ -n \"$line\" ] || exit 24",
    "case \"$line\" in",
    "  ssh-ed25519\\ *|ssh-rsa\\ *|ecdsa-sha2-nistp256\\ *|ecdsa-sha2-nistp384\\ *|ecdsa-sha2-nistp521\\ *) ;;",
    "  *) exit 25 ;;",
    "esac",
    "ktype=${line%% *}",
    "rest=${line#* }",
    "kblob=${rest%% *}",
    "case \"$kblob\" in *[!A-Za-z0-9+=/]*) exit 25 ;; esac",
    "case \"$rest\" in",
    "  *\\ *) comment=${rest#* } ;;",
    "  *) comment= ;;",
    "esac",
    "case \"$comment\" in *[!A-Za-z0-9@._+-]*) exit 25 ;; esac",
    "set -f",
    "while IFS= read -r entry || [ -n \"$entry\" ]; do",
    "  case \"$entry\" in ''|'#'*) continue ;; esac",
    "  set -- $entry",
    "  if [ \"${1-}\" = \"$ktype\" ] && [ \"${2-}\" = \"$kblob\" ]; then",
    "    chmod 600 \"$file\" || exit 27",
    "    exit 0",
    "  fi",
    "done < \"$file\"",
    "if [ -s \"$file\" ] && [ -n \"$(tail -c 1 \"$file\" | tr -c '\\n' x)\" ]; then",
    "  printf '\\n' >> \"$file\" || exit 26",
    "fi",
    "printf '%s\\n' \"$line\" >> \"$file\" || exit 26",
    "chmod 600 \"$file\" || exit 27",
    "exit 0",
};

InstallResult manual(const InstallResult& base, std::string_view prefix, std::string_view user) {
    InstallResult r;
    r.publicKey = base.publicKey;
    r.fingerprint = base.fingerprint;
    r.manual = true;
    r.message = std::string(prefix) + ManualSetup(user);
    return r;
}

sshclient::Config dialConfig(const InstallRequest& request, std::string_view method) {
    sshclient::Config c;
    c.host = request.host;
    c.port = request.port;
    c.user = request.user;
    c.authMethod = std::string(method);
    c.timeout = request.timeout;
    c.hostKeyCallback = request.hostKeyCallback;
    c.hostKeyAlgorithms = request.hostKeyAlgorithms;
    if (method == "password") {
        c.password = request.password;
    } else {
        c.privateKeyPath = request.privateKeyPath;
        c.passphrase = request.passphrase;
    }
    return c;
}

}  // namespace

std::string InstallCommand() {
    std::string script;
    for (auto line : kScript) {
        script += line;
        script += '\n';
    }
    return script;
}

std::string ManualSetup(std::string_view user) {
    const std::string_view name = trimSpace(user);
    const bool usable = !name.empty() && name.find_first_of(" \r\n\t") == std::string_view::npos;
    const std::string account = usable ? "the " + std::string(name) + " account" : std::string("the SSH account");
    return "Automatic setup is not available. Copy the public key and ask an administrator to add it to "
           "~/.ssh/authorized_keys for " +
           account + ". Send only the public key. The private key stays on this computer.";
}

util::Result<InstallResult> Install(const util::Context& ctx, const InstallRequest& request) {
    auto parsed = parsePublicKeyLine(request.publicKey);
    if (!parsed || !validateSafePublicKey(parsed->line)) return util::fail("the public key could not be installed");
    InstallResult base;
    base.publicKey = parsed->line;
    base.fingerprint = parsed->fingerprint;

    if (!request.hostKeyCallback) return util::fail("SSH host key verification is not configured");
    if (isBlank(request.host) || isBlank(request.user)) return util::fail("enter the server address and SSH username");
    if (request.password.blank()) return util::fail("enter the SSH password for this account");
    if (isBlank(request.privateKeyPath)) return util::fail("choose the private key that matches this public key");

    const std::string script = InstallCommand();
    if (script.find(base.publicKey) != std::string::npos ||
        (!request.password.empty() && script.find(request.password.reveal()) != std::string::npos) ||
        script.find("PRIVATE KEY") != std::string::npos) {
        return util::fail("key setup was cancelled");
    }

    // One limit for the whole installation: a server that never finishes the script (or a login
    // that hangs) ends in the manual answer, with the connection closed.
    const auto limit = request.timeout > std::chrono::steady_clock::duration::zero()
                           ? request.timeout
                           : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDefaultInstallTimeout);
    const util::Context installCtx = ctx.withTimeout(limit);

    auto client = sshclient::Dial(installCtx, dialConfig(request, "password"));
    if (!client) {
        const util::Failure& f = client.error();
        if (const auto* hk = f.find<sshclient::HostKeyError>(); hk != nullptr && hk->kind == "unknown") {
            InstallResult r;
            r.publicKey = base.publicKey;
            r.fingerprint = base.fingerprint;
            r.message = hk->text();
            r.hostKey = *hk;
            return r;
        }
        if (const auto* auth = f.find<sshclient::AuthError>(); auth != nullptr && auth->kind == "password_disabled") {
            InstallResult r = manual(base, "This server does not accept an SSH password. ", request.user);
            r.passwordDisabled = true;
            return r;
        }
        return std::unexpected(f);
    }
    if (!*client) return manual(base, "The SSH session was not authenticated. ", request.user);

    const std::string input = base.publicKey + "\n";
    const auto ran = (*client)->ExecStdin(
        script, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), installCtx);
    (void)(*client)->Close();
    client->reset();
    if (!ran) return manual(base, "The key could not be added on the server. ", request.user);

    auto proof = sshclient::Dial(installCtx, dialConfig(request, "privatekey"));
    if (!proof) {
        if (const auto* hk = proof.error().find<sshclient::HostKeyError>(); hk != nullptr && hk->kind != "unknown") {
            return std::unexpected(proof.error());
        }
        return manual(base, "This computer could not sign in with the new key, so setup is not confirmed. ",
                      request.user);
    }
    if (*proof) (void)(*proof)->Close();
    InstallResult r = base;
    r.ok = r.installed = r.verified = true;
    r.message = "The SSH key is set up on the server. You can connect with it.";
    return r;
}

}  // namespace orvanta::sshkeys
