// Error classification and messages. The token prefix is a build setting, so texts
// holding a token are built from it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/errors.h"
#include "api/redact.h"
#include "util/build_config.h"
#include "util/context.h"

using nlohmann::json;
using orvanta::util::Failure;
using namespace orvanta::api;

namespace {

// Namespace-scope strings in one source file are initialized top to bottom, so P has to stay above
// kToken, and both P and B10 above kMaskedToken. Moving one below its user would make that user
// read a string that is not yet constructed.
const std::string P = orvanta::build::kTokenPrefix;
// The part after the prefix is 40 characters, mixing lower-case and capital hex letters, and ends
// in 4567. Those last four characters are what stays readable in kMaskedToken.
const std::string kToken = P + "0123456789abcdef0123456789ABCDEF01234567";
const std::string kOrigin = "https://orvanta.example:8443";

// U+2022 takes three bytes in UTF-8, so the result is 3 * n bytes long, and n of zero or less
// gives an empty string. The byte length matters wherever a masked text meets a byte limit.
std::string bullets(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\u2022";
    return out;
}
const std::string B10 = bullets(10);
// The masked form is the prefix, ten bullets and the last four characters. In bytes that is 30 + 4
// = 34 after the prefix against 40 in kToken, so masking makes a text slightly shorter.
const std::string kMaskedToken = P + B10 + "4567";

// Works on its own copy and shifts only the ASCII range a to z. Digits, punctuation and the bytes
// of multi-byte characters pass through unchanged.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Borrows the check from the JSON library: dump() in its default strict mode throws a type_error
// on an invalid or truncated UTF-8 sequence, and json::exception is the base of that error. An
// empty string counts as valid.
bool isUTF8(const std::string& s) {
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// An error body as the server writes it; only the given members are present.
std::string envelope(const json& error) { return json{{"error", error}}.dump(); }

// Adds two layers of context around f, the inner one first, so the text reads "save job: POST
// /api/v1/jobs: " followed by the text of f. Tests use it to show that a typed record is found at
// more than one level of depth.
Failure wrappedTwice(const Failure& f) { return Failure::wrap("save job", Failure::wrap("POST /api/v1/jobs", f)); }

// Compares member by member with EXPECT, so one run reports each member that differs. A member
// added to Error has to be added here too, or the tests that use this helper will not notice it.
void expectSameError(const Error& got, const Error& want) {
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.technical, want.technical);
    EXPECT_EQ(got.details, want.details);
    EXPECT_EQ(got.retryable, want.retryable);
}

// The order after code is details, then technical, both plain strings, so swapping them compiles
// without complaint. A technical text without details needs an explicit empty string before it, as
// in makeError(Kind::Network, "M", 0, "", "", "eof").
Error makeError(Kind kind, std::string message, int status = 0, std::string code = {}, std::string details = {},
                std::string technical = {}, bool retryable = false) {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    e.status = status;
    e.code = std::move(code);
    e.details = std::move(details);
    e.technical = std::move(technical);
    e.retryable = retryable;
    return e;
}

}  // namespace

