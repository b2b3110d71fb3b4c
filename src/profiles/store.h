#pragma once
// The SSH profiles of the user, kept in one JSON file ("ssh-profiles.json") that is the single
// source of truth across runs. Every change rewrites the whole file atomically, keeping the
// previous version as "<file>.bak"; a change that cannot be written is not kept in memory either,
// so the list never shows a profile that is not on disk.
//
// Safe for concurrent use: one mutex serialises every call, including the file writes, so writes
// never interleave.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/profile.h"
#include "util/failure.h"

namespace orvanta::profiles {

class Store;

// Opens the store on `path`: creates the folder (0700) and, when the file is missing, restores it
// from "<path>.bak" or writes an empty store. Secret-looking keys found in the file are removed and
// the file and its backup rewritten without them. Any invalid profile makes the whole open fail
// ("profile \"name\": message").
util::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& path);

class Store {
public:
    const std::filesystem::path& Path() const { return path_; }

    // A copy of all profiles sorted by lower-cased name, then id.
    std::vector<Profile> List() const;
    util::Result<Profile> Get(std::string_view id) const;
    // Normalises, fills defaults and validates, then adds (empty id: a new random id) or replaces
    // the profile with that id, and writes the file. Returns the profile as saved.
    util::Result<Profile> Save(Profile p);
    // Removes every profile with exactly this id and writes the file.
    util::Status Delete(std::string_view id);

private:
    friend util::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& path);
    Store(std::filesystem::path path, std::vector<Profile> profiles)
        : path_(std::move(path)), profiles_(std::move(profiles)) {}
    util::Result<std::string> encodeLocked() const;
    util::Status persistLocked() const;
    util::Status rewriteCleanLocked() const;

    const std::filesystem::path path_;
    mutable std::mutex mu_;
    std::vector<Profile> profiles_;  // file order
};

}  // namespace orvanta::profiles
