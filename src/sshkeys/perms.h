#pragma once
// Careful file-system steps for key files: existence tests that do not follow links, the key
// folder restricted to its owner, exclusive creation with the final permission from the start,
// and reading a small regular file without following a link planted at its name.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/failure.h"

namespace orvanta::sshkeys {

// A failed system call, carried in the failure so callers can branch on errno.
struct OsError {
    int code = 0;
};

// "op path: system text", with the OsError record.
util::Failure osFailure(std::string_view op, std::string_view path, int code);
// The errno of a failure that carries an OsError; 0 otherwise.
int osErrorCode(const util::Failure& f);

// True when something (of any kind, links included) is at `path`.
util::Result<bool> entryExists(const std::string& path);

// Makes sure `dir` is a real folder (not a link) with mode 0700, creating it and its missing
// parents with 0700.
util::Status prepareDirectory(const std::string& dir);

// Creates `path` exclusively (never through a link, never over an existing file) with `mode`,
// sets exactly that mode (`permissionStep` names the failure of that step), writes all bytes and
// flushes them to disk. On any failure the new file is removed.
util::Status writeKeyFile(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                          std::string_view permissionStep);

// The content of a regular file of at most `limit` bytes; links and other kinds of entries are
// refused with "invalid argument".
util::Result<std::string> readRegularFile(const std::string& path, std::size_t limit);

}  // namespace orvanta::sshkeys
