#include "session/wire.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

QByteArray Q(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

TEST(HarluneWire, SplitListsMessagesAndTheIncompleteTail) {
    const QByteArray stream = Q(wire::Frame("MyNick", "Bob") + wire::Frame("RegChat", "<Bob> a\\b\xE9\n") +
                                "xx" + wire::Frame("PIX", "00020001\x01\x02") + "no separator\xAE\xAE\xAE\x13" +
                                "\xA9\xA9\xA9PIX");
    const ToolRun r = Tool({"split", "-"}, stream);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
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
    ToolRun r = Tool({"frompng", dir.filePath("in.png"), dir.filePath("frame.bin"), "--frame"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = Tool({"topng", dir.filePath("frame.bin"), dir.filePath("out.png")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QImage out(dir.filePath("out.png"));
    ASSERT_EQ(out.size(), in.size());
    auto q = [](int v) { return v < 60 ? 9 : v > 215 ? 255 : v; };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const QRgb a = in.pixel(x, y), b = out.pixel(x, y);
            EXPECT_EQ(qRed(b), q(qRed(a)));
            EXPECT_EQ(qGreen(b), q(qGreen(a)));
            EXPECT_EQ(qBlue(b), q(qBlue(a)));
        }
}

TEST(HarluneWire, MalformedPayloadFailsWithReason) {
    QTemporaryDir dir;
    const ToolRun r = Tool({"topng", "-", dir.filePath("x.png")}, "00020002\x01");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("header announces 12")) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("x.png")));
}

} // namespace
