// Whole sessions between a host behind NAT A and a partner behind NAT B, the
// real transit relay between them: session_netns.sh keeps the namespaces up
// for the suite, and each side is a session_peer (the program's Connection,
// headless) run inside its namespace and driven through stdin and stdout.
#include "secure/codewords.h"
#include "session/connection.h"
#include "session/invitation.h"
#include "session/relaytoken.h"

#include "support/waituntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

using harlune_test::WaitUntil;

// Set by CMake: the programs run inside the namespaces.
constexpr const char* kSessionPeerPath = SESSION_PEER_PATH;
constexpr const char* kRelayPeerPath = RELAY_PEER_PATH;

// The layout's fixed addresses (session_netns.sh).
const QString kRelay = QStringLiteral("198.51.100.1:4001");
const QString kHostOuterV4 = QStringLiteral("198.51.100.2");
const QString kHostV6 = QStringLiteral("2001:db8:a::10");
const QString kPartnerV4 = QStringLiteral("10.2.0.10");

// Bounds on waiting, none of them a goal: the namespaces and the relay start
// within seconds, a session is made in a few round trips.
constexpr int kLabStartMs = 60000;
constexpr int kCommandMs = 30000;
// Upper bounds only: a wait ends as soon as its line comes. Programs built
// with the sanitizers start and answer several times slower.
constexpr int kEventMs = 40000;
// A partner that finds nobody at the relay hears it after its wait there,
// with room for a slow machine.
constexpr int kNobodyCameMs = Connection::kPartnerRelayWaitMs + 40000;
// A raw dial that shares the session's room waits this long at the relay.
constexpr int kIntruderWaitMs = 3000;
// Delay netem adds to the relay's links as they send, where the kernel has it.
constexpr int kLinkDelayMs = 20;
// Samples per figure: sessions made per path, pictures sent per session.
constexpr int kConnectSamples = 3;
constexpr int kPixSamples = 15;
// A card table's picture, as the card codec makes them.
constexpr int kPixBytes = 30000;

QElapsedTimer& Clock() {
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock;
}

double NowMs() {
    return static_cast<double>(Clock().nsecsElapsed()) / 1e6;
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A process whose stdout is read line by line, each line stamped as it came.
class LineProcess {
public:
    struct Line {
        QString text;
        double atMs;
    };

    LineProcess() {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { Take(); });
        QObject::connect(&process_, &QProcess::readyReadStandardError,
                         [this] { errors_ += process_.readAllStandardError(); });
    }
    ~LineProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.closeWriteChannel();
            if (!process_.waitForFinished(3000)) {
                process_.kill();
                process_.waitForFinished(3000);
            }
        }
    }

    void Start(const QString& program, const QStringList& args) { process_.start(program, args); }
    QProcess& process() { return process_; }

    void Send(const QString& command) { process_.write(command.toUtf8() + '\n'); }

    // The next line after those taken already that starts with `prefix`;
    // the lines before it are passed over.
    std::optional<Line> Next(const QString& prefix, int timeoutMs = kEventMs) {
        std::optional<Line> found;
        WaitUntil(
            [&] {
                for (; cursor_ < lines_.size(); ++cursor_)
                    if (lines_[cursor_].text.startsWith(prefix)) {
                        found = lines_[cursor_++];
                        return true;
                    }
                return process_.state() == QProcess::NotRunning && !process_.bytesAvailable();
            },
            timeoutMs);
        return found;
    }
    // The first line so far that starts with `prefix`, wherever the cursor is.
    std::optional<Line> First(const QString& prefix) const {
        for (const Line& l : lines_)
            if (l.text.startsWith(prefix))
                return l;
        return std::nullopt;
    }
    // Whether any line so far starts with `prefix`.
    bool Said(const QString& prefix) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& l) { return l.text.startsWith(prefix); });
    }
    QString Transcript() const {
        QString all;
        for (const Line& l : lines_)
            all += l.text + QLatin1Char('\n');
        return all + QString::fromUtf8(errors_.right(4000));
    }

