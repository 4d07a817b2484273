// The dialog that marks the area to send on a picture of the shared screen:
// real window, real pointer events on an X server.
#include "cardwindows/frmregionpicker.h"

#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A picture whose every pixel differs from its neighbours, so a shift or a
// wrong scale shows.
QImage Pattern(QSize size) {
    // Red and green are x and y modulo 256, and blue adds the 256-pixel block, so pixels 256 apart
    // still differ. For example, (300,10) gives red 44, green 10 and blue (64+310)&0xff = 118.
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = qRgb(x & 0xff, y & 0xff, ((x >> 8) * 64 + (y >> 8) * 16 + x + y) & 0xff);
    }
    return image;
}

// The pointer passes through the midpoint before the end, so the canvas sees real motion between
// press and release.
void Drag(QWidget* canvas, QPoint from, QPoint to) {
    QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(canvas, (from + to) / 2);
    QTest::mouseMove(canvas, to);
    QTest::mouseRelease(canvas, Qt::LeftButton, Qt::NoModifier, to);
}

struct ClampCase {
    const char* name;
    QRect rect;
    QSize stream;
    QRect expected;
};

class ClampToStream : public ::testing::TestWithParam<ClampCase> {};

// A rectangle that fits is moved inside and keeps its size: (900,700) 100×60 in 800×600 becomes
// (700,540). A side longer than the stream is cut to the stream. An empty stream or an empty
// rectangle gives an empty result.
TEST_P(ClampToStream, KeepsTheRectangleInside) {
    const ClampCase& c = GetParam();
    EXPECT_EQ(frmRegionPicker::ClampToStream(c.rect, c.stream), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClampToStream,
    ::testing::Values(ClampCase{"Inside", {100, 50, 160, 100}, {1024, 768}, {100, 50, 160, 100}},
                      ClampCase{"FillsStreamExactly", {0, 0, 800, 600}, {800, 600}, {0, 0, 800, 600}},
                      ClampCase{
                          "SticksOutRightAndBottom", {900, 700, 100, 60}, {800, 600}, {700, 540, 100, 60}},
                      ClampCase{"LeftAndAboveTheStream", {-30, -5, 40, 20}, {800, 600}, {0, 0, 40, 20}},
                      ClampCase{"WiderThanStream", {10, 10, 900, 50}, {800, 600}, {0, 10, 800, 50}},
                      ClampCase{"LargerThanStream", {5, 5, 2000, 2000}, {640, 480}, {0, 0, 640, 480}},
                      ClampCase{"EmptyStream", {10, 10, 20, 20}, {0, 0}, {}},
                      ClampCase{"EmptyRect", {10, 10, 0, 20}, {800, 600}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// from and to are canvas points. view is the canvas size the dialog must choose for the frame.
struct DragCase {
    const char* name;
    QSize frame;
    QPoint from; // view pixels
    QPoint to;
    QSize view;
    QRect expected; // stream pixels
};

class RegionPickerDrag : public ::testing::TestWithParam<DragCase> {};

// The end pixels are included: an unscaled drag from (10,20) to (109,69) gives 100×50.
TEST_P(RegionPickerDrag, RubberBandGivesStreamRectangle) {
    const DragCase& c = GetParam();
    frmRegionPicker picker(Pattern(c.frame));
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    ASSERT_EQ(picker.ViewSize(), c.view);
    ASSERT_EQ(picker.Canvas()->size(), c.view);
    EXPECT_TRUE(picker.Selection().isEmpty());
    EXPECT_FALSE(picker.cmdOK->isEnabled());

    Drag(picker.Canvas(), c.from, c.to);
    EXPECT_EQ(picker.Selection(), c.expected);
    EXPECT_TRUE(picker.cmdOK->isEnabled());
    // The band shows over the chosen part.
    EXPECT_EQ(picker.Canvas()->Band(), picker.ViewRectOf(c.expected));
    // The band in view pixels must cover the dragged area cut to the canvas, because rounding
    // outwards can only make it larger.
    EXPECT_TRUE(picker.Canvas()->Band().contains(
        QRect(QPoint(std::min(c.from.x(), c.to.x()), std::min(c.from.y(), c.to.y())),
              QPoint(std::max(c.from.x(), c.to.x()), std::max(c.from.y(), c.to.y())))
            .intersected(QRect(QPoint(), c.view))));

    QTest::mouseClick(picker.cmdOK, Qt::LeftButton);
    EXPECT_EQ(picker.result(), QDialog::Accepted);
    EXPECT_EQ(picker.Selection(), c.expected);
}

// In HalfSize, view 100..299 becomes stream 200..599, 400 wide. In ThirdSize the scale is 2880/960
// = 3, so view 10..19 becomes stream 30..59. PastTheEdge stops at the frame: 400-350 = 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionPickerDrag,
    ::testing::Values(
        // Shown at its own size: view pixels are stream pixels.
        DragCase{"Unscaled", {400, 300}, {10, 20}, {109, 69}, {400, 300}, {10, 20, 100, 50}},
        DragCase{"UnscaledUpwardsToTheLeft", {400, 300}, {109, 69}, {10, 20}, {400, 300}, {10, 20, 100, 50}},
        DragCase{"UnscaledPastTheEdge", {400, 300}, {350, 250}, {500, 400}, {400, 300}, {350, 250, 50, 50}},
        // A full-HD monitor shown at half size.
        DragCase{"HalfSize", {1920, 1080}, {100, 50}, {299, 149}, {960, 540}, {200, 100, 400, 200}},
        // A size that does not divide evenly: edges round outwards.
        DragCase{"ThirdSize", {2880, 1200}, {10, 10}, {19, 19}, {960, 400}, {30, 30, 30, 30}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 300×200 frame is shown at its own size, and the canvas grab must equal the frame pixel for
// pixel, so any offset or scaling fails.
TEST(RegionPicker, ShowsTheFrameItself) {
    const QImage frame = Pattern({300, 200});
    frmRegionPicker picker(frame);
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    const QImage shown = picker.Canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), frame.size());
    EXPECT_TRUE(shown == frame);
}

// A click at a point outside the band neither clears nor replaces the starting selection.
TEST(RegionPicker, ClickWithoutDragKeepsTheSelection) {
    frmRegionPicker picker(Pattern({400, 300}), QRect(40, 30, 120, 80));
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    EXPECT_EQ(picker.Selection(), QRect(40, 30, 120, 80));
    EXPECT_EQ(picker.Canvas()->Band(), QRect(40, 30, 120, 80));
    QTest::mouseClick(picker.Canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 250));
    EXPECT_EQ(picker.Selection(), QRect(40, 30, 120, 80));
}

// The starting rectangle spans 1000..1099 in a 1024-pixel frame, so it moves left to x 924. The
// next selection fits the 1024×768 frame and is only moved when the smaller frame arrives.
TEST(RegionPicker, StartingSelectionAndNewFrameSizeAreClamped) {
    frmRegionPicker picker(Pattern({1024, 768}), QRect(1000, 10, 100, 60));
    EXPECT_EQ(picker.Selection(), QRect(924, 10, 100, 60));
    picker.SetSelection(QRect(900, 700, 100, 60));
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    // The monitor is switched to a smaller mode while the dialog is open.
    picker.SetFrame(Pattern({800, 600}));
    EXPECT_EQ(picker.Selection(), QRect(700, 540, 100, 60));
    EXPECT_EQ(picker.ViewSize(), QSize(800, 600));
    EXPECT_EQ(picker.Canvas()->Band(), QRect(700, 540, 100, 60));
    // A frame of the same size changes nothing of the selection.
    picker.SetFrame(Pattern({800, 600}));
    EXPECT_EQ(picker.Selection(), QRect(700, 540, 100, 60));
}

// Calling the handler directly bypasses the disabled button. The dialog must stay open with result
// 0.
TEST(RegionPicker, OkNeedsASelection) {
    frmRegionPicker picker(Pattern({200, 100}));
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    EXPECT_FALSE(picker.cmdOK->isEnabled());
    picker.cmdOK_Click();
    EXPECT_TRUE(picker.isVisible());
    EXPECT_EQ(picker.result(), 0);
}

// The dialog keeps track of its help box and clears it once the box closes, which the poll waits
// for.
TEST(RegionPicker, HelpIsModalOverThePicker) {
    frmRegionPicker picker(Pattern({200, 100}));
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    EXPECT_EQ(picker.cmdOK->text(), QStringLiteral("&OK"));
    EXPECT_EQ(picker.cmdHelp->text(), QStringLiteral("&Help"));
    QTest::mouseClick(picker.cmdHelp, Qt::LeftButton);
    QMessageBox* help = picker.HelpWindow();
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
    EXPECT_TRUE(help->isModal());
    EXPECT_EQ(help->text(), frmRegionPicker::kHelpText);
    help->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.HelpWindow() == nullptr; }, 5000));
    EXPECT_TRUE(picker.isVisible());
}

} // namespace
