// Card sharing where a screen cast stands in for the screen (Wayland), against
// a screen-cast portal of the test's own on a private D-Bus daemon: what the
// user sees when the portal is missing, when the chooser is cancelled, or when
// the stream breaks; the restore token kept in the settings; Stop Sending
// while the desktop's chooser is open. Pictures themselves need a desktop and
// are tested on one in tests/wayland.
#include "cardpair.h"
#include "wayland/privatebus.h"

#include "platform/portalscreensource.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSignalSpy>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper bound in milliseconds for each wait on a portal answer or a chat line.
constexpr int kAnswerMs = 10000;
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
// Text ExpectNotSending requires on A's sending label.
const QString kNotSending = QStringLiteral("Currently Not Sending Cards");

// One entry of Start's streams list: a node id and its properties, marshalled as a D-Bus structure
// by the operators below.
struct StreamEntry {
    quint32 node = 0;
    QVariantMap properties;
};

} // namespace

// Lets QVariant carry StreamEntry. SetUp also registers it, and its list, with the D-Bus type
// system before any Start reply is built.
Q_DECLARE_METATYPE(StreamEntry)

QDBusArgument& operator<<(QDBusArgument& arg, const StreamEntry& s) {
    arg.beginStructure();
    arg << s.node << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, StreamEntry& s) {
    arg.beginStructure();
    arg >> s.node >> s.properties;
    arg.endStructure();
    return arg;
}

namespace {

// The screen-cast portal as a desktop exports it, far enough for a client to
// get through CreateSession, SelectSources and Start to OpenPipeWireRemote.
// The descriptor it hands out leads to a socket the test holds, where no
// PipeWire answers.
class FakeScreenCastPortal : public QDBusVirtualObject {
public:
    // How SelectSources answers. Choose gives response code 0. Cancel gives code 1. Hang returns
    // the request path but never sends a Response, as if the chooser stayed open.
    enum class Chooser { Choose, Cancel, Hang };

    // clientEnd_ goes to the client through OpenPipeWireRemote, and testEnd_ stays here. If
    // socketpair fails, both stay -1.
    explicit FakeScreenCastPortal(QDBusConnection bus) : bus_(std::move(bus)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            clientEnd_ = fds[0];
            testEnd_ = fds[1];
        }
    }
    // Closes the test's end unless already closed, then the client's end.
    ~FakeScreenCastPortal() override {
        CloseStreamSocket();
        if (clientEnd_ >= 0)
            ::close(clientEnd_);
    }

    // Returns no introspection data; handleMessage answers every call by member name alone.
    QString introspect(const QString&) const override { return {}; }

    // Records every member called, in order. It answers by name whatever the interface or path,
    // and returns true so each message counts as handled.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override {
        calls.append(m.member());
        const QString member = m.member();
        if (member == QLatin1String("GetAll")) {
            QVariantMap props;
            // Fixed property values returned for any GetAll.
            props.insert(QStringLiteral("version"), QVariant::fromValue<quint32>(4));
            props.insert(QStringLiteral("AvailableSourceTypes"), QVariant::fromValue<quint32>(3));
            props.insert(QStringLiteral("AvailableCursorModes"), QVariant::fromValue<quint32>(1));
            bus_.send(m.createReply(QVariant::fromValue(props)));
        } else if (member == QLatin1String("CreateSession")) {
            // CreateSession's options are its first argument. The session handle is built from the
            // client's session_handle_token under kPortalPath/session/test/.
            const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(0));
            QVariantMap results;
            results.insert(QStringLiteral("session_handle"),
                           kPortalPath + QStringLiteral("/session/test/") +
                               options.value(QStringLiteral("session_handle_token")).toString());
            Answer(m, options, 0, results);
        } else if (member == QLatin1String("SelectSources")) {
            // SelectSources's options come second, after the session handle. The offered restore
            // token is recorded, and it is empty when none was sent.
            const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(1));
            tokensOffered.append(options.value(QStringLiteral("restore_token")).toString());
            if (chooser == Chooser::Hang) {
                // Only the reply goes out, so the client waits for a Response that never comes
                // until it closes the request.
                bus_.send(m.createReply(QVariant::fromValue(QDBusObjectPath(RequestPath(m, options)))));
                return true;
            }
            Answer(m, options, chooser == Chooser::Cancel ? 1 : 0, {});
        } else if (member == QLatin1String("Start")) {
            // Start's options are its third argument. Each Start returns one stream, node 42, and
            // a new restore token: token-1 on the first Start, token-2 on the second.
            const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(2));
            QVariantMap results;
            results.insert(QStringLiteral("streams"), QVariant::fromValue(QList<StreamEntry>{{42, {}}}));
            results.insert(QStringLiteral("restore_token"), QStringLiteral("token-%1").arg(++starts));
            Answer(m, options, 0, results);
        } else if (member == QLatin1String("OpenPipeWireRemote")) {
            // The client receives its end of the socket pair; nothing on the test's end ever reads
            // what arrives.
            bus_.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(clientEnd_))));
        } else {
            // Close of a request or a session.
            if (m.isReplyRequired())
                bus_.send(m.createReply());
        }
        return true;
    }

    // Ends the stream's connection as a crashing PipeWire would.
    void CloseStreamSocket() {
        // Safe to call twice: after the first close the -1 guard skips it, and the destructor
        // calls it again.
        if (testEnd_ >= 0)
            ::close(testEnd_);
        testEnd_ = -1;
    }

    // Read at each SelectSources, so a test sets it before starting the cast.
    Chooser chooser = Chooser::Choose;
    // Every member name received, in arrival order. Tests search it for SelectSources and Close.
    QStringList calls;
    QStringList tokensOffered;
    // Counts Start calls and numbers the tokens handed out.
    int starts = 0;

