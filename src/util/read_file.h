#pragma once
// Reads a whole file into memory. One reader for the program's own small files (config.json,
// the profile store, known_hosts), so that each reports a failure the same way.

#include <filesystem>
#include <optional>
#include <string>

#include "util/failure.h"

namespace orvanta::util {

// The content of `path`; nullopt when the file does not exist. Other failures read
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::optional<std::string>> readFile(const std::filesystem::path& path);

}  // namespace orvanta::util
