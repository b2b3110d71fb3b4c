#pragma once
// The page is served from the program's own resources under app://orvanta/.

#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <string>

namespace orvanta::shell {

inline constexpr const char* kScheme = "app";
inline constexpr const char* kStartURL = "app://orvanta/index.html";

// Must run before the QApplication is created.
void registerAppScheme();

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    // What the page starts with, written into index.html when it is served: the session record
    // (JSON) when one is known by then, so the page need not ask for it; empty otherwise.
    void setStartSession(std::function<std::string()> provider) { startSession_ = std::move(provider); }

private:
    std::function<std::string()> startSession_;
};

// True when the embedded page is present (the build put it into the program).
bool pageResourcesPresent();

}  // namespace orvanta::shell
