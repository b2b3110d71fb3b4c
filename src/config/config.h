#pragma once
// config.json in the per-user configuration folder: how the user was last connected, so that the
// next start can restore it. It never holds a secret.
//
// Every write in this process is serialised by one lock, and Update() runs a whole
// load-modify-write under it, so overlapping changes neither mix their bytes nor lose each other.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/failure.h"
#include "util/wire.h"

namespace orvanta::config {

inline constexpr std::string_view kModeDirect = "direct";
inline constexpr std::string_view kModeSSH = "ssh";

struct File {
    std::string serverURL;        // "server_url", always written
    std::string connectionMode;   // "connection_mode": "direct" or "ssh"; omitted when empty
    std::string activeProfileID;  // "active_profile_id"; omitted when empty
    bool skipRestore = false;     // "skip_restore": the user disconnected; omitted when false

    bool operator==(const File&) const = default;
};

// Keys other than the four are ignored; a key with a value of the wrong type is an error.
constexpr auto wireFields(const File*) {
    using namespace util::wire;
    return std::tuple{field("server_url", &File::serverURL), field("connection_mode", &File::connectionMode, OmitEmpty),
                      field("active_profile_id", &File::activeProfileID, OmitEmpty),
                      field("skip_restore", &File::skipRestore, OmitEmpty)};
}
using util::wire::from_json;
using util::wire::to_json;

// The bytes written for `f`: a JSON object with two-space indentation and no trailing newline.
std::string encode(const File& f);

// The settings in the bytes of a config.json; text that is not JSON, or a key with a value of the
// wrong type, is a failure.
util::Result<File> Decode(std::string_view data);

// "ssh" when the mode is exactly "ssh" and a profile is set; "direct" otherwise.
std::string_view EffectiveMode(const File& f);

// The per-user configuration folder joined with "Orvanta Desktop".
util::Result<std::filesystem::path> Dir();
// Dir() joined with "config.json".
util::Result<std::filesystem::path> Path();

// The saved File. A missing file is an empty File and no failure. Unreadable or undecodable
// content is a failure; callers treat it as no file (value_or(File{})).
util::Result<File> Load();

// Writes `f` as config.json: the folder is created with 0700, the file replaced atomically with
// 0600. A failed Save leaves the previous file as it was.
util::Status Save(const File& f);

// Loads the file (an undecodable one counts as empty), lets `change` modify it and saves it, all
// under the write lock. `change` must not call Save or Update.
util::Status Update(const std::function<void(File&)>& change);

}  // namespace orvanta::config
