// A waiting host's public address: the lookup against a real nginx on
// 127.0.0.1, the texts it leaves on the connecting panel, and the click that
// copies the address.
#include "httpcontrol/webling.h"
#include "platform/datafolder.h"
#include "platform/winsock.h"
#include "session/connection.h"
#include "shell/addresslookup.h"
#include "shell/appinfo.h"
#include "shell/frmchat.h"
#include "shell/frmmain.h"
#include "support/freeport.h"
#include "support/nginxserver.h"
#include "util/appsettings.h"
#include "util/modch.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QNetworkInterface>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolTip>
#include <QUrl>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <ostream>

// Failure messages show texts with their line ends visible.
void PrintTo(const QString& text, std::ostream* os) {
    QString shown = text;
    shown.replace(QStringLiteral("\r"), QStringLiteral("\\r"))
        .replace(QStringLiteral("\n"), QStringLiteral("\\n"));
    *os << '"' << shown.toStdString() << '"';
}

namespace {

const QString kCrLf = QStringLiteral("\r\n");
const QString kHint = QStringLiteral("Click Here to Copy Your IP Address to Clipboard");
const QString kCopied = QStringLiteral("IP Address Copied to Clipboard");
const QString kAdvice = QStringLiteral("To accept a connection successfully, be sure your firewall is set to "
                                       "allow connections on port 4555 to your "
                                       "computer.  If you have a software firewall (such as Norton or "
                                       "McAfee) you may also need to allow Harlune.exe in "
                                       "the \"allowed applications\" section. ");
const QString kFailure = QStringLiteral(
    "Unable to obtain your IP address at this time, please verify your internet connection and try again!");
const QString kObtaining = QStringLiteral("Obtaining IP Address");
const QString kSentinel = QStringLiteral("left on the clipboard by the test");

using harlune_test::NginxServer;

// The nginx that plays the product web site keeps one line per request in
// its access log: the request line, the Referer and the Cookie header, joined
// by '|' ("-" for a missing header).
const QString kLookupLog = QStringLiteral("$request|$http_referer|$http_cookie");

// "@IPCONF@" in `locations` becomes the path of the address page
// configuration that ships with Webling.
QString WithShippedPage(const char* locations) {
    // ctest names the source tree; a direct run finds it from this file.
    QString root = qEnvironmentVariable("HARLUNE_SOURCE_DIR");
    if (root.isEmpty())
        root = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/../..");
    const QString conf = QDir::cleanPath(root + QStringLiteral("/src/httpcontrol/nginx/ip-lookup.conf"));
    return QString::fromLatin1(locations).replace(QStringLiteral("@IPCONF@"), conf);
}

// Points the product web site at `host` in this test program's settings.
void SetWebSiteHost(const QString& host) {
    SetSettingValue(QStringLiteral("General"), QStringLiteral("WebSite"), host);
}

// What the panel shows once the page answered with `body`.
QString AddressText(const QString& body) {
    return QStringLiteral("Your IP Address is: ") + body + kCrLf + kHint + kCrLf + kCrLf + kAdvice;
}

QString AfterCopy(QString text) {
    return text.replace(kHint, kCopied);
}

bool ShowsHand(const QLabel* label) {
    return label->testAttribute(Qt::WA_SetCursor) && label->cursor().shape() == Qt::PointingHandCursor;
}

QString Clipboard() {
    return QGuiApplication::clipboard()->text();
}

// Leaves a known text on the clipboard so that a click that copies nothing
// is seen to replace it.
void PrimeClipboard() {
    QGuiApplication::clipboard()->setText(kSentinel);
    ASSERT_EQ(Clipboard(), kSentinel);
}

void Click(QLabel* label) {
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(8, 8));
}

