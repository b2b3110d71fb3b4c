#pragma once
// The program window, its web page and the shell services the application core uses.

#include <QMainWindow>
#include <QWebEnginePage>
#include <deque>
#include <functional>
#include <mutex>

#include "app/shell.h"
#include "shell/bridge.h"
#include "shell/scheme.h"

class QWebEngineView;

namespace orvanta::shell {

// Keeps the window on the program's own page.
class Page : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

class Window : public QMainWindow, public app::Shell {
    Q_OBJECT
public:
    explicit Window(const app::Dispatcher& dispatcher);
    ~Window() override;

    BridgeHost& bridge() { return *bridge_; }
    // See AppSchemeHandler::setStartSession; set before load().
    void setStartSession(std::function<std::string()> provider);
    void load();

    // app::Shell
    void emitEvent(const std::string& name, const nlohmann::json& args) override;
    void onFileDrop(DropHandler handler) override;
    std::string openFileDialog(const app::DialogOptions& options) override;
    std::string saveFileDialog(const app::DialogOptions& options) override;
    void setClipboardText(const std::string& text) override;

    // Delivers dropped files as the desktop does (also used by the test seam).
    void deliverDrop(const QPoint& pos, const QStringList& paths);

#ifdef ORVANTA_TEST_SEAM
    // Test builds: answers for the next dialogs and a log of the dialogs asked for.
    void queueDialogAnswers(const QStringList& answers);
    QString dialogLogJson();
    // Sends a status text through the application's own status path.
    std::function<void(const std::string&)> statusForTests;
#endif

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

signals:
    void closing();

private:
    std::string runDialog(bool save, const app::DialogOptions& options);

    QWebEngineView* view_ = nullptr;
    Page* page_ = nullptr;
    BridgeHost* bridge_ = nullptr;
    AppSchemeHandler* scheme_ = nullptr;
    std::mutex mu_;
    DropHandler dropHandler_;
#ifdef ORVANTA_TEST_SEAM
    std::deque<QString> dialogAnswers_;
    nlohmann::json dialogLog_ = nlohmann::json::array();
#endif
};

}  // namespace orvanta::shell
