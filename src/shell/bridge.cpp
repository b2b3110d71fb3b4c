/*
 * Runs each page call on its own thread and brings the outcome back to the page through queued
 * signals. A call parses its arguments, asks the dispatcher for the reply text, then either emits
 * that text or, when it is large, parks it in a file-wide table and emits only a token. The table
 * has its own mutex, because worker threads fill it while takeParkedReply empties it. Threads stay
 * listed in running_ until they are joined, either at the next call or in joinCalls.
 */
#include "shell/bridge.h"

#include <chrono>
#include <mutex>

#include <QDesktopServices>
#include <QFile>
#include <QHash>
#include <QUrl>
#include <QUuid>

#include "api/errors.h"

namespace orvanta::shell {

namespace {

// Results waiting for the page, by token. A token is random and used once; the page reads its
// result at once. One the page never reads (it was reloaded while the call ran) is dropped when
// it is older than kParkedReplyLife, at the next park or take, so the table stays small.
constexpr std::chrono::seconds kParkedReplyLife{120};
struct Parked {
    QByteArray data;
    std::chrono::steady_clock::time_point at;
};
std::mutex parkedMu;
QHash<QString, Parked> parked;

// The caller must hold parkedMu. An entry parked 121 seconds ago goes, one of exactly 120 seconds
// stays.
void dropStaleLocked() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = parked.begin(); it != parked.end();) {
        if (now - it->at > kParkedReplyLife) {
            it = parked.erase(it);
        } else {
            ++it;
        }
    }
}

QString parkReply(QByteArray data) {
    QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::lock_guard lock(parkedMu);
    dropStaleLocked();
    parked.insert(token, Parked{std::move(data), std::chrono::steady_clock::now()});
    return token;
}

}  // namespace

QByteArray takeParkedReply(const QString& token) {
    std::lock_guard lock(parkedMu);
    dropStaleLocked();
    // QHash::take removes the entry as it returns it, so a second read of the same token yields an
    // empty array.
    return parked.take(token).data;
}

BridgeHost::BridgeHost(const app::Dispatcher& dispatcher, QObject* parent) : QObject(parent), dispatcher_(dispatcher) {}

// The worker threads use this object and its dispatcher reference, so they must end before the
// members go.
BridgeHost::~BridgeHost() { joinCalls(); }

void BridgeHost::postEvent(const QString& name, const QString& argsJson) {
    QMetaObject::invokeMethod(this, [this, name, argsJson] { emit event(name, argsJson); }, Qt::QueuedConnection);
}

void BridgeHost::reapFinished() {
    std::lock_guard lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
        // finished is the last thing a worker sets, so the join under the lock waits only for the
        // thread to exit.
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
}

void BridgeHost::joinCalls() {
    std::list<std::unique_ptr<Running>> all;
    {
        std::lock_guard lock(mu_);
        // Swapping the list out lets the waiting happen without mu_, and a repeated call finds an
        // empty list and returns at once.
        all.swap(running_);
    }
    for (auto& r : all) r->thread.join();
}

void BridgeHost::call(const QString& id, const QString& operation, const QString& argsJson) {
    reapFinished();
    auto running = std::make_unique<Running>();
    // The record lives on the heap, so this pointer stays valid when the unique_ptr moves into
    // running_.
    Running* self = running.get();
    std::string op = operation.toStdString();
    std::string argsText = argsJson.toStdString();
    running->thread = std::thread([this, self, id, op = std::move(op), argsText = std::move(argsText)] {
        bool ok = false;
        std::string payload;
        // With exceptions turned off, bad JSON gives a discarded value; an exception escaping the
        // thread would end the process.
        nlohmann::json args = nlohmann::json::parse(argsText, nullptr, false);
        if (args.is_discarded()) {
            payload = "The call's arguments are not valid JSON.";
        } else {
            auto result = dispatcher_.replyText(op, args);
            if (result) {
                ok = true;
                payload = std::move(*result);
            } else {
                payload = api::FormatError(result.error());
            }
        }
        // Only successes are parked, since replyParked carries no ok flag. At 262144 bytes a
        // result is parked; at 262143 it goes as a string.
        if (ok && static_cast<qsizetype>(payload.size()) >= kParkedReplyBytes) {
            QString token = parkReply(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())));
            // The token's entry holds its own copy, so this one is freed at once.
            std::string().swap(payload);
            QMetaObject::invokeMethod(this, [this, id, token] { emit replyParked(id, token); }, Qt::QueuedConnection);
        } else {
            QString text = QString::fromStdString(payload);
            QMetaObject::invokeMethod(this, [this, id, ok, text] { emit reply(id, ok, text); }, Qt::QueuedConnection);
        }
        self->finished.store(true);
    });
    std::lock_guard lock(mu_);
    running_.push_back(std::move(running));
}

void BridgeHost::openURL(const QString& url) {
    // Only web and mail links leave the program; nothing local is opened on the page's word.
    QUrl u(url, QUrl::StrictMode);
    // A relative address has an empty scheme and is ignored, as is a file: address.
    const QString scheme = u.scheme().toLower();
    if (u.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http") ||
                        scheme == QLatin1String("mailto"))) {
        QDesktopServices::openUrl(u);
    }
}

static QString readResource(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

QString bridgeScript() {
    QString channel = readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString bridge = readResource(QStringLiteral(":/shell/bridge.js"));
#ifdef ORVANTA_TEST_SEAM
    QString seam = readResource(QStringLiteral(":/shell/test_seam.js"));
#else
    QString seam;
#endif
    // qwebchannel.js stays inside the closure so the page sees only window.bridge.
    return QStringLiteral("(function () {\n'use strict';\nif (location.protocol !== 'app:' || location.host !== 'orvanta') return;\n") +
           channel + QStringLiteral("\n") + bridge + QStringLiteral("\n") + seam + QStringLiteral("\n})();\n");
}

}  // namespace orvanta::shell
