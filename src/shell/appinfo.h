#pragma once

#include <QString>

// Version shown in captions as major "." minor.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;

inline QString VersionText() { return QStringLiteral("%1.%2").arg(kVersionMajor).arg(kVersionMinor); }
// "Harlune v 1.0" and the like, the stem of every window caption.
inline QString CaptionStem() { return QStringLiteral("Harlune v ") + VersionText(); }

// Session ports. Tests move them so that several sessions can run side by side.
struct SessionPorts {
    quint16 host = 4555;
    quint16 client = 4554;
};
SessionPorts& Ports();

// The product web site. Its host can be moved in the settings store under
// "General" / "WebSite", for example to a self-hosted address page.
inline constexpr const char* kDefaultWebSiteHost = "www.harlune.net";
QString WebSiteHost();
// Whether a waiting host asks the home router to forward its port:
// "General" / "PortMapping", on unless it is "0".
bool PortMappingEnabled();
QString HomePageUrl();
QString UserGuideUrl();
