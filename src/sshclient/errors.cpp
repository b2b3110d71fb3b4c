/*
 * Turns SSH failure records into the sentences a user reads, and packs a record together with its
 * sentence into a util::Failure. The wording is picked by comparing the kind string, and an
 * unrecognised kind ends in a fallback sentence instead of an error. A host-key record of kind
 * "algorithm" is passed on to algorithmMismatchMessage, which adds one sentence for each detail
 * that is filled in.
 */
#include "sshclient/errors.h"

namespace orvanta::sshclient {

std::string AuthError::text() const {
    // The cause in err is left out of this text, so a caller who wants it has to read it from the
    // record.
    if (kind == "auth_failed") return "SSH authentication failed";
    if (kind == "key_invalid") return err ? err->text() : "SSH private key could not be used";
    if (kind == "agent_unavailable") {
        return err ? "SSH agent is unavailable: " + err->text() : "SSH agent is unavailable";
    }
    if (kind == "password_disabled") return "This server does not accept an SSH password. Use an SSH key instead.";
    if (kind == "password_required") return "SSH password is required";
    if (kind == "passphrase_required") return "SSH private key passphrase is required";
    return err ? err->text() : "SSH authentication failed";
}

std::string algorithmMismatchMessage(const HostKeyError& e) {
    // This wording is for a record with no presented key to describe. HostKeyStore::check lists
    // stored key types in trustedAlgorithms, so its records get the longer text below.
    if (e.trustedAlgorithms == "none" && e.serverOffered.empty() && e.fingerprint.empty()) {
        return "SSH host " + e.address +
               " has a stored host key, but it does not use a host-key algorithm this client will "
               "negotiate. The connection was refused and the stored key was not replaced.";
    }
    std::string s = "SSH host " + e.address +
                    " did not present a trusted host key. The connection was refused and the stored key "
                    "was not replaced. The host-key algorithm does not match known_hosts, so this is not "
                    "a confirmed server identity replacement.";
    if (!e.keyType.empty() && !e.fingerprint.empty()) s += " Presented " + e.keyType + " " + e.fingerprint + ".";
    if (!e.expectedFingerprint.empty()) s += " Stored fingerprints: " + e.expectedFingerprint + ".";
    if (!e.trustedAlgorithms.empty()) s += " Trusted host-key algorithms: " + e.trustedAlgorithms + ".";
    // HostKeyStore::check sets serverOffered and keyType to the same value, so its records skip
    // this sentence instead of naming the type twice.
    if (!e.serverOffered.empty() && e.serverOffered != e.keyType) s += " Server offered: " + e.serverOffered + ".";
    if (!e.expectedFile.empty()) s += " Stored key file: " + e.expectedFile + ".";
    return s;
}

std::string HostKeyError::text() const {
    if (kind == "changed") {
        std::string s = "SSH host key for " + address +
                        " has changed. The connection was refused and the stored key was not replaced. "
                        "Presented " + fingerprint + ". Expected " + expectedFingerprint + ".";
        if (!expectedFile.empty()) s += " Stored key file: " + expectedFile + ".";
        return s;
    }
    if (kind == "revoked") return "SSH host key for " + address + " is revoked. The connection was refused.";
    if (kind == "unknown") {
        return "SSH host " + address + " is not trusted yet. " + keyType + " fingerprint " + fingerprint + ".";
    }
    if (kind == "algorithm") return algorithmMismatchMessage(*this);
    return "SSH host key verification failed";
}

util::Failure toFailure(AuthError e) {
    // The text has to be built before the move: inside the call, argument order is unspecified and
    // text() could read a moved-from record.
    std::string text = e.text();
    return util::Failure::typed(std::move(e), std::move(text));
}

util::Failure toFailure(HostKeyError e) {
    std::string text = e.text();
    return util::Failure::typed(std::move(e), std::move(text));
}

}  // namespace orvanta::sshclient