// These texts are written as the "kind" member of an error's JSON, so changing one changes the
// format for whoever reads it. A new Kind needs a row here, because the loop checks just the
// listed values.
TEST(Kind, WireTexts) {
    const std::vector<std::pair<Kind, std::string>> cases = {
        {Kind::Config, "config"},       {Kind::Validation, "validation"}, {Kind::Authentication, "authentication"},
        {Kind::Forbidden, "forbidden"}, {Kind::NotFound, "not_found"},    {Kind::Unexpected, "unexpected"},
        {Kind::Server, "server"},       {Kind::Network, "network"},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ(kindText(kind), text);
}

TEST(ErrorJSON, OmitsEmptyFields) {
    // A default Error has kind Config and an empty message, and both are written even so. Status
    // 0, empty strings and retryable false are left out.
    EXPECT_EQ(json(Error{}), json({{"kind", "config"}, {"message", ""}}));
    // With every member set, all seven appear. The details value is the two-character string "{}"
    // and not a nested object, because Error carries details as JSON text.
    const Error full = makeError(Kind::Server, "m", 500, "c", "{}", "t", true);
    EXPECT_EQ(json(full), json({{"kind", "server"},
                                {"message", "m"},
                                {"status", 500},
                                {"code", "c"},
                                {"technical", "t"},
                                {"details", "{}"},
                                {"retryable", true}}));
    // The omission rule for status tests for zero, not for positive values. Diagnostic() differs:
    // it leaves a negative status out of its text.
    const Error negative = makeError(Kind::Unexpected, "m", -1);
    EXPECT_EQ(json(negative).at("status"), -1) << "only 0 is omitted";
}

// An Error travels inside a Failure as a typed record. toFailure puts it in, the Failure's text
// becomes the Error's message, and asError gets it back through added wrapping, or returns null
// when there is none.
TEST(ErrorFailure, RecordFoundThroughWrapping) {
    const Error e = makeError(Kind::NotFound, "Job not found.", 404, "not_found");
    const Failure f = toFailure(e);
    EXPECT_EQ(f.text(), "Job not found.");
    const Failure outer = wrappedTwice(f);
    // ASSERT stops the test here, because the next line dereferences the pointer. The wrapped
    // failure is kept in a named variable so that it outlives the use of that pointer.
    ASSERT_NE(asError(outer), nullptr);
    expectSameError(*asError(outer), e);
    EXPECT_EQ(asError(Failure("plain")), nullptr);

    // configFailure is the short way to a Config error for refusals made locally. Its text is the
    // bare message, with no code or status attached.
    const Failure config = configFailure("Enter a Server URL.");
    ASSERT_NE(asError(config), nullptr);
    EXPECT_EQ(asError(config)->kind, Kind::Config);
    EXPECT_EQ(config.text(), "Enter a Server URL.");

    // fail puts the Error on the failure side of a Status, so a function returning Status can
    // report it directly and its caller can still recover the record from status.error().
    const orvanta::util::Status status = fail(e);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(asError(status.error())->code, "not_found");
}

// Any body that is not an object holding an "error" object gives an empty envelope instead of an
// exception, so callers can pass whatever the server or a proxy sent.
TEST(ParseErrorEnvelope, Table) {
    struct Case {
        std::string name;
        std::string body;
        ErrorEnvelope want;
    };
    // Code and message are trimmed, and a value of another type counts as absent. Details accept
    // any JSON type and are written back as compact text with sorted keys: {"b":[1,2],"a":"x"}
    // becomes {"a":"x","b":[1,2]}. Null is the one value that gives empty details, so false, 0, {}
    // and "" stay visible. Message and details are redacted here, while the code is passed on as
    // received.
    const std::vector<Case> cases = {
        {"empty body", "", {}},
        {"not JSON", "<html><body>Bad Gateway</body></html>", {}},
        {"cut short", R"({"error":{"code":"x","message":"y")", {}},
        {"a list", R"([{"error":{"code":"x"}}])", {}},
        {"no error member", R"({"code":"x","message":"y"})", {}},
        {"error is a text", R"({"error":"boom"})", {}},
        {"empty error object", R"({"error":{}})", {}},
        {"all members, trimmed", R"({"error":{"code":" bad ","message":"  Bad thing.\n","details":{"b":[1,2],"a":"x"}}})",
         {"bad", "Bad thing.", R"({"a":"x","b":[1,2]})"}},
        {"null details", R"({"error":{"code":"c","details":null}})", {"c", "", ""}},
        {"empty object details", R"({"error":{"details":{}}})", {"", "", "{}"}},
        {"false details", R"({"error":{"details":false}})", {"", "", "false"}},
        {"zero details", R"({"error":{"details":0}})", {"", "", "0"}},
        {"empty text details are JSON text", R"({"error":{"details":""}})", {"", "", R"("")"}},
        {"members of another type are absent", R"({"error":{"code":42,"message":["m"],"details":"d"}})", {"", "", R"("d")"}},
        {"white space around the body", "\n  " + envelope({{"code", "c"}}) + "  \n", {"c", "", ""}},
        {"message and details redacted, code not",
         envelope({{"code", "c " + kToken}, {"message", "Bearer abc and " + kToken}, {"details", {{"token", kToken}}}}),
         {"c " + kToken, "Bearer *** and " + kMaskedToken, R"({"token":")" + kMaskedToken + R"("})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorEnvelope got = parseErrorEnvelope(c.body);
        EXPECT_EQ(got.code, c.want.code);
        EXPECT_EQ(got.message, c.want.message);
        EXPECT_EQ(got.details, c.want.details);
    }
}

TEST(ParseErrorEnvelope, DetailsAreCompactJSONText) {
    // Covers an integer, a fraction, a negative exponent, literals, escaped characters, a control
    // character, empty containers and non-ASCII text. The raw string leaves the backslashes for
    // the JSON parser to decode.
    const json details = json::parse(R"({"b":[1,2.5,-3e-7,true,null,"\u00e9\"\\\n\u0001"],"a":{"x":{},"y":[]},"c":"\u20ac"})");
    const ErrorEnvelope got = parseErrorEnvelope(envelope({{"details", details}}));
    EXPECT_EQ(got.details, details.dump());
}

TEST(ParseErrorEnvelope, DeeplyNestedDetailsAreCapped) {
    // At this depth, code that recursed once per bracket would need 200000 nested calls and could
    // exhaust the stack. Details therefore have to be handled without recursion, or stopped early.
    constexpr int kDepth = 200000;
    // The body is joined from strings and not built with envelope(), because dump() itself
    // recurses into nested arrays.
    const std::string body =
        R"({"error":{"message":"m","details":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}}";
    const ErrorEnvelope got = parseErrorEnvelope(body);
    EXPECT_EQ(got.message, "m");
    // The kept details are the first kMaxServerText bytes, all opening brackets, so capped details
    // are no longer valid JSON. The expectation needs kMaxServerText to be at most kDepth, since
    // closing brackets follow after that. The message is still read although the details are cut.
    EXPECT_EQ(got.details, std::string(kMaxServerText, '['));
}

TEST(ParseErrorEnvelope, HugeMessageIsCappedThenRedacted) {
    // An odd-length head puts byte kMaxServerText inside a two-byte character.
    std::string message = "Bearer abc " + kToken + " x";
    while (message.size() < (1u << 20)) message += "\u00E9";
    // The filler is a three-byte character this time, behind a different head, so the cap is tried
    // against another character width. As JSON text the details also gain an opening quote, which
    // the check on their start includes.
    std::string details = kToken + " ";
    while (details.size() < (1u << 20)) details += "\u20AC";
    const ErrorEnvelope got = parseErrorEnvelope(envelope({{"code", "c"}, {"message", message}, {"details", details}}));
    // The bound is "at most" and not "equal", because dropping a partly cut character and
    // replacing the 40 token characters with 34 bytes of mask can both leave the result below the
    // cap.
    EXPECT_LE(got.message.size(), kMaxServerText);
    EXPECT_TRUE(got.message.starts_with("Bearer *** " + kMaskedToken + " x\u00E9"));
    // Ending on a whole character shows that the cap backs up to a character boundary and that,
    // unlike clip, it adds no ellipsis.
    EXPECT_TRUE(got.message.ends_with("\u00E9"));
    EXPECT_TRUE(isUTF8(got.message));
    EXPECT_LE(got.details.size(), kMaxServerText);
    EXPECT_TRUE(got.details.starts_with("\"" + kMaskedToken + " \u20AC"));
    EXPECT_TRUE(isUTF8(got.details));

    const Error e = mapHTTPError(500, envelope({{"message", message}}), "/api/v1/jobs");
    // For a server error the message goes to technical, cut again to 160 bytes plus an ellipsis.
    // The large cap bounds what is kept from a body, and the small one bounds what is shown in a
    // line.
    EXPECT_EQ(e.technical, clip(got.message, 160));
    EXPECT_TRUE(isUTF8(e.Diagnostic()));
}

// The status selects the kind and a default code, and the envelope's own values replace the
// defaults where the kind allows it. Each row also fixes the one-line text that Diagnostic() makes
// from the result.
TEST(MapHTTPError, Table) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string path;
        Kind kind;
        std::string message;
        std::string code;
        std::string technical;
        bool retryable;
        std::string diagnostic;
    };
    // The server's own 401 message replaces this text only if it says the token expired or was
    // revoked. "Invalid token." therefore still yields this sentence, although the server's code
    // is kept.
    const std::string generic401 = "Authentication failed. Check your Personal Access Token.";
    const std::string generic403 = "Your token does not have permission to perform this operation.";
    const std::string expired = "This workspace has expired. Import the saved Source or upload the file again to continue.";
    // A 5xx answer shows this sentence whatever the server wrote. The server's message goes to
    // technical instead, or its code when there is no message.
    const std::string server = "Orvanta Server encountered an error.";
    const std::string long300(300, 'x');
    // 400, 409 and 422 are Validation, 401, 403 and 404 have their own kinds, and the 5xx rows up
    // to 599 are Server and the only retryable ones. The remaining statuses are Unexpected, get no
    // default code and carry "HTTP n" as technical. A blank code counts as missing, so "  "
    // becomes invalid_parameter. For "500 with code only", technical equals the code, so the
    // diagnostic prints it once.
    const std::vector<Case> cases = {
        {"400 without body", 400, "", "/api/v1/jobs", Kind::Validation, "The request was not valid.", "invalid_parameter", "", false,
         "The request was not valid. (invalid_parameter, HTTP 400)"},
        {"409 without body", 409, "", "/api/v1/jobs", Kind::Validation, "The request was not valid.", "invalid_parameter", "", false,
         "The request was not valid. (invalid_parameter, HTTP 409)"},
        {"422 with envelope", 422, envelope({{"code", "missing_name"}, {"message", "Name is required."}}), "/api/v1/jobs",
         Kind::Validation, "Name is required.", "missing_name", "", false, "Name is required. (missing_name, HTTP 422)"},
        {"422 with blank code", 422, envelope({{"code", "  "}}), "/", Kind::Validation, "The request was not valid.",
         "invalid_parameter", "", false, "The request was not valid. (invalid_parameter, HTTP 422)"},
        {"401 without body", 401, "", "/api/v1/system", Kind::Authentication, generic401, "unauthorized", "", false,
         generic401 + " (unauthorized, HTTP 401)"},
        {"401 revoked", 401, envelope({{"message", "Your token was revoked."}}), "/", Kind::Authentication,
         "Your token was revoked.", "unauthorized", "", false, "Your token was revoked. (unauthorized, HTTP 401)"},
        {"401 expired in capitals, own code", 401, envelope({{"code", "token_expired"}, {"message", "Token EXPIRED."}}), "/",
         Kind::Authentication, "Token EXPIRED.", "token_expired", "", false, "Token EXPIRED. (token_expired, HTTP 401)"},
        {"401 other message is not shown", 401, envelope({{"code", "bad_token"}, {"message", "Invalid token."}}), "/",
         Kind::Authentication, generic401, "bad_token", "", false, generic401 + " (bad_token, HTTP 401)"},
        {"401 plain text body", 401, "Unauthorized: token revoked", "/", Kind::Authentication, generic401, "unauthorized", "",
         false, generic401 + " (unauthorized, HTTP 401)"},
        {"403 without body", 403, "", "/api/v1/jobs", Kind::Forbidden, generic403, "forbidden", "", false,
         generic403 + " (forbidden, HTTP 403)"},
        {"404 workspace without body", 404, "", "/api/v1/workspaces/w1", Kind::NotFound, "Workspace not found.", "not_found",
         "", false, "Workspace not found. (not_found, HTTP 404)"},
        {"404 expired workspace", 404, envelope({{"code", "job_expired"}, {"message", "gone"}}), "/api/v1/workspaces/w1",
         Kind::NotFound, expired, "job_expired", "", false, expired + " (job_expired, HTTP 404)"},
        {"404 server message", 404, envelope({{"message", "No such layer."}}), "/api/v1/workspaces/w1/layers/x",
         Kind::NotFound, "No such layer.", "not_found", "", false, "No such layer. (not_found, HTTP 404)"},
        {"502 with HTML", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "/api/v1/jobs", Kind::Server, server,
         "internal_error", "", true, server + " (internal_error, HTTP 502)"},
        {"500 with code only", 500, envelope({{"code", "db_unavailable"}}), "/", Kind::Server, server, "db_unavailable",
         "db_unavailable", true, server + " (db_unavailable, HTTP 500)"},
        {"500 with message", 500, envelope({{"message", "disk full"}}), "/", Kind::Server, server, "internal_error",
         "disk full", true, server + " (internal_error, HTTP 500, disk full)"},
        {"503 with long message", 503, envelope({{"code", "busy"}, {"message", long300}}), "/", Kind::Server, server, "busy",
         long300.substr(0, 160) + "\u2026", true, server + " (busy, HTTP 503, " + long300.substr(0, 160) + "\u2026)"},
        {"599 is a server error", 599, "", "/", Kind::Server, server, "internal_error", "", true,
         server + " (internal_error, HTTP 599)"},
        {"429 without body", 429, "", "/api/v1/jobs", Kind::Unexpected, "Unexpected HTTP 429.", "", "HTTP 429", false,
         "Unexpected HTTP 429. (HTTP 429, HTTP 429)"},
        {"418 with envelope", 418, envelope({{"code", "teapot"}, {"message", "I am a teapot."}}), "/", Kind::Unexpected,
         "I am a teapot.", "teapot", "HTTP 418", false, "I am a teapot. (teapot, HTTP 418, HTTP 418)"},
        {"302", 302, "", "/", Kind::Unexpected, "Unexpected HTTP 302.", "", "HTTP 302", false,
         "Unexpected HTTP 302. (HTTP 302, HTTP 302)"},
        {"tokens in a server message are masked", 400,
         envelope({{"message", "Header Bearer abc.def rejected; token " + kToken + " is invalid."}}), "/", Kind::Validation,
         "Header Bearer *** rejected; token " + kMaskedToken + " is invalid.", "invalid_parameter", "", false,
         "Header Bearer *** rejected; token " + kMaskedToken + " is invalid. (invalid_parameter, HTTP 400)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Error e = mapHTTPError(c.status, c.body, c.path);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.technical, c.technical);
        EXPECT_EQ(e.retryable, c.retryable);
        EXPECT_EQ(e.Diagnostic(), c.diagnostic);
        // Passing the Error through a Failure must not change the text, so callers may use either
        // Diagnostic() or FormatError.
        EXPECT_EQ(FormatError(toFailure(e)), c.diagnostic);
    }
}