private:
    void Take() {
        const double at = NowMs();
        pending_ += process_.readAllStandardOutput();
        qsizetype end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            lines_.push_back({QString::fromUtf8(pending_.left(end)), at});
            pending_.remove(0, end + 1);
        }
    }

    QProcess process_;
    QByteArray pending_;
    QByteArray errors_;
    std::vector<Line> lines_;
    size_t cursor_ = 0;
};

// The namespaces, the relay and its capture, up for the whole suite.
class Lab {
public:
    // Empty when it is up; otherwise why not (a skip starts with "SKIP").
    QString Start() {
        if (geteuid() != 0)
            return QStringLiteral("SKIP: network namespaces need root; run ctest as root for the relayed "
                                  "session tests");
        const QString script =
            qEnvironmentVariable("HARLUNE_SOURCE_DIR") + QStringLiteral("/tests/relay/session_netns.sh");
        if (!QFile::exists(script))
            return QStringLiteral("no script at ") + script;
        if (!out_.isValid())
            return QStringLiteral("no temporary folder");
        script_.Start(QStringLiteral("bash"), {script, out_.path(), QString::number(kLinkDelayMs)});
        const auto ready = script_.Next(QStringLiteral("ready "), kLabStartMs);
        if (!ready) {
            const auto skip = script_.Next(QStringLiteral("SKIP"), 0);
            return skip ? skip->text
                        : QStringLiteral("the namespaces did not come up:\n") + script_.Transcript();
        }
        const QStringList words = ready->text.split(QLatin1Char(' '));
        tag_ = words.value(1);
        delayMs_ = words.value(3).toInt();
        return {};
    }

    QString Ns(const char* name) const { return tag_ + QLatin1Char('-') + QLatin1String(name); }
    int DelayMs() const { return delayMs_; }
    QString File(const QString& name) const { return QDir(out_.path()).filePath(name); }
    QString Transcript() const { return script_.Transcript(); }

    // A command to the script; true once it answered `answer`.
    bool Command(const QString& command, const QString& answer) {
        script_.Send(command);
        const auto line = script_.Next(QStringLiteral(""), kCommandMs);
        return line && line->text == answer;
    }

private:
    QTemporaryDir out_;
    LineProcess script_;
    QString tag_;
    int delayMs_ = 0;
};

std::unique_ptr<LineProcess> RunIn(const QString& ns, const QString& program, const QStringList& args) {
    auto process = std::make_unique<LineProcess>();
    process->Start(QStringLiteral("ip"),
                   QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, program} + args);
    return process;
}

QByteArray RandomRoom() {
    QByteArray room(Invitation::kRoomBytes, '\0');
    for (char& c : room)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return room;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class SessionNetnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab_ = new Lab;
        why_ = lab_->Start();
        if (!why_.isEmpty()) {
            delete lab_;
            lab_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete lab_;
        lab_ = nullptr;
    }
    void SetUp() override {
        if (why_.startsWith(QLatin1String("SKIP")))
            GTEST_SKIP() << why_.toStdString();
        ASSERT_TRUE(lab_) << why_.toStdString();
    }

    // A host in A that waits here and at the relay; its first link.
    std::unique_ptr<LineProcess> StartHost(const QString& address, QString* link) {
        auto host =
            RunIn(lab_->Ns("a"), QString::fromUtf8(kSessionPeerPath),
                  {QStringLiteral("host"), QStringLiteral("--relay"), kRelay, QStringLiteral("--address"),
                   address, QStringLiteral("--nick"), QStringLiteral("AliceHostNick")});
        const auto line = host->Next(QStringLiteral("link "));
        *link = line ? line->text.mid(5) : QString();
        return host;
    }
    // A partner in B; `address` instead of the link's, when given.
    std::unique_ptr<LineProcess> StartPartner(const QString& link, const QString& address = {}) {
        QStringList args{QStringLiteral("partner"), link, QStringLiteral("--nick"),
                         QStringLiteral("BobPartnerNick")};
        if (!address.isEmpty())
            args << QStringLiteral("--address") << address;
        return RunIn(lab_->Ns("b"), QString::fromUtf8(kSessionPeerPath), args);
    }

    static Lab* lab_;
    static QString why_;
};
Lab* SessionNetnsTest::lab_ = nullptr;
QString SessionNetnsTest::why_;

