#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "creds/keyring.h"
#include "shell/run.h"
#include "util/log.h"

namespace {
void failedToStart(const std::string& err) {
    orvanta::util::logError("Orvanta Desktop failed to start", {{"err", err}});
    std::_Exit(1);
}
}  // namespace

int main(int argc, char** argv) {
    orvanta::app::App app(std::make_shared<orvanta::creds::Keyring>());
    app.initConnect();
    auto status = orvanta::shell::run(app, argc, argv, failedToStart);
    if (!status) failedToStart(status.error().text());
    return 0;
}
