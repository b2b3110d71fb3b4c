#pragma once
// What the desktop shell offers the application core (the shell context). The core never sees Qt;
// the shell implements this interface on the GUI toolkit.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvanta::app {

struct FileFilter {
    std::string displayName;  // "GeoPackage (*.gpkg)"
    std::string pattern;      // "*.gpkg"
};

struct DialogOptions {
    std::string title;
    std::string defaultFilename;
    std::vector<FileFilter> filters;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to the page; `args` is the array of its arguments. Safe from any thread.
    virtual void emitEvent(const std::string& name, const nlohmann::json& args) = 0;

    using DropHandler = std::function<void(int x, int y, const std::vector<std::string>& paths)>;
    virtual void onFileDrop(DropHandler handler) = 0;

    // Native dialogs; an empty text means the user cancelled. Safe from any thread: the call
    // blocks until the dialog, shown on the GUI thread, closes.
    virtual std::string openFileDialog(const DialogOptions& options) = 0;
    virtual std::string saveFileDialog(const DialogOptions& options) = 0;

    virtual void setClipboardText(const std::string& text) = 0;
};

}  // namespace orvanta::app
