// A scripted session between two Connections over real TCP on 127.0.0.1 is
// recorded on the host; the tape, replayed, shows at every chosen moment the
// very pictures (pixel for pixel) and transcript lines that the live side
// showed then, going forwards, backwards and jumping about. Telling the
// partner about a recording, and a disk that fills up mid-session, are here
// too.
#include "session/framecodec.h"
#include "session/framesender.h"
#include "session/memorystream.h"
#include "session/messages.h"
#include "session/tapeplayer.h"
#include "session/taperecorder.h"
#include "support/waituntil.h"
#include "tapepair.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <random>

namespace {

using harlune_test::WaitUntil;
using Side = TapePlayer::Side;

// A picture of noise with a few steady blocks: `seed` decides the noise, so
// two seeds differ everywhere and a delta between them is as large as a
// keyframe, which makes the recorder write seek points.
QImage Noise(int w, int h, quint32 seed) {
    QImage img(w, h, QImage::Format_RGB32);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<quint32*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = 0xFF000000u | (rng() & 0xFFFFFFu);
    }
    return img;
}

// The same picture with one small block changed: a small delta.
QImage Touched(const QImage& base, int block, quint32 colour) {
    QImage img = base.copy();
    for (int y = 0; y < 16 && y < img.height(); ++y)
        for (int x = 0; x < 16; ++x)
            img.setPixel((block * 16 + x) % img.width(), y, colour);
    return img;
}

cardcodec::ImageView View(const QImage& img) {
    cardcodec::ImageView v;
    v.data = img.constBits();
    v.width = img.width();
    v.height = img.height();
    v.bytesPerLine = img.bytesPerLine();
    v.bytesPerPixel = 4;
    v.redOffset = 2;
    v.greenOffset = 1;
    v.blueOffset = 0;
    return v;
}

// One side's way of sending pictures: Frames (keyframes and deltas) or PIX.
struct Sender {
    explicit Sender(tapetest::Side& side) : side(side) {}
    void Frame(const QImage& img, bool keyframe = false) {
        std::string payload;
        const auto kind = encoder.Encode(View(img), keyframe, &payload);
        ASSERT_TRUE(kind == framecodec::Encoder::Kind::Keyframe || kind == framecodec::Encoder::Kind::Delta);
        side.connection.engine()->QueueFrame(messages::Frame(payload));
        last = img;
    }
    void Pix(const QImage& img) {
        side.connection.engine()->QueueFrame(messages::Pix(cardcodec::EncodeCardPayload(View(img))));
    }
    tapetest::Side& side;
    framecodec::Encoder encoder;
    QImage last;
};

struct Moment {
    std::uint32_t timeMs;
    QImage partner; // what the host's card window showed
    QImage own;     // what the client showed of the host's pictures
    QStringList transcript;
};

class TapeSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("session.harlunetape");
        recorder = std::make_unique<TapeRecorder>(pair.host.connection.engine());
        // Recorded from the first message, as with RecordSessions=1.
        QObject::connect(&pair.host.connection, &Connection::stateChanged, [this](Connection::State s) {
            if (s == Connection::State::Connected && !recorder->IsRecording())
                ASSERT_TRUE(recorder->Start(path, {QDateTime::currentDateTimeUtc(), "Ann", {}}));
        });
        ASSERT_TRUE(pair.Join());
        ASSERT_TRUE(WaitUntil([&] { return pair.host.connection.engine()->PartnerFeatures().frames; }));
        ASSERT_TRUE(WaitUntil([&] { return pair.client.connection.engine()->PartnerFeatures().frames; }));
    }

    // Waits until both receivers showed what they were sent and the host's
    // transcript holds `lines`, then notes the moment. The next step begins
    // once the recorder's clock has moved on, so nothing after it shares its
    // millisecond.
    void Note(int hostPictures, int clientPictures, int lines) {
        ASSERT_TRUE(WaitUntil([&] {
            return pair.host.pictures >= hostPictures && pair.client.pictures >= clientPictures &&
                   pair.host.transcript.size() >= lines;
        })) << "host pictures "
            << pair.host.pictures << " client pictures " << pair.client.pictures << " lines "
            << pair.host.transcript.size();
        const std::uint32_t t = recorder->ElapsedMs();
        moments.push_back({t, pair.host.shown, pair.client.shown, pair.host.transcript});
        ASSERT_TRUE(WaitUntil([&] { return recorder->ElapsedMs() > t; }));
    }

    void ExpectMoment(TapePlayer& player, const Moment& m) {
        const QImage partner = player.PictureAt(Side::Partner, m.timeMs);
        const QImage own = player.PictureAt(Side::Own, m.timeMs);
        EXPECT_EQ(partner.isNull(), m.partner.isNull()) << "at " << m.timeMs;
        EXPECT_TRUE(partner == m.partner) << "partner picture differs at " << m.timeMs;
        EXPECT_EQ(own.isNull(), m.own.isNull()) << "at " << m.timeMs;
        EXPECT_TRUE(own == m.own) << "own picture differs at " << m.timeMs;
        QStringList lines;
        for (std::size_t i = 0; i < player.LinesAt(m.timeMs); ++i)
            lines << player.Lines()[i].text;
        EXPECT_EQ(lines, m.transcript) << "at " << m.timeMs;
    }

    QTemporaryDir dir;
    QString path;
    tapetest::Pair pair;
    std::unique_ptr<TapeRecorder> recorder;
    std::vector<Moment> moments;
};

