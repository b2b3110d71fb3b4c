#pragma once
// Installing a public key on an SSH server: log in once with the account's password, run a
// fixed shell script that appends the key to ~/.ssh/authorized_keys unless it is there already
// (the key line arrives on the script's standard input, never in the command), then prove the
// setup by logging in with the private key. Whatever cannot be done automatically is answered
// with instructions for doing it by hand instead of an error.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sshclient/errors.h"
#include "sshclient/hostkey.h"
#include "util/context.h"
#include "util/failure.h"
#include "util/secret.h"

namespace orvanta::sshkeys {

inline constexpr std::chrono::seconds kDefaultInstallTimeout{20};

struct InstallRequest {
    std::string host;
    int port = 0;
    std::string user;
    util::Secret password;
    std::string publicKey;
    std::string privateKeyPath;
    util::Secret passphrase;
    // Bounds the whole installation: both logins and the remote script. 0 or less: 20 seconds.
    std::chrono::steady_clock::duration timeout{};
    sshclient::HostKeyCallback hostKeyCallback;
    std::optional<std::vector<std::string>> hostKeyAlgorithms;
};

struct InstallResult {
    bool ok = false;
    bool installed = false;
    bool verified = false;
    bool manual = false;
    bool passwordDisabled = false;
    std::string publicKey;
    std::string fingerprint;
    std::string message;
    // Set when the server's host key is not known yet; the user can approve it and try again.
    std::optional<sshclient::HostKeyError> hostKey;
};

// The remote script (exit statuses 20 to 27 name the step that failed).
std::string InstallCommand();

// Instructions for adding the key by hand.
std::string ManualSetup(std::string_view user);

// Fails only for invalid input, a refused or changed host key, and a failed password login
// other than the server refusing passwords; everything else is an answer in the result.
util::Result<InstallResult> Install(const util::Context& ctx, const InstallRequest& request);

}  // namespace orvanta::sshkeys