TEST(MapHTTPError, ExpiredWorkspace) {
    // The code job_expired makes the difference. A plain 404 on the same workspace path means that
    // the workspace was not found, not that it expired.
    EXPECT_TRUE(mapHTTPError(404, envelope({{"code", "job_expired"}}), "/api/v1/workspaces/w1").IsExpiredWorkspace());
    EXPECT_FALSE(mapHTTPError(404, "", "/api/v1/workspaces/w1").IsExpiredWorkspace());
}

TEST(MapHTTPError, Details) {
    struct Case {
        std::string name;
        json details;
        std::string wantDetails;
        std::string diagnostic;
    };
    // Left without its closing parenthesis so that each row can end the text with or without a
    // details item.
    const std::string head = "The request was not valid. (invalid_parameter, HTTP 422";
    const std::string text298(298, 'd');  // 300 bytes as JSON text with its quotes
    const std::string json300 = "\"" + text298 + "\"";
    // Error keeps the details in full, and Diagnostic() decides what to show. "{}" is stored but
    // not printed, null is stored as empty, and "[]" is printed. The 300-byte row stays whole in
    // details but is shown as its first 240 bytes, the opening quote and 239 letters, followed by
    // an ellipsis.
    const std::vector<Case> cases = {
        {"empty object", json::object(), "{}", head + ")"},
        {"null", nullptr, "", head + ")"},
        {"empty list is shown", json::array(), "[]", head + ", [])"},
        {"object", {{"field", "name"}}, R"({"field":"name"})", head + R"(, {"field":"name"}))"},
        {"300 bytes", text298, json300, head + ", " + json300.substr(0, 240) + "\u2026)"},
        {"token in details", {{"dsn", "pg://" + kToken}}, R"({"dsn":"pg://)" + kMaskedToken + R"("})",
         head + R"(, {"dsn":"pg://)" + kMaskedToken + R"("}))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Error e = mapHTTPError(422, envelope({{"details", c.details}}), "/api/v1/jobs");
        EXPECT_EQ(e.details, c.wantDetails);
        EXPECT_EQ(e.Diagnostic(), c.diagnostic);
    }
}

TEST(NotFoundMessage, Table) {
    struct Case {
        // Four strings in a row are filled by position, so a swapped message and code still
        // compiles. An empty message or code stands for one the server did not send.
        std::string path, message, code, want;
    };
    // The code job_expired wins over everything, even on a path that names no workspace. Next
    // comes the server's message, and only without one does the path decide. On a path with
    // several names, workspaces and sources both go before jobs: /api/v1/jobs/j/sources gives
    // "Source not found.". A path with no known name, or an empty one, gives the plain "Not
    // found.".
    const std::vector<Case> cases = {
        {"/api/v1/workspaces/w", "Server says.", "job_expired",
         "This workspace has expired. Import the saved Source or upload the file again to continue."},
        {"/x", "", "job_expired", "This workspace has expired. Import the saved Source or upload the file again to continue."},
        {"/api/v1/sources/s", "Server says.", "", "Server says."},
        {"/api/v1/workspaces/w/jobs/j", "", "", "Workspace not found."},
        {"/api/v1/jobs/j/sources", "", "", "Source not found."},
        {"/api/v1/sources/s", "", "not_found", "Source not found."},
        {"/api/v1/destinations/d", "", "", "Destination not found."},
        {"/api/v1/jobs/j/runs/r", "", "", "Job not found."},
        {"/api/v1/layers", "", "", "Not found."},
        {"", "", "", "Not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " | " + c.message + " | " + c.code);
        EXPECT_EQ(notFoundMessage(c.path, c.message, c.code), c.want);
    }
}

TEST(IsSpecificAuthMessage, Table) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Token expired.", true}, {"TOKEN REVOKED", true}, {"The token has been Revoked by an admin.", true},
        {"", false},             {"Invalid token.", false}, {"expire", false},
        {"REVO\u212AED", true},  // KELVIN SIGN lower-cases to k
    };
    for (const auto& [message, want] : cases) EXPECT_EQ(isSpecificAuthMessage(message), want) << message;
}

