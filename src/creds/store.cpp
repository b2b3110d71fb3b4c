/*
 * Builds the account texts under which secrets are filed and words the failures of store
 * operations. The SSH builders share one path: account() puts its caller's prefix before the id
 * that profileAccountID has trimmed and checked, so a refused id never becomes part of an account
 * text. The differing prefixes let one profile keep several secrets side by side. No state is held
 * here, and the store itself is not called.
 */
#include "creds/store.h"
#include "util/text.h"

#include <algorithm>
#include <cctype>

namespace orvanta::creds {

namespace {

using util::text::trimSpace;

// A refused id returns its own failure unchanged. Example: "ssh-profile:" with " p7 " gives
// "ssh-profile:p7".
util::Result<std::string> account(std::string_view prefix, std::string_view profileID) {
    auto id = profileAccountID(profileID);
    if (!id) return id;
    return std::string(prefix) + *id;
}

}  // namespace

util::Failure credentialNotFound() { return util::Failure::typed(ErrCredentialNotFound{}, "credential not found"); }

// Trimming is the only change, so two spellings of one server give two accounts.
std::string DirectAccount(std::string_view serverURL) { return std::string(trimSpace(serverURL)); }

util::Result<std::string> SSHTokenAccount(std::string_view profileID) { return account("ssh-profile:", profileID); }

util::Result<std::string> SSHPassphraseAccount(std::string_view profileID) {
    return account("ssh-passphrase:", profileID);
}

util::Result<std::string> SSHPasswordAccount(std::string_view profileID) { return account("ssh-password:", profileID); }

util::Result<std::string> SSHJumpPassphraseAccount(std::string_view profileID) {
    return account("ssh-jump-passphrase:", profileID);
}

util::Result<std::string> SSHJumpPasswordAccount(std::string_view profileID) {
    return account("ssh-jump-password:", profileID);
}

util::Result<std::string> profileAccountID(std::string_view profileID) {
    const std::string_view id = trimSpace(profileID);
    // Outer blanks are already gone, so this catches inner ones: "a b" is refused, " ab " passes
    // as "ab".
    if (id.empty() || id.find_first_of(" \r\n\t") != std::string_view::npos) {
        return util::fail("SSH profile id is required");
    }
    if (id.find("://") != std::string_view::npos || id.starts_with("127.0.0.1")) {
        return util::fail("SSH credentials must be stored for a profile, not a server URL");
    }
    return std::string(id);
}

util::Failure mapKeyringError(std::string_view verb, std::string_view storeError) {
    // The markers are lower case, so the text must be lowered before the search.
    const std::string lower = util::text::lowerASCII(storeError);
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
