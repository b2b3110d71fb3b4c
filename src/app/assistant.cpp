// The assistant: its providers, and one pipeline generation at a time that the user can cancel.

#include <functional>
#include <memory>
#include <mutex>

#include "api/assistant.h"
#include "app/features.h"
#include "app/operation.h"

namespace orvanta::app {

namespace {

using nlohmann::json;

const Op kCompose{"pipelines:compose", "generate a pipeline", {}, {}, {}};

// The running generation's cancel function (empty when none runs) and the generation counter: a
// new generation or a cancel raises it, so the clean-up of a superseded generation never clears
// the slot of a newer one.
struct Generation {
    std::mutex mu;
    std::function<void()> cancel;
    std::uint64_t gen = 0;
};

// Cancels the generation still running, if any; at most one runs at a time.
util::Result<json> generate(Services& app, Generation& running, const json& request) {
    auto client = app.requireClient();
    if (!client) return std::unexpected(client.error());
    const util::Context ctx = app.lifetime().withCancel();
    std::uint64_t gen = 0;
    {
        std::lock_guard lock(running.mu);
        // Cancelling only marks the context and wakes its request: cheap enough under the lock.
        if (running.cancel) running.cancel();
        gen = ++running.gen;
        running.cancel = [ctx] { ctx.cancel(); };
    }
    struct Cleanup {
        Generation& running;
        const util::Context& ctx;
        std::uint64_t gen;
        ~Cleanup() {
            ctx.cancel();
            std::lock_guard lock(running.mu);
            if (running.gen == gen) running.cancel = nullptr;
        }
    } cleanup{running, ctx, gen};

    app.emitStatus("Generating pipeline…");
    auto result = api::GenerateAssistant(**client, ctx, request);
    if (!result) {
        if (ctx.done()) return util::fail("Generation was canceled.");
        app.emitStatus("Could not generate a pipeline");
        return std::unexpected(api::ScopeHint(result.error(), "pipelines:compose", "generate a pipeline"));
    }
    app.emitStatus("Review the assistant result");
    return result;
}

void cancel(Generation& running) {
    std::function<void()> fn;
    {
        std::lock_guard lock(running.mu);
        fn = std::exchange(running.cancel, nullptr);
        ++running.gen;
    }
    if (fn) fn();
}

}  // namespace

void registerAssistantOperations(Dispatcher& d, Services& app) {
    using C = const api::Client&;
    using X = const util::Context&;
    auto running = std::make_shared<Generation>();
    d.add("ListAssistantProviders", [&app]() {
        return serverCall(app, kCompose, [](C c, X ctx) { return api::ListAssistantProviders(c, ctx); });
    });
    d.add("GenerateAssistant", [&app, running](const json& request) { return generate(app, *running, request); });
    d.add("CancelAssistant", [running]() -> util::Status {
        cancel(*running);
        return {};
    });
}

}  // namespace orvanta::app
