// The connecting panel of a waiting host with no web site set, behind the
// miniupnpd of portmap_panel.sh: once the router forwards the port, the
// status text names the router's outer address instead of this computer's
// own. Runs in the host namespace (192.0.2.10 and 192.0.2.11), whose router
// declares 1.2.3.4 as its outer address.
#include "shell/addresslookup.h"
#include "shell/appinfo.h"
#include "shell/frmchat.h"
#include "util/appsettings.h"

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

// Failure messages show texts with their line ends visible.
void PrintTo(const QString& text, std::ostream* os) {
    QString shown = text;
    shown.replace(QStringLiteral("\r"), QStringLiteral("\\r"))
        .replace(QStringLiteral("\n"), QStringLiteral("\\n"));
    *os << '"' << shown.toStdString() << '"';
}

namespace {
constexpr const char* kRouterEnv = "HARLUNE_PORTMAP_ROUTER";

const QString kCrLf = QStringLiteral("\r\n");
const QString kPrefix = QStringLiteral("Your IP Address is: ");
const QString kHint = QStringLiteral("Click Here to Copy Your IP Address to Clipboard");
const QString kRouterWhat = QStringLiteral("This is your router's address on the internet.");
const QString kMappedLine = QStringLiteral("Your router now forwards port 4555 to this computer.");
// The outer address the daemon declares (ext_ip); the host's own addresses.
const QString kRouterExternal = QStringLiteral("1.2.3.4");
const QStringList kOwnAddresses = {QStringLiteral("192.0.2.10"), QStringLiteral("192.0.2.11")};
constexpr int kMappingWaitMs = 20000;

QString Visible(QString text) {
    return text.replace(QStringLiteral("\r"), QStringLiteral("\\r"))
        .replace(QStringLiteral("\n"), QStringLiteral("\\n"));
}

class RouterAddressPanel : public ::testing::Test {
protected:
    void SetUp() override {
        const char* running = std::getenv(kRouterEnv);
        if (!running)
            GTEST_SKIP() << "runs only inside the namespaces that portmap_panel.sh sets up";
        if (QByteArray(running) != "upnp")
            GTEST_SKIP() << "this case needs the 'upnp' router, not '" << running << "'";
        // The situation under test: no site to ask, the router asked.
        ASSERT_TRUE(WebSiteHost().isEmpty()) << WebSiteHost().toStdString();
        ASSERT_TRUE(PortMappingEnabled());
        ASSERT_EQ(Ports().host, 4555);
    }
};

TEST_F(RouterAddressPanel, WaitingHostShowsTheAddressTheRouterReported) {
    QPointer<frmChat> host = new frmChat();
    ASSERT_NE(host->portMapper, nullptr) << "port mapping is on by default";
    QLabel* status = host->lblConnectStatus;
    QLabel* line = host->lblPortMapping;
    // Every status text the lookup puts on the panel, in order.
    QStringList shown;
    QObject::connect(host->addressLookup, &AddressLookup::statusChanged, host,
                     [&] { shown << status->text(); });

    host->StartHost();
    host->ShowConnecting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return line->text() == kMappedLine; }, kMappingWaitMs))
        << "the router's line reads \"" << line->text().toStdString() << "\"";
    EXPECT_TRUE(line->isVisible());
    std::printf("router's line: %s\n", line->text().toUtf8().constData());

    // Before the router answered, the panel named this computer's own address.
    ASSERT_FALSE(shown.isEmpty());
    bool ownFirst = false;
    for (const QString& own : kOwnAddresses)
        ownFirst = ownFirst || shown.first().startsWith(kPrefix + own + kCrLf);
    EXPECT_TRUE(ownFirst) << "first status text: " << Visible(shown.first()).toStdString();

    // Now it names the router's outer address, and lists the computer's own
    // ones after it.
    const QString text = status->text();
    std::printf("status text: %s\n", Visible(text).toUtf8().constData());
    EXPECT_TRUE(text.startsWith(kPrefix + kRouterExternal + kCrLf)) << Visible(text).toStdString();
    EXPECT_TRUE(text.startsWith(kPrefix + kRouterExternal + kCrLf + kHint + kCrLf + kRouterWhat))
        << Visible(text).toStdString();
    for (const QString& own : kOwnAddresses)
        EXPECT_TRUE(text.contains(own + QStringLiteral(" (on your home network only)")))
            << own.toStdString() << " missing from " << Visible(text).toStdString();
    EXPECT_EQ(shown.last(), text);

    // A click on the text copies the router's address, not this computer's.
    host->addressLookup->CopyAddress();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kRouterExternal);

    // Closing the window gives the port back (the script checks the router).
    delete host;
    EXPECT_TRUE(host.isNull());
}
} // namespace

// A settings folder of the test's own with a name and nothing else: no web
// site, port mapping at its default.
int main(int argc, char** argv) {
    QTemporaryDir config;
    if (!config.isValid()) {
        std::fprintf(stderr, "cannot make a settings folder: %s\n", qPrintable(config.errorString()));
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    QFont::insertSubstitution("Verdana", "DejaVu Sans");
    app.setQuitOnLastWindowClosed(false);
    SetSettingValue("General", "NickName", "Hal");
    LoadSettings();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
