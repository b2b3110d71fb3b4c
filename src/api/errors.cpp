/*
 * Turns failures into one classified Error, and that Error into text for the user. HTTP statuses
 * go through mapHTTPError, which reads the server's JSON with parseErrorEnvelope; broken
 * connections go through mapTransportError; unreadable replies and failed saves have small
 * builders of their own. toFailure wraps an Error so that it can travel as a util::Failure, and
 * asError finds it again, which lets later steps keep a classification instead of making a new
 * one. Server messages and details are capped first and then redacted.
 */
#include "api/errors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/redact.h"
#include "util/text.h"
#include "util/context.h"

namespace orvanta::api {
namespace {

using nlohmann::json;
using util::text::contains;
using util::text::isBlank;
using util::text::trimSpace;

constexpr std::size_t kTechnicalLimit = 160;
constexpr std::size_t kDetailsLimit = 240;
constexpr std::string_view kSaveFailed = "Could not save the converted file.";

void putText(json& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
}

// The compact JSON text of `value` (as value.dump() writes it), written without recursion and
// stopped once it is longer than `limit` bytes: an error body may nest deeply, and dump() and
// copies of nlohmann values recurse.
std::string compactJSON(const json& value, std::size_t limit) {
    // A container that is opened but not yet closed; next is the child to write when the loop
    // returns to it. The nodes belong to value.
    struct Open {
        const json* node;
        json::const_iterator next;
    };
    std::string out;
    std::vector<Open> open;
    auto write = [&](const json& node) {
        if (node.is_array() || node.is_object()) {
            if (node.empty()) {
                out += node.is_array() ? "[]" : "{}";
                return;
            }
            out += node.is_array() ? '[' : '{';
            open.push_back({&node, node.cbegin()});
        } else {
            out += node.dump();
        }
    };
    write(value);
    // Each turn writes one child or closes one container. For {"a":[1,2]} the output grows by {
    // then "a":[ then 1 then ,2 then ] then }. Stopping at the limit leaves brackets open, so a
    // long result is not valid JSON and can overshoot the limit by the last piece written.
    while (!open.empty() && out.size() <= limit) {
        Open& top = open.back();
        if (top.next == top.node->cend()) {
            out += top.node->is_array() ? ']' : '}';
            open.pop_back();
            continue;
        }
        if (top.next != top.node->cbegin()) out += ',';
        if (top.node->is_object()) {
            out += json(top.next.key()).dump();
            out += ':';
        }
        const json& child = *top.next;
        ++top.next;  // before write(), which may grow `open` and move `top`
        write(child);
    }
    return out;
}

Error networkError(std::string message, bool retryable, std::string technical = {}) {
    Error e;
    e.kind = Kind::Network;
    e.message = std::move(message);
    e.retryable = retryable;
    e.technical = std::move(technical);
    return e;
}

}  // namespace

std::string_view kindText(Kind kind) {
    switch (kind) {
        case Kind::Config: return "config";
        case Kind::Validation: return "validation";
        case Kind::Authentication: return "authentication";
        case Kind::Forbidden: return "forbidden";
        case Kind::NotFound: return "not_found";
        case Kind::Unexpected: return "unexpected";
        case Kind::Server: return "server";
        case Kind::Network: return "network";
    }
    return "unexpected";
}

// kind and message are written even when empty. The other fields appear only when set, so a reader
// must take a missing status as 0 and a missing retryable as false.
void to_json(json& j, const Error& e) {
    j = json::object();
    j["kind"] = std::string(kindText(e.kind));
    j["message"] = e.message;
    if (e.status != 0) j["status"] = e.status;
    putText(j, "code", e.code);
    putText(j, "technical", e.technical);
    putText(j, "details", e.details);
    if (e.retryable) j["retryable"] = true;
}

// Puts the known extras in brackets behind the message: "Job not found." with code "not_found" and
// status 404 gives "Job not found. (not_found, HTTP 404)". Details that say nothing ("null", "{}")
// are left out.
std::string Error::Diagnostic() const {
    std::string head(trimSpace(message));
    if (head.empty()) head = "Something went wrong.";

    std::vector<std::string> items;
    const std::string_view trimmedCode = trimSpace(code);
    if (!trimmedCode.empty()) items.emplace_back(trimmedCode);
    if (status > 0) items.push_back(fmt::format("HTTP {}", status));
    const std::string_view trimmedDetails = trimSpace(details);
    if (!trimmedDetails.empty() && trimmedDetails != "null" && trimmedDetails != "{}") {
        items.push_back(clip(trimmedDetails, kDetailsLimit));
    }
    const std::string_view trimmedTechnical = trimSpace(technical);
    // mapHTTPError copies the code into technical when a 5xx reply has no message; this test keeps
    // it from showing twice.
    if (!trimmedTechnical.empty() && trimmedTechnical != trimmedCode) {
        items.push_back(clip(trimmedTechnical, kTechnicalLimit));
    }

    if (items.empty()) return head;
    return fmt::format("{} ({})", head, fmt::join(items, ", "));
}

util::Failure toFailure(Error e) {
    std::string text = e.message;
    return util::Failure::typed(std::move(e), std::move(text));
}

util::Failure configFailure(std::string message) {
    Error e;
    e.kind = Kind::Config;
    e.message = std::move(message);
    return toFailure(std::move(e));
}

const Error* asError(const util::Failure& f) { return f.find<Error>(); }

// Reads {"error": {"code", "message", "details"}}. An empty body, broken JSON or another shape
// gives an empty envelope rather than a failure, and mapHTTPError then falls back to its own
// sentences. Fields are judged one by one, so a numeric code does not cost the message.
ErrorEnvelope parseErrorEnvelope(std::string_view body) {
    ErrorEnvelope envelope;
    if (body.empty()) return envelope;
    try {
        const json doc = json::parse(body, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) return envelope;
        const auto error = doc.find("error");
        if (error == doc.end() || !error->is_object()) return envelope;

        // Texts of another JSON type are treated as absent.
        if (auto code = error->find("code"); code != error->end() && code->is_string()) {
            envelope.code = std::string(capServerText(trimSpace(code->get_ref<const std::string&>())));
        }
        if (auto message = error->find("message"); message != error->end() && message->is_string()) {
            envelope.message = Redact(capServerText(trimSpace(message->get_ref<const std::string&>())));
        }
        if (auto details = error->find("details"); details != error->end()) {
            // details may be of any JSON type and is kept as JSON text, so a plain string keeps
            // its quotes. compactJSON can overshoot its limit, hence the capServerText that
            // follows.
            const std::string raw = compactJSON(*details, kMaxServerText);
            const std::string_view trimmed = capServerText(trimSpace(raw));
            if (!trimmed.empty() && trimmed != "null") envelope.details = Redact(trimmed);
        }
    } catch (const std::exception&) {
        return ErrorEnvelope{};
    }
    return envelope;
}

bool isSpecificAuthMessage(std::string_view message) {
    const std::string lower = util::text::lowerForMatch(message);
    return contains(lower, "expired") || contains(lower, "revoked");
}

// The job_expired code wins over the server's message, which wins over the path. The path tests
// look for substrings in a fixed order: /api/v1/jobs/7 gives "Job not found.", while a path with
// both /workspaces and /jobs counts as a workspace.
std::string notFoundMessage(std::string_view path, std::string_view serverMessage, std::string_view code) {
    if (code == "job_expired") {
        return "This workspace has expired. Import the saved Source or upload the file again to continue.";
    }
    if (!serverMessage.empty()) return std::string(serverMessage);
    if (contains(path, "/workspaces")) return "Workspace not found.";
    if (contains(path, "/sources")) return "Source not found.";
    if (contains(path, "/destinations")) return "Destination not found.";
    if (contains(path, "/jobs")) return "Job not found.";
    return "Not found.";
}

// The switch takes the statuses with a meaning of their own; the rest splits at 500 into
// Unexpected and Server. Only the Server branch sets retryable, so a 429 with an empty body
// becomes "Unexpected HTTP 429." with retryable false.
Error mapHTTPError(int status, std::string_view body, std::string_view path) {
    const ErrorEnvelope envelope = parseErrorEnvelope(body);
    auto codeOr = [&](std::string_view fallback) {
        return isBlank(envelope.code) ? std::string(fallback) : envelope.code;
    };
    auto messageOr = [&](std::string_view fallback) {
        return envelope.message.empty() ? std::string(fallback) : envelope.message;
    };

    Error e;
    e.status = status;
    e.details = envelope.details;
    switch (status) {
        case 400:
        case 409:
        case 422:
            e.kind = Kind::Validation;
            e.message = messageOr("The request was not valid.");
            e.code = codeOr("invalid_parameter");
            return e;
        case 401:
            e.kind = Kind::Authentication;
            e.message = isSpecificAuthMessage(envelope.message)
                            ? envelope.message
                            : "Authentication failed. Check your Personal Access Token.";
            e.code = codeOr("unauthorized");
            return e;
        case 403:
            e.kind = Kind::Forbidden;
            e.message = messageOr("Your token does not have permission to perform this operation.");
            e.code = codeOr("forbidden");
            return e;
        case 404:
            e.kind = Kind::NotFound;
            e.message = notFoundMessage(path, envelope.message, envelope.code);
            e.code = codeOr("not_found");
            return e;
        default:
            break;
    }
    if (status < 500) {
        e.kind = Kind::Unexpected;
        e.message = messageOr(fmt::format("Unexpected HTTP {}.", status));
        e.code = envelope.code;
        e.technical = fmt::format("HTTP {}", status);
        return e;
    }
    // The server's message is not the main sentence here but goes to technical, where Diagnostic
    // still prints it. A 503 with message "db down" and no code gets code "internal_error" and
    // technical "db down".
    e.kind = Kind::Server;
    e.message = "Orvanta Server encountered an error.";
    e.code = codeOr("internal_error");
    e.technical = clip(isBlank(envelope.message) ? envelope.code : envelope.message, kTechnicalLimit);
    e.retryable = true;
    return e;
}

// An Error already in the chain is returned unchanged, so classifying twice does no harm.
// Otherwise the failure's type or text picks a row, and the row fixes the sentence and retryable.
std::optional<Error> mapTransportError(std::string_view origin, const std::optional<util::Failure>& failure) {
    if (!failure) return std::nullopt;
    if (const Error* e = asError(*failure)) return *e;

    enum class Row { Timeout, Resolve, Refused, Certificate, EndOfStream, Other, ByText };
    Row row = Row::ByText;
    // The type decides first: a deadline expiry anywhere in the chain, then the HTTP layer's
    // record, then a cancellation; only failures without any of them are classified by text.
    if (failure->is<util::DeadlineExceeded>()) {
        row = Row::Timeout;
    } else if (const TransportFault* fault = failure->find<TransportFault>(); fault && fault->type != TransportFault::Other) {
        switch (fault->type) {
            case TransportFault::Deadline: row = Row::Timeout; break;
            case TransportFault::Resolve: row = Row::Resolve; break;
            case TransportFault::Refused: row = Row::Refused; break;
            case TransportFault::Certificate: row = Row::Certificate; break;
            case TransportFault::EndOfStream: row = Row::EndOfStream; break;
            case TransportFault::Cancelled:
            case TransportFault::Other: row = Row::Other; break;
        }
    } else if (failure->is<util::Canceled>()) {
        row = Row::Other;
    }

    // Serves the text tests below and also the technical field of the last return, which therefore
    // reads in lower case. Redaction comes first so that it sees the original spelling.
    const std::string t = util::text::lowerForMatch(Redact(capServerText(failure->text())));
    if (row == Row::ByText) {
        // The order matters where words overlap: "TLS handshake timeout" holds both "timeout" and
        // "tls" and has to end as a retryable timeout, not as a certificate problem.
        if (contains(t, "timeout") || contains(t, "deadline exceeded")) {
            row = Row::Timeout;
        } else if (contains(t, "no such host") || contains(t, "getaddrinfo") || contains(t, "server misbehaving")) {
            row = Row::Resolve;
        } else if (contains(t, "connection refused") || contains(t, "actively refused")) {
            row = Row::Refused;
        } else if (contains(t, "certificate") || contains(t, "x509") || contains(t, "tls")) {
            row = Row::Certificate;
        } else {
            row = Row::Other;
        }
    }

    // Only the timeout and the early close are marked retryable. EndOfStream is reached through a
    // TransportFault alone, not through the text tests.
    switch (row) {
        case Row::Timeout:
            return networkError(fmt::format("The request to Orvanta at {} timed out.", origin), true);
        case Row::Resolve:
            return networkError(fmt::format("Could not resolve host for Orvanta at {}.", origin), false);
        case Row::Refused:
            return networkError(fmt::format("Could not connect to Orvanta at {}.", origin), false);
        case Row::Certificate:
            return networkError(fmt::format("Could not establish a secure connection to {}.", origin), false);
        case Row::EndOfStream:
            return networkError(fmt::format("The connection to Orvanta at {} was closed unexpectedly.", origin), true);
        case Row::Other:
        case Row::ByText:
            break;
    }
    return networkError(fmt::format("Could not reach Orvanta at {}.", origin), false, clip(t, kTechnicalLimit));
}

// word is the caller's label for what could not be read, such as "job id"; Diagnostic shows it in
// brackets behind the sentence.
Error unexpectedResponse(std::string_view word) {
    Error e;
    e.kind = Kind::Unexpected;
    e.message = "This does not look like an Orvanta Server. Check the Server URL.";
    e.technical = Redact(word);
    return e;
}

// The sentence is fixed, so the inner message moves into technical; the inner technical is used
// only when that message is blank. Kind, status and retryable are kept, so a save that failed on
// the network still counts as a network error. A failure without an Error becomes kind config.
Error wrapSaveError(const std::optional<util::Failure>& failure) {
    Error e;
    e.kind = Kind::Config;
    e.message = std::string(kSaveFailed);
    if (!failure) return e;
    if (const Error* inner = asError(*failure)) {
        e.kind = inner->kind;
        e.status = inner->status;
        e.code = inner->code;
        e.details = inner->details;
        e.retryable = inner->retryable;
        e.technical = clip(isBlank(inner->message) ? inner->technical : inner->message, kTechnicalLimit);
        return e;
    }
    e.technical = clip(Redact(capServerText(failure->text())), kTechnicalLimit);
    return e;
}

// Redaction runs before the cut, because half a secret might no longer be recognised. A limit of 0
// means no limit. The ellipsis takes three bytes in UTF-8 and is not counted, so a limit of 160
// can return 163 bytes.
std::string clip(std::string_view raw, std::size_t limit) {
    std::string out = Redact(trimSpace(raw));
    if (limit > 0 && out.size() > limit) {
        out.resize(util::text::cutAtCharStart(out, limit));
        out += "\u2026";
    }
    return out;
}

// A blank scope answers false, since an empty search text would match everything. For an Error the
// search covers four fields, joined with spaces so that no match arises by accident where two of
// them meet.
bool MentionsScope(const std::optional<util::Failure>& failure, std::string_view scope) {
    const std::string s = util::text::lowerForMatch(trimSpace(scope));
    if (s.empty() || !failure) return false;
    if (const Error* e = asError(*failure)) {
        const std::string joined = fmt::format("{} {} {} {}", e->message, e->code, e->details, e->technical);
        return contains(util::text::lowerForMatch(joined), s);
    }
    return contains(util::text::lowerForMatch(failure->text()), s);
}

// Rewrites only a Forbidden error that mentions the scope; other failures are handed back as they
// came. Action "run jobs" with scope "jobs:write" gives "Your token does not have permission to
// run jobs. Add the jobs:write scope." Status, code and details are kept, technical is not.
util::Failure ScopeHint(const util::Failure& failure, std::string_view scope, std::string_view action) {
    const Error* forbidden = asError(failure);
    if (forbidden == nullptr || forbidden->kind != Kind::Forbidden || !MentionsScope(failure, scope)) return failure;
    std::string_view phrase = trimSpace(action);
    if (phrase.empty()) phrase = "read this resource";
    Error e;
    e.kind = Kind::Forbidden;
    e.message = fmt::format("Your token does not have permission to {}. Add the {} scope.", phrase, trimSpace(scope));
    e.status = forbidden->status;
    e.code = forbidden->code;
    e.details = forbidden->details;
    return toFailure(std::move(e));
}

std::string FormatError(const std::optional<util::Failure>& failure) {
    if (!failure) return std::string();
    if (const Error* e = asError(*failure)) return e->Diagnostic();
    return Redact(capServerText(failure->text()));
}

}  // namespace orvanta::api
