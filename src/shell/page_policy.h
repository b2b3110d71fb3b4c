#pragma once
// What the program writes into the page when it serves it: the Content-Security-Policy and the
// basemap addresses. The policy allows the program's own files and, for the map views, web workers
// from blob: and connections and images to the basemap addresses, nothing else.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace orvanta::shell {

struct PageSettings {
    // The basemap style document of the preview map.
    QString basemapStyleURL;
    // Addresses the basemaps load tiles, sprites and glyphs from (the style's own origin is added).
    // The last one is also the root of the raster tile services of the synchronization map.
    QStringList basemapOrigins;
};

// The build settings, each overridable by an environment variable of the same name
// (ORVANTA_BASEMAP_STYLE_URL, ORVANTA_BASEMAP_TILE_URLS: addresses separated by spaces).
PageSettings pageSettings();

// The origin ("https://host[:port]") of an http or https address; empty for anything else, so
// that no wildcard, scheme-only or malformed entry can widen the policy.
QString originOf(const QString& address);

QString contentSecurityPolicy(const PageSettings& settings);

// index.html with the policy, the settings and the start session (a JSON record, or empty)
// written in place of their markers.
QByteArray preparePage(QByteArray html, const PageSettings& settings, const QString& startSession = {});

}  // namespace orvanta::shell
