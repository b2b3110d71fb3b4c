#pragma once
// The process's structured logger: one line per record, key=value pairs, on standard error.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::util {

using LogAttr = std::pair<std::string_view, std::string_view>;

void logError(std::string_view message, const std::vector<LogAttr>& attrs);

// The record as text, without the trailing newline; `time` is an RFC 3339 timestamp.
std::string formatLogRecord(std::string_view time, std::string_view level, std::string_view message,
                            const std::vector<LogAttr>& attrs);

}  // namespace orvanta::util
