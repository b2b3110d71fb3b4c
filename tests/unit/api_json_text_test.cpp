// The JSON text checks and splits used on large replies: they must agree with a full parser on
// what is JSON, and cut members and elements exactly at their values.

#include "api/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace orvanta::api;

TEST(JSONText, AgreesWithAFullParser) {
    const std::vector<std::string> texts = {
        // valid
        "0", "-0", "12.5e-3", "1E+9", "true", "false", "null", "\"\"", " [ ] ", "{}", "\n{\"a\" : [1, {\"b\":null}]}\t",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u00e9\\uD83D\\uDE00\"", "\"é€😀\"", "[[[[[]]]]]", "{\"a\":{\"a\":{}}}",
        std::string(5000, '[') + std::string(5000, ']'),
        // invalid
        "", " ", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul", "True", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{a:1}",
        "{\"a\":1 \"b\":2}", "[1 2]", "[1", "{\"a\":[}", "]", "1 2", "\"abc", "\"tab\there\"", "\"\\x\"", "\"\\u12\"",
        "\"\\uD83D\"", "\"\\uDE00\"", "\"\\uD83Dx\"", "\"\xc3\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xf5\x80\x80\x80\"",
        "\"\xe2\x82\"", "\"\xff\"", "{\"a\":1}}", "[]]", "{\"a\":1}x", std::string(5000, '[') + std::string(4999, ']'),
        std::string("[1,\0]", 5)};
    for (const auto& text : texts) {
        EXPECT_EQ(jsontext::valid(text), nlohmann::json::accept(text)) << text.substr(0, 40);
    }
}

TEST(JSONText, SplitsTheOutermostValue) {
    auto parts = jsontext::members(R"( { "a" : [1, {"x":2}] ,"b\"c":"s" , "d":{} ,"e":-1.5e3 } )");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 4u);
    EXPECT_EQ((*parts)[0].key, "a");
    EXPECT_EQ((*parts)[0].value, R"([1, {"x":2}])");
    EXPECT_EQ((*parts)[1].key, "b\\\"c");  // as written, escapes kept
    EXPECT_EQ((*parts)[1].value, "\"s\"");
    EXPECT_EQ((*parts)[2].value, "{}");
    EXPECT_EQ((*parts)[3].value, "-1.5e3");

    auto items = jsontext::elements(R"([ {"a":[]}, null,[],"x" ])");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[0].value, R"({"a":[]})");
    EXPECT_EQ((*items)[1].value, "null");
    EXPECT_EQ((*items)[2].value, "[]");
    EXPECT_EQ((*items)[3].value, "\"x\"");
    EXPECT_TRUE(jsontext::elements("[]")->empty());

    // The wrong kind, or text that is not JSON after all, gives nothing.
    EXPECT_FALSE(jsontext::members("[1]"));
    EXPECT_FALSE(jsontext::elements("{}"));
    EXPECT_FALSE(jsontext::members(R"({"a":1} {)"));
    EXPECT_FALSE(jsontext::members(R"({"a":"\uDE00"})"));
}
