#pragma once
// The credential store: every secret the program keeps (server tokens, SSH key passphrases, SSH
// passwords) lives in the operating system's store under one account text each, never on disk.

#include <string>
#include <string_view>

#include "util/failure.h"
#include "util/secret.h"

namespace orvanta::creds {

// Get found nothing (or only an empty secret) under the account. Its text is "credential not found".
struct ErrCredentialNotFound {};
util::Failure credentialNotFound();

class Store {
public:
    virtual ~Store() = default;
    virtual util::Result<util::Secret> Get(std::string_view account) = 0;
    // Replaces any earlier secret of the account.
    virtual util::Status Set(std::string_view account, const util::Secret& secret) = 0;
    // A missing item counts as deleted.
    virtual util::Status Delete(std::string_view account) = 0;
};

// The account of a direct connection's token: the normalised server URL, trimmed.
std::string DirectAccount(std::string_view serverURL);
// "ssh-profile:" + id: the token used through the profile's tunnel.
util::Result<std::string> SSHTokenAccount(std::string_view profileID);
// "ssh-passphrase:" + id: the passphrase of the profile's private key.
util::Result<std::string> SSHPassphraseAccount(std::string_view profileID);
// "ssh-password:" + id: the profile's SSH password.
util::Result<std::string> SSHPasswordAccount(std::string_view profileID);
// "ssh-jump-passphrase:" + id and "ssh-jump-password:" + id: the same two secrets of the
// profile's jump host.
util::Result<std::string> SSHJumpPassphraseAccount(std::string_view profileID);
util::Result<std::string> SSHJumpPasswordAccount(std::string_view profileID);

// The trimmed profile id, refused when blank, when it holds blanks or line breaks, or when it
// looks like a server URL or a tunnel's loopback address (SSH secrets are filed per profile only).
util::Result<std::string> profileAccountID(std::string_view profileID);

// The user-facing failure for a failed store operation; `verb` is "read", "save" or "delete".
// The store's own text only decides between the two messages and is not passed on.
util::Failure mapKeyringError(std::string_view verb, std::string_view storeError);

}  // namespace orvanta::creds
