/*
 * Takes the last element of a dataset name and turns its extension into the one filter a save
 * dialog offers.
 */
#include "app/operation.h"

#include "util/text.h"

namespace orvanta::app {

std::string_view lastElement(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return ".";
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<FileFilter> saveFilters(const std::string& name) {
    const std::string_view base = lastElement(name);
    auto dot = base.rfind('.');
    // The last dot decides: "/out/Roads.GeoJSON/" gives "*.geojson" and "a.tar.gz" gives "*.gz";
    // "roads" and "roads." give no filter.
    if (dot == std::string_view::npos) return {};
    const std::string ext = util::text::lowerASCII(base.substr(dot));
    if (ext == ".") return {};
    return {FileFilter{"Converted dataset (*" + ext + ")", "*" + ext}};
}

}  // namespace orvanta::app