// Both sides report a private session on `path`, each naming the other.
void ExpectSession(LineProcess& host, LineProcess& partner, const QString& path) {
    for (LineProcess* side : {&host, &partner}) {
        EXPECT_TRUE(side->Next(QStringLiteral("state Connected"))) << side->Transcript().toStdString();
        EXPECT_TRUE(side->Next(QStringLiteral("private 1"))) << side->Transcript().toStdString();
        const auto line = side->Next(QStringLiteral("path "));
        ASSERT_TRUE(line) << side->Transcript().toStdString();
        EXPECT_EQ(line->text, QStringLiteral("path ") + path) << side->Transcript().toStdString();
    }
    EXPECT_TRUE(host.Next(QStringLiteral("named BobPartnerNick"))) << host.Transcript().toStdString();
    EXPECT_TRUE(partner.Next(QStringLiteral("named AliceHostNick"))) << partner.Transcript().toStdString();
}

// A line each way, and a picture each way, arrive whole.
void ExpectChatAndPictures(LineProcess& host, LineProcess& partner, const QString& hostLine,
                           const QString& partnerLine) {
    partner.Send(QStringLiteral("chat ") + partnerLine);
    host.Send(QStringLiteral("chat ") + hostLine);
    const auto atHost = host.Next(QStringLiteral("chat "));
    ASSERT_TRUE(atHost) << host.Transcript().toStdString();
    EXPECT_TRUE(atHost->text.contains(partnerLine)) << atHost->text.toStdString();
    const auto atPartner = partner.Next(QStringLiteral("chat "));
    ASSERT_TRUE(atPartner) << partner.Transcript().toStdString();
    EXPECT_TRUE(atPartner->text.contains(hostLine)) << atPartner->text.toStdString();

    host.Send(QStringLiteral("pix 50000"));
    partner.Send(QStringLiteral("pix 1234"));
    EXPECT_TRUE(partner.Next(QStringLiteral("pix 50000"))) << partner.Transcript().toStdString();
    EXPECT_TRUE(host.Next(QStringLiteral("pix 1234"))) << host.Transcript().toStdString();
}

const QString kThroughRelay = QStringLiteral("Connected through the relay ") + kRelay;