// Catches what would be handed to the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(QStringList* opened) : opened_(opened) {
        for (const char* scheme : {"http", "https", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
    }
    ~UrlCatcher() override {
        for (const char* scheme : {"http", "https", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
public slots:
    void Open(const QUrl& url) { opened_->append(url.toString()); }

private:
    QStringList* opened_;
};

// Takes a picture of the whole screen when HARLUNE_SHOT_DIR names a folder.
void ShootIfAsked(QWidget* window, const QString& fileName) {
    const QString dir = qEnvironmentVariable("HARLUNE_SHOT_DIR");
    if (dir.isEmpty())
        return;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::qWait(300); // lets the window finish painting
    EXPECT_EQ(QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                           QDir(dir).filePath(fileName)}),
              0);
}

// Notes the status text each time a request of the lookup has gone out,
// which is after the call that started it has returned.
class RequestWatcher : public HttpEvents {
public:
    explicit RequestWatcher(frmChat* host) : host_(host) { host_->addressLookup->HttpIP->Advise(this); }
    ~RequestWatcher() override {
        if (host_)
            host_->addressLookup->HttpIP->Unadvise(this);
    }
    RequestWatcher(const RequestWatcher&) = delete;
    RequestWatcher& operator=(const RequestWatcher&) = delete;

    void Action(qint16& ActionNumber, QString& /*Description*/) override {
        if (ActionNumber == DavaDuvezi::ACTION_REQUEST_SENT)
            textsWhenSent.append(host_->lblConnectStatus->text());
    }

    QStringList textsWhenSent;

private:
    QPointer<frmChat> host_;
};

class AddressPanel : public ::testing::Test {
protected:
    void SetUp() override {
        gSettings = AppSettings{};
        gSettings.NickName = "Ann";
        Ports().host = harlune_test::FreeLoopbackPort();
        Ports().client = harlune_test::FreeLoopbackPort();
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            w->deleteLater();
        QTest::qWait(10);
        SetWebSiteHost(QStringLiteral("127.0.0.1:1"));
    }

    // Starts the server and points the web site at it.
    static void Serve(NginxServer& server) {
        QString why;
        ASSERT_TRUE(server.Start(&why)) << why.toStdString();
        SetWebSiteHost(server.Host());
        ASSERT_EQ(WebSiteHost(), server.Host());
    }

    static frmChat* StartWaiting() {
        auto* host = new frmChat();
        host->StartHost();
        host->ShowConnecting();
        return host;
    }
};

// ------------------------------------------------- replies of the page

struct PageReply {
    const char* name;
    const char* locations; // inside nginx's server block
    QString shown;         // the status text once the page answered
    QString copied;        // what a click puts on the clipboard
    bool hand;             // the pointing hand over the text
    int requests;          // lines in nginx's access log
};

void PrintTo(const PageReply& reply, std::ostream* os) {
    *os << reply.name;
}

const PageReply kReplies[] = {
    {"ShippedPageAnswersTheCallersAddress", "include @IPCONF@;", AddressText("127.0.0.1"), "127.0.0.1", true,
     1},
    {"NotFoundShowsTheFailure", "location = /ip.asp { return 404; }", kFailure, "", false, 1},
    {"ServerErrorShowsTheFailure", "location = /ip.asp { return 500; }", kFailure, "", false, 1},
    {"RedirectShowsTheFinalPage",
     "location = /ip.asp { return 302 /final/ip.txt; }\n"
     "location = /final/ip.txt { default_type text/plain; return 200 \"10.0.0.9\"; }",
     AddressText("10.0.0.9"), "10.0.0.9", true, 2},
    {"BodyEndingInCrLfStillCopiesTheAddressAlone",
     "location = /ip.asp { default_type text/plain; return 200 \"10.0.0.7\\r\\n\"; }",
     AddressText("10.0.0.7\r\n"), "10.0.0.7", true, 1},
    // The closing marker is looked for from the second character after the
    // opening one, so the line end right after an empty address is skipped.
    {"EmptyBodyCopiesTheLineEndAndTheHint",
     "location = /ip.asp { default_type text/plain; return 200 \"\"; }", AddressText(""), kCrLf + kHint, true,
     1},
};

class PageReplies : public AddressPanel, public ::testing::WithParamInterface<PageReply> {};

TEST_P(PageReplies, StatusTextAndClickOfAWaitingHost) {
    const PageReply& reply = GetParam();
    NginxServer server(WithShippedPage(reply.locations), kLookupLog);
    Serve(server);
    if (HasFatalFailure())
        return;

    QPointer<frmChat> host = StartWaiting();
    QLabel* status = host->lblConnectStatus;
    EXPECT_EQ(host->lblMethod->text(), "Waiting For Client...");
    EXPECT_EQ(status->text(), kObtaining);
    EXPECT_FALSE(ShowsHand(status));

    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() != kObtaining; }, 10000))
        << server.ErrorLog().toStdString();
    EXPECT_EQ(status->text(), reply.shown);
    EXPECT_EQ(ShowsHand(status), reply.hand);
    EXPECT_TRUE(host->fmeConnecting->isVisible()) << "the host goes on waiting";

    ASSERT_TRUE(server.WaitForRequests(reply.requests));
    const QStringList log = server.AccessLog();
    EXPECT_EQ(log.size(), reply.requests) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.value(0), "GET /ip.asp HTTP/1.0|HARLUNE|-");

    PrimeClipboard();
    Click(status);
    EXPECT_EQ(Clipboard(), reply.copied);
    const QString afterFirst = AfterCopy(reply.shown);
    EXPECT_EQ(status->text(), afterFirst);

    PrimeClipboard();
    Click(status);
    // The hint is marked by then, which only shows when the address is empty.
    EXPECT_EQ(Clipboard(), AfterCopy(reply.copied)) << "a second click copies again";
    EXPECT_EQ(status->text(), afterFirst);
    EXPECT_EQ(ShowsHand(status), reply.hand);
}

