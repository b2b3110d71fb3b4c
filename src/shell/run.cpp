#include "shell/run.h"

#include <QApplication>
#include <QFile>
#include <filesystem>
#include <QWebEngineProfile>
#include <nlohmann/json.hpp>

#include "app/launch.h"
#include "shell/scheme.h"
#include "shell/window.h"

namespace orvanta::shell {

static std::function<void(const std::string&)> fatalHandler;

static void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg && fatalHandler) fatalHandler(message.toStdString());
    if (type == QtFatalMsg || type == QtCriticalMsg || qEnvironmentVariableIsSet("ORVANTA_QT_DEBUG")) {
        fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

// The data file the program was started with (the toolkit has taken its own options out by now).
// Simple Conversion takes one file, as with a drop: the first.
static void openFileArgument(app::App& app) {
    std::vector<std::string> args;
    for (const QString& a : QCoreApplication::arguments().mid(1)) args.push_back(QFile::encodeName(a).toStdString());
    const auto line = app::parseCommandLine(args);
    if (line.files.empty()) return;
    auto file = app::checkOpenedFile(line.files.front(), std::filesystem::current_path());
    if (!file.error.empty()) fprintf(stderr, "%s\n", file.error.c_str());
    app.openAtStart(std::move(file));
}

util::Status run(app::App& app, int argc, char** argv, const std::function<void(const std::string&)>& onFatal) {
    fatalHandler = onFatal;
    qInstallMessageHandler(messageHandler);
    registerAppScheme();
    QApplication::setApplicationName(QStringLiteral("Orvanta Desktop"));
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qapp(argc, argv);
    if (!pageResourcesPresent()) return util::fail("the page is missing from the program");
    // The saved connection is checked with the server while the window and the page start (not
    // earlier: set up beside the toolkit's own start, it slows that down about as much as it
    // gains). When it has ended by the time the page is served, the page gets its outcome with it.
    app.restoreAhead();
    openFileArgument(app);

    app::Dispatcher dispatcher;
    app.registerOperations(dispatcher);

    Window window(dispatcher);
#ifdef ORVANTA_TEST_SEAM
    window.statusForTests = [&app](const std::string& message) { app.emitStatus(message); };
#endif
    window.setStartSession([&app]() -> std::string {
        auto session = app.takeRestoredAheadIfDone();
        // As the bridge writes replies: text the server sent that is not UTF-8 is replaced, not fatal.
        return session ? nlohmann::json(*session).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                       : std::string();
    });
    app.startup(&window);
    QObject::connect(&window, &Window::closing, [&] { app.shutdown(&window); });
    window.load();
    window.show();
    const int code = QApplication::exec();
    // The window may also go away without a close event (the session ending).
    app.shutdown(&window);
    window.bridge().joinCalls();
    if (code != 0) return util::fail("the window shell ended with status " + std::to_string(code));
    return {};
}

}  // namespace orvanta::shell