private:
    // Follows the portal's request-path convention. It takes the sender's unique name, drops the
    // leading ':' and turns '.' into '_', then appends handle_token. Example: sender ':1.7' with
    // token 'abc' gives kPortalPath/request/1_7/abc.
    static QString RequestPath(const QDBusMessage& m, const QVariantMap& options) {
        QString sender = m.service();
        sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
        return kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') +
               options.value(QStringLiteral("handle_token")).toString();
    }

    // The method reply carrying the request path is sent before the Response signal on that path.
    // The client thus gets the path ahead of the answer with code and results.
    void Answer(const QDBusMessage& m, const QVariantMap& options, quint32 code, const QVariantMap& results) {
        const QString request = RequestPath(m, options);
        bus_.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QDBusMessage response =
            QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"), "Response");
        response << code << results;
        bus_.send(response);
    }

    QDBusConnection bus_;
    int clientEnd_ = -1;
    int testEnd_ = -1;
};

class CardsOnScreenCast : public CardPair {
protected:
    // Skips when no dbus-daemon is installed and fails when it does not start. Only then is the
    // pair built and the stored restore token cleared, so each test begins without one.
    void SetUp() override {
        qDBusRegisterMetaType<StreamEntry>();
        qDBusRegisterMetaType<QList<StreamEntry>>();
        if (!bus_.HaveDaemon())
            GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        ASSERT_TRUE(bus_.IsUp()) << "the private dbus-daemon did not start";
        CardPair::SetUp();
        SetSettingValue(PortalScreenSource::kTokenSection, PortalScreenSource::kTokenKey, QString());
    }

    // Puts the portal on the bus; until then none is there.
    FakeScreenCastPortal& RunPortal() {
        // The portal gets its own connection, separate from the client's, so every call crosses
        // the private daemon.
        portalBus_ = bus_.Connect(QStringLiteral("harlune-portal"));
        portal_ = std::make_unique<FakeScreenCastPortal>(portalBus_);
        EXPECT_TRUE(portalBus_.registerVirtualObject(kPortalPath, portal_.get(), QDBusConnection::SubPath));
        EXPECT_TRUE(portalBus_.registerService(kService));
        return *portal_;
    }
    // The pair, and with it A's cast, is torn down before the portal leaves the bus. Unregistering
    // happens only if RunPortal ran.
    void TearDown() override {
        CardPair::TearDown();
        if (portal_) {
            portalBus_.unregisterService(kService);
            portalBus_.unregisterObject(kPortalPath, QDBusConnection::UnregisterTree);
        }
        portal_.reset();
    }

    // A's card sharing takes a screen cast on the private bus.
    PortalScreenSource* GiveACast() {
        // The test keeps the pointer only to watch the cast's state and signals.
        auto* cast = new PortalScreenSource(bus_.Connect(QStringLiteral("harlune-client")));
        A->cards->UseScreenCast(cast);
        EXPECT_TRUE(A->cards->UsesScreenCast());
        return cast;
    }

    // Pumps the event loop until the side has at least n lines or kAnswerMs passes. Returns
    // whether the count was reached.
    bool WaitForLines(const Side& side, std::size_t n) {
        return QTest::qWaitFor([&] { return side.lines.size() >= n; }, kAnswerMs);
    }

