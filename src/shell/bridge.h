#pragma once
// Moves JSON text between the page and the dispatcher. Each call runs on a thread of its own and
// is answered on the GUI thread.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "app/dispatcher.h"

namespace orvanta::shell {

class BridgeHost : public QObject {
    Q_OBJECT
public:
    explicit BridgeHost(const app::Dispatcher& dispatcher, QObject* parent = nullptr);
    ~BridgeHost() override;

    // Thread-safe: queues the event for the page.
    void postEvent(const QString& name, const QString& argsJson);
    // Waits for every running call to finish.
    void joinCalls();

public slots:
    void call(const QString& id, const QString& operation, const QString& argsJson);
    void openURL(const QString& url);

signals:
    void reply(const QString& id, bool ok, const QString& payload);
    // A large result waits under `token` for the page to read it from app://orvanta/reply/<token>.
    void replyParked(const QString& id, const QString& token);
    void event(const QString& name, const QString& argsJson);

private:
    struct Running {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void reapFinished();

    const app::Dispatcher& dispatcher_;
    std::mutex mu_;
    std::list<std::unique_ptr<Running>> running_;
};

// Results of at least this many bytes reach the page as the body of one app:// request, read once
// by the page's JSON parser, rather than as a string inside a channel message (escaped, copied to
// UTF-16 and parsed twice).
inline constexpr qsizetype kParkedReplyBytes = 256 * 1024;

// Takes the parked result of `token` (once); empty when there is none.
QByteArray takeParkedReply(const QString& token);

// The script installed into the page before any page script runs: window.bridge.
QString bridgeScript();

}  // namespace orvanta::shell
