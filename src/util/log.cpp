/*
 * Turns a message and its attributes into one line of key=value text on standard error. logError
 * takes the time and leaves the layout to formatLogRecord, which passes the message and the
 * attribute values through quoteIfNeeded; time, level and keys go in as given.
 */
#include "util/log.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace orvanta::util {

static std::string quoteIfNeeded(std::string_view v) {
    // An empty value is quoted too, so it shows as "" and not as a bare key=.
    bool plain = !v.empty();
    for (unsigned char c : v) {
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) plain = false;
    }
    if (plain) return std::string(v);
    std::string out = "\"";
    for (unsigned char c : v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string formatLogRecord(std::string_view time, std::string_view level, std::string_view message,
                            const std::vector<LogAttr>& attrs) {
    std::string line = fmt::format("time={} level={} msg={}", time, level, quoteIfNeeded(message));
    for (const auto& [key, value] : attrs) line += fmt::format(" {}={}", key, quoteIfNeeded(value));
    return line;
}

void logError(std::string_view message, const std::vector<LogAttr>& attrs) {
    auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::string time = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
    std::string line = formatLogRecord(time, "ERROR", message, attrs) + "\n";
    // The newline is already in the line, so one call writes the whole record.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace orvanta::util
