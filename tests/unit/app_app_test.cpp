#include "app/app.h"

#include <gtest/gtest.h>

#include "recording_shell.h"

#include <mutex>

#include "app/dispatcher.h"
#include "creds/keyring.h"
#include "util/build_config.h"

using namespace orvanta;
using nlohmann::json;

namespace {

using orvanta::testing::RecordingShell;

}  // namespace

TEST(App, StatusIsDroppedBeforeStartupAndWhenEmptyAndRedactedAfter) {
    app::App a(std::make_shared<creds::Keyring>());
    RecordingShell shell;
    a.emitStatus("Connecting…");
    a.startup(&shell);
    a.emitStatus("");
    const std::string token = std::string(build::kTokenPrefix) + "0123456789abcdef0123456789abcdef01234567";
    a.emitStatus("Using " + token + " now");
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "status");
    EXPECT_EQ(shell.events[0].second,
              json::array({std::string("Using ") + build::kTokenPrefix + "••••••••••4567 now"}));
}

TEST(App, DropEmitsOneEventWithAllPathsAndNothingWhenEmpty) {
    app::App a(std::make_shared<creds::Keyring>());
    RecordingShell shell;
    a.startup(&shell);
    ASSERT_TRUE(shell.drop);
    shell.drop(3, 4, {});
    EXPECT_TRUE(shell.events.empty());
    shell.drop(3, 4, {"/tmp/a.gpkg", "/tmp/b c.shp", "/tmp/ü.csv"});
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "files-dropped");
    EXPECT_EQ(shell.events[0].second, json::parse(R"([["/tmp/a.gpkg","/tmp/b c.shp","/tmp/ü.csv"]])"));
}

TEST(App, VersionAndDefaultServerURLAreBound) {
    app::App a(std::make_shared<creds::Keyring>());
    app::Dispatcher d;
    a.registerOperations(d);
    EXPECT_EQ(*d.call("Version", json::array()), json("0.1.0"));
    EXPECT_EQ(*d.call("DefaultServerURL", json::array()), json(build::kDefaultServerURL));
}