TEST_F(TapeSession, ReplayShowsWhatTheLiveSideShowedAtEveryMoment) {
    Sender cy(pair.client), ann(pair.host);
    // Cy asks for pictures with a Refresh; the answer is a keyframe.
    pair.client.connection.engine()->Bind(messages::kBindRefresh,
                                          [&](const QByteArray&) { cy.Frame(cy.last, true); });

    Note(0, 0, 1); // greeted: "*Connected and chatting with: Cy"
    pair.client.Say("hello Ann");
    pair.host.Say("hi Cy");
    Note(0, 0, 3);
    const QImage a = Noise(200, 120, 1);
    cy.Frame(a); // keyframe
    Note(1, 0, 3);
    cy.Frame(Touched(a, 2, 0xFF00FF00)); // small delta
    Note(2, 0, 3);
    ann.Pix(Noise(100, 60, 7)); // the host's own picture, as PIX
    Note(2, 1, 3);
    pair.host.Emote("Nice hand");
    cy.Frame(Touched(a, 5, 0xFFFF0000));
    Note(3, 1, 4);
    // Large deltas: seek points follow.
    for (quint32 i = 0; i < 6; ++i) {
        cy.Frame(Noise(200, 120, 100 + i));
        Note(4 + static_cast<int>(i), 1, 4);
    }
    // A Refresh from the host: a keyframe of the same picture.
    pair.host.connection.engine()->QueueSend(messages::Refresh());
    Note(10, 1, 4);
    // A new size is a keyframe again.
    const QImage small = Noise(160, 100, 42);
    cy.Frame(small);
    Note(11, 1, 4);
    cy.Frame(Touched(small, 1, 0xFF0000FF));
    pair.client.Emote("Cy raises");
    ann.Pix(Noise(80, 40, 9));
    Note(12, 2, 5);
    for (quint32 i = 0; i < 4; ++i) {
        cy.Frame(Touched(small, 2 + static_cast<int>(i), 0xFF123456 + i));
        Note(13 + static_cast<int>(i), 2, 5);
    }
    recorder->Stop();
    EXPECT_GT(recorder->SeekPointsWritten(), 0);

    TapePlayer player;
    ASSERT_TRUE(player.Open(path));
    EXPECT_EQ(player.reader().status(), TapeReader::Status::Complete)
        << player.reader().problem().toStdString();
    EXPECT_EQ(player.PartnerName(), "Cy");
    EXPECT_TRUE(player.HasPictures(Side::Partner));
    EXPECT_TRUE(player.HasPictures(Side::Own));
    int seekPoints = 0, partnerSeekPoints = 0;
    for (const auto& e : player.reader().entries()) {
        seekPoints += e.type == tape::RecordType::Seek;
        partnerSeekPoints += e.type == tape::RecordType::Seek && e.direction == 'I';
    }
    EXPECT_EQ(seekPoints, recorder->SeekPointsWritten());
    // Made from the picture the host's card receiver holds.
    EXPECT_GT(partnerSeekPoints, 0);

    for (const Moment& m : moments)
        ExpectMoment(player, m);
    for (auto it = moments.rbegin(); it != moments.rend(); ++it)
        ExpectMoment(player, *it);
    std::mt19937 rng(3);
    for (int i = 0; i < 40; ++i)
        ExpectMoment(player, moments[rng() % moments.size()]);
    // Before anything came nothing shows.
    TapePlayer fresh;
    ASSERT_TRUE(fresh.Open(path));
    EXPECT_TRUE(fresh.PictureAt(Side::Partner, 0).isNull() || fresh.FirstPictureTime() == 0);
}

// The host's own Frames, sent by the frame sender that keeps the picture of
// the last one (as the session window does), or queued by hand so that the
// recorder decodes them itself: either way its seek points of that side hold
// the picture the partner showed, and so does the replay at every moment.
class TapeSessionOwnFrames : public TapeSession, public ::testing::WithParamInterface<bool> {};