TEST(Diagnostic, Table) {
    struct Case {
        std::string name;
        Error error;
        std::string want;
    };
    const std::string tech200(200, 't');
    // The items follow in the order code, status, details, technical, and the parentheses vanish
    // when none is left. Values are trimmed before they are tested, so " {} " counts as empty
    // details and " c " as a repeat of code c. The last row builds an Error by hand with unmasked
    // text, which shows that Diagnostic() redacts on its own and does not rely on the parser
    // having done so.
    const std::vector<Case> cases = {
        {"nothing at all", Error{}, "Something went wrong."},
        {"blank message", makeError(Kind::Config, " \t "), "Something went wrong."},
        {"message trimmed", makeError(Kind::Config, "  Hi.\n"), "Hi."},
        {"code trimmed", makeError(Kind::Config, "Hi.", 0, " c "), "Hi. (c)"},
        {"negative status not shown", makeError(Kind::Unexpected, "Hi.", -1), "Hi."},
        {"all items in order", makeError(Kind::Server, "M", 500, "C", R"({"x":1})", "T"), R"(M (C, HTTP 500, {"x":1}, T))"},
        {"details {} not shown", makeError(Kind::Validation, "M", 0, "", " {} "), "M"},
        {"details null not shown", makeError(Kind::Validation, "M", 0, "", "null"), "M"},
        {"details [] shown", makeError(Kind::Validation, "M", 0, "", "[]"), "M ([])"},
        {"technical equal to code shown once", makeError(Kind::Server, "M", 500, "c", "", "c"), "M (c, HTTP 500)"},
        {"technical equal to code after trimming", makeError(Kind::Server, "M", 0, "c", "", " c "), "M (c)"},
        {"technical without code", makeError(Kind::Network, "M", 0, "", "", "eof"), "M (eof)"},
        {"long technical clipped", makeError(Kind::Network, "M", 0, "", "", tech200), "M (" + tech200.substr(0, 160) + "\u2026)"},
        {"items are redacted", makeError(Kind::Network, "M", 0, "", "auth Bearer xyz", kToken),
         "M (auth Bearer ***, " + kMaskedToken + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.Diagnostic(), c.want);
    }
}

