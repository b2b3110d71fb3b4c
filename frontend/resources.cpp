#include "resources.h"

// Written by rcc from the build's list of the page's output files (see CMakeLists.txt).
int qInitResources_frontend();

namespace orvanta::frontend {

bool registerPageResources() {
    static const bool registered = qInitResources_frontend() != 0;
    return registered;
}

}  // namespace orvanta::frontend
