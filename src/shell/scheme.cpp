/*
 * Serves the page and its files from the program's resources under the app scheme. A request is
 * first checked for method and host, then answered from the parked replies or from the resource
 * folder. The index page is filled in with policy, settings and start session on the way out,
 * while other files go out unchanged.
 */
#include "shell/scheme.h"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "resources.h"
#include "shell/bridge.h"
#include "shell/page_policy.h"

namespace orvanta::shell {

// Qt WebEngine needs custom schemes registered before the application object exists, so this must
// run ahead of QApplication.
void registerAppScheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool pageResourcesPresent() {
    // The lookup runs only once registration has succeeded.
    return frontend::registerPageResources() && QFile::exists(QStringLiteral(":/frontend/index.html"));
}

static QByteArray contentType(const QString& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"},          {".js", "text/javascript"},   {".css", "text/css"},
        {".json", "application/json"},   {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".woff2", "font/woff2"},        {".woff", "font/woff"},       {".ttf", "font/ttf"},
        {".ico", "image/x-icon"},        {".pbf", "application/x-protobuf"},
    };
    // The match is case-sensitive, and no suffix here ends with another, so the order of the table
    // does not matter.
    for (const auto& [ext, type] : types) {
        if (path.endsWith(QLatin1String(ext))) return type;
    }
    return "application/octet-stream";
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != QLatin1String("orvanta")) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path = url.path();
    if (path.startsWith(QLatin1String("/reply/"))) {
        // A large result of a bound operation, parked for the page under a one-time token.
        QByteArray data = takeParkedReply(path.mid(7));
        // Parked results are never empty, as they have a minimum size, so empty means the token is
        // unknown, expired or already used.
        if (data.isEmpty()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // The job reads the buffer after this function returns; as its child, the buffer lives as
        // long as the job.
        auto* buffer = new QBuffer(job);
        buffer->setData(std::move(data));
        buffer->open(QIODevice::ReadOnly);
        job->reply("application/json", buffer);
        return;
    }
    // Rewriting the path here gives the root address both the filled-in page and the text/html
    // type below.
    if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
    // Resource paths cannot climb out of the page folder; refuse anything odd all the same.
    if (path.contains(QLatin1String(".."))) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QFile file(QStringLiteral(":/frontend") + path);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    if (path == QLatin1String("/index.html")) {
        // Settings are read once, at the first index request, and kept for the whole run; the
        // session is asked for again on every load.
        static const PageSettings settings = pageSettings();
        const std::string session = startSession_ ? startSession_() : std::string();
        buffer->setData(preparePage(file.readAll(), settings, QString::fromStdString(session)));
    } else {
        buffer->setData(file.readAll());
    }
    buffer->open(QIODevice::ReadOnly);
    job->reply(contentType(path), buffer);
}

}  // namespace orvanta::shell