INSTANTIATE_TEST_SUITE_P(AddressPage, PageReplies, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<PageReply>& info) { return info.param.name; });

TEST_F(AddressPanel, ALongAnswerIsCutShort) {
    // Anyone on the way can answer for the page over plain HTTP; only the
    // beginning of a long answer is shown.
    const QString body = QStringLiteral("10.0.0.5 ") + QString(4000, QLatin1Char('y'));
    NginxServer server(
        QStringLiteral("location = /ip.asp { default_type text/plain; return 200 \"%1\"; }").arg(body),
        kLookupLog);
    Serve(server);
    if (HasFatalFailure())
        return;
    QPointer<frmChat> host = StartWaiting();
    QLabel* status = host->lblConnectStatus;
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() != kObtaining; }, 10000))
        << server.ErrorLog().toStdString();
    const QString shown = body.left(AddressLookup::kMaxAnswerChars) + QChar(0x2026);
    EXPECT_EQ(status->text(), AddressText(shown));
    PrimeClipboard();
    Click(status);
    EXPECT_EQ(Clipboard(), shown);
}

// ------------------------------------------------- no web site set

// Counts every event of the Http control: with no site set it must stay silent.
class AnyAction : public HttpEvents {
public:
    explicit AnyAction(Http* http) : http_(http) { http_->Advise(this); }
    ~AnyAction() override { http_->Unadvise(this); }
    AnyAction(const AnyAction&) = delete;
    AnyAction& operator=(const AnyAction&) = delete;
    void Action(qint16&, QString&) override { ++count; }
    void FileLoaded(QString&, qint32&) override { ++count; }
    void Error(qint16&, QString&) override { ++count; }
    int count = 0;

private:
    Http* http_;
};

TEST_F(AddressPanel, WithNoSiteSetNothingIsFetchedAndTheComputersAddressShows) {
    SetWebSiteHost(QString());
    EXPECT_EQ(HomePageUrl(), "");
    QPointer<frmChat> host = new frmChat();
    AnyAction events(host->addressLookup->HttpIP.get());
    host->StartHost();
    host->ShowConnecting();
    QTest::qWait(300);
    EXPECT_EQ(events.count, 0) << "the Http control was asked to fetch";

    QList<QHostAddress> own;
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (!a.isLoopback() && !a.isLinkLocal() && !a.isMulticast())
            own.append(a);
    const QString expected = AddressLookup::LocalAddressText(QString(), own);
    QLabel* status = host->lblConnectStatus;
    EXPECT_EQ(status->text(), expected);
    if (own.isEmpty())
        return; // a machine without a network has no address to show
    PrimeClipboard();
    Click(status);
    EXPECT_TRUE(QHostAddress(Clipboard()) != QHostAddress()) << Clipboard().toStdString();
    EXPECT_TRUE(own.contains(QHostAddress(Clipboard())));

    // Once the router reports its outer address, that is the one to give out.
    host->addressLookup->SetRouterAddress("203.0.113.77");
    EXPECT_TRUE(status->text().startsWith("Your IP Address is: 203.0.113.77\r\n"))
        << status->text().toStdString();
    PrimeClipboard();
    Click(status);
    EXPECT_EQ(Clipboard(), "203.0.113.77");
}

