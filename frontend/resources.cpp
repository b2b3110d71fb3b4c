// The page's files are compiled into this library as Qt resources (qrc_frontend.cpp, written by
// the build from the page's output folder; see CMakeLists.txt). The shell registers them by
// calling qInitResources_frontend().
namespace orvanta::frontend {
int pageResourcesLinked() { return 1; }
}  // namespace orvanta::frontend
