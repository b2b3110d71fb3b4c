// The pipeline assistant against the test Orvanta Server: providers, servers without the
// assistant, and a generation cancelled while the server is still thinking.

#include "api/assistant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/errors.h"
#include "test_server.h"

using namespace orvanta;
using namespace std::chrono_literals;
namespace fixture = orvanta::testing;
using fixture::CannedReply;
using nlohmann::json;

namespace {

constexpr const char* kProviders = "/api/v1/pipelines/authoring/assistant/providers";
constexpr const char* kGenerate = "/api/v1/pipelines/authoring/assistant/generate";
constexpr const char* kUnsupported =
    "This Orvanta Server does not support the AI Assistant. Update the server, then refresh providers.";

// Lets a test read an error's fields without a null check: a failure that holds no api::Error
// yields the static one, whose values then fail the comparison instead of crashing. When called on
// a temporary result, use the reference within the same expression.
const api::Error& errorOf(const util::Failure& f) {
    static const api::Error none{api::Kind::Unexpected, "not an Error"};
    const api::Error* e = api::asError(f);
    return e != nullptr ? *e : none;
}

// GoogleTest builds a new fixture for each test, so queued replies and the request log do not
// carry over. The client is declared after the server and is therefore released first.
struct Assistant : ::testing::Test {
    fixture::TestServer server;
    api::ClientPtr client;

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use client
        // unchecked.
        ASSERT_TRUE(server.start());
        auto c = api::Client::New(server.url(), server.options().token);
        ASSERT_TRUE(c) << c.error().text();
        client = *c;
    }
};

}  // namespace

TEST(AssistantProviders, Decoding) {
    struct Case {
        std::string raw;
        int count;  // -1: unexpected
    };
    // A null list counts as empty, but a missing "providers" key is an error. One field of the
    // wrong type, such as is_default given as "yes", rejects the whole list, whereas a null entry
    // is kept and makes the last row count 2.
    const Case cases[] = {
        {R"({"providers": null})", 0},
        {R"({"providers": []})", 0},
        {R"({})", -1},
        {R"([])", -1},
        {R"(null)", -1},
        {R"({"providers": {"id": "x"}})", -1},
        {R"({"providers": [{"id": "a", "provider_type": "openai", "is_default": "yes"}]})", -1},
        {R"({"providers": [{"id": "a", "provider_type": "openai", "has_key": true}, null]})", 2},
    };
    for (const auto& c : cases) {
        auto got = api::decodeAssistantProviders(c.raw);
        if (c.count < 0) {
            ASSERT_FALSE(got) << c.raw;
            EXPECT_EQ(errorOf(got.error()).technical, "assistant providers") << c.raw;
        } else {
            ASSERT_TRUE(got) << c.raw;
            EXPECT_EQ(static_cast<int>(got->size()), c.count) << c.raw;
        }
    }
    auto one = api::decodeAssistantProviders(R"({"providers": [{"id": "a", "provider_type": "openai", "has_key": true}]})");
    // Fields absent from the reply come back with their defaults: empty name and model, is_default
    // false.
    EXPECT_EQ(json(one->at(0)), json({{"id", "a"}, {"name", ""}, {"provider_type", "openai"}, {"model", ""},
                                      {"is_default", false}, {"has_key", true}}));
}

