/*
 * Checks how a call by name with JSON arguments becomes a typed C++ call and how its result comes
 * back. One table of small lambdas serves the tests: the parameter types of a lambda decide how
 * many arguments and which JSON kinds are accepted, and its Result or Status becomes JSON or an
 * error. The first test follows calls that reach their handler, including one that refuses by
 * itself. The second covers errors the dispatcher words itself, and the last covers lookup.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

using orvanta::app::Dispatcher;
using orvanta::util::Result;
using nlohmann::json;

namespace {

struct Pair {
    std::string name;
    int count = 0;
};
// Argument conversion finds this function through Pair's namespace. at() throws on a missing key
// and get_to on a wrong type, which the caller sees as "must be of the expected form".
void from_json(const json& j, Pair& p) {
    j.at("name").get_to(p.name);
    j.at("count").get_to(p.count);
}

// Adding an entry changes the count of 8 that ListsOperations expects.
Dispatcher table() {
    Dispatcher d;
    d.add("Echo", [](std::string s) -> Result<std::string> { return s; });
    d.add("Add", [](int a, long long b) -> Result<long long> { return a + b; });
    d.add("Flag", [](bool b) -> Result<bool> { return !b; });
    d.add("Nothing", []() -> orvanta::util::Status { return {}; });
    d.add("Refuse", []() -> Result<int> { return orvanta::util::fail("Enter a Personal Access Token."); });
    d.add("Record", [](Pair p) -> Result<json> { return json{{"name", p.name}, {"count", p.count}}; });
    d.add("Raw", [](json v) -> Result<json> { return v; });
    d.add("Throws", []() -> Result<int> { throw std::runtime_error("bad"); });
    return d;
}

}  // namespace

TEST(Dispatcher, CallsWithConvertedArguments) {
    Dispatcher d = table();
    EXPECT_EQ(*d.call("Echo", json::array({"héllo"})), json("héllo"));
    EXPECT_EQ(*d.call("Add", json::array({2, 40})), json(42));
    EXPECT_EQ(*d.call("Flag", json::array({false})), json(true));
    // A Status carries no value, so success is reported as null.
    EXPECT_EQ(*d.call("Nothing", json::array()), json(nullptr));
    EXPECT_EQ(*d.call("Record", json::parse(R"([{"name":"a","count":3}])")), json::parse(R"({"name":"a","count":3})"));
    EXPECT_EQ(*d.call("Raw", json::parse(R"([{"x":[1,null]}])")), json::parse(R"({"x":[1,null]})"));
    auto refused = d.call("Refuse", json::array());
    ASSERT_FALSE(refused);
    // The handler's own text arrives unchanged, without the operation's name in front.
    EXPECT_EQ(refused.error().text(), "Enter a Personal Access Token.");
}

TEST(Dispatcher, RejectsBadCallsWithOneLine) {
    Dispatcher d = table();
    struct Case {
        const char* op;
        json args;
        const char* want;
    };
    // Conversion is strict: 1.5 is not cut to 1, "2" is not parsed as a number and 1 is not taken
    // for true. In an unknown name the line break and the quote each become "?", which keeps the
    // message on one line and its quoting intact. An exception from a handler ends up as an error
    // too.
    const Case cases[] = {
        {"Nope", json::array(), "There is no operation named \"Nope\"."},
        {"Bad\n\"op", json::array(), "There is no operation named \"Bad??op\"."},
        {"Echo", json::array(), "Echo takes 1 argument, not 0."},
        {"Echo", json::array({"a", "b"}), "Echo takes 1 argument, not 2."},
        {"Add", json::array({1}), "Add takes 2 arguments, not 1."},
        {"Echo", json::object(), "Echo takes 1 argument, not 0."},
        {"Echo", json::array({5}), "Argument 1 of Echo must be a string."},
        {"Add", json::array({1, "2"}), "Argument 2 of Add must be a whole number."},
        {"Add", json::array({1.5, 2}), "Argument 1 of Add must be a whole number."},
        {"Flag", json::array({1}), "Argument 1 of Flag must be true or false."},
        {"Record", json::array({json::object({{"name", 1}})}), "Argument 1 of Record must be of the expected form."},
        {"Throws", json::array(), "Throws failed unexpectedly: bad"},
    };
    for (const auto& c : cases) {
        auto r = d.call(c.op, c.args);
        ASSERT_FALSE(r) << c.op;
        EXPECT_EQ(r.error().text(), c.want) << c.op;
        EXPECT_EQ(r.error().text().find('\n'), std::string::npos);
    }
}

TEST(Dispatcher, ListsOperations) {
    Dispatcher d = table();
    EXPECT_TRUE(d.has("Echo"));
    // Names are matched with their case.
    EXPECT_FALSE(d.has("echo"));
    EXPECT_EQ(d.operations().size(), 8u);
}