TEST(Clip, Table) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t limit;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"trimmed", "  abc \n", 10, "abc"},
        {"cut with an ellipsis", "abcdef", 3, "abc\u2026"},
        {"exactly the limit", "abcdef", 6, "abcdef"},
        {"limit 0 does not cut", "abcdef", 0, "abcdef"},
        {"cut inside a two-byte character", "a\u00E9", 2, "a\u2026"},
        {"cut inside a three-byte character", "\u20AC\u20AC", 4, "\u20AC\u2026"},
        {"cut at a character start", "\u20AC\u20AC", 3, "\u20AC\u2026"},
        {"cut inside the first character", "\U0001F600x", 2, "\u2026"},
        {"redacted before it is cut", P + "0123456789abcdef", 8, P + "\u2022\u2026"},
        {"bearer redacted", "  Bearer abcdefghijkl  ", 100, "Bearer ***"},
        {"empty", "", 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = clip(c.text, c.limit);
        EXPECT_EQ(got, c.want);
        // Checked for each row, since a cut in the middle of a character would leave bytes that
        // the JSON library refuses to write.
        EXPECT_TRUE(isUTF8(got));
    }
}

TEST(MapTransportError, Table) {
    using orvanta::util::canceledFailure;
    using orvanta::util::deadlineFailure;
    // Makes a failure of the kind the transport raises: a type that drives the classification, and
    // a free text that matters when the type is Other or when no rule gives a message of its own.
    auto fault = [](TransportFault::Type type, std::string text) {
        return Failure::typed(TransportFault{type}, std::move(text));
    };
    struct Case {
        std::string name;
        Failure failure;
        std::string message;
        bool retryable;
        std::string technical;
    };
    // The messages name just the origin, never the request path or the text of the failure. Only
    // the fallback "Could not reach" also keeps the failure's text, in technical.
    const std::string timeout = "The request to Orvanta at " + kOrigin + " timed out.";
    const std::string resolve = "Could not resolve host for Orvanta at " + kOrigin + ".";
    const std::string connect = "Could not connect to Orvanta at " + kOrigin + ".";
    const std::string secure = "Could not establish a secure connection to " + kOrigin + ".";
    const std::string closed = "The connection to Orvanta at " + kOrigin + " was closed unexpectedly.";
    const std::string reach = "Could not reach Orvanta at " + kOrigin + ".";
    const std::string long300(300, 'z');
    // The type is looked at first, even through wrapping, so a deadline on tls.example is a
    // timeout and not a certificate problem. A cancellation skips the text rules as well.
    // Otherwise the lower-cased text is searched in a fixed order: timeout, host lookup, refusal,
    // secure connection. "timeout while verifying certificate" therefore counts as a timeout. Only
    // timeouts and closed connections are retryable.
    const std::vector<Case> cases = {
        // By type first.
        {"deadline expiry", deadlineFailure(), timeout, true, ""},
        {"wrapped deadline expiry, whatever the text", Failure::wrap("GET https://tls.example/api", deadlineFailure()), timeout,
         true, ""},
        {"cancelled context", canceledFailure(), reach, false, "context canceled"},
        {"wrapped cancellation is not classified by its text",
         Failure::wrap("GET https://tls.example/api", canceledFailure()), reach, false,
         "get https://tls.example/api: context canceled"},
        {"transport deadline", fault(TransportFault::Deadline, "Operation timed out after 30000 milliseconds"), timeout, true, ""},
        {"transport resolve", fault(TransportFault::Resolve, "Could not resolve host: nowhere.example"), resolve, false, ""},
        {"transport refused", fault(TransportFault::Refused, "Failed to connect: Couldn't connect to server"), connect, false, ""},
        {"transport certificate", fault(TransportFault::Certificate, "SSL peer certificate was not OK"), secure, false, ""},
        {"transport end of stream", fault(TransportFault::EndOfStream, "Empty reply from server"), closed, true, ""},
        {"wrapped end of stream", wrappedTwice(fault(TransportFault::EndOfStream, "Empty reply from server")), closed, true, ""},
        {"transport cancelled beats the text", fault(TransportFault::Cancelled, "Callback aborted: timeout tls"), reach, false,
         "callback aborted: timeout tls"},
        {"transport other falls back to the text", fault(TransportFault::Other, "connect: Connection refused"), connect, false, ""},
        // By text.
        {"deadline exceeded text", Failure("context deadline exceeded"), timeout, true, ""},
        {"timeout", Failure("read tcp 10.0.0.1:443: i/o timeout"), timeout, true, ""},
        {"no such host", Failure("dial tcp: lookup nowhere.example: no such host"), resolve, false, ""},
        {"getaddrinfo", Failure("getaddrinfo ENOTFOUND nowhere.example"), resolve, false, ""},
        {"server misbehaving", Failure("lookup x on 8.8.8.8:53: server misbehaving"), resolve, false, ""},
        {"connection refused", Failure("dial tcp 127.0.0.1:1: connect: Connection Refused"), connect, false, ""},
        {"actively refused", Failure("No connection could be made because the target machine actively refused it."), connect,
         false, ""},
        {"x509", Failure("x509: certificate signed by unknown authority"), secure, false, ""},
        {"tls", Failure("remote error: TLS handshake failure"), secure, false, ""},
        {"first row wins: timeout over certificate", Failure("timeout while verifying certificate"), timeout, true, ""},
        {"first row wins: host over tls", Failure("no such host (tls)"), resolve, false, ""},
        {"first row wins: refused over tls", Failure("connection refused by TLS proxy"), connect, false, ""},
        {"end of stream has no text rule", Failure("unexpected EOF"), reach, false, "unexpected eof"},
        {"timed out is not timeout", Failure("Operation timed out"), reach, false, "operation timed out"},
        {"technical is redacted and lower-cased", Failure("proxy said Bearer AbC " + kToken), reach, false,
         "proxy said bearer *** " + kMaskedToken},
        {"a token in capitals is masked after lower-casing", Failure("bad " + upper(P) + "ABCDEF1234"), reach, false,
         "bad " + P + B10 + "1234"},
        {"long technical clipped", Failure(long300), reach, false, long300.substr(0, 160) + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The origin is passed in separately, because the failure's text may name another host or
        // none at all.
        const std::optional<Error> e = mapTransportError(kOrigin, c.failure);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind, Kind::Network);
        EXPECT_EQ(e->message, c.message);
        // No HTTP answer exists for these failures, so status, code and details stay empty and the
        // diagnostic can show nothing but the technical text.
        EXPECT_EQ(e->status, 0);
        EXPECT_EQ(e->code, "");
        EXPECT_EQ(e->details, "");
        EXPECT_EQ(e->retryable, c.retryable);
        EXPECT_EQ(e->technical, c.technical);
    }
}

