#pragma once
// The command line: --version and --help, and a data file to open in Simple Conversion (as the
// file manager passes it). The file waits here until the page takes it, so a file given before
// the user connects is not lost.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"

namespace orvanta::app {

struct CommandLine {
    enum class Action { run, version, help };
    Action action = Action::run;
    // Arguments that are not options, in order ("--" ends the options).
    std::vector<std::string> files;
};

// Reads the arguments after the program name. Options the program does not know are left to the
// GUI toolkit, which reads its own from the same command line.
CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string versionText();  // "Orvanta Desktop 0.1.0"
std::string helpText();

// A file given to open: its absolute path, or the reason it cannot be opened.
struct OpenedFile {
    std::string path;
    std::string error;
};
void to_json(nlohmann::json& j, const OpenedFile& f);
void to_json(nlohmann::ordered_json& j, const OpenedFile& f);

// Checks `arg` (relative to `cwd`) is a readable regular file.
OpenedFile checkOpenedFile(const std::string& arg, const std::filesystem::path& cwd);

// The file waiting for the page; taken once.
class OpenedFiles {
public:
    void set(OpenedFile file);
    std::optional<OpenedFile> take();

private:
    std::mutex mu_;
    std::optional<OpenedFile> pending_;
};

}  // namespace orvanta::app
