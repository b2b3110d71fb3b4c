#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "util/context.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/wait.h"

using namespace orvanta::util;
using namespace std::chrono_literals;

namespace {
struct Marker {
    int value = 0;
};
}  // namespace

TEST(Failure, WrapKeepsRecordsFindable) {
    Failure inner = Failure::typed(Marker{7}, "port 8080 is in use");
    Failure outer = Failure::wrap("listen on 127.0.0.1:8080", Failure::wrap("start tunnel", inner));
    EXPECT_EQ(outer.text(), "listen on 127.0.0.1:8080: start tunnel: port 8080 is in use");
    EXPECT_EQ(outer.ownText(), "listen on 127.0.0.1:8080");
    ASSERT_NE(outer.find<Marker>(), nullptr);
    EXPECT_EQ(outer.find<Marker>()->value, 7);
    EXPECT_FALSE(Failure("plain").is<Marker>());
    EXPECT_EQ(outer.cause()->cause()->text(), "port 8080 is in use");

    struct Outer {};
    Failure both = Failure::typed(Outer{}, "authentication failed", inner);
    EXPECT_EQ(both.text(), "authentication failed: port 8080 is in use");
    EXPECT_TRUE(both.is<Outer>());
    EXPECT_EQ(both.find<Marker>()->value, 7);
}

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
    Context root = Context::background().withCancel();
    Context child = root.withTimeout(1h);
    bool called = false;
    auto reg = child.onCancel([&] { called = true; });
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        root.cancel();
    });
    EXPECT_FALSE(child.sleepFor(1h));  // woken by the cancel, long before the hour
    t.join();
    EXPECT_TRUE(called);
    ASSERT_TRUE(child.err());
    EXPECT_TRUE(child.err()->is<Canceled>());
}

TEST(Context, DeadlineEnds) {
    Context c = Context::background().withTimeout(10ms);
    EXPECT_FALSE(c.sleepFor(1h));
    ASSERT_TRUE(c.err());
    EXPECT_TRUE(c.err()->is<DeadlineExceeded>());
    EXPECT_EQ(c.err()->text(), "context deadline exceeded");
    Context late = c.withCancel();
    EXPECT_TRUE(late.done());  // a child never outlives its parent's deadline
}

// The end of a registration waits for its callback when that is running on another thread, so
// the callback never touches what the registration's owner frees next.
TEST(Context, RegistrationEndWaitsForItsRunningCallback) {
    Context c = Context::background().withCancel();
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    auto owned = std::make_unique<int>(1);
    int* target = owned.get();
    std::optional<Context::Registration> reg = c.onCancel([&, target] {
        entered = true;
        std::this_thread::sleep_for(100ms);
        *target = 2;  // freed right after the registration ends
        finished = true;
    });
    std::thread canceller([&] { c.cancel(); });
    while (!entered) std::this_thread::yield();
    reg.reset();
    EXPECT_TRUE(finished);
    owned.reset();
    canceller.join();

    // A registration ended before its turn never runs; one ended from inside its own callback
    // does not wait for itself.
    Context d = Context::background().withCancel();
    bool ran = false;
    std::optional<Context::Registration> self;
    auto first = d.onCancel([&] { self.reset(); });
    self = d.onCancel([&] { ran = true; });
    d.cancel();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(self.has_value());

    // Moving a registration over another ends the one it replaces.
    Context e = Context::background().withCancel();
    int calls = 0;
    auto kept = e.onCancel([&] { calls += 1; });
    kept = e.onCancel([&] { calls += 10; });
    e.cancel();
    EXPECT_EQ(calls, 10);
}

// The one-shot value: a waiter that gives up (cancelled, or past its limit) abandons the slot, and
// the late value goes back to its producer to dispose of.
TEST(OneShot, DeliversOnceOrHandsTheLateValueBack) {
    OneShot<int> ready;
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(ready.deliver(7));
    });
    EXPECT_EQ(ready.wait(Context::background()), 7);
    producer.join();

    OneShot<int> late;
    Context c = Context::background().withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        c.cancel();
    });
    EXPECT_EQ(late.wait(c), std::nullopt);
    canceller.join();
    EXPECT_TRUE(late.abandoned());
    EXPECT_FALSE(late.deliver(8));

    OneShot<int> slow;
    EXPECT_EQ(slow.wait(Context::background(), Context::Clock::now() + 20ms), std::nullopt);
    EXPECT_FALSE(slow.deliver(9));
}

TEST(Log, RecordQuotesValues) {
    EXPECT_EQ(formatLogRecord("2026-01-02T03:04:05.000Z", "ERROR", "Orvanta Desktop failed to start",
                              {{"err", "could not connect to display \"x\""}}),
              "time=2026-01-02T03:04:05.000Z level=ERROR msg=\"Orvanta Desktop failed to start\" "
              "err=\"could not connect to display \\\"x\\\"\"");
}
