#include "creds/store.h"

#include <algorithm>
#include <cctype>

namespace orvanta::creds {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

util::Result<std::string> account(std::string_view prefix, std::string_view profileID) {
    auto id = profileAccountID(profileID);
    if (!id) return id;
    return std::string(prefix) + *id;
}

}  // namespace

util::Failure credentialNotFound() { return util::Failure::typed(ErrCredentialNotFound{}, "credential not found"); }

std::string DirectAccount(std::string_view serverURL) { return std::string(trim(serverURL)); }

util::Result<std::string> SSHTokenAccount(std::string_view profileID) { return account("ssh-profile:", profileID); }

util::Result<std::string> SSHPassphraseAccount(std::string_view profileID) {
    return account("ssh-passphrase:", profileID);
}

util::Result<std::string> SSHPasswordAccount(std::string_view profileID) { return account("ssh-password:", profileID); }

util::Result<std::string> profileAccountID(std::string_view profileID) {
    const std::string_view id = trim(profileID);
    if (id.empty() || id.find_first_of(" \r\n\t") != std::string_view::npos) {
        return util::fail("SSH profile id is required");
    }
    if (id.find("://") != std::string_view::npos || id.starts_with("127.0.0.1")) {
        return util::fail("SSH credentials must be stored for a profile, not a server URL");
    }
    return std::string(id);
}

util::Failure mapKeyringError(std::string_view verb, std::string_view storeError) {
    std::string lower(storeError);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view marker : {"secret service", "cannot autolaunch", "dbus"}) {
        if (lower.find(marker) != std::string::npos) {
            return util::Failure(
                "secure credential storage is not available. On Linux, install and unlock a Secret Service "
                "keyring (for example gnome-keyring).");
        }
    }
    return util::Failure("could not " + std::string(verb) + " the Personal Access Token in the operating system credential store");
}

}  // namespace orvanta::creds
