// A tape file on its own: what the reader makes of a whole tape, of one cut
// short anywhere, and of one damaged in each way a file can be; the replay
// of what stands before the damage; the file's name.
#include "session/framecodec.h"
#include "session/messages.h"
#include "session/tapeplayer.h"
#include "session/tapewriter.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

using Side = TapePlayer::Side;
using Status = TapeReader::Status;

// Each picture is one colour, so a single pixel read tells which Frame a replay shows: red, green
// or blue.
QImage Solid(int w, int h, QRgb colour) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    return img;
}

// The encoder is shared and passed by reference, so each payload may be encoded against the
// picture before it; encode in the order the records are written. Passing false lets the encoder
// choose between keyframe and delta.
std::string FramePayload(framecodec::Encoder& encoder, const QImage& img) {
    cardcodec::ImageView v;
    v.data = img.constBits();
    v.width = img.width();
    v.height = img.height();
    v.bytesPerLine = img.bytesPerLine();
    // Four bytes a pixel with blue, green, red at offsets 0, 1, 2 is how Format_RGB32 lays out
    // each pixel in memory on a little-endian machine.
    v.bytesPerPixel = 4;
    v.redOffset = 2;
    v.greenOffset = 1;
    v.blueOffset = 0;
    std::string payload;
    encoder.Encode(v, false, &payload);
    return payload;
}

// A small tape: a Hello, chat, then three Frames (red, green, blue) one
// second apart, with the offsets where each record starts.
struct Sample {
    // The whole tape, header included.
    QByteArray bytes;
    // One offset per record, in write order: index r is the start of the r-th record, so a tape
    // cut inside record r keeps exactly r records.
    std::vector<qint64> recordStarts;
};

// The writer owns the buffer once Begin takes it; the raw pointer is kept only to read the
// position before each record and the finished bytes.
Sample MakeSample() {
    auto buffer = std::make_unique<QBuffer>();
    QBuffer* raw = buffer.get();
    raw->open(QIODevice::WriteOnly);
    TapeWriter writer;
    Sample s;
    EXPECT_TRUE(writer.Begin(std::move(buffer), {QDateTime::currentDateTimeUtc(), "Ann", "Cy"}));
    framecodec::Encoder encoder;
    auto put = [&](tape::RecordType type, std::uint32_t t, const QByteArray& message) {
        // Taken before Write, so the position is where this record begins, after the header and
        // all earlier records.
        s.recordStarts.push_back(raw->pos());
        EXPECT_TRUE(writer.Write(type, t, message));
    };
    put(tape::RecordType::In, 0, messages::MyNick("Cy"));
    put(tape::RecordType::In, 0, messages::Hello());
    put(tape::RecordType::In, 100, messages::RegChat("Cy", "hello"));
    put(tape::RecordType::In, 1000, messages::Frame(FramePayload(encoder, Solid(40, 20, 0xFFFF0000))));
    put(tape::RecordType::Out, 1500, messages::Emote("Nice"));
    put(tape::RecordType::In, 2000, messages::Frame(FramePayload(encoder, Solid(40, 20, 0xFF00FF00))));
    put(tape::RecordType::In, 3000, messages::Frame(FramePayload(encoder, Solid(40, 20, 0xFF0000FF))));
    // The bytes are taken while the writer still holds the buffer, before Close.
    s.bytes = raw->data();
    writer.Close();
    return s;
}

// Each player gets its own read-only buffer over a copy of the bytes, so damaging one case's bytes
// leaves the sample untouched.
std::unique_ptr<QBuffer> Device(const QByteArray& bytes) {
    auto b = std::make_unique<QBuffer>();
    b->setData(bytes);
    b->open(QIODevice::ReadOnly);
    return b;
}