TEST_F(SessionNetnsTest, RelayedSessionCarriesChatAndPicturesAndNoTypedText) {
    ASSERT_TRUE(lab_->Command(QStringLiteral("capture start relayed"), QStringLiteral("capture started")))
        << lab_->Transcript().toStdString();
    QString link;
    auto host = StartHost(kHostOuterV4, &link);
    ASSERT_FALSE(link.isEmpty()) << host->Transcript().toStdString();
    const std::optional<Invitation> invitation = Invitation::Parse(link);
    ASSERT_TRUE(invitation) << link.toStdString();
    EXPECT_EQ(invitation->relay, kRelay);
    ASSERT_EQ(invitation->room.size(), Invitation::kRoomBytes);

    // A's NAT drops the direct attempt; the relay carries the session.
    auto partner = StartPartner(link);
    ExpectSession(*host, *partner, kThroughRelay);
    ExpectChatAndPictures(*host, *partner, QStringLiteral("hostsecret plum kiwi 4711"),
                          QStringLiteral("partnersecret fig lime 0815"));

    // A stranger with the session's token waits at the relay and meets
    // nobody; the session goes on as before.
    auto intruder = RunIn(lab_->Ns("b"), QString::fromUtf8(kRelayPeerPath),
                          {QStringLiteral("dial"), kRelay, QString::fromLatin1(invitation->room.toHex()),
                           QStringLiteral("intruder line"), QString::number(kIntruderWaitMs)});
    ASSERT_TRUE(intruder->process().waitForFinished(kIntruderWaitMs + kEventMs));
    EXPECT_EQ(intruder->process().exitCode(), 1);
    EXPECT_TRUE(intruder->Said(QStringLiteral("failed WaitLimit: Nobody came to the relay")))
        << intruder->Transcript().toStdString();
    ExpectChatAndPictures(*host, *partner, QStringLiteral("after the stranger, from the host"),
                          QStringLiteral("after the stranger, from the partner"));
    for (LineProcess* side : {host.get(), partner.get()}) {
        EXPECT_FALSE(side->Said(QStringLiteral("broken"))) << side->Transcript().toStdString();
        EXPECT_FALSE(side->Said(QStringLiteral("left"))) << side->Transcript().toStdString();
    }

    partner->Send(QStringLiteral("quit"));
    ASSERT_TRUE(host->Next(QStringLiteral("left"))) << host->Transcript().toStdString();
    ASSERT_TRUE(lab_->Command(QStringLiteral("capture stop"), QStringLiteral("capture stopped")));

    // The relay's network saw the handshake line and the pictures' bulk, but
    // not one typed word, name or command.
    const QByteArray capture = ReadAll(lab_->File(QStringLiteral("relayed.pcap")));
    const QByteArray token = RelayToken(invitation->room);
    EXPECT_TRUE(capture.contains("please relay " + token + " for side ")) << "handshake line not captured";
    EXPECT_GT(capture.size(), 2 * (50000 + 1234)) << "the pictures did not cross the relay's network";
    for (const char* secret :
         {"hostsecret plum kiwi 4711", "partnersecret fig lime 0815", "after the stranger", "AliceHostNick",
          "BobPartnerNick", "MyNick", "RegChat", "PIX", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"})
        EXPECT_FALSE(capture.contains(secret)) << "in clear on the relay's network: " << secret;
    EXPECT_FALSE(capture.contains(invitation->code.toUtf8())) << "the session code crossed in clear";
}

TEST_F(SessionNetnsTest, WrongCodeEndsTheRelayedAttemptAndTheHostWaitsOn) {
    QString link;
    auto host = StartHost(kHostOuterV4, &link);
    std::optional<Invitation> wrong = Invitation::Parse(link);
    ASSERT_TRUE(wrong) << host->Transcript().toStdString();
    const QString rightCode = wrong->code;
    do
        wrong->code = secure::codewords::NewCode();
    while (wrong->code == rightCode);

    auto guesser = StartPartner(wrong->Link());
    const auto refused =
        guesser->Next(QStringLiteral("codeneeded "), kEventMs + Connection::kRelayHeadStartMs);
    ASSERT_TRUE(refused) << guesser->Transcript().toStdString();
    EXPECT_TRUE(refused->text.startsWith(QStringLiteral("codeneeded 1 The host refused the session code")))
        << refused->text.toStdString();
    EXPECT_TRUE(guesser->First(QStringLiteral("state Idle"))) << guesser->Transcript().toStdString();
    EXPECT_TRUE(host->Next(QStringLiteral("tries 1"))) << host->Transcript().toStdString();
    host->Send(QStringLiteral("status"));
    const auto status = host->Next(QStringLiteral("status "));
    ASSERT_TRUE(status) << host->Transcript().toStdString();
    EXPECT_EQ(status->text, QStringLiteral("status Waiting tries 1"));

    // Still at the relay with the same code and room: the right partner gets in.
    auto partner = StartPartner(link);
    ExpectSession(*host, *partner, kThroughRelay);
}

TEST_F(SessionNetnsTest, WrongRoomEndsInNobodyCame) {
    QString link;
    auto host = StartHost(kHostOuterV4, &link);
    std::optional<Invitation> wrong = Invitation::Parse(link);
    ASSERT_TRUE(wrong) << host->Transcript().toStdString();
    wrong->room = RandomRoom();

    // The direct attempt goes to the partner's own address and is refused at
    // once, so the relay alone decides (a dropped attempt would keep the
    // partner connecting until the system gives it up).
    auto partner = StartPartner(wrong->Link(), kPartnerV4);
    const auto failed = partner->Next(QStringLiteral("failed "), kNobodyCameMs);
    ASSERT_TRUE(failed) << partner->Transcript().toStdString();
    EXPECT_TRUE(failed->text.contains(QStringLiteral("Nobody came to the relay ") + kRelay))
        << failed->text.toStdString();
    EXPECT_TRUE(failed->text.contains(kPartnerV4 + QStringLiteral(" refused the connection")))
        << failed->text.toStdString();
    EXPECT_FALSE(partner->Said(QStringLiteral("state Connected"))) << partner->Transcript().toStdString();

    host->Send(QStringLiteral("status"));
    const auto status = host->Next(QStringLiteral("status "));
    ASSERT_TRUE(status) << host->Transcript().toStdString();
    EXPECT_EQ(status->text, QStringLiteral("status Waiting tries 0"));
}

TEST_F(SessionNetnsTest, ADroppedDirectAttemptEndsWhenTheRelayHasFailedToo) {
    QString link;
    auto host = StartHost(kHostOuterV4, &link);
    std::optional<Invitation> wrong = Invitation::Parse(link);
    ASSERT_TRUE(wrong) << host->Transcript().toStdString();
    wrong->room = RandomRoom();

    // NAT A drops the direct attempt without a word; once the relay has
    // failed, the partner stops waiting for it too and says why for both.
    auto partner = StartPartner(wrong->Link());
    const auto failed = partner->Next(QStringLiteral("failed "), kNobodyCameMs);
    ASSERT_TRUE(failed) << partner->Transcript().toStdString();
    EXPECT_TRUE(failed->text.contains(QStringLiteral("Nobody came to the relay ") + kRelay))
        << failed->text.toStdString();
    EXPECT_TRUE(failed->text.contains(kHostOuterV4 + QStringLiteral(" did not answer")))
        << failed->text.toStdString();
}

TEST_F(SessionNetnsTest, KillingTheRelayEndsTheSessionWithItsWords) {
    QString link;
    auto host = StartHost(kHostOuterV4, &link);
    auto partner = StartPartner(link);
    ExpectSession(*host, *partner, kThroughRelay);

    ASSERT_TRUE(lab_->Command(QStringLiteral("relay kill"), QStringLiteral("relay killed")))
        << lab_->Transcript().toStdString();
    for (LineProcess* side : {host.get(), partner.get()}) {
        const auto broken = side->Next(QStringLiteral("broken "));
        ASSERT_TRUE(broken) << side->Transcript().toStdString();
        EXPECT_TRUE(broken->text.startsWith(QStringLiteral("broken the relay ") + kRelay +
                                            QStringLiteral(" dropped the session (")))
            << broken->text.toStdString();
        EXPECT_TRUE(side->Next(QStringLiteral("left"))) << side->Transcript().toStdString();
    }
    EXPECT_TRUE(partner->Next(QStringLiteral("state Idle"))) << partner->Transcript().toStdString();
    EXPECT_TRUE(host->Next(QStringLiteral("state Rehosting"))) << host->Transcript().toStdString();
    ASSERT_TRUE(lab_->Command(QStringLiteral("relay start"), QStringLiteral("relay started")))
        << lab_->Transcript().toStdString();
}

TEST_F(SessionNetnsTest, Ipv6DirectPathWinsOverTheRelay) {
    QString link;
    auto host = StartHost(kHostV6, &link);
    ASSERT_TRUE(link.startsWith(QStringLiteral("harlune://[") + kHostV6 + QStringLiteral("]/")))
        << link.toStdString();
    ASSERT_TRUE(link.contains(QStringLiteral("relay="))) << link.toStdString();
    auto partner = StartPartner(link);
    ExpectSession(*host, *partner, QStringLiteral("Connected directly"));
    ExpectChatAndPictures(*host, *partner, QStringLiteral("over six from the host"),
                          QStringLiteral("over six from the partner"));
}

struct PathFigures {
    std::vector<double> connectMs; // from the partner's arrival to its Connected
    std::vector<double> pixMs;     // from queueing a picture to its arrival
};

// Sessions on one path: the partner's connect time and pictures from host to partner.
void Measure(const std::function<std::unique_ptr<LineProcess>(QString*)>& startHost,
             const std::function<std::unique_ptr<LineProcess>(const QString&)>& startPartner,
             const QString& path, PathFigures* figures) {
    for (int session = 0; session < kConnectSamples; ++session) {
        QString link;
        auto host = startHost(&link);
        ASSERT_FALSE(link.isEmpty()) << host->Transcript().toStdString();
        auto partner = startPartner(link);
        ExpectSession(*host, *partner, path);
        const auto start = partner->First(QStringLiteral("state Connecting"));
        const auto made = partner->First(QStringLiteral("state Connected"));
        ASSERT_TRUE(start && made) << partner->Transcript().toStdString();
        figures->connectMs.push_back(made->atMs - start->atMs);
        for (int i = 0; i < kPixSamples; ++i) {
            const double sent = NowMs();
            host->Send(QStringLiteral("pix %1").arg(kPixBytes));
            const auto arrived = partner->Next(QStringLiteral("pix "));
            ASSERT_TRUE(arrived) << partner->Transcript().toStdString();
            ASSERT_EQ(arrived->text, QStringLiteral("pix %1").arg(kPixBytes));
            figures->pixMs.push_back(arrived->atMs - sent);
        }
    }
}

TEST_F(SessionNetnsTest, FiguresThroughTheRelayAgainstTheDirectPath) {
    PathFigures direct, relayed;
    Measure([&](QString* link) { return StartHost(kHostV6, link); },
            [&](const QString& link) { return StartPartner(link); }, QStringLiteral("Connected directly"),
            &direct);
    // The partner's direct attempt goes to its own address, where nobody
    // listens: refused at once, it sends the partner to the relay without
    // the head start, so the time counts from the partner's arrival there.
    Measure([&](QString* link) { return StartHost(kHostOuterV4, link); },
            [&](const QString& link) { return StartPartner(link, kPartnerV4); }, kThroughRelay, &relayed);
    const double directPix = Median(direct.pixMs), relayPix = Median(relayed.pixMs);
    const double directConnect = Median(direct.connectMs), relayConnect = Median(relayed.connectMs);
    // netem delays the relay's sending on both its links: B to the relay and
    // back, or A to the relay and back, takes one delay more.
    const int relayRoundTrip = lab_->DelayMs();
    RecordProperty("link_delay_ms", relayRoundTrip);
    RecordProperty("pix_bytes", kPixBytes);
    RecordProperty("pix_direct_median_ms", QString::number(directPix, 'f', 2).toStdString());
    RecordProperty("pix_relay_median_ms", QString::number(relayPix, 'f', 2).toStdString());
    RecordProperty("connect_direct_median_ms", QString::number(directConnect, 'f', 2).toStdString());
    RecordProperty("connect_relay_median_ms", QString::number(relayConnect, 'f', 2).toStdString());
    std::printf("figures (added round trip to the relay: %d ms)\n"
                "  picture of %d bytes, queued to arrived, median of %zu: direct %.2f ms, relay %.2f ms, "
                "relay - direct %.2f ms (goal: within 100 ms)\n"
                "  connect, partner arrives to Connected, median of %zu: direct %.2f ms, relay %.2f ms, "
                "relay - direct %.2f ms (goal: at most one round trip to the relay more)\n",
                relayRoundTrip, kPixBytes, direct.pixMs.size(), directPix, relayPix, relayPix - directPix,
                direct.connectMs.size(), directConnect, relayConnect, relayConnect - directConnect);
    std::fflush(stdout);
    EXPECT_EQ(direct.pixMs.size(), static_cast<size_t>(kConnectSamples * kPixSamples));
    EXPECT_EQ(relayed.pixMs.size(), static_cast<size_t>(kConnectSamples * kPixSamples));
}

} // namespace
