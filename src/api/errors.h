#pragma once
// The program-wide classified failure, its classification from HTTP statuses and transport
// failures, and its one-line rendering for the user.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/failure.h"

namespace orvanta::api {

enum class Kind { Config, Validation, Authentication, Forbidden, NotFound, Unexpected, Server, Network };

// "config", "validation", ... as on the wire.
std::string_view kindText(Kind kind);

struct Error {
    Kind kind = Kind::Config;
    std::string message;
    int status = 0;
    std::string code;
    std::string technical;
    std::string details;
    bool retryable = false;

    // The error text of an Error is its message.
    const std::string& text() const { return message; }
    std::string Diagnostic() const;
    bool IsExpiredWorkspace() const { return code == "job_expired"; }
};

void to_json(nlohmann::json& j, const Error& e);

// How the transport failed, attached by the HTTP layer to the failures it reports so that
// mapTransportError can classify by type before falling back to the text.
struct TransportFault {
    enum Type { Deadline, Resolve, Refused, Certificate, EndOfStream, Cancelled, Other };
    Type type = Other;
};

// An Error as a failure value (its text is the message).
util::Failure toFailure(Error e);
inline std::unexpected<util::Failure> fail(Error e) { return std::unexpected(toFailure(std::move(e))); }
// A local refusal: kind "config" with the given sentence.
util::Failure configFailure(std::string message);
// The Error inside a failure, through any wrapping.
const Error* asError(const util::Failure& f);

struct ErrorEnvelope {
    std::string code;
    std::string message;
    std::string details;
};

ErrorEnvelope parseErrorEnvelope(std::string_view body);
Error mapHTTPError(int status, std::string_view body, std::string_view path);
std::string notFoundMessage(std::string_view path, std::string_view serverMessage, std::string_view code);
bool isSpecificAuthMessage(std::string_view message);
std::optional<Error> mapTransportError(std::string_view origin, const std::optional<util::Failure>& failure);
Error unexpectedResponse(std::string_view word);
Error wrapSaveError(const std::optional<util::Failure>& failure);
// Trims, redacts and cuts to `limit` bytes (at a UTF-8 character start) with "…" appended.
std::string clip(std::string_view text, std::size_t limit);

util::Failure ScopeHint(const util::Failure& failure, std::string_view scope, std::string_view action);
bool MentionsScope(const std::optional<util::Failure>& failure, std::string_view scope);

// The one text the page receives for a failed operation; empty for no failure.
std::string FormatError(const std::optional<util::Failure>& failure);

}  // namespace orvanta::api
