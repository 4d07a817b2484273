/*
 * Holds the program-wide session ports, which an environment variable can move. Reads the settings
 * that decide the web site, port mapping, plain partners and relay, along with the URLs derived
 * from the site.
 */
#include "shell/appinfo.h"

#include "platform/datafolder.h"
#include "shell/logging.h"
#include "util/appsettings.h"
#include "util/modch.h"

#include <QToolTip>
#include <QWidget>

SessionPorts& Ports() {
    // Built on first use and shared by every caller; ApplySessionPortsFromEnvironment overwrites
    // it in place.
    static SessionPorts ports;
    return ports;
}

std::optional<SessionPorts> ParseSessionPorts(const QString& text, QString* why) {
    const auto refuse = [why](const QString& reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // A text without exactly one comma, such as "4555" or "1,2,3", is refused before any number is
    // read.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return refuse(QStringLiteral("expected two ports as <host>,<client>"));
    quint16 ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const QString part = parts[i].trimmed();
        // Digits only: toUInt alone would also take a sign.
        bool digits = !part.isEmpty() && part.size() <= 5;
        for (const QChar c : part)
            digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        // At most five digits keeps the value within uint. The range check then rejects 0 and
        // anything over 65535, such as 70000. Empty or non-digit parts give 0 and are refused the
        // same way. "4555, 4554" passes after trimming.
        const uint value = digits ? part.toUInt() : 0;
        if (value < 1 || value > 65535)
            return refuse(QStringLiteral("'%1' is not a port from 1 to 65535").arg(part));
        ports[i] = static_cast<quint16>(value);
    }
    // A client that binds the port it dials would meet itself.
    if (ports[0] == ports[1])
        return refuse(QStringLiteral("the host and client ports must differ"));
    SessionPorts result;
    result.host = ports[0];
    result.client = ports[1];
    return result;
}

void ApplySessionPortsFromEnvironment() {
    const QString text = qEnvironmentVariable(kSessionPortsVariable);
    if (text.isEmpty())
        return;
    QString why;
    const std::optional<SessionPorts> ports = ParseSessionPorts(text, &why);
    if (!ports) {
        qCWarning(lcShell).noquote() << kSessionPortsVariable << "ignored:" << why;
        return;
    }
    // Both ports change together or not at all.
    Ports() = *ports;
    qCInfo(lcShell) << "session ports moved: host" << ports->host << "client" << ports->client;
}

QString WebSiteHost() {
    return SettingValue("General", "WebSite", QString()).trimmed();
}

bool PortMappingEnabled() {
    // Any value but "0", an empty one included, keeps mapping on.
    return SettingValue("General", "PortMapping", QStringLiteral("1")).trimmed() != QLatin1String("0");
}

bool AllowPlainPartners() {
    // Only the exact text "1" after trimming turns it on.
    return SettingValue("General", "AllowPlainPartners", QStringLiteral("0")).trimmed() == QLatin1String("1");
}

QString RelaySetting() {
    return SettingValue("General", "Relay", QString()).trimmed();
}

QString HomePageUrl() {
    const QString host = WebSiteHost();
    return host.isEmpty() ? QString() : QStringLiteral("http://") + host + QStringLiteral("/");
}

QString UserGuideUrl() {
    const QString home = HomePageUrl();
    return home.isEmpty() ? DataFolder() + QStringLiteral("user-guide.html")
                          : home + QStringLiteral("usersguide.htm");
}

void OpenHomePage(QWidget* logo) {
    const QString home = HomePageUrl();
    if (!home.isEmpty()) {
        ShellOpen(home);
        return;
    }
    if (logo)
        QToolTip::showText(logo->mapToGlobal(logo->rect().bottomLeft()), QString::fromLatin1(kNoWebSiteNote),
                           logo);
}