TEST(TapeFile, AWholeTapeReadsCompleteAndReplays) {
    const Sample s = MakeSample();
    TapePlayer player;
    ASSERT_TRUE(player.Open(Device(s.bytes)));
    EXPECT_EQ(player.reader().status(), Status::Complete);
    EXPECT_EQ(player.reader().header().self, "Ann");
    // Seven records: MyNick, Hello, chat, three Frames and the Emote. The Duration of 3000 is the
    // time of the last one.
    EXPECT_EQ(player.reader().entries().size(), 7u);
    EXPECT_EQ(player.Duration(), 3000u);
    EXPECT_EQ(player.FirstPictureTime(), 1000u);
    // A picture holds from its record's time until the next one: nothing at 999, red at 1000 and
    // 1200, green up to 2999, and blue past the end at 5000.
    EXPECT_TRUE(player.PictureAt(Side::Partner, 999).isNull());
    EXPECT_EQ(player.PictureAt(Side::Partner, 1000).pixel(3, 3), 0xFFFF0000);
    EXPECT_EQ(player.PictureAt(Side::Partner, 2999).pixel(3, 3), 0xFF00FF00);
    EXPECT_EQ(player.PictureAt(Side::Partner, 5000).pixel(3, 3), 0xFF0000FF);
    EXPECT_EQ(player.PictureAt(Side::Partner, 1200).pixel(3, 3), 0xFFFF0000);
    EXPECT_FALSE(player.HasPictures(Side::Own));
    ASSERT_EQ(player.Lines().size(), 3u);
    EXPECT_EQ(player.Lines()[0].text, "*Connected and chatting with: Cy");
    EXPECT_EQ(player.Lines()[1].text, "<Cy> hello");
    EXPECT_EQ(player.Lines()[2].text, "Nice");
    // LinesAt counts lines at or before the time: the greeting at 0 gives 1 at 99, and the chat at
    // 100 gives 2. Next and previous line times are strictly after or before the given time.
    EXPECT_EQ(player.LinesAt(99), 1u);
    EXPECT_EQ(player.LinesAt(100), 2u);
    EXPECT_EQ(player.NextLineTime(100), 1500u);
    EXPECT_EQ(player.PreviousLineTime(1500), 100u);
    EXPECT_FALSE(player.NextLineTime(1500).has_value());
}

// Cut anywhere inside a record: the reader keeps every record before it and
// names the byte where the cut record starts.
TEST(TapeFile, ATapeCutShortAnywhereReplaysUpToTheCut) {
    const Sample s = MakeSample();
    // Record 3 is red, 5 green and 6 blue, so a cut in record 5 leaves red as the last picture and
    // a cut in record 6 leaves green.
    for (std::size_t r = 0; r < s.recordStarts.size(); ++r) {
        const qint64 start = s.recordStarts[r];
        const qint64 end = r + 1 < s.recordStarts.size() ? s.recordStarts[r + 1] : s.bytes.size();
        // For the last record the end is the tape's end. Every cut lands at least one byte inside
        // the record and never on its boundary.
        for (const qint64 cut : {start + 1, start + 8, (start + end) / 2, end - 1}) {
            SCOPED_TRACE(testing::Message() << "record " << r << " cut at " << cut);
            TapePlayer player;
            ASSERT_TRUE(player.Open(Device(s.bytes.left(cut))));
            EXPECT_EQ(player.reader().status(), Status::Cut);
            EXPECT_EQ(player.reader().stopOffset(), start);
            EXPECT_EQ(player.reader().entries().size(), r);
            EXPECT_TRUE(player.reader().Describe().contains(QString::number(start)));
            // What stands before the cut replays as on the whole tape.
            if (r >= 5)
                EXPECT_EQ(player.PictureAt(Side::Partner, 10000).pixel(0, 0),
                          r == 5 ? 0xFFFF0000 : 0xFF00FF00);
        }
    }
    // Cut at a record boundary is a whole, shorter tape.
    TapePlayer player;
    // Cutting at the start of the Emote leaves records 0 to 3 whole, and that reads as Complete,
    // not Cut.
    ASSERT_TRUE(player.Open(Device(s.bytes.left(s.recordStarts[4]))));
    EXPECT_EQ(player.reader().status(), Status::Complete);
    EXPECT_EQ(player.reader().entries().size(), 4u);
}

