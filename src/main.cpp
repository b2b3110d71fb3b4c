#include <cstdlib>

#include "app/app.h"
#include "shell/run.h"
#include "util/log.h"

namespace {
void failedToStart(const std::string& err) {
    orvanta::util::logError("Orvanta Desktop failed to start", {{"err", err}});
    std::_Exit(1);
}
}  // namespace

int main(int argc, char** argv) {
    orvanta::app::App app;
    auto status = orvanta::shell::run(app, argc, argv, failedToStart);
    if (!status) failedToStart(status.error().text());
    return 0;
}
