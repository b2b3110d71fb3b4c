#pragma once

#include <functional>
#include <string>

#include "app/app.h"
#include "util/failure.h"

namespace orvanta::shell {

// Runs the desktop shell until the window closes. `onFatal` is called when the GUI toolkit cannot
// start and would otherwise abort the process; it must not return.
util::Status run(app::App& app, int argc, char** argv, const std::function<void(const std::string&)>& onFatal);

}  // namespace orvanta::shell