TEST_F(Assistant, ServersWithoutTheAssistantSaySo) {
    struct Case {
        CannedReply reply;
        std::string message;
        std::string code;
    };
    // A 404 with a bare body or the generic "Not found." text is taken to mean that the server has
    // no assistant. A specific message is passed on with its own code, and a code other than
    // not_found survives even when its message is empty.
    const Case cases[] = {
        {CannedReply::text(404, ""), kUnsupported, "assistant_unsupported"},
        {CannedReply::text(404, "404 page not found\n"), kUnsupported, "assistant_unsupported"},
        {CannedReply::error(404, "not_found", "Not found."), kUnsupported, "assistant_unsupported"},
        {CannedReply::error(404, "not_found", "No provider is configured."), "No provider is configured.", "not_found"},
        {CannedReply::error(404, "route_missing", ""), "Not found.", "route_missing"},
    };
    for (const auto& c : cases) {
        // The reply is used up by the one request that follows, so each case starts with nothing
        // left over.
        server.respondNext({"GET", kProviders}, c.reply);
        auto got = api::ListAssistantProviders(*client, util::Context::background());
        ASSERT_FALSE(got);
        EXPECT_EQ(errorOf(got.error()).message, c.message);
        EXPECT_EQ(errorOf(got.error()).code, c.code);
        EXPECT_EQ(errorOf(got.error()).kind, api::Kind::NotFound);
    }
    // Generation maps a bare 404 in the same way as the provider list.
    server.respondNext({"POST", kGenerate}, CannedReply::text(404, ""));
    auto generate = api::GenerateAssistant(*client, util::Context::background(), {{"prompt", "x"}});
    ASSERT_FALSE(generate);
    EXPECT_EQ(errorOf(generate.error()).code, "assistant_unsupported");
}

TEST_F(Assistant, GenerationPassesObjectsThrough) {
    auto providers = api::ListAssistantProviders(*client, util::Context::background());
    ASSERT_TRUE(providers) << providers.error().text();
    ASSERT_EQ(providers->size(), 2u);
    EXPECT_TRUE(providers->at(0).IsDefault);

    const json request = {{"prompt", "Reproject to EPSG:25833"}, {"context", {{"layers", {"roads"}}}}};
    auto result = api::GenerateAssistant(*client, util::Context::background(), request);
    ASSERT_TRUE(result) << result.error().text();
    // Compared as parsed JSON, so key order and spacing in the body sent do not matter.
    EXPECT_EQ(json::parse(server.requests().back().body), request);
    EXPECT_EQ((*result)["pipeline"]["operations"][0], json({{"type", "reproject"}, {"target_crs", "EPSG:25833"}}));

    // No request is sent as {}; the server then asks for a description.
    auto empty = api::GenerateAssistant(*client, util::Context::background(), nullptr);
    EXPECT_EQ(server.requests().back().body, "{}");
    ASSERT_FALSE(empty);
    EXPECT_EQ(errorOf(empty.error()).kind, api::Kind::Validation);

    // A 200 reply is not enough: the body [1] is valid JSON but not an object, so it is refused.
    server.respondNext({"POST", kGenerate}, CannedReply::json(200, json::array({1})));
    EXPECT_EQ(errorOf(api::GenerateAssistant(*client, util::Context::background(), {}).error()).technical, "assistant");
    // The byte 0xff is not valid UTF-8, which nlohmann::json by default refuses to serialise by
    // throwing. The caller must get an ordinary error instead.
    EXPECT_EQ(api::GenerateAssistant(*client, util::Context::background(), {{"prompt", "\xff"}}).error().text(),
              "The assistant request could not be sent.");
}

TEST_F(Assistant, CancellingEndsTheRequestInFlight) {
    // The server would think for far longer than this test waits.
    server.respondNext({"POST", kGenerate}, CannedReply::slow(60s));
    const util::Context ctx = util::Context::background().withCancel();
    std::thread canceller([&] {
        // Waits until the server has logged the request, so that the cancel hits one in flight.
        // The wait is bounded at 500 x 10 ms, about 5 s, after which it cancels anyway and join()
        // below cannot hang.
        for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        ctx.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = api::GenerateAssistant(*client, ctx, {{"prompt", "buffer the roads"}});
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(errorOf(result.error()).message, "Generation was canceled.");
    EXPECT_EQ(errorOf(result.error()).code, "canceled");
    EXPECT_EQ(errorOf(result.error()).kind, api::Kind::Config);
    // The limit lies well above the canceller's 5 s of polling and at half the 60 s reply delay,
    // so a slow machine passes but waiting for the reply does not.
    EXPECT_LT(took, 30s) << "the request was not aborted";
}
