/*
 * Handles what the program was started with: it sorts the command line into an action and files,
 * supplies the help and version texts, and checks a named file before the page hears of it. The
 * checked file, or the reason it cannot be opened, waits in OpenedFiles under a lock. The page
 * fetches it through TakeOpenedFile, which empties the slot.
 */
#include "app/launch.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "app/features.h"
#include "util/build_config.h"

namespace orvanta::app {

// `args` must not include the program's own name, which would be taken for a file.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine out;
    bool options = true;
    for (const auto& a : args) {
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--version" || a == "-v")) {
            // Help wins over version in either order: version replaces just the default action,
            // while help replaces whatever is set.
            if (out.action == CommandLine::Action::run) out.action = CommandLine::Action::version;
        } else if (options && (a == "--help" || a == "-h")) {
            out.action = CommandLine::Action::help;
        } else if (options && a.size() > 1 && a[0] == '-') {
            // The toolkit's own option.
        } else if (!a.empty()) {
            // A lone "-" lands here, and so does everything after "--": `-- -v` names a file
            // called "-v".
            out.files.push_back(a);
        }
    }
    return out;
}

std::string versionText() { return std::string("Orvanta Desktop ") + build::kVersion + "\n"; }

std::string helpText() {
    return "Usage: orvanta-desktop [FILE]\n"
           "\n"
           "Opens the Orvanta Desktop window. With FILE (GeoJSON, GeoPackage, a zipped Shapefile, CSV,\n"
           "KML, GPX or FlatGeobuf), Simple Conversion opens with that file once connected.\n"
           "\n"
           "  -h, --help     print this help and exit\n"
           "  -v, --version  print the version and exit\n";
}

void to_json(nlohmann::json& j, const OpenedFile& f) { j = {{"path", f.path}, {"error", f.error}}; }
void to_json(nlohmann::ordered_json& j, const OpenedFile& f) { j = {{"path", f.path}, {"error", f.error}}; }

// Exactly one of path and error is filled in the result.
OpenedFile checkOpenedFile(const std::string& arg, const std::filesystem::path& cwd) {
    std::filesystem::path p(arg);
    if (p.is_relative()) p = cwd / p;
    // Works on the text alone: "../a.csv" in /data/in becomes /data/a.csv.
    p = p.lexically_normal();
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
        // Saved at once, since building the message could change errno.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return {"", "Could not open " + arg + ": the file does not exist."};
        return {"", "Could not open " + arg + ": " + std::strerror(err) + "."};
    }
    if (S_ISDIR(st.st_mode)) return {"", "Could not open " + arg + ": it is a folder, not a file."};
    // stat() follows links, so a link to a regular file passes, while pipes, sockets and devices
    // are refused.
    if (!S_ISREG(st.st_mode)) return {"", "Could not open " + arg + ": it is not a regular file."};
    if (::access(p.c_str(), R_OK) != 0) return {"", "Could not open " + arg + ": the file cannot be read."};
    return {p.string(), ""};
}

void OpenedFiles::set(OpenedFile file) {
    std::lock_guard lock(mu_);
    pending_ = std::move(file);
}

std::optional<OpenedFile> OpenedFiles::take() {
    std::lock_guard lock(mu_);
    auto out = std::move(pending_);
    // Needed: a moved-from optional still holds a value, so without the reset a second take()
    // would return an emptied file instead of none.
    pending_.reset();
    return out;
}

void registerLaunchOperations(Dispatcher& d, OpenedFiles& opened) {
    // The file the program was started with, once; null when there is none (or it was taken).
    d.add("TakeOpenedFile", [&opened]() -> util::Result<nlohmann::ordered_json> {
        auto f = opened.take();
        if (!f) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json(*f);
    });
}

}  // namespace orvanta::app