TEST(AddressText, SaysWhatEachAddressIs) {
    const QHostAddress home("192.168.1.20"), vpn("10.8.0.2"), open("81.2.69.160"), v6("2001:4860::5"),
        ula("fd12::7");
    const struct {
        const char* name;
        QString router;
        QList<QHostAddress> own;
        QString first;  // the address to copy
        QString saying; // part of the words under it
    } cases[] = {
        {"private only",
         "",
         {home},
         "192.168.1.20",
         "this computer's own address, on your home network only."},
        {"public before private",
         "",
         {home, open},
         "81.2.69.160",
         "reachable from the internet. Other addresses of this computer: 192.168.1.20 (on your home network "
         "only)."},
        {"IPv4 before IPv6",
         "",
         {v6, vpn},
         "10.8.0.2",
         "2001:4860::5 (reachable from the internet over IPv6)"},
        {"unique local IPv6", "", {ula}, "fd12::7", "on your home network only."},
        {"router first",
         "198.51.100.7",
         {home},
         "198.51.100.7",
         "This is your router's address on the internet. Other addresses of this computer: 192.168.1.20"},
    };
    for (const auto& c : cases) {
        const QString text = AddressLookup::LocalAddressText(c.router, c.own);
        EXPECT_TRUE(text.startsWith("Your IP Address is: " + c.first + kCrLf + kHint + kCrLf))
            << c.name << ": " << text.toStdString();
        EXPECT_TRUE(text.contains(c.saying)) << c.name << ": " << text.toStdString();
        EXPECT_TRUE(text.endsWith(kCrLf + kCrLf + kAdvice)) << c.name;
        EXPECT_EQ(TextBetween(text, "Your IP Address Is: ", kCrLf), c.first) << c.name;
    }
    EXPECT_EQ(AddressLookup::LocalAddressText(QString(), {}), kFailure) << "no address at all";
}

TEST_F(AddressPanel, HelpAndLogoWithoutASite) {
    SetWebSiteHost(QString());
    EXPECT_EQ(UserGuideUrl(), DataFolder() + "user-guide.html") << "the guide shipped with the program";
    QStringList opened;
    UrlCatcher catcher(&opened);
    frmMain screen;
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    QTest::mouseClick(screen.Image1, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_TRUE(opened.isEmpty()) << opened.join(' ').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 2000));
    EXPECT_EQ(QToolTip::text(), QString::fromLatin1(kNoWebSiteNote));

    SetWebSiteHost("127.0.0.1:1");
    EXPECT_EQ(UserGuideUrl(), "http://127.0.0.1:1/usersguide.htm");
    QTest::mouseClick(screen.Image1, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(opened, QStringList{"http://127.0.0.1:1/"});
}

// ------------------------------------------------- the click on its own

