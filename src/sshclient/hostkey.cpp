/*
 * Decides whether a server's host key is trusted according to known_hosts files, and edits the
 * store's own file when a host is approved or forgotten. Callback loads the files into a snapshot,
 * and the function it returns checks keys against that snapshot, so a later approval takes a new
 * callback to be seen. An unknown key is refused but remembered in pending_, from where Approve
 * writes the remembered line if the fingerprint agrees. Extra files are read and not written. One
 * mutex guards pending_ and each read-then-replace of the own file.
 */
#include "sshclient/hostkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sshclient/address.h"
#include "sshclient/hostkey_algos.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/text.h"

namespace orvanta::sshclient {

using util::Result;
using util::Status;

namespace {

using util::text::trimSpace;

std::vector<std::string_view> splitLines(std::string_view text) {
    return util::text::split(text, '\n');
}

// The address with a port: ":22" added when it has none.
std::string withPort(std::string_view address) {
    if (splitHostPort(address)) return std::string(address);
    // The size test also keeps front() and back() off an empty view, which would be undefined.
    // "[::1]" has 5 characters, so substr(1, 3) passes on "::1" without its brackets.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        return joinHostPort(address.substr(1, address.size() - 2), 22);
    }
    return joinHostPort(address, 22);
}

// True for a plain line whose hosts field lists the address itself (no patterns, no hashes).
bool knownHostLineMatches(std::string_view line, std::string_view address) {
    // The address must already be normalized by the caller; only the entries from the line are
    // normalized here. Runs of blanks and tabs count as one separator, and leading ones are
    // skipped.
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (true) {
        auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
        while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t end = 0;
        while (end < rest.size() && !isBlank(rest[end])) ++end;
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // An entry needs hosts, key type and key. A shorter line doesn't match, so Forget leaves it in
    // place.
    if (fields.size() < 3) return false;
    std::string_view hosts = fields[0];
    std::size_t start = 0;
    while (start <= hosts.size()) {
        auto comma = hosts.find(',', start);
        std::string_view entry = hosts.substr(start, comma == std::string_view::npos ? comma : comma - start);
        // Going one past the end stops the loop. For "a,b" (size 3) the comma at 1 gives start 2,
        // then the last entry sets start to 4.
        start = comma == std::string_view::npos ? hosts.size() + 1 : comma + 1;
        if (!entry.empty() && normalizeAddress(entry) == address) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

}  // namespace

Result<std::shared_ptr<HostKeyStore>> NewHostKeyStore(std::string path, std::vector<std::string> extra) {
    if (path.empty()) return util::fail("known hosts path is required");
    if (auto st = util::createDirectories(std::filesystem::path(path).parent_path(), 0700); !st) {
        return util::wrapFail("create known hosts directory", st.error());
    }
    util::removeStaleTemporaries(path);
    // Without O_TRUNC an existing file keeps its content, and 0600 applies only to a newly created
    // one. A file that cannot be opened for both reading and writing fails here, before a store
    // exists.
    util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        return util::wrapFail("create known hosts file", util::Failure("open " + path + ": " + util::errnoText(errno)));
    }
    // release() gives up ownership so that the descriptor is closed once, here, where the result
    // can be checked.
    if (::close(fd.release()) != 0) return util::fail("close " + path + ": " + util::errnoText(errno));

    std::vector<std::string> kept;
    for (auto& p : extra) {
        struct stat st {};
        // Extra files are optional, so unusable ones are dropped without an error. This is decided
        // once: a file that appears later is not picked up by this store.
        if (p.empty() || p == path || ::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        kept.push_back(std::move(p));
    }
    // The probe key must exist before any Apply; without it host-key checking cannot work.
    if (auto probe = hostKeyProbe(); !probe) return std::unexpected(probe.error());
    // A shared_ptr has to own the store, because verifier calls shared_from_this().
    return std::shared_ptr<HostKeyStore>(new HostKeyStore(std::move(path), std::move(kept)));
}

std::vector<std::string> HostKeyStore::knownHostFiles() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> files{path_};
    files.insert(files.end(), extra_.begin(), extra_.end());
    return files;
}

Result<KnownHosts> HostKeyStore::loadKnownHosts() const {
    // Holding the lock during the load keeps it from overlapping a replacement by this store. The
    // list is built here because knownHostFiles() would lock mu_ a second time on the same thread.
    std::lock_guard lock(mu_);
    std::vector<std::string> files{path_};
    files.insert(files.end(), extra_.begin(), extra_.end());
    auto known = KnownHosts::load(files);
    if (!known) return util::wrapFail("read known hosts", known.error());
    return known;
}

HostKeyCallback HostKeyStore::verifier(std::shared_ptr<const KnownHosts> snapshot) {
    // The callback shares ownership of the store and the snapshot, so it stays usable after its
    // creator lets go of both. The unnamed second argument plays no part in the decision.
    return [self = shared_from_this(), snapshot = std::move(snapshot)](
               std::string_view serverAddress, std::string_view, const PublicKey& key) {
        return self->check(*snapshot, serverAddress, key);
    };
}

Result<HostKeyCallback> HostKeyStore::Callback() {
    auto known = loadKnownHosts();
    if (!known) return std::unexpected(known.error());
    return verifier(std::make_shared<const KnownHosts>(std::move(*known)));
}

Status HostKeyStore::check(const KnownHosts& known, std::string_view serverAddress, const PublicKey& key) {
    const std::string address = withPort(serverAddress);
    const std::string normalized = normalizeAddress(address);

    auto verdict = known.check(address, key);
    if (!verdict) return util::wrapFail("verify SSH host key for " + normalized, verdict.error());
    const PublicKey& presented = verdict->checkedKey;

    switch (verdict->outcome) {
        case KnownHostsVerdict::Outcome::Accepted:
            return {};
        case KnownHostsVerdict::Outcome::Revoked:
            return fail(HostKeyError{.kind = "revoked",
                                     .address = normalized,
                                     .keyType = key.type,
                                     .fingerprint = fingerprintSHA256(key)});
        // Mismatch covers a host with other stored keys as well as a host with none; whether
        // verdict->known is empty separates them below.
        case KnownHostsVerdict::Outcome::Mismatch:
            break;
    }

    // Neither kind built here is put in pending_, so a key that conflicts with stored ones is not
    // offered for approval.
    if (!verdict->known.empty()) {
        HostKeyError e{.address = normalized, .keyType = presented.type, .fingerprint = fingerprintSHA256(presented)};
        std::vector<std::string> fingerprints;
        std::vector<std::string> types;
        bool sameType = false;
        for (const auto& stored : verdict->known) {
            fingerprints.push_back(fingerprintSHA256(stored.key));
            if (e.expectedFile.empty()) e.expectedFile = stored.file;
            if (stored.key.type == presented.type) sameType = true;
            if (std::find(types.begin(), types.end(), stored.key.type) == types.end()) types.push_back(stored.key.type);
        }
        e.expectedFingerprint = joined(fingerprints);
        // With ssh-rsa and ssh-ed25519 stored, a different ssh-ed25519 key is "changed", while an
        // ecdsa-sha2-nistp256 key is "algorithm" with trustedAlgorithms "ssh-rsa, ssh-ed25519".
        if (sameType) {
            e.kind = "changed";
        } else {
            e.kind = "algorithm";
            e.trustedAlgorithms = joined(types);
            e.serverOffered = presented.type;
        }
        return fail(std::move(e));
    }

    // Unknown host. A name that known_hosts would read as a pattern (or could not hold at all)
    // is never written, so such a key cannot be offered for approval.
    auto hp = splitHostPort(address);
    if (!hp || !writableKnownHost(hp->first)) {
        return util::fail("SSH host " + normalized +
                          " cannot be trusted: its name contains white space or a known_hosts pattern character.");
    }
    HostKeyError e{.kind = "unknown",
                   .address = normalized,
                   .keyType = presented.type,
                   .fingerprint = fingerprintSHA256(presented),
                   .line = knownHostLine(normalized, presented)};
    {
        std::lock_guard lock(mu_);
        // The latest key replaces an earlier one for the same host. If key A and then key B were
        // presented, approving with A's fingerprint fails.
        pending_.insert_or_assign(normalized, e);
    }
    return fail(std::move(e));
}

Status HostKeyStore::Approve(std::string_view address, std::string_view fingerprint) {
    const std::string normalized = normalizeAddress(address);
    std::lock_guard lock(mu_);
    auto it = pending_.find(normalized);
    if (it == pending_.end() || it->second.kind != "unknown" || it->second.line.empty()) {
        return util::fail("no matching SSH host key is waiting for approval");
    }
    // The caller must name the fingerprint being approved, so a key that replaced the pending one
    // in the meantime is not written by mistake.
    if (fingerprint != it->second.fingerprint) {
        return util::fail("the SSH host key fingerprint does not match the key waiting for approval");
    }
    if (auto st = appendKnownHost(it->second.line); !st) return st;
    // Erased only after the write succeeded, so a failed write can be retried with the same
    // fingerprint.
    pending_.erase(it);
    return {};
}

// Adds one line to the own file unless a line equal to it (trimmed) is already there.
Status HostKeyStore::appendKnownHost(const std::string& line) {
    // Takes no lock itself: Approve holds mu_ across the read and the replacement, so two
    // approvals cannot drop each other's line.
    auto content = readWholeFile(path_, true);
    if (!content) return util::wrapFail("read known hosts", content.error());
    for (auto l : splitLines(*content)) {
        if (trimSpace(l) == line) return {};
    }
    std::string next = *content;
    // Without this, a last line lacking its newline would run together with the new entry and
    // spoil both.
    if (!next.empty() && next.back() != '\n') next += '\n';
    next += line;
    next += '\n';
    return replaceOwnFile(next);
}

Status HostKeyStore::Forget(std::string_view address) {
    const std::string normalized = normalizeAddress(address);
    std::lock_guard lock(mu_);
    // The pending key goes first, so it is gone even if reading or writing the file then fails.
    pending_.erase(normalized);
    auto content = readWholeFile(path_);
    if (!content) return util::wrapFail("read known hosts", content.error());

    std::string next;
    bool first = true;
    for (auto l : splitLines(*content)) {
        std::string_view t = trimSpace(l);
        // Lines starting with "@" stay, so forgetting a host does not lift an @revoked entry. A
        // matching line is dropped whole: forgetting a host listed as "a,b" removes the entry for
        // both names. Extra files are untouched and may still list the host.
        bool keep = t.empty() || t.front() == '#' || t.front() == '@' || !knownHostLineMatches(l, normalized);
        if (!keep) continue;
        // A flag is used because next is still empty after a blank first line, and testing
        // next.empty() would lose that line's newline.
        if (!first) next += '\n';
        next.append(l);
        first = false;
    }
    if (!next.empty() && next.back() != '\n') next += '\n';
    return replaceOwnFile(next);
}

// The own file is only ever replaced as a whole (temporary file, fsync, rename), keeping the
// previous version as ".bak", so a failure never leaves a half-written file.
Status HostKeyStore::replaceOwnFile(std::string_view content) {
    // Approve and Forget both hold mu_ by this point, so one store does not run two replacements
    // at once.
    auto st = util::writeFileAtomic(path_, content, util::AtomicOptions{.mode = 0600, .keepBackup = true});
    if (!st) return util::wrapFail("write known hosts", st.error());
    return {};
}

}  // namespace orvanta::sshclient