TEST(MapTransportError, AbsentAndErrors) {
    // No failure gives no Error, so a caller can pass an optional outcome without checking it
    // first.
    EXPECT_FALSE(mapTransportError(kOrigin, std::nullopt).has_value());

    // A failure that already holds an Error comes back unchanged. It keeps kind Server, status 500
    // and its details, and is not turned into a Network error.
    const Error inner = makeError(Kind::Server, "Orvanta Server encountered an error.", 500, "x", "{}", "tls timeout", true);
    const auto got = mapTransportError(kOrigin, wrappedTwice(toFailure(inner)));
    ASSERT_TRUE(got.has_value());
    expectSameError(*got, inner);
}

TEST(MapTransportError, ConnectionRefusedRendering) {
    const auto e = mapTransportError(kOrigin, Failure("connect: connection refused"));
    ASSERT_TRUE(e.has_value());
    // A recognized cause leaves technical empty, and status and code are empty too, so the
    // sentence stands alone without parentheses.
    EXPECT_EQ(e->Diagnostic(), "Could not connect to Orvanta at " + kOrigin + ".");
}

// The word says what was wrong with the answer and ends up only in technical, after redaction. The
// message stays the same and points the user to the Server URL, and an empty word is allowed.
TEST(UnexpectedResponse, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"non-json", "non-json"}, {"workspace id", "workspace id"}, {"", ""}, {"system " + kToken, "system " + kMaskedToken},
    };
    for (const auto& [word, technical] : cases) {
        SCOPED_TRACE(word);
        const Error e = unexpectedResponse(word);
        EXPECT_EQ(e.kind, Kind::Unexpected);
        EXPECT_EQ(e.message, "This does not look like an Orvanta Server. Check the Server URL.");
        EXPECT_EQ(e.technical, technical);
        EXPECT_EQ(e.status, 0);
        EXPECT_FALSE(e.retryable);
    }
}