    // Nothing of A's screen goes: no target window, no picker, sending off.
    void ExpectNotSending() {
        EXPECT_FALSE(A->cards->bSending);
        EXPECT_EQ(A->lblSending->text(), kNotSending);
        EXPECT_EQ(TextColour(A->lblSending), QColor(128, 0, 0));
        EXPECT_EQ(A->cards->TargetWindow(), nullptr);
        EXPECT_EQ(A->cards->RegionPicker(), nullptr);
        // With sending off, a forced update must queue no frame.
        A->cards->ForceUpdate();
        EXPECT_TRUE(A->queued.empty());
    }

    PrivateBus bus_;
    // Holds an unconnected default until RunPortal replaces it.
    QDBusConnection portalBus_{QString()};
    std::unique_ptr<FakeScreenCastPortal> portal_;
};

// No portal is registered, so the request fails. The extra 200 ms after the first line shows the
// reason is written only once.
TEST_F(CardsOnScreenCast, MissingPortalLeavesSendingOffAndSaysWhyOnce) {
    PortalScreenSource* cast = GiveACast();
    A->cards->SetTargetAreaAndSend();
    // The portal is asked from the event loop; nothing waits inside the command.
    EXPECT_EQ(cast->CurrentState(), PortalScreenSource::State::Negotiating);
    EXPECT_TRUE(A->lines.empty());
    ASSERT_TRUE(WaitForLines(*A, 1));
    QTest::qWait(200);
    ASSERT_EQ(A->lines.size(), 1u);
    EXPECT_EQ(A->lines[0],
              (ChatLine{QStringLiteral("*No cards are sent: The desktop offers no screen-sharing portal "
                                       "(xdg-desktop-portal is not running)."),
                        CardSharing::kDarkRed, false}));
    EXPECT_EQ(cast->CurrentState(), PortalScreenSource::State::Idle);
    ExpectNotSending();
    EXPECT_TRUE(B->lines.empty()) << "the partner hears nothing of it";
}

// The first SelectSources offers an empty token because SetUp cleared it. A second Set Target
// after a cancel asks the portal again and gets the same message.
TEST_F(CardsOnScreenCast, CancelledChooserLeavesSendingOffAndTheNextTryAsksAgain) {
    FakeScreenCastPortal& portal = RunPortal();
    portal.chooser = FakeScreenCastPortal::Chooser::Cancel;
    GiveACast();
    A->cards->SetTargetAreaAndSend();
    ASSERT_TRUE(WaitForLines(*A, 1));
    EXPECT_EQ(A->lines[0],
              (ChatLine{QStringLiteral(
                            "*No cards are sent: Screen sharing was cancelled in the desktop's chooser."),
                        CardSharing::kDarkRed, false}));
    ExpectNotSending();
    EXPECT_EQ(portal.tokensOffered, QStringList{QString()});

    A->cards->SetTargetAreaAndSend();
    ASSERT_TRUE(WaitForLines(*A, 2));
    EXPECT_EQ(portal.tokensOffered.size(), 2);
    EXPECT_EQ(A->lines[1], A->lines[0]);
    ExpectNotSending();
}

// A stored token is offered at the first start. Each Start's new token replaces the stored one,
// and the next start offers that one.
TEST_F(CardsOnScreenCast, EveryStartKeepsTheNewTokenAndTheNextStartOffersIt) {
    FakeScreenCastPortal& portal = RunPortal();
    SetSettingValue(PortalScreenSource::kTokenSection, PortalScreenSource::kTokenKey,
                    QStringLiteral("from-last-run"));
    PortalScreenSource* cast = GiveACast();
    QSignalSpy started(cast, &PortalScreenSource::started);
    A->cards->SetTargetAreaAndSend();
    ASSERT_TRUE(started.wait(kAnswerMs));
    EXPECT_EQ(portal.tokensOffered, QStringList{QStringLiteral("from-last-run")});
    EXPECT_EQ(SettingValue(PortalScreenSource::kTokenSection, PortalScreenSource::kTokenKey, QString()),
              QStringLiteral("token-1"));
    // Streaming, but no picture has come: no picker yet, sending stays off.
    EXPECT_EQ(A->cards->RegionPicker(), nullptr);
    // Sending turns on only with the first picture, and the fake stream never delivers one.
    EXPECT_FALSE(A->cards->bSending);

    // Stop Sending ends the cast; the next Set Target offers the new token.
    A->cards->StopSending();
    EXPECT_EQ(cast->CurrentState(), PortalScreenSource::State::Idle);
    A->cards->SetTargetAreaAndSend();
    ASSERT_TRUE(started.wait(kAnswerMs));
    EXPECT_EQ(portal.tokensOffered,
              (QStringList{QStringLiteral("from-last-run"), QStringLiteral("token-1")}));
    EXPECT_EQ(SettingValue(PortalScreenSource::kTokenSection, PortalScreenSource::kTokenKey, QString()),
              QStringLiteral("token-2"));
    // No failure line may appear across both starts.
    for (const ChatLine& line : A->lines)
        EXPECT_NE(line.text.left(20), QStringLiteral("*No cards are sent: ")) << qPrintable(line.text);
}

