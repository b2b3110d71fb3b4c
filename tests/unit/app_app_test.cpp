/*
 * Exercises the app object and the command line helpers without a real window. A RecordingShell
 * takes the place of the window and collects the events sent to the page, but it receives them
 * only after startup has been given its address. Bound operations are reached the way the page
 * reaches them: registerOperations fills a Dispatcher, which is then called by name with a JSON
 * array of arguments. The command line tests call free functions that need no app, and the last
 * test hands a path and error pair to the app and reads it back through the dispatcher.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include "files.h"
#include "recording_shell.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "app/dispatcher.h"
#include "app/launch.h"
#include "creds/keyring.h"
#include "util/build_config.h"

using namespace orvanta;
using nlohmann::json;

namespace {

using orvanta::testing::RecordingShell;

}  // namespace

// Three statuses go in and one event comes out. The first is not queued for the shell that arrives
// later, and the empty one is dropped.
TEST(App, StatusIsDroppedBeforeStartupAndWhenEmptyAndRedactedAfter) {
    app::App a(std::make_shared<creds::Keyring>());
    RecordingShell shell;
    a.emitStatus("Connecting…");
    a.startup(&shell);
    a.emitStatus("");
    // Forty characters follow the prefix. The mask keeps the prefix and the last four, 4567, and
    // puts ten bullets in place of the other 36, so the bullet count does not give away the
    // length.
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
    // startup has to give the shell its drop handler. The lines below call it, so the test stops
    // here when there is none.
    ASSERT_TRUE(shell.drop);
    shell.drop(3, 4, {});
    EXPECT_TRUE(shell.events.empty());
    shell.drop(3, 4, {"/tmp/a.gpkg", "/tmp/b c.shp", "/tmp/ü.csv"});
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "files-dropped");
    // The outer array is the event's argument list and the inner one its single argument, the list
    // of paths.
    EXPECT_EQ(shell.events[0].second, json::parse(R"([["/tmp/a.gpkg","/tmp/b c.shp","/tmp/ü.csv"]])"));
}

TEST(App, VersionAndDefaultServerURLAreBound) {
    app::App a(std::make_shared<creds::Keyring>());
    app::Dispatcher d;
    a.registerOperations(d);
    // The version is written out here and has to change with the build's version, while the URL
    // below follows the build constant.
    EXPECT_EQ(*d.call("Version", json::array()), json("0.1.0"));
    EXPECT_EQ(*d.call("DefaultServerURL", json::array()), json(build::kDefaultServerURL));
}

TEST(CommandLine, VersionAndHelpWinAndEverythingElseIsAFileOrTheToolkits) {
    using A = app::CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        A action;
        std::vector<std::string> files;
    };
    // Help beats version whatever the order, so "--version", "-h" gives help. File names are
    // collected even when the action is not run, as "-v", "a.csv" shows.
    const std::vector<Case> cases = {
        {{}, A::run, {}},
        {{"roads.geojson"}, A::run, {"roads.geojson"}},
        {{"--version"}, A::version, {}},
        {{"-v", "a.csv"}, A::version, {"a.csv"}},
        {{"--help"}, A::help, {}},
        {{"--version", "-h"}, A::help, {}},
        // The toolkit's own options stay with the toolkit.
        {{"--remote-debugging-port=9222", "a.gpx"}, A::run, {"a.gpx"}},
        // After "--" a name that looks like an option is a file.
        {{"--", "--version", "-"}, A::run, {"--version", "-"}},
    };
    for (const auto& c : cases) {
        const auto got = app::parseCommandLine(c.args);
        EXPECT_EQ(got.action, c.action) << ::testing::PrintToString(c.args);
        EXPECT_EQ(got.files, c.files) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(app::versionText(), std::string("Orvanta Desktop ") + build::kVersion + "\n");
}

TEST(CommandLine, AFileToOpenIsMadeAbsoluteOrRefusedWithItsReason) {
    orvanta::testing::TempDir dir;
    const std::filesystem::path root(dir.path());
    std::filesystem::create_directories(root / "data");
    { std::ofstream(root / "data" / "roads.geojson") << "{}"; }

    // A relative name is resolved against the folder passed in, and the ".." step is folded away.
    // An absolute name, as in the third check, ignores that folder.
    auto ok = app::checkOpenedFile("data/../data/roads.geojson", root);
    EXPECT_EQ(ok.path, (root / "data" / "roads.geojson").string());
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(app::checkOpenedFile((root / "data" / "roads.geojson").string(), "/").path, ok.path);

    auto missing = app::checkOpenedFile("gone.gpkg", root);
    EXPECT_EQ(missing.path, "");
    // The message repeats the name as it was typed, not the absolute path, and the path stays
    // empty.
    EXPECT_EQ(missing.error, "Could not open gone.gpkg: the file does not exist.");
    EXPECT_EQ(app::checkOpenedFile("data", root).error, "Could not open data: it is a folder, not a file.");
    EXPECT_EQ(app::checkOpenedFile("/dev/null", root).error, "Could not open /dev/null: it is not a regular file.");
    if (::geteuid() != 0) {  // root reads anything
        // The file still exists and is a regular file, so the earlier checks pass and the refusal
        // comes from reading it.
        std::filesystem::permissions(root / "data" / "roads.geojson", std::filesystem::perms::none);
        EXPECT_EQ(app::checkOpenedFile("data/roads.geojson", root).error,
                  "Could not open data/roads.geojson: the file cannot be read.");
    }
}

TEST(CommandLine, ThePageTakesTheOpenedFileOnce) {
    app::App a(std::make_shared<creds::Keyring>());
    app::Dispatcher d;
    a.registerOperations(d);
    EXPECT_EQ(*d.call("TakeOpenedFile", json::array()), json(nullptr));
    a.openAtStart({"/data/roads.geojson", ""});
    // Taking the file clears it, so the next call gives null again. An empty error marks a file
    // that can be opened.
    EXPECT_EQ(*d.call("TakeOpenedFile", json::array()), (json{{"path", "/data/roads.geojson"}, {"error", ""}}));
    EXPECT_EQ(*d.call("TakeOpenedFile", json::array()), json(nullptr));
}
