#pragma once
// The two SSH failures callers branch on: a refused host key and a refused or impossible login.
// Both travel inside util::Failure as typed records, so callers find them through any wrapping.

#include <optional>
#include <string>

#include "util/failure.h"

namespace orvanta::sshclient {

// Authentication could not start or was rejected.
struct AuthError {
    // "auth_failed", "key_invalid", "agent_unavailable", "password_disabled",
    // "password_required", "passphrase_required"; other values fall back to `err` or the
    // generic text.
    std::string kind;
    // The underlying cause, if any; its text is part of some kinds' texts.
    std::optional<util::Failure> err;

    std::string text() const;
};

// The server's host key was not accepted.
struct HostKeyError {
    std::string kind;                 // "unknown", "changed", "revoked" or "algorithm"
    std::string address;              // known_hosts form of the server address
    std::string keyType;              // type of the presented key
    std::string fingerprint;          // "SHA256:..." of the presented key
    std::string expectedFingerprint;  // stored keys' fingerprints, joined with ", "
    std::string expectedFile;         // file holding the first stored key
    std::string trustedAlgorithms;    // what is trusted for the host, or "none"
    std::string serverOffered;        // what the server offered
    std::string line;                 // "unknown" only: the line approving it appends

    std::string text() const;
};

// Marks a failure that happened on the way to the jump host rather than the target; the jump
// host's own records (HostKeyError, AuthError) stay findable behind it.
struct JumpHostError {
    std::string address;  // host:port of the jump host
};

// The record as a failure whose text is the record's text.
util::Failure toFailure(AuthError e);
util::Failure toFailure(HostKeyError e);
inline std::unexpected<util::Failure> fail(AuthError e) { return std::unexpected(toFailure(std::move(e))); }
inline std::unexpected<util::Failure> fail(HostKeyError e) { return std::unexpected(toFailure(std::move(e))); }

// The algorithm-mismatch text of a HostKeyError of kind "algorithm".
std::string algorithmMismatchMessage(const HostKeyError& e);

}  // namespace orvanta::sshclient
