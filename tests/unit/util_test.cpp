#include <gtest/gtest.h>

#include <thread>

#include "util/context.h"
#include "util/failure.h"
#include "util/log.h"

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

TEST(Log, RecordQuotesValues) {
    EXPECT_EQ(formatLogRecord("2026-01-02T03:04:05.000Z", "ERROR", "Orvanta Desktop failed to start",
                              {{"err", "could not connect to display \"x\""}}),
              "time=2026-01-02T03:04:05.000Z level=ERROR msg=\"Orvanta Desktop failed to start\" "
              "err=\"could not connect to display \\\"x\\\"\"");
}
