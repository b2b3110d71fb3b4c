/*
 * Builds the main window around a web view whose page comes from the app scheme, and connects that
 * page to the application through a web channel and a script injected at document creation. Events
 * for the page go out through the bridge, while file drops are caught by an application-wide event
 * filter and passed to one registered handler. Dialogs and clipboard writes may be asked for from
 * another thread and are moved to the GUI thread. The mutex guards the drop handler and, in test
 * builds, the dialog answers and log.
 */
#include "shell/window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "shell/scheme.h"
#ifdef ORVANTA_TEST_SEAM
#include "shell/test_seam.h"
#endif

namespace orvanta::shell {

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    // Scheme and host must both match; another host under the app scheme is refused like a foreign
    // address.
    if (url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String("orvanta")) return true;
    // Links the user follows open in the system browser; the window stays on the program's page.
    if (type == NavigationTypeLinkClicked && isMainFrame &&
        (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
        QDesktopServices::openUrl(url);
    }
    // Also reached after the system browser was asked to open the link, so the view itself stays
    // where it is. Redirects, scripted navigation and frames to other addresses end here without
    // opening anything.
    return false;
}

// Without a page to load into, a request for a new window or tab comes to nothing.
QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

Window::Window(const app::Dispatcher& dispatcher) {
    setWindowTitle(QStringLiteral("Orvanta Desktop"));
    resize(1200, 800);
    setMinimumSize(900, 600);
    const QColor background(247, 248, 250, 255);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, background);
    setPalette(pal);

    auto* profile = new QWebEngineProfile(this);  // off the record: nothing of the page is kept on disk
    scheme_ = new AppSchemeHandler(profile);
    profile->installUrlSchemeHandler(kScheme, scheme_);

    view_ = new QWebEngineView(this);
    page_ = new Page(profile, view_);
    page_->setBackgroundColor(background);
    auto* settings = page_->settings();
    // The basemaps are remote; what the page may reach is decided by its Content-Security-Policy
    // (page_policy.h), which names the basemap addresses and nothing else.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    view_->setPage(page_);
    setCentralWidget(view_);

    bridge_ = new BridgeHost(dispatcher, this);
    auto* channel = new QWebChannel(this);
    channel->registerObject(QStringLiteral("bridgeHost"), bridge_);
#ifdef ORVANTA_TEST_SEAM
    registerTestSeam(*this, *channel);
#endif
    // The channel and the injected script must share one JavaScript world; in different worlds the
    // script could not see the channel's transport object.
    page_->setWebChannel(channel, QWebEngineScript::MainWorld);

    QWebEngineScript script;
    script.setName(QStringLiteral("orvanta-bridge"));
    // Runs before the page's own scripts, so they find the bridge in place. The script has to be
    // in the collection before load() is called.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridgeScript());
    page_->scripts().insert(script);

    // File drops are taken here, before the web view sees them.
    qApp->installEventFilter(this);
}

// Child widgets are destroyed after this body, and their events must no longer reach a filter
// whose window is half gone.
Window::~Window() { qApp->removeEventFilter(this); }

void Window::setStartSession(std::function<std::string()> provider) { scheme_->setStartSession(std::move(provider)); }

void Window::load() { view_->load(QUrl(QString::fromLatin1(kStartURL))); }

void Window::closeEvent(QCloseEvent* event) {
    // Emitted before the base class handles the event, so directly connected slots run while the
    // window still exists and is open.
    emit closing();
    QMainWindow::closeEvent(event);
}

