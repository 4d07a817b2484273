#include "shell/appinfo.h"

#include "platform/datafolder.h"
#include "util/appsettings.h"
#include "util/modch.h"

#include <QToolTip>
#include <QWidget>

SessionPorts& Ports() {
    static SessionPorts ports;
    return ports;
}

QString WebSiteHost() {
    return SettingValue("General", "WebSite", QString()).trimmed();
}

bool PortMappingEnabled() {
    return SettingValue("General", "PortMapping", QStringLiteral("1")).trimmed() != QLatin1String("0");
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
