/*
 * Turns the basemap settings into the Content-Security-Policy and fills the markers of the page
 * with them. Settings come from the environment or the build, and originOf decides which addresses
 * count. The policy and the page text both use that same check, so an address it rejects appears
 * in neither.
 */
#include "shell/page_policy.h"

#include <QRegularExpression>
#include <QUrl>

#ifndef ORVANTA_BASEMAP_STYLE_URL
#define ORVANTA_BASEMAP_STYLE_URL ""
#endif
#ifndef ORVANTA_BASEMAP_TILE_URLS
#define ORVANTA_BASEMAP_TILE_URLS ""
#endif

namespace orvanta::shell {

static QString setting(const char* name, const char* builtIn) {
    // Only an unset variable falls back to the built-in value; one set to empty text overrides it
    // with nothing.
    const QByteArray value = qgetenv(name);
    return value.isNull() ? QString::fromUtf8(builtIn) : QString::fromUtf8(value).trimmed();
}

PageSettings pageSettings() {
    PageSettings s;
    s.basemapStyleURL = setting("ORVANTA_BASEMAP_STYLE_URL", ORVANTA_BASEMAP_STYLE_URL);
    const QString tiles = setting("ORVANTA_BASEMAP_TILE_URLS", ORVANTA_BASEMAP_TILE_URLS);
    s.basemapOrigins = tiles.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    return s;
}

QString originOf(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid()) return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return {};
    // Fully encoded gives international names in their ASCII form, which the pattern below
    // requires.
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    // Host names and IP addresses only: nothing that could end a source expression or widen it.
    static const QRegularExpression hostPattern(QStringLiteral("^[a-z0-9.-]+$|^[0-9a-f:.]+$"));
    if (host.isEmpty() || !hostPattern.match(host).hasMatch()) return {};
    QString origin = scheme + QStringLiteral("://") +
                     (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host);
    // QUrl reports -1 when the address names no port. Path, query and user name are never copied
    // into the origin.
    if (url.port() != -1) origin += QLatin1Char(':') + QString::number(url.port());
    return origin;
}

QString contentSecurityPolicy(const PageSettings& settings) {
    QStringList origins;
    for (const QString& address : QStringList{settings.basemapStyleURL} + settings.basemapOrigins) {
        const QString origin = originOf(address);
        // A style and two tile addresses on one origin add a single entry.
        if (!origin.isEmpty() && !origins.contains(origin)) origins << origin;
    }
    // The leading space lets the list follow the fixed sources directly; with no origins nothing
    // is added.
    const QString remote = origins.isEmpty() ? QString() : QLatin1Char(' ') + origins.join(QLatin1Char(' '));
    return QStringLiteral("default-src 'none'; script-src app:; style-src app:; font-src app:; ") +
           QStringLiteral("img-src app: data: blob:") + remote + QStringLiteral("; ") +
           QStringLiteral("connect-src app:") + remote + QStringLiteral("; ") +
           QStringLiteral("worker-src blob:; child-src blob:; frame-src 'none'; object-src 'none'; ") +
           QStringLiteral("base-uri 'none'; form-action 'none'");
}

// Double quotes are escaped but single quotes are not, so the markers must stand inside
// double-quoted attributes.
static QByteArray attribute(const QString& text) {
    return text.toHtmlEscaped().toUtf8();
}

QByteArray preparePage(QByteArray html, const PageSettings& settings, const QString& startSession) {
    const QString style = originOf(settings.basemapStyleURL).isEmpty() ? QString() : settings.basemapStyleURL;
    html.replace("ORVANTA_CONTENT_SECURITY_POLICY", attribute(contentSecurityPolicy(settings)));
    QStringList tiles;
    for (const QString& address : settings.basemapOrigins) {
        if (!originOf(address).isEmpty()) tiles << address.trimmed();
    }
    html.replace("ORVANTA_BASEMAP_STYLE_URL", attribute(style));
    html.replace("ORVANTA_BASEMAP_TILE_URLS", attribute(tiles.join(QLatin1Char(' '))));
    // The session goes in last, so marker names that occur in its text are not replaced by the
    // steps above.
    html.replace("ORVANTA_START_SESSION", attribute(startSession));
    return html;
}

}  // namespace orvanta::shell