void Window::emitEvent(const std::string& name, const nlohmann::json& args) {
    // Invalid UTF-8 in the arguments is replaced with U+FFFD; the default error handler would
    // throw instead.
    bridge_->postEvent(QString::fromStdString(name),
                       QString::fromStdString(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void Window::onFileDrop(DropHandler handler) {
    std::lock_guard lock(mu_);
    dropHandler_ = std::move(handler);
}

// The view takes its input through an inner child widget, so the watched object is seldom the view
// itself. Walking up the parents accepts both.
static bool isInside(QObject* watched, QWidget* view) {
    for (QObject* o = watched; o != nullptr; o = o->parent()) {
        if (o == view) return true;
    }
    return false;
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees the events of the whole application, so other types are let through before
    // the costlier parent walk.
    const auto type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave && type != QEvent::Drop) {
        return false;
    }
    if (!isInside(watched, view_)) return false;
    // Must come before the cast: enter and move events derive from QDropEvent, a leave event does
    // not.
    if (type == QEvent::DragLeave) return true;
    auto* drop = static_cast<QDropEvent*>(event);
    const QMimeData* mime = drop->mimeData();
    // Web links count as URLs too, so dragging one is accepted here; the drop below keeps local
    // files, and the handler then gets an empty list.
    const bool files = mime != nullptr && mime->hasUrls();
    if (type == QEvent::DragEnter || type == QEvent::DragMove) {
        if (files) drop->acceptProposedAction();
        else drop->ignore();
        return true;  // never handed on to the page
    }
    QStringList paths;
    if (files) {
        for (const QUrl& url : mime->urls()) {
            if (url.isLocalFile()) paths << url.toLocalFile();
        }
    }
    drop->acceptProposedAction();
    deliverDrop(drop->position().toPoint(), paths);
    return true;
}

void Window::deliverDrop(const QPoint& pos, const QStringList& paths) {
    std::vector<std::string> list;
    for (const QString& p : paths) list.push_back(p.toStdString());
    DropHandler handler;
    {
        std::lock_guard lock(mu_);
        // The handler is copied under the lock and called after it is released, so it may itself
        // call onFileDrop without deadlocking on the mutex.
        handler = dropHandler_;
    }
    if (handler) handler(pos.x(), pos.y(), list);
}

static QString filterText(const app::DialogOptions& options) {
    QStringList parts;
    for (const auto& f : options.filters) {
        // A filter named "Keys" with pattern "*.pem" becomes "Keys (*.pem)"; several are joined
        // with ";;" as QFileDialog expects.
        parts << QStringLiteral("%1 (%2)").arg(QString::fromStdString(f.displayName), QString::fromStdString(f.pattern));
    }
    return parts.join(QStringLiteral(";;"));
}

// Returns the chosen path, or an empty string when the user cancels.
std::string Window::runDialog(bool save, const app::DialogOptions& options) {
#ifdef ORVANTA_TEST_SEAM
    {
        std::lock_guard lock(mu_);
        nlohmann::json filters = nlohmann::json::array();
        for (const auto& f : options.filters) filters.push_back({{"displayName", f.displayName}, {"pattern", f.pattern}});
        dialogLog_.push_back({{"kind", save ? "save" : "open"},
                              {"title", options.title},
                              {"defaultFilename", options.defaultFilename},
                              {"filters", filters}});
        // Answers are used up in the order they were queued, and an empty one looks like a
        // cancelled dialog. With none left the real dialog is shown, after the lock is released.
        if (!dialogAnswers_.empty()) {
            QString answer = dialogAnswers_.front();
            dialogAnswers_.pop_front();
            return answer.toStdString();
        }
    }
#endif
    std::string result;
    auto show = [&] {
        const QString title = QString::fromStdString(options.title);
        const QString name = QString::fromStdString(options.defaultFilename);
        const QString filter = filterText(options);
        QString chosen = save ? QFileDialog::getSaveFileName(this, title, name, filter)
                              : QFileDialog::getOpenFileName(this, title, name, filter);
        result = chosen.toStdString();
    };
    // A blocking queued call from the window's own thread would deadlock, hence the direct call.
    // From another thread the caller waits until the dialog closes, which keeps the captured
    // references valid; the GUI thread must not be waiting for that caller meanwhile.
    if (QThread::currentThread() == thread()) show();
    else QMetaObject::invokeMethod(this, show, Qt::BlockingQueuedConnection);
    return result;
}

std::string Window::openFileDialog(const app::DialogOptions& options) { return runDialog(false, options); }

std::string Window::saveFileDialog(const app::DialogOptions& options) { return runDialog(true, options); }

void Window::setClipboardText(const std::string& text) {
    const QString value = QString::fromStdString(text);
    // The clipboard belongs to the GUI thread. The call is queued and returns before the text is
    // set, so the lambda holds its own copy.
    QMetaObject::invokeMethod(qApp, [value] { QGuiApplication::clipboard()->setText(value); }, Qt::QueuedConnection);
}

#ifdef ORVANTA_TEST_SEAM
void Window::queueDialogAnswers(const QStringList& answers) {
    std::lock_guard lock(mu_);
    for (const QString& a : answers) dialogAnswers_.push_back(a);
}

QString Window::dialogLogJson() {
    std::lock_guard lock(mu_);
    // Reading does not clear the log; it holds the dialogs asked for since the window was created.
    return QString::fromStdString(dialogLog_.dump());
}
#endif

}  // namespace orvanta::shell