TEST(WrapSaveError, Table) {
    const std::string save = "Could not save the converted file.";
    // Dereferencing the optional without a check is fine here, because a failure that is present
    // always yields an Error.
    const Error timedOut = *mapTransportError(kOrigin, orvanta::util::deadlineFailure());
    const Error expired = mapHTTPError(404, envelope({{"code", "job_expired"}, {"details", {{"job", "j1"}}}}), "/api/v1/workspaces/w");
    // The message holds only blanks, so there is nothing to move into technical. The Error's own
    // technical text is used in its place, with the token masked.
    const Error blankMessage = makeError(Kind::Server, "  ", 507, "", "", "disk quota " + kToken, true);
    std::string huge = "write /home/u/out.gpkg: " + kToken + " ";
    while (huge.size() < (1u << 20)) huge += "\u00E9";

    struct Case {
        std::string name;
        std::optional<Failure> failure;
        Error want;
    };
    // The message becomes the save sentence and the former message moves to technical, while kind,
    // status, code, details and retryable are kept. A failure without an Error becomes kind Config
    // with its text as technical, and an absent one still gives an error. In the last row,
    // substr(69) skips 24 bytes of path text, a four-byte prefix, 40 token characters and a space.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, makeError(Kind::Config, save)},
        {"network error, wrapped", wrappedTwice(toFailure(timedOut)),
         makeError(Kind::Network, save, 0, "", "", timedOut.message, true)},
        {"HTTP error keeps status, code and details", toFailure(expired),
         makeError(Kind::NotFound, save, 404, "job_expired", R"({"job":"j1"})", expired.message, false)},
        {"blank message uses the technical text", toFailure(blankMessage),
         makeError(Kind::Server, save, 507, "", "", "disk quota " + kMaskedToken, true)},
        {"other failure", Failure("write /home/u/out.gpkg: no space left on device"),
         makeError(Kind::Config, save, 0, "", "", "write /home/u/out.gpkg: no space left on device")},
        {"huge other failure", Failure(huge),
         makeError(Kind::Config, save, 0, "", "", clip("write /home/u/out.gpkg: " + kMaskedToken + " " + huge.substr(69), 160))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Error got = wrapSaveError(c.failure);
        expectSameError(got, c.want);
        // The limit is 160 bytes of text plus the three bytes of the ellipsis character.
        EXPECT_LE(got.technical.size(), 160u + 3u);
    }
}

TEST(MentionsScope, Table) {
    struct Case {
        std::string name;
        std::optional<Failure> failure;
        std::string scope;
        bool want;
    };
    // The search ignores case and covers message, code, details and technical. When an Error is
    // inside, only its members count: "post" occurs in the wrapping text of that row and is not
    // found. For a plain failure its whole text is searched. A blank scope matches nothing,
    // although an empty string is technically contained in any text.
    const std::vector<Case> cases = {
        {"absent failure", std::nullopt, "jobs:write", false},
        {"blank scope", Failure("anything"), "  ", false},
        {"in the message", toFailure(makeError(Kind::Forbidden, "Needs JOBS:WRITE.")), "jobs:write", true},
        {"in the code", toFailure(makeError(Kind::Forbidden, "No.", 403, "missing_jobs:write")), "jobs:write", true},
        {"in the details", toFailure(makeError(Kind::Forbidden, "No.", 403, "", R"({"scope":"jobs:write"})")), "jobs:write", true},
        {"in the technical text", toFailure(makeError(Kind::Forbidden, "No.", 403, "", "", "jobs:write")), "jobs:write", true},
        {"scope trimmed and lower-cased", toFailure(makeError(Kind::Forbidden, "needs jobs:write")), " Jobs:Write ", true},
        {"another scope", toFailure(makeError(Kind::Forbidden, "Needs jobs:read.")), "jobs:write", false},
        {"wrapped error", wrappedTwice(toFailure(makeError(Kind::Forbidden, "Needs jobs:write."))), "jobs:write", true},
        {"error text only, not the wrapping", wrappedTwice(toFailure(makeError(Kind::Forbidden, "No."))), "post", false},
        {"plain failure", Failure("missing Jobs:Write"), "jobs:write", true},
        {"plain failure without it", Failure("missing jobs:run"), "jobs:write", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MentionsScope(c.failure, c.scope), c.want);
    }
}

TEST(ScopeHint, RewritesForbiddenErrorsThatNameTheScope) {
    const Failure forbidden = toFailure(mapHTTPError(
        403, envelope({{"code", "insufficient_scope"}, {"message", "Missing scope jobs:write."}}), "/api/v1/jobs"));
    // The hint replaces the server's message by a sentence with the action and the scope to add.
    // Code and status are kept, so the result can still be told apart by insufficient_scope.
    const Failure hinted = ScopeHint(forbidden, "jobs:write", "save Jobs");
    EXPECT_EQ(FormatError(hinted),
              "Your token does not have permission to save Jobs. Add the jobs:write scope. (insufficient_scope, HTTP 403)");
    const Error* e = asError(hinted);
    ASSERT_NE(e, nullptr);
    expectSameError(*e, makeError(Kind::Forbidden,
                                  "Your token does not have permission to save Jobs. Add the jobs:write scope.", 403,
                                  "insufficient_scope"));

    // The answer names jobs:write and not sources:write, so advising the user to add sources:write
    // would be misleading. The failure is returned with its original message.
    const Failure unchanged = ScopeHint(forbidden, "sources:write", "save Sources");
    EXPECT_EQ(unchanged.text(), forbidden.text());
    EXPECT_EQ(FormatError(unchanged), "Missing scope jobs:write. (insufficient_scope, HTTP 403)");
}

