#pragma once
// The host-key store: trusts keys in the program's own known_hosts file (the only file it
// writes) and in read-only extra files, refuses changed, revoked and mismatched keys, and turns
// an unknown key into a pending approval that the user can grant.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sshclient/errors.h"
#include "sshclient/known_hosts.h"
#include "util/failure.h"

namespace orvanta::sshclient {

// Host-key verifier for one dial: (server address "host:port", remote network address,
// presented key) -> accepted, or a failure carrying a HostKeyError.
using HostKeyCallback =
    std::function<util::Status(std::string_view serverAddress, std::string_view remoteAddress, const PublicKey& key)>;

class HostKeyStore : public std::enable_shared_from_this<HostKeyStore> {
public:
    HostKeyStore(const HostKeyStore&) = delete;
    HostKeyStore& operator=(const HostKeyStore&) = delete;

    // A verifier over the files as they are now; it keeps that view for all its uses.
    util::Result<HostKeyCallback> Callback();
    // Trusts the key waiting for `address` when `fingerprint` is its fingerprint.
    util::Status Approve(std::string_view address, std::string_view fingerprint);
    // Drops the plain lines for `address` from the own file and any pending entry.
    util::Status Forget(std::string_view address);

    // Own path followed by the extra paths.
    std::vector<std::string> knownHostFiles() const;
    // The files read under the store's lock, as one snapshot.
    util::Result<KnownHosts> loadKnownHosts() const;
    // A verifier over a snapshot already read.
    HostKeyCallback verifier(std::shared_ptr<const KnownHosts> snapshot);

private:
    friend util::Result<std::shared_ptr<HostKeyStore>> NewHostKeyStore(std::string, std::vector<std::string>);
    HostKeyStore(std::string path, std::vector<std::string> extra) : path_(std::move(path)), extra_(std::move(extra)) {}

    util::Status check(const KnownHosts& known, std::string_view serverAddress, const PublicKey& key);
    util::Status appendKnownHost(const std::string& line);
    util::Status replaceOwnFile(std::string_view content);

    const std::string path_;
    const std::vector<std::string> extra_;
    mutable std::mutex mu_;
    std::map<std::string, HostKeyError, std::less<>> pending_;
};

// Creates the own file (0600, folders 0700) when missing and keeps the extra files that exist
// now; extra files that appear later are not consulted until the next start.
util::Result<std::shared_ptr<HostKeyStore>> NewHostKeyStore(std::string path, std::vector<std::string> extra);

}  // namespace orvanta::sshclient
