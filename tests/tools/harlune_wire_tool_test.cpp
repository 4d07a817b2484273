/*
 * Runs the harlune-wire program as a child process and checks its split, frompng and topng
 * commands by exit code, stdout and stderr. Tool can feed bytes on stdin for the "-" input and
 * then waits for the process to end. Streams built with wire::Frame check how split lists each
 * message and the incomplete bytes at the end. A PNG round trip checks how each colour channel is
 * reduced. Two parameterized suites give topng inputs it must draw and inputs it must refuse
 * without writing a PNG.
 */
#include "session/wire.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

struct ToolRun {
    int exitCode;
    QByteArray out, err;
};

ToolRun Tool(const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(HARLUNE_WIRE_EXE, args);
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(input);
    // Closing stdin lets a tool reading "-" reach end of input; without it the tool could keep
    // waiting and the 30 s wait would fail.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

// Copies by explicit length, so every byte of a built frame reaches the tool, whatever its value.
QByteArray Q(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

TEST(HarluneWire, SplitListsMessagesAndTheIncompleteTail) {
    // Two frames, two stray bytes that end up in front of the next command ("xxpix"), a PIX frame,
    // a message with no separator, and a start marker plus "PIX" with nothing after it; those last
    // three marker bytes and three letters are the "incomplete 6".
    const QByteArray stream =
        Q(wire::Frame("MyNick", "Bob") + wire::Frame("RegChat", "<Bob> a\\b\xE9\n") + "xx" +
          wire::Frame("PIX", "00020001\x01\x02") + "no separator\xAE\xAE\xAE\x13" + "\xA9\xA9\xA9PIX");
    const ToolRun r = Tool({"split", "-"}, stream);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Each line gives the lowercased command, the payload length and the payload with backslashes
    // doubled and other bytes as lowercase \xNN; "<Bob> a\b", an accented byte and a newline count
    // as 11.
    EXPECT_EQ(r.out, "mynick 3 Bob\n"
                     "regchat 11 <Bob> a\\\\b\\xe9\\x0a\n"
                     "xxpix 10 00020001\\x01\\x02\n"
                     "(no-separator) 12 no separator\n"
                     "incomplete 6\n");
}

TEST(HarluneWire, MissingInputFileIsNamed) {
    const ToolRun r = Tool({"split", "/nonexistent/capture.bin"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("/nonexistent/capture.bin")) << r.err.toStdString();
}

TEST(HarluneWire, PngRoundTripGivesTheReducedPicture) {
    QTemporaryDir dir;
    QImage in(5, 3, QImage::Format_RGB32);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            in.setPixel(x, y, qRgb(x * 60, y * 100, 250 - x * 50));
    ASSERT_TRUE(in.save(dir.filePath("in.png")));
    // frompng with --frame writes the picture as wire data that topng reads back in the next call.
    ToolRun r = Tool({"frompng", dir.filePath("in.png"), dir.filePath("frame.bin"), "--frame"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = Tool({"topng", dir.filePath("frame.bin"), dir.filePath("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QImage out(dir.filePath("out.png"));
    ASSERT_EQ(out.size(), in.size());
    // Expected reduction of one channel: values below 60 become 9 and values above 215 become 255.
    // With x = 4, red 240 gives 255 and blue 250 - 200 = 50 gives 9, while green 100 at y = 1
    // stays 100.
    auto q = [](int v) { return v < 60 ? 9 : v > 215 ? 255 : v; };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const QRgb a = in.pixel(x, y), b = out.pixel(x, y);
            EXPECT_EQ(qRed(b), q(qRed(a)));
            EXPECT_EQ(qGreen(b), q(qGreen(a)));
            EXPECT_EQ(qBlue(b), q(qBlue(a)));
        }
}

// A topng input and the picture the tool must draw from it: its size and its
// reduced pixels, x outer, y inner, red first.
struct TopngPicture {
    const char* name;
    QByteArray input;
    int width;
    int height;
    std::vector<int> pixels;
};

// gtest names a parameter by this in its failure messages, so the raw input bytes are never
// printed.
void PrintTo(const TopngPicture& c, std::ostream* os) {
    *os << c.name;
}

// The codec's own 1 x 3 vector: greys 169, 153 and 174 give the bytes of all
// three markers, the separator's 99 99 99 among them.
const QByteArray kMarkerGreys("00010003\xA9\xA9\xA9\x99\x99\x99\xAE\xAE\xAE");
// Three pixels of three equal channels each, listed in the x-outer, y-inner order the drawing test
// walks.
const std::vector<int> kMarkerGreyPixels{169, 169, 169, 153, 153, 153, 174, 174, 174};
// The two pixels drawn from payload bytes 01 and 02: white, then black drawn as 9.
const std::vector<int> kWhiteBlack{255, 255, 255, 9, 9, 9};

class HarluneWireTopng : public ::testing::TestWithParam<TopngPicture> {};

TEST_P(HarluneWireTopng, DrawsThePayload) {
    const TopngPicture& c = GetParam();
    QTemporaryDir dir;
    const QString png = dir.filePath("out.png");
    const ToolRun r = Tool({"topng", "-", png}, c.input);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QImage out(png);
    ASSERT_EQ(out.width(), c.width);
    ASSERT_EQ(out.height(), c.height);
    // The table length is checked first, so the walk with want cannot run past the end of pixels.
    ASSERT_EQ(c.pixels.size(), static_cast<size_t>(3 * c.width * c.height));
    auto want = c.pixels.begin();
    for (int x = 0; x < c.width; ++x)
        for (int y = 0; y < c.height; ++y, want += 3) {
            const QRgb got = out.pixel(x, y);
            EXPECT_EQ(qRed(got), want[0]) << x << "," << y;
            EXPECT_EQ(qGreen(got), want[1]) << x << "," << y;
            EXPECT_EQ(qBlue(got), want[2]) << x << "," << y;
        }
}

// A bare payload and the same payload inside a PIX frame must draw alike. Payloads whose pixel
// bytes equal marker bytes must not be split at those bytes. A message with a lowercase command
// and no end marker is still read to the end of input.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HarluneWireTopng,
    ::testing::Values(
        TopngPicture{"BarePayload", "00020001\x01\x02", 2, 1, kWhiteBlack},
        TopngPicture{"WholeMessage", Q(wire::Frame("PIX", "00020001\x01\x02")), 2, 1, kWhiteBlack},
        TopngPicture{"BarePayloadWithMarkerBytes", kMarkerGreys, 1, 3, kMarkerGreyPixels},
        TopngPicture{"WholeMessageWithMarkerBytes", Q(wire::Frame("PIX", kMarkerGreys.toStdString())), 1, 3,
                     kMarkerGreyPixels},
        TopngPicture{"MessageWithoutEndMarker", "\xA9\xA9\xA9pix\x99\x99\x99" + kMarkerGreys, 1, 3,
                     kMarkerGreyPixels}),
    [](const ::testing::TestParamInfo<TopngPicture>& info) { return std::string(info.param.name); });

// A topng input the tool must refuse, and a part of its reason.
struct TopngRefusal {
    const char* name;
    QByteArray input;
    const char* reason;
};

void PrintTo(const TopngRefusal& c, std::ostream* os) {
    *os << c.name;
}

class HarluneWireTopngRefusal : public ::testing::TestWithParam<TopngRefusal> {};

// A refusal exits with 1, names its reason on stderr and leaves no out.png behind.
TEST_P(HarluneWireTopngRefusal, NamesTheReasonAndWritesNothing) {
    const TopngRefusal& c = GetParam();
    QTemporaryDir dir;
    const QString png = dir.filePath("out.png");
    const ToolRun r = Tool({"topng", "-", png}, c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(c.reason)) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(png));
}

// Another command's message, a missing separator and one extra byte after a whole message are
// refused; for the missing start marker, see the comment on that case.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HarluneWireTopngRefusal,
    ::testing::Values(TopngRefusal{"MessageOfAnotherCommand", Q(wire::Frame("RegChat", "<Bob> 00010001\x01")),
                                   "regchat message, not PIX"},
                      TopngRefusal{"MessageWithoutSeparator", "\xA9\xA9\xA9PIX00010001\x01\xAE\xAE\xAE\x13",
                                   "no separator"},
                      TopngRefusal{"BytesAfterTheMessage", Q(wire::Frame("PIX", "00010001\x01")) + "\x01",
                                   "1 byte after the message"},
                      // Without its start marker a message reads as a payload whose header is not digits.
                      TopngRefusal{"MessageWithoutStartMarker",
                                   QByteArray("PIX\x99\x99\x99") + "00010001\x01\xAE\xAE\xAE\x13",
                                   "not eight decimal digits"}),
    [](const ::testing::TestParamInfo<TopngRefusal>& info) { return std::string(info.param.name); });

TEST(HarluneWire, MalformedPayloadFailsWithReason) {
    QTemporaryDir dir;
    // The header announces more bytes than the single one that follows it; the reason must quote
    // the announced count.
    const ToolRun r = Tool({"topng", "-", dir.filePath("x.png")}, "00020002\x01");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("header announces 12")) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("x.png")));
}

} // namespace
