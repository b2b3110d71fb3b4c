/*
 * Puts an object named testSeam on the page's web channel, so that script in the page can queue
 * answers for file dialogs, read the log of dialogs, simulate a file drop and send a status text.
 * Lists arrive as JSON text and are unpacked before they reach the window, which holds the state.
 */
#include "shell/test_seam.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineView>

#include "shell/window.h"

namespace orvanta::shell {

TestSeam::TestSeam(Window& window, QObject* parent) : QObject(parent), window_(window) {}

// Text that is not a JSON array gives an empty list, and an element that is not a string becomes
// an empty string.
static QStringList stringList(const QString& json) {
    QStringList out;
    for (const auto& v : QJsonDocument::fromJson(json.toUtf8()).array()) out << v.toString();
    return out;
}

void TestSeam::answerDialogs(const QString& answersJson) { window_.queueDialogAnswers(stringList(answersJson)); }

QString TestSeam::dialogLog() { return window_.dialogLogJson(); }

void TestSeam::drop(const QString& pathsJson) {
    // Sent through the same event path as a drop from the desktop, so the interception is tested.
    QWidget* target = window_.centralWidget()->focusProxy();
    if (target == nullptr) target = window_.centralWidget();
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : stringList(pathsJson)) urls << QUrl::fromLocalFile(p);
    mime->setUrls(urls);
    const QPointF pos(20, 20);
    QDragEnterEvent enter(pos.toPoint(), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // sendEvent returns after delivery and neither event owns the mime data, so it is freed here.
    delete mime;
}

void TestSeam::emitStatus(const QString& message) {
    if (window_.statusForTests) window_.statusForTests(message.toStdString());
}

void registerTestSeam(Window& window, QWebChannel& channel) {
    channel.registerObject(QStringLiteral("testSeam"), new TestSeam(window, &channel));
}

}  // namespace orvanta::shell
