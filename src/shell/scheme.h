#pragma once
// The page is served from the program's own resources under app://orvanta/.

#include <QWebEngineUrlSchemeHandler>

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
};

// True when the embedded page is present (the build put it into the program).
bool pageResourcesPresent();

}  // namespace orvanta::shell