TEST_P(TapeSessionOwnFrames, ReplayShowsThePicturesThePartnerShowed) {
    const bool withFrameSender = GetParam();
    SessionEngine* engine = pair.host.connection.engine();
    std::unique_ptr<FrameSender> frames;
    Sender byHand(pair.host);
    QImage screen;
    if (withFrameSender) {
        frames = std::make_unique<FrameSender>(engine);
        engine->Bind(messages::kBindFrameAck, [&](const QByteArray&) { frames->FrameAcknowledged(); });
    }
    int shown = 0;
    auto send = [&](const QImage& picture) {
        if (withFrameSender) {
            // One Frame at a time: the last one is acknowledged first.
            ASSERT_TRUE(WaitUntil([&] { return frames->FramesUnacknowledged() == 0; }));
            screen = picture;
            const FrameSender::Grab grab = [&](const QRect& area) { return screen.copy(area); };
            ASSERT_EQ(frames->CaptureAndQueue(QRect(QPoint(0, 0), picture.size()), grab),
                      FrameSender::Outcome::Queued);
        } else {
            byHand.Frame(picture);
        }
        Note(0, ++shown, 1);
    };
    Note(0, 0, 1);
    const QImage a = Noise(200, 120, 11);
    send(a); // a keyframe
    send(Touched(a, 3, 0xFF00FF00));
    // Large deltas: seek points follow.
    for (quint32 i = 0; i < 6; ++i)
        send(Noise(200, 120, 200 + i));
    const QImage b = Noise(200, 120, 300);
    send(b);
    for (int i = 0; i < 3; ++i)
        send(Touched(b, i, 0xFF0000FF + static_cast<quint32>(i)));
    recorder->Stop();
    if (withFrameSender)
        EXPECT_EQ(frames->LastFrameSequence(), static_cast<std::uint32_t>(shown));

    TapePlayer player;
    ASSERT_TRUE(player.Open(path));
    EXPECT_EQ(player.reader().status(), TapeReader::Status::Complete)
        << player.reader().problem().toStdString();
    int ownSeekPoints = 0;
    for (const auto& e : player.reader().entries())
        ownSeekPoints += e.type == tape::RecordType::Seek && e.direction == 'O';
    EXPECT_GT(ownSeekPoints, 0);
    EXPECT_EQ(ownSeekPoints, recorder->SeekPointsWritten());
    for (const Moment& m : moments)
        ExpectMoment(player, m);
    for (auto it = moments.rbegin(); it != moments.rend(); ++it)
        ExpectMoment(player, *it);
    std::mt19937 rng(5);
    for (int i = 0; i < 30; ++i)
        ExpectMoment(player, moments[rng() % moments.size()]);
}

INSTANTIATE_TEST_SUITE_P(Senders, TapeSessionOwnFrames, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FrameSender") : std::string("QueuedByHand");
                         });

