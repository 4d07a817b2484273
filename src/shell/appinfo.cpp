#include "shell/appinfo.h"

#include "util/appsettings.h"

SessionPorts& Ports() {
    static SessionPorts ports;
    return ports;
}

QString WebSiteHost() {
    const QString host = SettingValue("General", "WebSite", QString::fromLatin1(kDefaultWebSiteHost)).trimmed();
    return host.isEmpty() ? QString::fromLatin1(kDefaultWebSiteHost) : host;
}

bool PortMappingEnabled() {
    return SettingValue("General", "PortMapping", QStringLiteral("1")).trimmed() != QLatin1String("0");
}

QString HomePageUrl() { return QStringLiteral("http://") + WebSiteHost() + QStringLiteral("/"); }
QString UserGuideUrl() { return HomePageUrl() + QStringLiteral("usersguide.htm"); }
