#pragma once

#include <QString>

#include <optional>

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

// A developer's hook for putting a relay or a recorder between two copies:
// "<host>,<client>" in this variable replaces the port a host listens on and
// a client dials, and the local port a client binds. Read once at start-up.
inline constexpr const char* kSessionPortsVariable = "HARLUNE_SESSION_PORTS";
// The ports of "<host>,<client>": two different decimal numbers from 1 to
// 65535. Anything else gives nothing, and the reason in `why`.
std::optional<SessionPorts> ParseSessionPorts(const QString& text, QString* why = nullptr);
// Moves Ports() as the variable says. An empty or unset variable changes
// nothing; an invalid one changes nothing and leaves a warning.
void ApplySessionPortsFromEnvironment();

// The product web site: its host as set under "General" / "WebSite" (for
// example a self-hosted address page), or empty. There is no default: with no
// site set the program fetches nothing from the internet.
QString WebSiteHost();
// Whether a waiting host asks the home router to forward its port:
// "General" / "PortMapping", on unless it is "0".
bool PortMappingEnabled();
// Whether a waiting host lets in a partner that offers no privacy (the base
// protocol, or a copy of Harlune given no code): "General" /
// "AllowPlainPartners", off unless it is "1".
bool AllowPlainPartners();
// The transit relay a waiting host also waits at, "HOST:PORT": "General" /
// "Relay", empty (nowhere) unless set.
QString RelaySetting();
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
