#include "shell/run.h"

#include <QApplication>
#include <QWebEngineProfile>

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

util::Status run(app::App& app, int argc, char** argv, const std::function<void(const std::string&)>& onFatal) {
    fatalHandler = onFatal;
    qInstallMessageHandler(messageHandler);
    registerAppScheme();
    QApplication::setApplicationName(QStringLiteral("Orvanta Desktop"));
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qapp(argc, argv);
    if (!pageResourcesPresent()) return util::fail("the page is missing from the program");

    app::Dispatcher dispatcher;
    app.registerOperations(dispatcher);

    Window window(dispatcher);
#ifdef ORVANTA_TEST_SEAM
    window.statusForTests = [&app](const std::string& message) { app.emitStatus(message); };
#endif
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
