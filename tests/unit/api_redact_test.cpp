// Masking of secrets. The token prefix is a build setting, so every expected text is
// built from it rather than written out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/redact.h"
#include "util/build_config.h"

using nlohmann::json;
using namespace orvanta::api;

namespace {

// The expected texts below rely on more than the value: the prefix must be four bytes long and
// start with a lower-case ASCII letter. A bare prefix is expected to give four bullets, and one
// case subtracts 32 from the first byte to get its capital.
const std::string P = orvanta::build::kTokenPrefix;
// Holds digits in both cases, so a scanner that stops at capital hex digits would leave part of
// the token unmasked. Its last four digits, 4567, are the tail seen in the expected texts.
const std::string kHex40 = "0123456789abcdef0123456789ABCDEF01234567";

// The bullet takes three bytes in UTF-8, so the text is built by appending strings and not by
// repeating a char. Ten bullets are 30 bytes long.
std::string bullets(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\u2022";
    return out;
}
// Ten bullets stand in front of a visible tail, and four bullets stand alone where nothing of the
// secret is shown. The count does not depend on the length of the secret.
const std::string B10 = bullets(10);
const std::string B4 = bullets(4);

// nlohmann refuses to write text that is not UTF-8; that is what the page would receive.
bool isUTF8(const std::string& s) {
    // dump() is strict by default and throws a json::exception on bytes that are not valid UTF-8,
    // so the text itself is not needed, just whether writing it succeeds.
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

struct TextCase {
    std::string name;
    std::string input;
    std::string want;
};

}  // namespace

// The text is trimmed first. Nothing left gives "(not set)", up to four bytes give four bullets,
// and longer text gives ten bullets and its last four bytes. The prefix is shown in front when the
// text starts with it and is longer than 8 bytes: with 4 digits after it the text has 8 bytes and
// the prefix stays hidden, with 5 it has 9 and the prefix appears.
TEST(MaskToken, Table) {
    const std::vector<TextCase> cases = {
        {"empty", "", "(not set)"},
        {"blanks", "   ", "(not set)"},
        {"white space of all kinds", "\t\n\v\f\r \u00A0\u3000", "(not set)"},
        {"three letters", "abc", B4},
        {"four bytes", "abcd", B4},
        {"four bytes after trimming", "  abcd  ", B4},
        {"five bytes", "abcde", B10 + "bcde"},
        {"prefix and four digits is 8 bytes: no prefix shown", P + "1a2b", B10 + "1a2b"},
        {"prefix and five digits", P + "1a2b3", P + B10 + "a2b3"},
        {"40-digit token, trimmed", "  " + P + kHex40 + "\n", P + B10 + "4567"},
        {"long text without the prefix", "supersecretvalue", B10 + "alue"},
        {"prefix not at the start", "x" + P + "123456", B10 + "3456"},
        // The last four bytes would start inside the euro sign; the tail starts at the next
        // character instead, so the result stays valid UTF-8.
        {"non-ASCII tail is cut at a character start", "a\u20ACde", B10 + "de"},
        {"non-ASCII tail that fits", "abcd\u00E9", B10 + "cd\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = maskToken(c.input);
        EXPECT_EQ(got, c.want);
        EXPECT_TRUE(isUTF8(got));
    }
}

// A token is the prefix and the run of hex digits after it, found anywhere in the text, and the
// run is masked by the same length rules as maskToken. For a bearer value the word, in its own
// case, and the blanks after it are kept, and the non-blank run that follows becomes three
// asterisks.
TEST(Redact, Table) {
    const std::string tok = P + kHex40;
    const std::vector<TextCase> cases = {
        {"empty", "", ""},
        {"nothing to mask", "Nothing to see here.", "Nothing to see here."},
        {"40-digit token inside a text", "use " + tok + " now", "use " + P + B10 + "4567 now"},
        {"prefix and four digits", "t=" + P + "beef.", "t=" + B10 + "beef."},
        {"prefix and one digit", P + "a", B10 + P.substr(1) + "a"},
        {"hex run ends at the first non-hex byte", P + "12abXYZ", B10 + "12abXYZ"},
        {"prefix without hex digits", P + "xyz " + P, P + "xyz " + P},
        {"prefix is case-sensitive", "ORV_0123456789 " + std::string(1, static_cast<char>(P[0] - 32)) + P.substr(1) + "0123456789",
         "ORV_0123456789 " + std::string(1, static_cast<char>(P[0] - 32)) + P.substr(1) + "0123456789"},
        {"no word boundary needed", "x" + P + "0123456789", "x" + P + B10 + "6789"},
        {"two tokens", P + "1111111111," + P + "2222222229", P + B10 + "1111," + P + B10 + "2229"},
        {"bearer", "Authorization: Bearer abc.def-ghi", "Authorization: Bearer ***"},
        {"bearer in lower case stays lower case", "authorization: bearer abc", "authorization: bearer ***"},
        {"bearer in mixed case, tab kept", "BeArEr\tabc rest", "BeArEr\t*** rest"},
        {"bearer with several blanks and a newline", "Bearer  \n xyz", "Bearer  \n ***"},
        {"bearer without a value", "Bearer", "Bearer"},
        {"bearer with blanks only", "Bearer   ", "Bearer   "},
        {"bearer glued to its value is no match", "Bearerabc", "Bearerabc"},
        {"vertical tab is not \\s", "Bearer\vabc", "Bearer\vabc"},
        {"no word boundary before Bearer", "xBearer abc", "xBearer ***"},
        {"two bearers", "Bearer a Bearer b", "Bearer *** Bearer ***"},
        {"bearer value is any non-blank run", "Bearer \u00E9\u00E9;x=1 tail", "Bearer *** tail"},
        {"bearer token: masked token then bearer", "Bearer " + tok, "Bearer ***"},
        {"key and value not masked by Redact", "password=hunter2", "password=hunter2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = Redact(c.input);
        EXPECT_EQ(got, c.want);
        // Masked text must not match again. After a shown prefix comes a bullet, which is no hex
        // digit, and a bearer value of three asterisks is replaced by the same three asterisks.
        EXPECT_EQ(Redact(got), got) << "Redact is idempotent";
    }
}

// Works on the result of Redact, then looks for a key word, a colon or equals sign and a value.
// The separator and the blanks around it shrink to one equals sign, and the value becomes four
// bullets without a tail. The value runs to the next blank, so in "token=abc&password=def" the
// second pair is swallowed by the first.
TEST(SanitizeSecretText, Table) {
    // Given by code point, because on screen KELVIN SIGN can hardly be told from a capital K.
    const std::string kelvin = "\u212A";
    const std::string longS = "\u017F";
    const std::vector<TextCase> cases = {
        {"colon and blank", "password: hunter2", "password=" + B4},
        {"key word kept as written", "PassWord = hunter2 rest", "PassWord=" + B4 + " rest"},
        {"value runs to the next blank", "db: Password=abc;host=x end", "db: Password=" + B4 + " end"},
        {"secret", "secret=1", "secret=" + B4},
        {"token", "token:1", "token=" + B4},
        {"apikey", "apikey=1", "apikey=" + B4},
        {"api_key", "API_KEY = 1", "API_KEY=" + B4},
        {"api-key", "api-key:1", "api-key=" + B4},
        {"accesskey", "accesskey=1", "accesskey=" + B4},
        {"access_key", "access_key=1", "access_key=" + B4},
        {"access-key", "Access-Key=1", "Access-Key=" + B4},
        {"privatekey", "privatekey=1", "privatekey=" + B4},
        {"private_key", "private_key=1", "private_key=" + B4},
        {"private-key", "private-key=1", "private-key=" + B4},
        {"double separator", "api__key=1", "api__key=1"},
        {"blank inside the key", "api key=1", "api key=1"},
        {"no boundary after a letter", "mypassword=1", "mypassword=1"},
        {"no boundary after an underscore", "my_password=1", "my_password=1"},
        {"no boundary after a digit", "1password=1", "1password=1"},
        {"boundary after a hyphen", "my-password=1", "my-password=" + B4},
        {"boundary after a query mark", "url?token=abc&password=def", "url?token=" + B4},
        {"boundary after a non-ASCII letter", "\u00E9token=1", "\u00E9token=" + B4},
        {"key word followed by more letters", "passwords=1 tokenizer:2", "passwords=1 tokenizer:2"},
        {"no value", "password=", "password="},
        {"blank value", "password =   ", "password =   "},
        {"newline before the value", "password:\n value", "password=" + B4},
        {"value starting with the separator", "password==x", "password=" + B4},
        {"two matches", "password: a password: b", "password=" + B4 + " password=" + B4},
        {"other separators are no match", "password - x, token is y", "password - x, token is y"},
        {"redacts first", "Bearer abc password=x " + P + "1234567890",
         "Bearer *** password=" + B4 + " " + P + B10 + "7890"},
        {"masked token as the value", "token=" + P + "1234567890", "token=" + B4},
        // (?i) folds as RE2 does: KELVIN SIGN is a k, LONG S is an s. LONG S is no word
        // character, so before it "\b" needs a word character.
        {"kelvin sign", "to" + kelvin + "en=abc", "to" + kelvin + "en=" + B4},
        {"long s after a blank", " " + longS + "ecret=abc", " " + longS + "ecret=abc"},
        {"long s after a letter", "x" + longS + "ecret=abc", "x" + longS + "ecret=" + B4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeSecretText(c.input), c.want);
    }
}

// Key names are compared trimmed and in lower case, so " PASSWORD " is dropped, while kept keys
// such as "Host" stay as written. The nested object loses its one key but remains as an empty
// object.
TEST(SanitizeConfiguration, SpecExample) {
    const json config = {{"Host", "db.example"}, {" PASSWORD ", "hunter2"}, {"nested", {{"api_key", "k"}}}};
    // Copied before the call, so that a change made in place would show in the last comparison.
    const json before = config;
    const json got = sanitizeConfiguration(config);
    EXPECT_EQ(got, json({{"Host", "db.example"}, {"nested", json::object()}}));
    EXPECT_EQ(config, before) << "the input is not changed";
}

// The whole name has to match, so "token_id" and "passwords" stay although they contain a secret
// word. This list differs from the one used for text: "secret", "apikey" and "api-key" are masked
// by sanitizeSecretText but kept as keys here.
TEST(SanitizeConfiguration, SecretKeys) {
    const std::vector<std::string> dropped = {"password", "secret_key", "access_key", "token", "api_key",
                                              "private_key", "passphrase", "credentials", "sas_token",
                                              "account_key", "refresh_token", "access_token", "  Access_Token\t",
                                              // lower-case forms are ASCII: KELVIN SIGN, I WITH DOT
                                              "TO\u212AEN", "CREDENT\u0130ALS"};
    const std::vector<std::string> kept = {"secret", "passwords", "api-key", "apikey", "token_id", "user"};
    json config = json::object();
    for (const auto& k : dropped) config[k] = "x";
    for (const auto& k : kept) config[k] = "x";
    const json got = sanitizeConfiguration(config);
    // The size and the loop work together: if the kept names are present and the count equals
    // theirs, none of the dropped names can be left.
    EXPECT_EQ(got.size(), kept.size());
    for (const auto& k : kept) EXPECT_TRUE(got.contains(k)) << k;
}

// The result is an object whatever comes in. An array or a plain string at the top gives an empty
// object, and its contents are not passed on in masked form.
TEST(SanitizeConfiguration, AbsentOrNotAnObject) {
    EXPECT_EQ(sanitizeConfiguration(json()), json::object());
    EXPECT_EQ(sanitizeConfiguration(json::array({1, 2})), json::object());
    EXPECT_EQ(sanitizeConfiguration(json(P + "1234567890")), json::object());
    EXPECT_EQ(sanitizeConfiguration(json::object()), json::object());
}

TEST(SanitizeConfiguration, ValuesAtAnyDepth) {
    const json config = {
        {"connection", "postgres://u:" + P + "abcdef0123@db.example/gis"},
        {"plain", "no secret here"},
        {"upper", "ORV_ABCDEF0123"},
        {"short", P + "ab"},
        {"number", 5432},
        {"flag", true},
        {"nothing", nullptr},
        {"list", json::array({P + "1234567890", json{{"token", "x"}, {"a", 1}}, json::array({"plain", nullptr}), 3})},
    };
    const json got = sanitizeConfiguration(config);
    // The text does not start with the prefix, so none is shown, and the tail is its last four
    // bytes, "/gis". User, host and the rest of the address disappear along with the token.
    EXPECT_EQ(got["connection"], B10 + "/gis") << "the whole text is replaced by its maskToken form";
    EXPECT_EQ(got["plain"], "no secret here");
    EXPECT_EQ(got["upper"], config["upper"]);
    // Two hex digits are enough for a match. The text has 6 bytes, so its last four are the second
    // half of the prefix and "ab".
    EXPECT_EQ(got["short"], B10 + P.substr(2) + "ab");
    EXPECT_EQ(got["number"], 5432);
    EXPECT_EQ(got["flag"], true);
    EXPECT_TRUE(got["nothing"].is_null());
    // Arrays keep their length and order. Objects inside them lose their secret keys, texts with a
    // token are masked, and nulls and numbers pass unchanged.
    EXPECT_EQ(got["list"], json::array({P + B10 + "7890", json{{"a", 1}}, json::array({"plain", nullptr}), 3}));
}

TEST(SanitizeConfigValue, Kinds) {
    EXPECT_EQ(sanitizeConfigValue(json("text")), json("text"));
    // The bare prefix is masked here although it has no digits after it, while Redact leaves such
    // text alone.
    EXPECT_EQ(sanitizeConfigValue(json(P)), json(B4)) << "four bytes: four bullets";
    EXPECT_EQ(sanitizeConfigValue(json(1.5)), json(1.5));
    EXPECT_EQ(sanitizeConfigValue(json()), json());
    EXPECT_EQ(sanitizeConfigValue(json{{"password", 1}, {"b", 2}}), json({{"b", 2}}));
    EXPECT_EQ(sanitizeConfigValue(json::array({json::object(), json::array()})), json::array({json::object(), json::array()}));
}

// A hostile reply may nest far deeper than a recursive walk survives.
TEST(SanitizeConfigValue, DeepNestingDoesNotOverflow) {
    // The test itself must not recurse either. Copying or comparing nested nlohmann values goes
    // down one call per level, so the input is built as text and the result is walked with a
    // pointer.
    constexpr int kDepth = 200000;
    std::string text = "{\"a\":";
    for (int i = 0; i < kDepth; ++i) text += "[";
    text += "\"" + P + "1234567890\"";
    for (int i = 0; i < kDepth; ++i) text += "]";
    // The secret key follows the deep value, so the walk has to come back up and go on with the
    // outer object.
    text += ",\"token\":1}";
    const json deep = json::parse(text);
    const json got = sanitizeConfiguration(deep);
    EXPECT_FALSE(got.contains("token"));
    const json* node = &got.at("a");
    int depth = 0;
    while (node->is_array()) {
        ASSERT_EQ(node->size(), 1u);
        node = &(*node)[0];
        ++depth;
    }
    // Counts the levels to show that the nesting is kept in full and not cut at some limit.
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(*node, json(P + B10 + "7890"));
}

TEST(Redact, LargeTextsAreHandled) {
    // Near-matches everywhere (a prefix without digits, "bearer" glued to a word, key words
    // followed by long blank runs and no separator): no scanner may go quadratic on them.
    const std::string segment = "bearerx " + P + "zz password" + std::string(32, ' ') + "x ";
    // Grows to at least 1 MiB of near-matches, with the real matches placed at the very end, so a
    // scanner has to get through the whole body to find them.
    std::string body;
    while (body.size() < (1u << 20)) body += segment;
    const std::string text = body + "Bearer " + P + kHex40 + " password: v";
    EXPECT_EQ(Redact(text), body + "Bearer *** password: v");
    EXPECT_EQ(sanitizeSecretText(text), body + "Bearer *** password=" + B4);

    std::string tokens;
    while (tokens.size() < (1u << 20)) tokens += P + kHex40 + " ";
    // The opposite load: one real match after another. A token with its blank is 45 bytes, so a
    // mebibyte holds more than 23,000 of them.
    const std::string masked = Redact(tokens);
    EXPECT_EQ(masked.find(kHex40), std::string::npos);
    EXPECT_TRUE(isUTF8(masked));
}

// The limit is in bytes, and text of exactly that length is kept whole.
TEST(CapServerText, CutsAtACharacterStart) {
    EXPECT_EQ(capServerText("short"), "short");
    const std::string exact(kMaxServerText, 'a');
    EXPECT_EQ(capServerText(exact).size(), kMaxServerText);
    // The leading one-byte letter moves the two-byte characters to odd offsets. With a limit of 8
    // they would start at 1, 3, 5 and 7, so byte 8 is the second half of the last one and the cut
    // falls back to 7. This needs kMaxServerText to be even.
    std::string text = "a";
    while (text.size() <= kMaxServerText + 10) text += "\u00E9";  // 'a' then two-byte characters
    // The result is held as a view, so text must stay alive and unchanged while it is used.
    const std::string_view got = capServerText(text);
    EXPECT_EQ(got.size(), kMaxServerText - 1) << "byte kMaxServerText is inside an \u00E9";
    EXPECT_TRUE(isUTF8(std::string(got)));
}
