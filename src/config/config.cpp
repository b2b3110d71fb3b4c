#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "util/atomic_file.h"
#include "util/fd.h"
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

util::Result<std::string> readWhole(const fs::path& path, bool& missing) {
    missing = false;
    auto content = util::readFile(path);
    if (!content) return std::unexpected(content.error());
    if (!*content) {
        missing = true;
        return std::string();
    }
    return std::move(**content);
}

util::Result<File> decode(const std::string& data, const fs::path& path) {
    try {
        File f = nlohmann::json::parse(data).get<File>();
        return f;
    } catch (const std::exception& e) {  // not JSON, or a key of the wrong type
        return util::fail(util::Failure::typed(Undecodable{}, fmt::format("decode {}: {}", path.string(), e.what())));
    }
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

std::string encode(const File& f) {
    return util::wire::ordered(f).dump(2);
}

util::Result<File> Decode(std::string_view data) { return decode(std::string(data), "config.json"); }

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
    util::removeStaleTemporaries(*path);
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
    std::optional<File> before;
    if (auto loaded = Load()) {
        f = std::move(*loaded);
        before = f;
    } else if (!loaded.error().is<Undecodable>()) {
        // Unreadable is not the same as absent: do not overwrite what could not be read.
        return std::unexpected(loaded.error());
    }
    change(f);
    // A change that changes nothing (a restore confirming the saved connection) writes nothing.
    if (before && *before == f) return {};
    return saveLocked(f);
}

}  // namespace orvanta::config
