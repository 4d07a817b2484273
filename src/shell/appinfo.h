#pragma once

#include <QString>

class QWidget;

// Version shown in captions as major "." minor.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;

inline QString VersionText() {
    return QStringLiteral("%1.%2").arg(kVersionMajor).arg(kVersionMinor);
}
// "Harlune v 1.0" and the like, the stem of every window caption.
inline QString CaptionStem() {
    return QStringLiteral("Harlune v ") + VersionText();
}

// Session ports. Tests move them so that several sessions can run side by side.
struct SessionPorts {
    quint16 host = 4555;
    quint16 client = 4554;
};
SessionPorts& Ports();

// The product web site: its host as set under "General" / "WebSite" (for
// example a self-hosted address page), or empty. There is no default: with no
// site set the program fetches nothing from the internet.
QString WebSiteHost();
// Whether a waiting host asks the home router to forward its port:
// "General" / "PortMapping", on unless it is "0".
bool PortMappingEnabled();
// The site's home page, or empty when no site is set.
QString HomePageUrl();
// The site's guide when a site is set, otherwise the guide shipped with the
// program (a local file).
QString UserGuideUrl();
// The logo's click: opens the site's home page, or, with no site set, says so
// in a short note beside `logo`.
void OpenHomePage(QWidget* logo);
// What a click on the logo says when no site is set.
inline constexpr const char* kNoWebSiteNote =
    "No Harlune web site is set. The User's Guide (F1) comes with the program.";