// The stream never yields a picture. After kFirstPictureHintMs one hint is written, no second
// follows, and the cast keeps streaming.
TEST_F(CardsOnScreenCast, WaitingForTheFirstPictureSaysWhatItWaitsForOnce) {
    RunPortal();
    PortalScreenSource* cast = GiveACast();
    QSignalSpy started(cast, &PortalScreenSource::started);
    A->cards->SetTargetAreaAndSend();
    ASSERT_TRUE(started.wait(kAnswerMs));
    EXPECT_TRUE(A->lines.empty());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !A->lines.empty(); }, CardSharing::kFirstPictureHintMs + kAnswerMs));
    EXPECT_EQ(A->lines[0],
              (ChatLine{QStringLiteral("*The desktop has sent no picture of the screen yet; it sends one "
                                       "when something on the screen changes."),
                        CardSharing::kDarkRed, false}));
    QTest::qWait(300);
    EXPECT_EQ(A->lines.size(), 1u);
    EXPECT_EQ(cast->CurrentState(), PortalScreenSource::State::Streaming) << "the cast goes on waiting";
    ExpectNotSending();
}

// Closing the test's end of the socket pair breaks the stream. The failure line only has to
// mention the screen stream.
TEST_F(CardsOnScreenCast, BrokenStreamStopsTheCastAndSaysWhy) {
    FakeScreenCastPortal& portal = RunPortal();
    PortalScreenSource* cast = GiveACast();
    QSignalSpy started(cast, &PortalScreenSource::started);
    A->cards->SetTargetAreaAndSend();
    ASSERT_TRUE(started.wait(kAnswerMs));
    portal.CloseStreamSocket();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(A->lines.begin(), A->lines.end(),
                               [](const ChatLine& l) { return l.text.startsWith("*No cards are sent: "); });
        },
        kAnswerMs));
    // Cannot be end(): the wait above passed only once such a line existed.
    const auto line = std::find_if(A->lines.begin(), A->lines.end(), [](const ChatLine& l) {
        return l.text.startsWith("*No cards are sent: ");
    });
    EXPECT_TRUE(line->text.contains(QStringLiteral("screen stream"))) << qPrintable(line->text);
    EXPECT_EQ(line->colour, CardSharing::kDarkRed);
    EXPECT_FALSE(line->bold);
    EXPECT_EQ(cast->CurrentState(), PortalScreenSource::State::Idle);
    ExpectNotSending();
}

// Under Hang, a second Set Target must not reach SelectSources again. Stop Sending must then close
// the request and tell B.
TEST_F(CardsOnScreenCast, StopSendingWhileTheChooserIsOpenClosesItQuietly) {
    FakeScreenCastPortal& portal = RunPortal();
    portal.chooser = FakeScreenCastPortal::Chooser::Hang;
    PortalScreenSource* cast = GiveACast();
    A->cards->SetTargetAreaAndSend();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return portal.calls.contains(QStringLiteral("SelectSources")); }, kAnswerMs));
    // A second Set Target while the chooser is up asks nothing new.
    A->cards->SetTargetAreaAndSend();
    QTest::qWait(200);
    EXPECT_EQ(portal.calls.count(QStringLiteral("SelectSources")), 1);

    A->cards->StopSending();
    EXPECT_EQ(cast->CurrentState(), PortalScreenSource::State::Idle);
    // The chooser is taken away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal.calls.contains(QStringLiteral("Close")); }, kAnswerMs));
    // The partner hears that nothing comes, as after any Stop Sending.
    ASSERT_TRUE(WaitForLines(*B, 1));
    EXPECT_EQ(B->lines[0].text, QStringLiteral("*No longer receiving cards from remote user!"));
    QTest::qWait(300);
    // A gets no line, since stopping while the chooser is open is not treated as a failure.
    EXPECT_TRUE(A->lines.empty());
    ExpectNotSending();
}

} // namespace