TEST(AddressClick, OnlyALeftPressAndReleaseInsideTheTextCopies) {
    QLabel label;
    label.setTextFormat(Qt::PlainText);
    label.resize(400, 200);
    AddressLookup lookup(&label);
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
    const struct {
        const char* name;
        std::function<void()> act;
        bool copies;
    } cases[] = {
        {"right click", [&] { QTest::mouseClick(&label, Qt::RightButton, {}, QPoint(8, 8)); }, false},
        {"middle click", [&] { QTest::mouseClick(&label, Qt::MiddleButton, {}, QPoint(8, 8)); }, false},
        {"release alone", [&] { QTest::mouseRelease(&label, Qt::LeftButton, {}, QPoint(8, 8)); }, false},
        {"pressed inside, released outside",
         [&] {
             QTest::mousePress(&label, Qt::LeftButton, {}, QPoint(8, 8));
             QTest::mouseRelease(&label, Qt::LeftButton, {}, QPoint(500, 8));
         },
         false},
        {"left click", [&] { QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(8, 8)); }, true},
    };
    for (const auto& c : cases) {
        label.setText(AddressText("127.0.0.1"));
        PrimeClipboard();
        c.act();
        EXPECT_EQ(Clipboard(), c.copies ? QStringLiteral("127.0.0.1") : kSentinel) << c.name;
        EXPECT_EQ(label.text(), c.copies ? AfterCopy(AddressText("127.0.0.1")) : AddressText("127.0.0.1"))
            << c.name;
    }
}

struct ClickCase {
    const char* name;
    QString before;
    QString copied;
    QString after;
};

void PrintTo(const ClickCase& c, std::ostream* os) {
    *os << c.name;
}

const ClickCase kClicks[] = {
    {"AddressWithHint", AddressText("127.0.0.1"), "127.0.0.1", AfterCopy(AddressText("127.0.0.1"))},
    {"HintInAnyLetterCase",
     "Your IP Address is: 10.1.2.3\r\nclick here to copy your ip address to CLIPBOARD\r\n\r\n" + kAdvice,
     "10.1.2.3", "Your IP Address is: 10.1.2.3\r\n" + kCopied + "\r\n\r\n" + kAdvice},
    {"AlreadyCopied", AfterCopy(AddressText("127.0.0.1")), "127.0.0.1", AfterCopy(AddressText("127.0.0.1"))},
    {"Obtaining", kObtaining, "", kObtaining},
    {"Failure", kFailure, "", kFailure},
    {"ClientConnecting", "Connecting to: \r\n127.0.0.1 (Bob)", "", "Connecting to: \r\n127.0.0.1 (Bob)"},
};

class LabelClicks : public ::testing::TestWithParam<ClickCase> {};

TEST_P(LabelClicks, CopiesTheAddressAndMarksTheHint) {
    const ClickCase& c = GetParam();
    QLabel label;
    label.setTextFormat(Qt::PlainText);
    label.resize(400, 200);
    AddressLookup lookup(&label);
    label.setText(c.before);
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));

    PrimeClipboard();
    Click(&label);
    EXPECT_EQ(Clipboard(), c.copied);
    EXPECT_EQ(label.text(), c.after);
    EXPECT_FALSE(ShowsHand(&label)) << "only a successful lookup switches the cursor";
}

INSTANTIATE_TEST_SUITE_P(AddressLookup, LabelClicks, ::testing::ValuesIn(kClicks),
                         [](const ::testing::TestParamInfo<ClickCase>& info) { return info.param.name; });

// ------------------------------------------------- lookups under way

TEST_F(AddressPanel, ClickWhileTheLookupIsUnderWayCopiesNothing) {
    // A server that takes the request and never answers: the lookup stays
    // under way until the panel gives up on it, long after this test.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> request;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { request = silent.nextPendingConnection(); });
    SetWebSiteHost(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
    ASSERT_EQ(AddressLookup::PageUrl(),
              QStringLiteral("http://127.0.0.1:%1/ip.asp").arg(silent.serverPort()));

    QPointer<frmChat> host = StartWaiting();
    QLabel* status = host->lblConnectStatus;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return request && request->bytesAvailable() > 0 && request->peek(4096).endsWith("\r\n\r\n"); },
        5000));
    EXPECT_TRUE(request->readAll().startsWith("GET /ip.asp HTTP/1.0\r\n"));

    PrimeClipboard();
    Click(status);
    EXPECT_EQ(Clipboard(), "");
    EXPECT_EQ(status->text(), kObtaining);
    EXPECT_FALSE(ShowsHand(status));
}

