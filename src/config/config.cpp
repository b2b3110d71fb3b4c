#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "util/atomic_file.h"
#include "util/read_file.h"

namespace orvanta::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderName = "Orvanta Desktop";
constexpr std::string_view kFileName = "config.json";

// Serialises every write of config.json in this process (see Update).
std::mutex& writeLock() {
    static std::mutex mu;
    return mu;
}

// Marks a file that exists but does not decode, which Update treats as no file.
struct Undecodable {};

// Sets `key` from a text value; null leaves the field empty.
void readText(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = it->get<std::string>();
}

util::Result<File> decode(const std::string& data, const fs::path& path) {
    try {
        File f = nlohmann::json::parse(data).get<File>();
        return f;
    } catch (const nlohmann::json::exception& e) {
        return util::fail(util::Failure::typed(Undecodable{}, fmt::format("decode {}: {}", path.string(), e.what())));
    }
}

template <class Json>
Json toObject(const File& f) {
    Json j = Json::object();
    j["server_url"] = f.serverURL;
    if (!f.connectionMode.empty()) j["connection_mode"] = f.connectionMode;
    if (!f.activeProfileID.empty()) j["active_profile_id"] = f.activeProfileID;
    if (f.skipRestore) j["skip_restore"] = true;
    return j;
}

util::Status saveLocked(const File& f) {
    auto dir = Dir();
    if (!dir) return std::unexpected(dir.error());
    if (auto made = util::createDirectories(*dir, 0700); !made) return made;
    std::string data;
    try {
        data = encode(f);
    } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
        return util::fail(fmt::format("encode configuration: {}", e.what()));
    }
    return util::writeFileAtomic(*dir / kFileName, data, util::AtomicOptions{.mode = 0600});
}

}  // namespace

void to_json(nlohmann::json& j, const File& f) { j = toObject<nlohmann::json>(f); }

void from_json(const nlohmann::json& j, File& f) {
    f = File{};
    if (j.is_null()) return;
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "configuration is not a JSON object", &j);
    readText(j, "server_url", f.serverURL);
    readText(j, "connection_mode", f.connectionMode);
    readText(j, "active_profile_id", f.activeProfileID);
    if (auto it = j.find("skip_restore"); it != j.end() && !it->is_null()) f.skipRestore = it->get<bool>();
}

std::string encode(const File& f) {
    // ordered_json keeps the keys in the documented order.
    return toObject<nlohmann::ordered_json>(f).dump(2);
}

std::string_view EffectiveMode(const File& f) {
    if (f.connectionMode == kModeSSH && !f.activeProfileID.empty()) return kModeSSH;
    return kModeDirect;
}

util::Result<fs::path> Dir() {
    auto base = platform::UserConfigDir();
    if (!base) return std::unexpected(base.error());
    return *base / kFolderName;
}

util::Result<fs::path> Path() {
    auto dir = Dir();
    if (!dir) return dir;
    return *dir / kFileName;
}

util::Result<File> Load() {
    auto path = Path();
    if (!path) return std::unexpected(path.error());
    auto data = util::readFile(*path);
    if (!data) return std::unexpected(data.error());
    if (!*data) return File{};
    return decode(**data, *path);
}

util::Status Save(const File& f) {
    std::lock_guard lock(writeLock());
    return saveLocked(f);
}

util::Status Update(const std::function<void(File&)>& change) {
    std::lock_guard lock(writeLock());
    File f;
    if (auto loaded = Load()) {
        f = std::move(*loaded);
    } else if (!loaded.error().is<Undecodable>()) {
        // Unreadable is not the same as absent: do not overwrite what could not be read.
        return std::unexpected(loaded.error());
    }
    change(f);
    return saveLocked(f);
}

}  // namespace orvanta::config
