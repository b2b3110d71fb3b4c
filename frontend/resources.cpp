// The page's files are compiled into this library as Qt resources (see CMakeLists.txt).
namespace orvanta::frontend {
int pageResourcesLinked() { return 1; }
}  // namespace orvanta::frontend
