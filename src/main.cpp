/*
 * Answers --version and --help directly; otherwise it builds the app on the system keyring, calls
 * initConnect and then hands control to the shell. A failed start ends in failedToStart, either
 * called by the shell or from the status it returned.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/launch.h"
#include "creds/keyring.h"
#include "shell/run.h"
#include "util/log.h"
#include "util/memory.h"

namespace {
// _Exit skips destructors and atexit handlers, so the app in main is not torn down here.
void failedToStart(const std::string& err) {
    orvanta::util::logError("Orvanta Desktop failed to start", {{"err", err}});
    std::_Exit(1);
}
}  // namespace

int main(int argc, char** argv) {
    orvanta::util::limitAllocatorArenas();
    // --version and --help answer before anything starts: no window, no credential store.
    const auto line = orvanta::app::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (line.action != orvanta::app::CommandLine::Action::run) {
        const std::string text = line.action == orvanta::app::CommandLine::Action::version ? orvanta::app::versionText()
                                                                                           : orvanta::app::helpText();
        std::fputs(text.c_str(), stdout);
        // Output is buffered, so a failed write may show only at the flush.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    orvanta::app::App app(std::make_shared<orvanta::creds::Keyring>());
    app.initConnect();
    auto status = orvanta::shell::run(app, argc, argv, failedToStart);
    if (!status) failedToStart(status.error().text());
    return 0;
}
