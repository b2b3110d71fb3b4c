#pragma once
// The one long-lived application object. Every operation the page can call is a bound operation of
// App, registered in the dispatcher table by registerOperations.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/shell.h"
#include "util/context.h"

namespace orvanta::app {

inline constexpr std::string_view kStatusEvent = "status";
inline constexpr std::string_view kFilesDroppedEvent = "files-dropped";

class App {
public:
    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // Shell hooks.
    void startup(Shell* ctx);
    void shutdown(Shell* ctx);

    // Sends one redacted progress text to the page; dropped before start-up and when empty.
    void emitStatus(std::string_view message) const;

    std::string Version() const;
    std::string DefaultServerURL() const;

    // Adds every bound operation to the table.
    void registerOperations(Dispatcher& dispatcher);

    // Ends when the program is closing; long operations derive their contexts from it so that
    // nothing outlives the window by more than a moment.
    const util::Context& lifetime() const { return lifetime_; }

private:
    std::atomic<Shell*> ctx_{nullptr};
    util::Context lifetime_;
    mutable std::mutex mu_;
};

}  // namespace orvanta::app