TEST_F(TapeSession, TheTapeHoldsEveryMessageOfBothDirectionsAsTheEngineSawThem) {
    pair.client.Say("one");
    pair.host.Say("two");
    Note(0, 0, 3);
    recorder->Stop();
    TapeReader reader;
    ASSERT_TRUE(reader.Open(path));
    QStringList commands;
    for (const auto& e : reader.entries())
        commands << QString(QLatin1Char(e.direction)) + QLatin1Char(' ') + QString::fromStdString(e.command);
    // Each side's greeting, then the two lines.
    EXPECT_TRUE(commands.contains("O mynick"));
    EXPECT_TRUE(commands.contains("O hello"));
    EXPECT_TRUE(commands.contains("I mynick"));
    EXPECT_TRUE(commands.contains("I hello"));
    EXPECT_TRUE(commands.contains("I regchat"));
    EXPECT_TRUE(commands.contains("O regchat"));
    for (const auto& e : reader.entries()) {
        if (e.command == "regchat" && e.direction == 'I')
            EXPECT_EQ(reader.Body(e), messages::RegChat("Cy", "one"));
        if (e.command == "regchat" && e.direction == 'O')
            EXPECT_EQ(reader.Body(e), messages::RegChat("Ann", "two"));
    }
    // Only its owner may read it: it holds the partner's cards and chat.
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The partner learns of a recording in the way it understands.
TEST(TapeNotices, APartnerIsToldOncePerStartAndStopInItsOwnProtocol) {
    for (const bool partnerGreets : {true, false}) {
        SCOPED_TRACE(partnerGreets ? "a copy of Harlune" : "a base-protocol partner");
        tapetest::Pair pair(partnerGreets);
        TapeRecorder ann(pair.host.connection.engine());
        TapeRecorder cy(pair.client.connection.engine());
        QSignalSpy heard(&cy, &TapeRecorder::partnerRecording);
        QList<QByteArray> commands;
        // What reaches the client, whatever is bound.
        pair.client.connection.engine()->SetTap([&](SessionEngine::Direction d, QByteArrayView m) {
            if (d == SessionEngine::Direction::In)
                commands << m.toByteArray();
        });
        ASSERT_TRUE(pair.Join());
        if (!partnerGreets) {
            // A base partner names itself only.
            pair.client.connection.engine()->QueueSend(messages::MyNick("Cy"));
        }
        ASSERT_TRUE(WaitUntil([&] { return pair.host.connection.engine()->MessagesTaken() > 0; }));
        ASSERT_TRUE(WaitUntil([&] { return pair.client.transcript.size() >= 1; }));
        QTemporaryDir dir;
        ASSERT_TRUE(ann.Start(dir.filePath("t.harlunetape"), {QDateTime::currentDateTimeUtc(), "Ann", "Cy"}));
        ann.Announce(true, "Ann");
        ann.Announce(false, "Ann");
        ann.Stop();
        const QString started = "*Ann started recording this session.";
        const QString stopped = "*Ann stopped recording this session.";
        if (partnerGreets) {
            ASSERT_TRUE(WaitUntil([&] { return heard.count() == 2; }));
            EXPECT_EQ(heard.at(0).at(0).toBool(), true);
            EXPECT_EQ(heard.at(0).at(1).toString(), "Ann");
            EXPECT_EQ(heard.at(1).at(0).toBool(), false);
            EXPECT_FALSE(pair.client.transcript.contains(started));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return pair.client.transcript.contains(stopped); }));
            EXPECT_EQ(pair.client.transcript.count(started), 1);
            EXPECT_EQ(pair.client.transcript.count(stopped), 1);
            EXPECT_EQ(heard.count(), 0);
            for (const QByteArray& m : commands)
                EXPECT_FALSE(m.contains("Recording")) << m.toStdString();
        }
        pair.client.connection.engine()->SetTap({});
        // Both notices are on the tape.
        TapePlayer player;
        ASSERT_TRUE(player.Open(dir.filePath("t.harlunetape")));
        QStringList texts;
        for (const auto& l : player.Lines())
            texts << l.text;
        // The stop notice leaves after the recording ended; it is on the tape as queued.
        EXPECT_TRUE(texts.contains("Ann stopped recording this session.")) << texts.join('|').toStdString();
    }
}

// A recording that cannot go on stops with its reason; the session does not.
TEST(TapeFaults, AFullDiskStopsTheRecordingAndTheSessionGoesOn) {
    tapetest::Pair pair;
    ASSERT_TRUE(pair.Join());
    ASSERT_TRUE(WaitUntil([&] { return pair.host.transcript.size() >= 1; }));
    QTemporaryDir dir;
    TapeRecorder recorder(pair.host.connection.engine());
    QSignalSpy failed(&recorder, &TapeRecorder::failed);
    ASSERT_TRUE(
        recorder.Start(dir.filePath("full.harlunetape"), {QDateTime::currentDateTimeUtc(), "Ann", "Cy"}));
    // The process may write no file beyond 4 KiB: the disk is full for it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    for (int i = 0; i < 20; ++i)
        pair.client.Say(QString(400, QLatin1Char('x')) + QString::number(i));
    const bool stopped = WaitUntil([&] { return failed.count() == 1; });
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(recorder.IsRecording());
    EXPECT_FALSE(failed.at(0).at(0).toString().isEmpty());
    // The session goes on: every line arrives.
    ASSERT_TRUE(WaitUntil([&] { return pair.host.transcript.size() >= 21; }));
    pair.client.Say("still here");
    ASSERT_TRUE(WaitUntil([&] { return pair.host.transcript.contains("<Cy> still here"); }));
    EXPECT_EQ(failed.count(), 1);
    // What was written before stays readable.
    TapeReader reader;
    ASSERT_TRUE(reader.Open(dir.filePath("full.harlunetape")));
    EXPECT_NE(reader.status(), TapeReader::Status::Unreadable);
    EXPECT_GT(reader.entries().size(), 0u);
}

TEST(TapeFaults, AFolderThatCannotHoldATapeIsRefusedWithItsReason) {
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain-file"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    MemoryStream stream;
    SessionEngine engine(&stream);
    TapeRecorder recorder(&engine);
    // Under a plain file no folder can be, whoever runs the test.
    EXPECT_FALSE(recorder.Start(dir.filePath("plain-file/x.harlunetape"), {}));
    EXPECT_FALSE(recorder.IsRecording());
    EXPECT_TRUE(recorder.error().contains("plain-file")) << recorder.error().toStdString();
    // A tape never replaces an existing file.
    EXPECT_FALSE(recorder.Start(dir.filePath("plain-file"), {}));
}

} // namespace