TEST_F(AddressPanel, HostWaitingAgainLooksUpItsAddressAgain) {
    // The page sets a cookie, which the second lookup of the run sends back.
    NginxServer server(QStringLiteral("location = /ip.asp {\n"
                                      "  default_type text/plain;\n"
                                      "  add_header Set-Cookie \"visit=1\";\n"
                                      "  return 200 $remote_addr;\n"
                                      "}"),
                       kLookupLog);
    Serve(server);
    if (HasFatalFailure())
        return;

    QPointer<frmChat> host = new frmChat();
    RequestWatcher watcher(host);
    QLabel* status = host->lblConnectStatus;
    host->StartHost();
    host->ShowConnecting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == AddressText("127.0.0.1"); }, 10000))
        << status->text().toStdString();
    ShootIfAsked(host, QStringLiteral("address-panel.png"));
    Click(status);
    EXPECT_EQ(Clipboard(), "127.0.0.1");
    ASSERT_EQ(status->text(), AfterCopy(AddressText("127.0.0.1")));
    ShootIfAsked(host, QStringLiteral("address-copied.png"));

    Connection partner;
    partner.ConnectTo(QStringLiteral("127.0.0.1"), harlune_test::FreeLoopbackPort(), Ports().host,
                      host->connection->SessionCode());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !host->fmeConnecting->isVisible(); }, 5000));
    partner.Close();

    // Waiting again, the panel shows the hint of a fresh answer, not the
    // copied mark of the first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->fmeConnecting->isVisible(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == AddressText("127.0.0.1"); }, 10000))
        << status->text().toStdString();
    EXPECT_EQ(host->lblMethod->text(), "Waiting For Client...");
    EXPECT_TRUE(ShowsHand(status));
    EXPECT_EQ(watcher.textsWhenSent, QStringList({kObtaining, kObtaining}))
        << "each lookup shows the waiting text while its request is out";

    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ(server.AccessLog(),
              QStringList({"GET /ip.asp HTTP/1.0|HARLUNE|-", "GET /ip.asp HTTP/1.0|HARLUNE|visit=1"}));

    Click(status);
    EXPECT_EQ(Clipboard(), "127.0.0.1");
}

// ------------------------------------------------- sites that never answer

// Takes the request of each connection and ends the connection without a byte
// of answer, in an orderly way or with a reset; or holds it open for good.
class SilentSite : public QObject {
public:
    enum class End { Close, Reset, Never };

    explicit SilentSite(End end) : end_(end) {
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnRequest(socket); });
            }
        });
    }
    bool Listen() { return server_.listen(QHostAddress::LocalHost, 0); }
    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }

    int requests = 0;

private:
    void OnRequest(QTcpSocket* socket) {
        if (!socket->peek(socket->bytesAvailable()).contains("\r\n\r\n"))
            return;
        // Read whole, so that an orderly close is not turned into a reset by
        // bytes left unread.
        socket->readAll();
        ++requests;
        switch (end_) {
        case End::Close:
            socket->disconnectFromHost();
            break;
        case End::Reset: {
            // A zero linger time makes the close send RST.
            const linger abortive{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            socket->abort();
            break;
        }
        case End::Never:
            break;
        }
    }

    End end_;
    QTcpServer server_;
};

// The events of the Http control that end a lookup or show what became of it.
class LookupEvents : public HttpEvents {
public:
    explicit LookupEvents(Http* http) : http_(http) { http_->Advise(this); }
    ~LookupEvents() override { http_->Unadvise(this); }
    LookupEvents(const LookupEvents&) = delete;
    LookupEvents& operator=(const LookupEvents&) = delete;
    void Action(qint16& ActionNumber, QString&) override {
        events << QStringLiteral("Action %1").arg(ActionNumber);
    }
    void FileLoaded(QString&, qint32&) override { events << QStringLiteral("FileLoaded"); }
    void Error(qint16& ErrorNumber, QString&) override {
        events << QStringLiteral("Error %1").arg(ErrorNumber);
    }
    void LogAddition(QString& ads) override {
        if (ads == QLatin1String("Connection to host closed..."))
            events << ads;
    }
    QStringList events;

private:
    Http* http_;
};