TEST(ScopeHint, Cases) {
    // The body has no message, so the scope appears only in the details, and in capitals. That is
    // enough for the hint, and the details remain visible in the final text.
    const Failure inDetails =
        toFailure(mapHTTPError(403, envelope({{"details", {{"required", "JOBS:WRITE"}}}}), "/api/v1/jobs"));
    EXPECT_EQ(FormatError(ScopeHint(inDetails, "jobs:write", "save Jobs")),
              R"(Your token does not have permission to save Jobs. Add the jobs:write scope. (forbidden, HTTP 403, {"required":"JOBS:WRITE"}))");

    // A blank action is replaced by "read this resource", and the scope is trimmed before it goes
    // into the sentence.
    EXPECT_EQ(FormatError(ScopeHint(inDetails, " jobs:write ", "  ")),
              R"(Your token does not have permission to read this resource. Add the jobs:write scope. (forbidden, HTTP 403, {"required":"JOBS:WRITE"}))");

    // The hint also works on a wrapped Error, and the result again carries an Error that asError
    // can find.
    const Failure wrapped = wrappedTwice(inDetails);
    const Failure hinted = ScopeHint(wrapped, "jobs:write", "run Jobs");
    ASSERT_NE(asError(hinted), nullptr);
    EXPECT_EQ(asError(hinted)->message, "Your token does not have permission to run Jobs. Add the jobs:write scope.");
    EXPECT_EQ(asError(hinted)->technical, "");
    EXPECT_FALSE(asError(hinted)->retryable);

    // A 403 whose body does not name the scope keeps the generic message.
    const Failure generic = toFailure(mapHTTPError(403, "", "/api/v1/jobs"));
    EXPECT_EQ(FormatError(ScopeHint(generic, "jobs:write", "save Jobs")),
              "Your token does not have permission to perform this operation. (forbidden, HTTP 403)");

    // Not forbidden, or not an Error: unchanged.
    const Failure unauthorized = toFailure(mapHTTPError(401, envelope({{"message", "jobs:write revoked"}}), "/"));
    // This 401 message names the scope and is shown, because it says "revoked". Its kind is
    // Authentication, though, and a missing scope is not the cause, so no hint is given.
    EXPECT_EQ(FormatError(ScopeHint(unauthorized, "jobs:write", "save Jobs")), FormatError(unauthorized));
    // The text mentions both "forbidden" and the scope, but the hint depends on the kind of a
    // contained Error and not on words. The failure comes back without gaining one.
    const Failure plain("forbidden: jobs:write");
    const Failure plainHinted = ScopeHint(plain, "jobs:write", "save Jobs");
    EXPECT_EQ(plainHinted.text(), "forbidden: jobs:write");
    EXPECT_EQ(asError(plainHinted), nullptr);
}

TEST(FormatError, Table) {
    struct Case {
        std::string name;
        std::optional<Failure> failure;
        std::string want;
    };
    const Error notFound = mapHTTPError(404, "", "/api/v1/sources/s1");
    // An absent failure gives an empty string. An Error is shown by its diagnostic and the
    // wrapping text is dropped, while a plain failure keeps its wrapping and is shown in full.
    // Redaction masks tokens and bearer values by their form, so a key word such as "password="
    // has no effect.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, ""},
        {"local refusal", configFailure("Enter a Server URL."), "Enter a Server URL."},
        {"error", toFailure(notFound), "Source not found. (not_found, HTTP 404)"},
        {"error wrapped twice", wrappedTwice(toFailure(notFound)), "Source not found. (not_found, HTTP 404)"},
        {"plain failure, secrets masked", Failure("open /tmp/x: permission denied (Bearer abc) " + kToken),
         "open /tmp/x: permission denied (Bearer *** " + kMaskedToken},  // "\S+" takes the ")" too
        {"wrapped plain failure", Failure::wrap("save profile", Failure(kToken)), "save profile: " + kMaskedToken},
        {"plain failure not masked for key words", Failure("password=x"), "password=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatError(c.failure), c.want);
    }
}

TEST(FormatError, HugePlainFailureIsCapped) {
    std::string text = kToken + " x";
    while (text.size() < (1u << 20)) text += "\u20AC";
    const std::string got = FormatError(Failure(text));
    // A plain failure is bounded by kMaxServerText and not by the 160 bytes used for technical,
    // and no ellipsis marks the cut.
    EXPECT_LE(got.size(), kMaxServerText);
    EXPECT_TRUE(got.starts_with(kMaskedToken + " x\u20AC"));
    EXPECT_TRUE(got.ends_with("\u20AC"));
    EXPECT_TRUE(isUTF8(got));
}

// An Error wrapped twice by Failure::wrap is still found by every function that looks for one.
TEST(Wrapping, ErrorFoundThroughTwoWraps) {
    const Error forbidden = mapHTTPError(403, envelope({{"message", "Needs jobs:write."}}), "/api/v1/jobs");
    const Failure wrapped = wrappedTwice(toFailure(forbidden));
    // Failure::wrap joins each context with a colon and a space, outermost first. Only text()
    // shows this chain, and FormatError on the next line leaves it out.
    EXPECT_EQ(wrapped.text(), "save job: POST /api/v1/jobs: Needs jobs:write.");
    EXPECT_EQ(FormatError(wrapped), "Needs jobs:write. (forbidden, HTTP 403)");
    EXPECT_TRUE(MentionsScope(wrapped, "jobs:write"));
    EXPECT_FALSE(MentionsScope(wrapped, "save job")) << "the Error's fields, not the wrapping text";
    EXPECT_EQ(FormatError(ScopeHint(wrapped, "jobs:write", "save Jobs")),
              "Your token does not have permission to save Jobs. Add the jobs:write scope. (forbidden, HTTP 403)");
    // The HTTP error keeps its kind Forbidden, so a caller may send any failed request through
    // mapTransportError without losing the server's answer.
    const auto transport = mapTransportError(kOrigin, wrapped);
    ASSERT_TRUE(transport.has_value());
    expectSameError(*transport, forbidden);
    // The server's message moves to technical, and kind, status and code pass through unchanged,
    // exactly as for an Error that was never wrapped.
    expectSameError(wrapSaveError(wrapped), makeError(Kind::Forbidden, "Could not save the converted file.", 403,
                                                      "forbidden", "", "Needs jobs:write.", false));
}