TEST(TapeFile, ADamagedTapeReplaysUpToTheDamageAndSaysWhere) {
    const Sample s = MakeSample();
    const qint64 fifth = s.recordStarts[4];
    // The cases treat a record as a type byte, a time at +1, a length at +5 and a CRC-32 in its
    // last four bytes; fifth is the Emote record.
    auto setU32 = [](QByteArray& b, qint64 at, std::uint32_t v) { tape::PutU32(b.data() + at, v); };
    // Recomputes the check sum over the record without its last four bytes and stores it there.
    auto reseal = [&](QByteArray& b, qint64 start, qint64 end) {
        // A damage with a sound check sum: only the reader's other checks find it.
        setU32(b, end - 4, tape::Crc32(QByteArrayView(b).sliced(start, end - 4 - start)));
    };
    const struct {
        const char* what;
        std::function<void(QByteArray&)> damage;
        Status status;
        qint64 where;
        std::size_t kept;
    } cases[] = {
        {"a flipped byte in a body",
         [&](QByteArray& b) { b[fifth + 12] = static_cast<char>(b[fifth + 12] ^ 0x40); }, Status::Damaged,
         fifth, 4},
        {"an unknown record type", [&](QByteArray& b) { b[fifth] = 'X'; }, Status::Damaged, fifth, 4},
        {"a length beyond any message", [&](QByteArray& b) { setU32(b, fifth + 5, 0xFFFFFFF0u); },
         Status::Damaged, fifth, 4},
        {"a length past the end", [&](QByteArray& b) { setU32(b, fifth + 5, 0x00FFFFF0u); }, Status::Cut,
         fifth, 4},
        {"a time before the one before",
         [&](QByteArray& b) {
             // Time 10 comes before the red Frame's 1000 in the record before it.
             setU32(b, fifth + 1, 10);
             reseal(b, fifth, s.recordStarts[5]);
         },
         Status::Damaged, fifth, 4},
        {"a message without its end marker",
         [&](QByteArray& b) {
             // The byte just before the check sum is the message's end marker.
             b[s.recordStarts[5] - 5] = 'x';
             reseal(b, fifth, s.recordStarts[5]);
         },
         Status::Damaged, fifth, 4},
        {"a seek point of no direction",
         [&](QByteArray& b) {
             b[fifth] = 'S';
             b[fifth + 9] = 'Z';
             reseal(b, fifth, s.recordStarts[5]);
         },
         Status::Damaged, fifth, 4},
        {"a wrong magic", [](QByteArray& b) { b[0] = 'X'; }, Status::Unreadable, 0, 0},
        {"another version", [](QByteArray& b) { b[8] = 2; }, Status::Unreadable, 8, 0},
        {"a damaged header", [](QByteArray& b) { b[16] = static_cast<char>(b[16] ^ 1); }, Status::Unreadable,
         0, 0},
        {"a header length beyond any header", [&](QByteArray& b) { setU32(b, 10, 0x7FFFFFFF); },
         Status::Unreadable, 10, 0},
        {"nothing but the magic", [](QByteArray& b) { b.truncate(8); }, Status::Unreadable, 0, 0},
        {"an empty file", [](QByteArray& b) { b.clear(); }, Status::Unreadable, 0, 0},
    };
    // Header cases stop at 0, or at the version byte 8, or at the header length at 10. Record
    // cases keep the four records before the Emote.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = s.bytes;
        c.damage(bytes);
        TapePlayer player;
        const bool opened = player.Open(Device(bytes));
        // Open fails only when the header cannot be read; a tape damaged or cut after it still
        // opens with what came before.
        EXPECT_EQ(opened, c.status != Status::Unreadable);
        EXPECT_EQ(player.reader().status(), c.status) << player.reader().problem().toStdString();
        EXPECT_EQ(player.reader().stopOffset(), c.where);
        EXPECT_EQ(player.reader().entries().size(), c.kept);
        EXPECT_FALSE(player.reader().Describe().isEmpty());
        if (c.kept == 4) {
            // Red was shown before the damage, and stays.
            EXPECT_EQ(player.PictureAt(Side::Partner, 10000).pixel(0, 0), 0xFFFF0000);
            // The greeting and "<Cy> hello" come before the Emote, so two lines remain.
            EXPECT_EQ(player.LinesAt(10000), 2u);
        }
    }
}

TEST(TapeFile, AFullDeviceFailsTheWriterWithItsReason) {
    auto full = std::make_unique<QFile>("/dev/full");
    // Writes to /dev/full fail for lack of space. Unbuffered makes Begin's header write reach the
    // device at once, so Begin itself fails.
    if (!full->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        GTEST_SKIP() << "/dev/full cannot be opened here";
    TapeWriter writer;
    EXPECT_FALSE(writer.Begin(std::move(full), {}));
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_FALSE(writer.error().isEmpty());
    // A writer whose Begin failed refuses later records as well.
    EXPECT_FALSE(writer.Write(tape::RecordType::In, 0, messages::Refresh()));
}

// Seconds are dropped (17:05:42 gives 17-05). Slashes, quotes, wildcards and control characters
// each become '_'. A blank name becomes "Partner", ".." is kept as text, and a long name is cut to
// 80 characters.
TEST(TapeFile, TheFileNameHoldsTheMinuteAndAPartnerNameAFileNameCanHold) {
    const QDateTime at(QDate(2026, 12, 13), QTime(17, 5, 42));
    const struct {
        QString partner;
        QString want;
    } cases[] = {
        {"Cy", "2026-12-13 17-05 Cy.harlunetape"},
        {"a/b\\c:d*e?f\"g<h>i|j", "2026-12-13 17-05 a_b_c_d_e_f_g_h_i_j.harlunetape"},
        {"line\nbreak\ttab", "2026-12-13 17-05 line_break_tab.harlunetape"},
        {"", "2026-12-13 17-05 Partner.harlunetape"},
        {"   ", "2026-12-13 17-05 Partner.harlunetape"},
        {"..", "2026-12-13 17-05 ...harlunetape"},
        {QString(300, QLatin1Char('n')),
         "2026-12-13 17-05 " + QString(80, QLatin1Char('n')) + ".harlunetape"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tape::FileName(at, c.partner), c.want) << c.partner.toStdString();
}

} // namespace
