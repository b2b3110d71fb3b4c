// The field-table machinery: what missing, null and wrong-typed keys decode to, what each rule
// leaves out when encoding, and the order the keys come out in.

#include "util/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::util::wire {
namespace {

using nlohmann::json;
using util::wire::from_json;
using util::wire::to_json;

struct Inner {
    std::string name;
    bool flag = false;
};

constexpr auto wireFields(const Inner*) { return std::tuple{field("name", &Inner::name), field("flag", &Inner::flag)}; }

// One field of every kind the records use. Listed out of alphabetical order on purpose.
struct Sample {
    std::string id;                                   // always
    std::string note;                                 // omitted when empty
    std::int64_t size = 0;                            // omitted when 0
    bool done = false;                                // omitted when false
    int port = 0;                                     // always; clamped to int
    std::optional<std::vector<std::string>> params;   // always; null when absent
    std::optional<std::vector<std::string>> keep;     // omitted only when absent
    json dflt;                                        // omitted only when absent (null)
    json config = json::object();                     // an object, omitted when empty
    std::optional<Inner> inner;                       // omitted when absent
    std::vector<Inner> items;                         // always
    std::vector<json> rows;                           // objects or null items, always
    std::map<std::string, bool> features;             // omitted when empty
    std::vector<double> bbox;                         // omitted when empty
};

constexpr auto wireFields(const Sample*) {
    using R = Sample;
    return std::tuple{field("id", &R::id),
                      field("note", &R::note, OmitEmpty),
                      field("size", &R::size, OmitEmpty),
                      field("done", &R::done, OmitEmpty),
                      field("port", &R::port),
                      field("params", &R::params),
                      field("keep", &R::keep, OmitAbsent),
                      field("default", &R::dflt, OmitAbsent),
                      field("config", &R::config, OmitEmpty | Object),
                      field("inner", &R::inner, OmitAbsent),
                      field("items", &R::items),
                      field("rows", &R::rows, Object),
                      field("features", &R::features, OmitEmpty),
                      field("bbox", &R::bbox, OmitEmpty)};
}

constexpr const char* kZero = R"({"id":"","port":0,"params":null,"items":[],"rows":[]})";

TEST(Wire, NullAndAbsentRulesBothWays) {
    struct Case {
        const char* in;
        const char* out;  // the decoded record encoded again, keys in table order
    };
    const Case cases[] = {
        // Missing and null keys leave every field at its zero value; unknown keys are ignored.
        {"{}", kZero},
        {R"({"id":null,"note":null,"size":null,"done":null,"port":null,"params":null,"keep":null,"default":null,)"
         R"("config":null,"inner":null,"items":null,"rows":null,"features":null,"bbox":null,"other":5})",
         kZero},
        // Zero values: "omitted when empty" drops them, "omitted when absent" keeps them.
        {R"({"note":"","size":0,"done":false,"keep":[],"default":false,"config":{},"features":{},"bbox":[]})",
         R"({"id":"","port":0,"params":null,"keep":[],"default":false,"items":[],"rows":[]})"},
        {R"({"default":0,"params":[]})", R"({"id":"","port":0,"params":[],"default":0,"items":[],"rows":[]})"},
        // Values come back as they were, in table order whatever the input order.
        {R"({"bbox":[1,2.5],"features":{"b":true,"a":false},"inner":{"flag":true},"done":true,"size":7,)"
         R"("note":"n","id":"x","config":{"k":1},"default":{"d":[]}})",
         R"({"id":"x","note":"n","size":7,"done":true,"port":0,"params":null,"default":{"d":[]},"config":{"k":1},)"
         R"("inner":{"name":"","flag":true},"items":[],"rows":[],"features":{"a":false,"b":true},"bbox":[1.0,2.5]})"},
        // Null items of a list are the item's zero value (null for raw JSON, false in a map).
        {R"({"params":["a",null],"items":[null,{"name":"i"}],"rows":[null,{"c":1}],"features":{"x":null}})",
         R"({"id":"","port":0,"params":["a",""],"items":[{"name":"","flag":false},{"name":"i","flag":false}],)"
         R"("rows":[null,{"c":1}],"features":{"x":false}})"},
        // Whole numbers beyond int are clamped rather than wrapped.
        {R"({"port":4294967318})", R"({"id":"","port":2147483647,"params":null,"items":[],"rows":[]})"},
        {R"({"port":-4294967318})", R"({"id":"","port":-2147483648,"params":null,"items":[],"rows":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Sample s = json::parse(c.in).get<Sample>();
        EXPECT_EQ(ordered(s).dump(), c.out);
        // The sorted encoding holds the same content.
        EXPECT_EQ(json(s), json::parse(c.out));
    }
}

TEST(Wire, WrongTypesFailNamingTheKey) {
    struct Case {
        const char* in;
        const char* key;
    };
    const Case cases[] = {
        {R"({"id":5})", "id"},
        {R"({"size":"7"})", "size"},
        {R"({"size":7.5})", "size"},
        {R"({"done":1})", "done"},
        {R"({"port":22.5})", "port"},
        {R"({"params":"a"})", "params"},
        {R"({"params":[1]})", "params"},
        {R"({"config":[]})", "config"},
        {R"({"inner":"x"})", "inner"},
        {R"({"inner":{"flag":"yes"}})", "flag"},
        {R"({"items":{}})", "items"},
        {R"({"rows":[1]})", "rows"},
        {R"({"features":{"a":"on"}})", "features"},
        {R"({"bbox":["1"]})", "bbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        try {
            (void)json::parse(c.in).get<Sample>();
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.key, 0), 0u) << e.what();
        }
    }
    // A document that is not an object is not a record; null is the zero record.
    EXPECT_THROW((void)json::parse("[]").get<Sample>(), DecodeError);
    EXPECT_EQ(ordered(json(nullptr).get<Sample>()).dump(), kZero);
}

TEST(Wire, DefaultsOfTheStructSurviveMissingKeys) {
    Sample s = json::parse(R"({"id":"a"})").get<Sample>();
    EXPECT_EQ(s.config, json::object());
    s = json::parse(R"({"config":null})").get<Sample>();
    EXPECT_EQ(s.config, json::object());
}

}  // namespace
}  // namespace orvanta::util::wire
