// The replay window on tapes written by the tape writer: it opens paused at
// the first picture, shows the transcript and pictures of the moment, moves
// by chat lines and to either end, plays, saves the picture shown, and says
// where a damaged tape ends.
#include "cardwindows/frmcardwindow.h"
#include "session/framecodec.h"
#include "session/messages.h"
#include "session/tapewriter.h"
#include "shell/frmreplay.h"
#include "support/waituntil.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace {

using Side = TapePlayer::Side;

QImage Picture(int w, int h, QRgb colour) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(0xFF1B5E20);
    for (int y = h / 4; y < h * 3 / 4; ++y)
        for (int x = w / 8; x < w / 3; ++x)
            img.setPixel(x, y, colour);
    return img;
}

QByteArray FrameOf(framecodec::Encoder& e, const QImage& img) {
    cardcodec::ImageView v{img.constBits(), img.width(), img.height(), img.bytesPerLine(), 4, 2, 1, 0};
    std::string payload;
    e.Encode(v, false, &payload);
    return messages::Frame(payload);
}

// Chat at 0.5 s, 1 s and 4 s; the partner's pictures at 2 s, 3 s and 5 s;
// one of this side's at 2.5 s.
QString WriteTape(const QString& path) {
    TapeWriter w;
    EXPECT_TRUE(w.Create(path, {QDateTime::currentDateTimeUtc(), "Ann", "Cy"}));
    framecodec::Encoder partner;
    w.Write(tape::RecordType::In, 0, messages::MyNick("Cy"));
    w.Write(tape::RecordType::In, 0, messages::Hello());
    w.Write(tape::RecordType::In, 500, messages::RegChat("Cy", "hello Ann"));
    w.Write(tape::RecordType::Out, 1000, messages::RegChat("Ann", "hi Cy, show me the hand"));
    w.Write(tape::RecordType::In, 2000, FrameOf(partner, Picture(240, 120, 0xFFFF0000)));
    w.Write(tape::RecordType::Out, 2500,
            messages::Pix(
                cardcodec::EncodeCardPayload({Picture(120, 60, 0xFFFFFFFF).constBits(), 120, 60,
                                              Picture(120, 60, 0xFFFFFFFF).bytesPerLine(), 4, 2, 1, 0})));
    w.Write(tape::RecordType::In, 3000, FrameOf(partner, Picture(240, 120, 0xFF00FF00)));
    w.Write(tape::RecordType::Out, 4000, messages::Emote("Nice hand"));
    w.Write(tape::RecordType::In, 5000, FrameOf(partner, Picture(240, 120, 0xFF0000FF)));
    return path;
}

class ReplayWindow : public ::testing::Test {
protected:
    void SetUp() override { path = WriteTape(dir.filePath("2026-12-13 17-05 Cy.harlunetape")); }
    QTemporaryDir dir;
    QString path;
};

TEST_F(ReplayWindow, OpensPausedAtTheFirstPictureAndMovesThroughTheTape) {
    frmReplay* w = OpenTapeWindow(path);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), "2026-12-13 17-05 Cy - Harlune Tape");
    EXPECT_FALSE(w->IsPlaying());
    EXPECT_EQ(w->Position(), 2000u);
    ASSERT_NE(w->CardWindow(Side::Partner), nullptr);
    EXPECT_TRUE(harlune_test::WaitUntil([&] { return w->CardWindow(Side::Partner)->isVisible(); }));
    EXPECT_EQ(w->CardWindow(Side::Partner)->Picture().pixel(50, 60), 0xFFFF0000);
    EXPECT_EQ(w->CardWindow(Side::Own), nullptr); // none of this side's pictures yet
    EXPECT_EQ(w->rtbChat->toPlainText(),
              "*Connected and chatting with: Cy\n<Cy> hello Ann\n<Ann> hi Cy, show me the hand\n");
    EXPECT_FALSE(w->lblStatus->isVisible());

    // Keys as the user presses them, to the active window.
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QTest::keyClick(w, Qt::Key_PageDown);
    EXPECT_EQ(w->Position(), 4000u);
    EXPECT_EQ(w->CardWindow(Side::Partner)->Picture().pixel(50, 60), 0xFF00FF00);
    ASSERT_NE(w->CardWindow(Side::Own), nullptr);
    EXPECT_EQ(w->CardWindow(Side::Own)->Picture().pixel(20, 20), 0xFFFFFFFF);
    EXPECT_TRUE(w->rtbChat->toPlainText().endsWith("Nice hand\n"));
    QTest::keyClick(w, Qt::Key_PageUp);
    EXPECT_EQ(w->Position(), 1000u);
    EXPECT_FALSE(w->rtbChat->toPlainText().contains("Nice hand"));
    EXPECT_FALSE(w->CardWindow(Side::Partner)->isVisible()); // nothing came yet at 1 s
    QTest::keyClick(w, Qt::Key_End);
    EXPECT_EQ(w->Position(), 5000u);
    EXPECT_EQ(w->CardWindow(Side::Partner)->Picture(),
              w->player().reader().entries().empty() ? QImage() : w->ShownPicture(Side::Partner));
    EXPECT_EQ(w->CardWindow(Side::Partner)->Picture().pixel(50, 60), 0xFF0000FF);
    QTest::keyClick(w, Qt::Key_Home);
    EXPECT_EQ(w->Position(), 0u);
    EXPECT_EQ(w->rtbChat->toPlainText(), "*Connected and chatting with: Cy\n");

    // Play at 8x runs to the end by itself and stops there.
    w->SetSpeed(8);
    QTest::keyClick(w, Qt::Key_Space);
    EXPECT_TRUE(w->IsPlaying());
    EXPECT_EQ(w->cmdPlay->text(), "Pause");
    ASSERT_TRUE(harlune_test::WaitUntil([&] { return !w->IsPlaying(); }, 10000));
    EXPECT_EQ(w->Position(), 5000u);
    EXPECT_EQ(w->CardWindow(Side::Partner)->Picture().pixel(50, 60), 0xFF0000FF);

    // The picture shown is saved as it is.
    QString error;
    const QString png = dir.filePath("shown.png");
    ASSERT_TRUE(w->SavePicture(png, &error)) << error.toStdString();
    QImage saved(png);
    EXPECT_EQ(saved.convertToFormat(QImage::Format_RGB32), w->ShownPicture(Side::Partner));
    EXPECT_FALSE(w->SavePicture(dir.filePath("no-folder/x.png"), &error));
    EXPECT_FALSE(error.isEmpty());
    w->close();
}

TEST_F(ReplayWindow, ADamagedTapeReplaysUpToTheDamageAndSaysSo) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // Cut inside the last picture's record.
    f.resize(bytes.size() - 10);
    f.close();
    frmReplay* w = OpenTapeWindow(path);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->lblStatus->isVisible());
    EXPECT_TRUE(w->lblStatus->text().contains("cut short")) << w->lblStatus->text().toStdString();
    w->End();
    EXPECT_EQ(w->Position(), 4000u);
    EXPECT_EQ(w->CardWindow(Side::Partner)->Picture().pixel(50, 60), 0xFF00FF00);
    w->close();
}

} // namespace
