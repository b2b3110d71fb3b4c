#pragma once
// Test builds only: lets end-to-end tests answer native dialogs and deliver file drops through
// window.bridge.test. Release builds compile none of this.

#include <QObject>
#include <QString>

class QWebChannel;

namespace orvanta::shell {

class Window;

class TestSeam : public QObject {
    Q_OBJECT
public:
    TestSeam(Window& window, QObject* parent);

public slots:
    void answerDialogs(const QString& answersJson);
    QString dialogLog();
    void drop(const QString& pathsJson);
    void emitStatus(const QString& message);

private:
    Window& window_;
};

void registerTestSeam(Window& window, QWebChannel& channel);

}  // namespace orvanta::shell
