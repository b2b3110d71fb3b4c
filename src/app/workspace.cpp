// Workspace operations: upload, import, previews, pipeline, conversion, saving and delivery.

#include "app/app.h"

namespace orvanta::app {

void App::registerWorkspaceOperations(Dispatcher&) {}

}  // namespace orvanta::app