struct SilentCase {
    const char* name;
    enum Server { NginxDrops, TestCloses, TestResets, TestHolds } server;
    // The server ends the connection, which the Http control notes and
    // otherwise leaves without an event.
    bool ends;
};

const SilentCase kSilentSites[] = {
    {"nginx closes without an answer", SilentCase::NginxDrops, true},
    {"closed after the request", SilentCase::TestCloses, true},
    {"reset after the request", SilentCase::TestResets, true},
    {"held open without an answer", SilentCase::TestHolds, false},
};

TEST_F(AddressPanel, ASiteThatNeverAnswersEndsInTheFailureTextWithinTheBound) {
    // All sites at once, each with a lookup and a status label of its own,
    // so that the test waits for the bound once.
    struct Lookup {
        const SilentCase* c;
        std::unique_ptr<NginxServer> nginx;
        std::unique_ptr<SilentSite> site;
        std::unique_ptr<QLabel> label;
        std::unique_ptr<AddressLookup> lookup;
        std::unique_ptr<LookupEvents> events;
    };
    std::vector<Lookup> lookups;
    QElapsedTimer clock;
    clock.start();
    for (const SilentCase& c : kSilentSites) {
        Lookup& l = lookups.emplace_back();
        l.c = &c;
        QString host;
        if (c.server == SilentCase::NginxDrops) {
            // 444: nginx closes the connection without sending anything.
            l.nginx = std::make_unique<NginxServer>(QStringLiteral("location = /ip.asp { return 444; }"),
                                                    kLookupLog);
            QString why;
            ASSERT_TRUE(l.nginx->Start(&why)) << why.toStdString();
            host = l.nginx->Host();
        } else {
            const auto end = c.server == SilentCase::TestCloses   ? SilentSite::End::Close
                             : c.server == SilentCase::TestResets ? SilentSite::End::Reset
                                                                  : SilentSite::End::Never;
            l.site = std::make_unique<SilentSite>(end);
            ASSERT_TRUE(l.site->Listen()) << c.name;
            host = l.site->Host();
        }
        // The page's address is taken when the lookup starts.
        SetWebSiteHost(host);
        l.label = std::make_unique<QLabel>();
        l.label->setTextFormat(Qt::PlainText);
        l.lookup = std::make_unique<AddressLookup>(l.label.get());
        ASSERT_TRUE(l.lookup->HttpIP) << c.name;
        l.events = std::make_unique<LookupEvents>(l.lookup->HttpIP.get());
        ASSERT_TRUE(l.lookup->Start()) << c.name;
        l.label->setText(kObtaining);
    }

    const auto bound = std::chrono::milliseconds(AddressLookup::kGiveUpAfter).count();
    // Generous beyond the bound, for a loaded machine.
    const int waitMs = int(bound) + 15000;
    const bool allFailed = QTest::qWaitFor(
        [&] {
            return std::all_of(lookups.begin(), lookups.end(),
                               [](const Lookup& l) { return l.label->text() != kObtaining; });
        },
        waitMs);
    EXPECT_TRUE(allFailed) << "still obtaining after " << clock.elapsed() << " ms";

    for (const Lookup& l : lookups) {
        const SilentCase& c = *l.c;
        const int requests = l.nginx ? int(l.nginx->AccessLog().size()) : l.site->requests;
        EXPECT_EQ(requests, 1) << c.name;
        EXPECT_EQ(l.label->text(), kFailure) << c.name;
        EXPECT_FALSE(ShowsHand(l.label.get())) << c.name;
        // The panel gave up and ended the transfer (Action 7); the control
        // itself reported nothing final.
        QStringList expected = {QStringLiteral("Action 1")};
        if (c.ends)
            expected << QStringLiteral("Connection to host closed...");
        expected << QStringLiteral("Action 7");
        EXPECT_EQ(l.events->events, expected) << c.name << ": " << l.events->events.join(", ").toStdString();
    }
}

} // namespace

#include "address_lookup_test.moc"
