// The reference of bench/startup.mjs: the least a Qt WebEngine window does to show a page. A
// QApplication and a QWebEngineView in a main window of the program's size, with the program's
// application attributes and an off-the-record profile like its own, load a one-line page. When
// the page has loaded, it prints the wall-clock time (CLOCK_REALTIME, ms) and its resident size,
// then when the page's navigation began (performance.timeOrigin), and exits:
//   shown 1765930000123.4 rss_kb 226304
//   navigation 1765930000011.2
// The Chromium flags, the remote-debugging port and the display come from the environment, which
// the bench sets alike for this window and for the program.
#include <time.h>

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <cstdio>

static double wallClockMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

static long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

int main(int argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("Orvanta Bare Window"));
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    QMainWindow window;
    window.resize(1200, 800);
    auto* profile = new QWebEngineProfile(&window);  // off the record, as the program's
    auto* view = new QWebEngineView(&window);
    auto* page = new QWebEnginePage(profile, view);
    page->setBackgroundColor(QColor(247, 248, 250));
    view->setPage(page);
    window.setCentralWidget(view);

    bool reported = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) {
        if (reported) return;
        reported = true;
        const double shown = wallClockMs();
        std::printf("shown %.1f rss_kb %ld%s\n", shown, residentKiB(), ok ? "" : " load_failed");
        std::fflush(stdout);
        // Then when its navigation began, for the bench's breakdown.
        page->runJavaScript(QStringLiteral("performance.timeOrigin"), [](const QVariant& origin) {
            std::printf("navigation %.1f\n", origin.toDouble());
            std::fflush(stdout);
            QApplication::exit(0);
        });
    });
    page->setHtml(QStringLiteral("<!doctype html><title>bare</title><p>Hello from a bare window.</p>"));
    window.show();
    return QApplication::exec();
}
