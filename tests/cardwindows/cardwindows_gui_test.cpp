// The target window, the card window and a real capture of the screen, under
// an X server. Mouse gestures that the window system must see as real go
// through xdotool.
#include "cardpair.h"
#include "session/messages.h"

#include "patternwindow.h"
#include <QSignalSpy>

#include "session/cardcodec.h"
#include "util/modch.h"

#include <QApplication>
#include <QPainter>
#include <QProcess>
#include <QScreen>

namespace {

// Every kind of value the codec treats specially: the marker bytes 169, 153
// and 174, both sides of the 59/60 and 215/216 thresholds, pure white, black
// and red, and gradients through every channel value.
QImage Pattern(int w, int h) {
    // Columns 0–11 repeat each marker grey for three rows, and columns 12–23 cycle the threshold
    // colours along diagonals. Columns 24–39 switch solid colour every nine rows, and from column
    // 40 on each channel is a gradient masked to 0..255.
    QImage image(w, h, QImage::Format_RGB32);
    const QRgb markers[] = {qRgb(169, 169, 169), qRgb(153, 153, 153), qRgb(174, 174, 174),
                            qRgb(169, 153, 174)};
    const QRgb thresholds[] = {qRgb(59, 60, 215), qRgb(216, 59, 60), qRgb(60, 215, 216), qRgb(215, 216, 59)};
    const QRgb solids[] = {qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(255, 0, 0), qRgb(0, 255, 0)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            QRgb c;
            if (x < 12)
                c = markers[(y / 3) % 4];
            else if (x < 24)
                c = thresholds[(x + y) % 4];
            else if (x < 40)
                c = solids[(y / 9) % 4];
            else
                c = qRgb((x * 3 + y) & 255, (x + y * 5) & 255, (x * y) & 255);
            image.setPixel(x, y, c);
        }
    }
    return image;
}

// Real pointer and button events, as the X server delivers them.
void Xdo(const QStringList& args) {
    // Runs xdotool to completion, and any non-zero exit fails the current test. An ASSERT inside a
    // helper only leaves the helper, so the calling test carries on.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0) << args.join(' ').toStdString();
}
void PointerTo(QPoint global) {
    Xdo({"mousemove", QString::number(global.x()), QString::number(global.y())});
}

// Counts the presses and releases that reach the program. A drag takes the
// release for itself, so a release seen here also proves that none began.
class ButtonEvents : public QObject {
public:
    // Filters every event of the application from construction on. The filter only counts and
    // returns false, so each event still reaches its widget.
    ButtonEvents() { qApp->installEventFilter(this); }
    int releases = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease)
            ++releases;
        return false;
    }
};

// Presses, drags and releases without the window under the pointer moving.
void PressAndPullExpectingNoMove(QWidget* window, QPoint global, const char* button) {
    // ButtonEvents is created before the press, so it counts only this gesture's release.
    const QPoint before = window->pos();
    ButtonEvents events;
    PointerTo(global);
    Xdo({"mousedown", button});
    PointerTo(global + QPoint(40, 30));
    Xdo({"mouseup", button});
    // Waiting for the release also gives a drag, if one began, time to move the window before the
    // position is compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.releases > 0; }, 5000)) << "a drag began";
    EXPECT_EQ(window->pos(), before);
}

bool ScreenShows(const QRect& rect, const QImage& expected) {
    // Both sides are compared in RGB32, so a format difference alone cannot fail the comparison.
    return DesktopScreenSource().Grab(rect) == expected.convertToFormat(QImage::Format_RGB32);
}

class CardWindows : public CardPair {
protected:
    void TearDown() override {
        // Leave the pointer where no test window lies and no button held.
        PointerTo({1270, 1015});
        CardPair::TearDown();
    }

    // Opens A's target window and waits until it is on screen.
    frmTarget* OpenTarget() {
        A->cards->SetTargetAreaAndSend();
        frmTarget* target = A->cards->TargetWindow();
        // Uses EXPECT and not ASSERT because gtest's ASSERT macros only work in functions
        // returning void. Callers ASSERT on the returned pointer themselves.
        EXPECT_NE(target, nullptr);
        if (target) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(target));
        }
        return target;
    }

    // Places the target window as a user would have dragged and sized it, and
    // presses OK.
    void ConfirmTarget(const QRect& outer) {
        frmTarget* target = OpenTarget();
        ASSERT_NE(target, nullptr);
        // The window manager applies geometry asynchronously, so the helper waits for it before
        // pressing OK.
        target->setGeometry(outer);
        ASSERT_TRUE(QTest::qWaitFor([&] { return target->geometry() == outer; }, 5000));
        QTest::mouseClick(target->cmdOK, Qt::LeftButton);
        // Waiting for TargetWindow() to become null makes sure the close after OK has finished.
        ASSERT_TRUE(QTest::qWaitFor([&] { return A->cards->TargetWindow() == nullptr; }, 5000));
    }
};

// ---- card sharing end to end --------------------------------------------

TEST_F(CardWindows, PartnerSeesExactlyTheReducedPixelsOfTheTarget) {
    const QImage pattern = Pattern(180, 110);
    // Opens a window showing the pattern at 700,520. The wait below makes sure the screen really
    // shows the pattern before it becomes the target.
    PatternWindow source(pattern, {700, 520});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&source));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ScreenShows(source.geometry(), pattern); }, 5000));

    ConfirmTarget(source.geometry());
    // 700 + 180 = 880 and 520 + 110 = 630, so the confirmed right and bottom are the outer edges.
    EXPECT_EQ(rcTarget, (TargetRect{700, 520, 880, 630}));
    EXPECT_TRUE(A->cards->bSending);
    EXPECT_EQ(A->lblSending->text(), QString::fromUtf8("\u00BB Currently Sending Cards"));
    EXPECT_EQ(TextColour(A->lblSending), QColor(0, 128, 0));
    // The target window is gone before anything is captured.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ScreenShows(source.geometry(), pattern); }, 5000));

    // Opening the card window on B sends a Refresh, which makes A capture at once.
    B->cards->ShowReceivedCards();
    frmCardWindow* window = B->cards->CardWindow();
    ASSERT_NE(window, nullptr);
    window->move(40, 40);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // B's Refresh makes A capture at once; the frame then reaches B.
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->received == 1; }, 10000));
    ASSERT_EQ(A->queued.size(), 1u);

    // The window shows the codec's reduction of the pattern, not the pattern itself. It adds a
    // 2-pixel margin on each side: 180 + 4 = 184 by 110 + 4 = 114.
    const QImage expected = ReducedImage(pattern);
    EXPECT_EQ(window->Picture(), expected);
    EXPECT_EQ(window->size(), QSize(184, 114));
    EXPECT_EQ(window->picPreview->geometry(), QRect(2, 2, 180, 110));
    EXPECT_FALSE(window->lblNoData->isVisible());
    EXPECT_FALSE(window->imgNoData->isVisible());
    const QRect shown(window->mapToGlobal(window->picPreview->geometry().topLeft()), QSize(180, 110));
    // The marks cover the picture's top-right corner; the rest is on screen
    // exactly as sent.
    const QRect unmarked(shown.topLeft(), QSize(180 - 18, 110));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ScreenShows(unmarked, expected.copy(0, 0, 162, 110)); }, 5000));

    // Unchanged: not sent again. Force Update: sent again.
    A->cards->CaptureAndQueueFrame();
    EXPECT_EQ(A->queued.size(), 1u);
    A->cards->ForceUpdate();
    EXPECT_EQ(A->queued.size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->received == 2; }, 10000));
    EXPECT_EQ(window->Picture(), expected);

    // Stop Sending closes B's window and tells B in dark red.
    A->cards->StopSending();
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->cards->CardWindow() == nullptr; }, 10000));
    EXPECT_EQ(B->lines,
              (std::vector<ChatLine>{{"*No longer receiving cards from remote user!", 0x80, true}}));
    EXPECT_EQ(B->lblReceiving->text(), "Currently Not Receiving Cards");
    EXPECT_EQ(TextColour(B->lblReceiving), QColor(128, 0, 0));
}

// ---- target window -------------------------------------------------------

TEST_F(CardWindows, TargetOpensAtTheCornerWithTheStoredSizeAndConfirmsItsOuterRectangle) {
    gSettings.LastTargetWidth = 250;
    gSettings.LastTargetHeight = 150;
    frmTarget* target = OpenTarget();
    ASSERT_NE(target, nullptr);
    // The window opens at 0,0 with the stored 250 x 150. Its client area sits 4 pixels in on every
    // side: 250 - 8 = 242 by 150 - 8 = 142.
    EXPECT_EQ(target->frameGeometry(), QRect(0, 0, 250, 150));
    EXPECT_TRUE(target->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(target->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(target->cmdOK->text(), "&OK");
    EXPECT_EQ(target->cmdHelp->text(), "&Help");
    // The buttons overlap by one pixel: OK covers x 0..32 and Help starts at 32.
    EXPECT_EQ(target->cmdOK->geometry(), QRect(0, 0, 33, 25));
    EXPECT_EQ(target->cmdHelp->geometry(), QRect(32, 0, 41, 25));
    EXPECT_EQ(target->ClientArea()->geometry(), QRect(4, 4, 242, 142));

    target->setGeometry(100, 200, 180, 110);
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->frameGeometry() == QRect(100, 200, 180, 110); }, 5000));
    // The sending label changes only once the window has closed.
    EXPECT_EQ(A->lblSending->text(), "Currently Not Sending Cards");
    QTest::mouseClick(target->cmdOK, Qt::LeftButton);
    // The click itself sets the confirmed rectangle and the stored size. Only the closing and the
    // label change need the wait.
    EXPECT_EQ(rcTarget, (TargetRect{100, 200, 280, 310}));
    EXPECT_EQ(gSettings.LastTargetWidth, 180);
    EXPECT_EQ(gSettings.LastTargetHeight, 110);
    ASSERT_TRUE(QTest::qWaitFor([&] { return A->cards->TargetWindow() == nullptr; }, 5000));
    EXPECT_TRUE(A->cards->bSending);
    EXPECT_EQ(A->lblSending->text(), QString::fromUtf8("\u00BB Currently Sending Cards"));

    // The size was stored, not only kept in memory.
    gSettings = AppSettings();
    LoadSettings();
    EXPECT_EQ(gSettings.LastTargetWidth, 180);
    EXPECT_EQ(gSettings.LastTargetHeight, 110);

    // Reopens where it was last confirmed.
    target = OpenTarget();
    ASSERT_NE(target, nullptr);
    // The window reopens at rcTarget's position with the stored size.
    EXPECT_EQ(target->frameGeometry(), QRect(100, 200, 180, 110));
    QTest::keyClick(target, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return A->cards->TargetWindow() == nullptr; }, 5000));
}

TEST_F(CardWindows, ClosingTheTargetOtherThanByOkChangesNothing) {
    // The previous target, and the stored width of 180 this test starts from, must both survive
    // every way of closing other than OK.
    rcTarget = {10, 20, 30, 40};
    const struct {
        const char* how;
        std::function<void(frmTarget*)> close;
    } ways[] = {{"Escape", [](frmTarget* t) { QTest::keyClick(t, Qt::Key_Escape); }},
                {"window manager", [](frmTarget* t) { t->close(); }}};
    for (const auto& way : ways) {
        frmTarget* target = OpenTarget();
        ASSERT_NE(target, nullptr);
        // Moving and resizing before the close gives a cancelled close something it could wrongly
        // keep.
        target->setGeometry(300, 300, 200, 120);
        way.close(target);
        ASSERT_TRUE(QTest::qWaitFor([&] { return A->cards->TargetWindow() == nullptr; }, 5000)) << way.how;
        EXPECT_EQ(rcTarget, (TargetRect{10, 20, 30, 40})) << way.how;
        EXPECT_EQ(gSettings.LastTargetWidth, 180) << way.how;
        EXPECT_FALSE(A->cards->bSending) << way.how;
        EXPECT_EQ(A->lblSending->text(), "Currently Not Sending Cards") << way.how;
    }
}

TEST_F(CardWindows, HatchBlinksBetweenTwoGreensEvery450Milliseconds) {
    frmTarget* target = OpenTarget();
    ASSERT_NE(target, nullptr);
    // The hatch starts on 0xC000 and alternates strictly between the two values.
    EXPECT_EQ(target->HatchColour(), 0xC000u);
    EXPECT_TRUE(target->tmrTarget.isActive());
    EXPECT_EQ(target->tmrTarget.interval(), 450);
    // The timer itself flips it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->HatchColour() == 0x8000u; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->HatchColour() == 0xC000u; }, 5000));
    // With the timer stopped, calling the slot by hand gives a fixed sequence. After it the hatch
    // stays on 0x8000 for the screen check.
    target->tmrTarget.stop();
    const quint32 expected[] = {0x8000, 0xC000, 0x8000};
    for (quint32 colour : expected) {
        target->tmrTarget_Timer();
        EXPECT_EQ(target->HatchColour(), colour);
    }
    // And the screen shows it: a hatch line pixel in the current green.
    const QPoint inside = target->ClientArea()->mapToGlobal(QPoint(120, 60));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Any pixel of that colour in a 16 x 16 patch is enough, because the hatch lines do
            // not fill the whole area.
            const QImage s = DesktopScreenSource().Grab(QRect(inside, QSize(16, 16)));
            for (int y = 0; y < s.height(); ++y)
                for (int x = 0; x < s.width(); ++x)
                    if (s.pixel(x, y) == qRgb(0, 128, 0))
                        return true;
            return false;
        },
        5000));
    target->reject();
}

TEST_F(CardWindows, ResizingKeepsTheHatchFillingAndTheMarkInTheCorner) {
    frmTarget* target = OpenTarget();
    ASSERT_NE(target, nullptr);
    const QSize sizes[] = {{300, 200}, {81, 33}, {640, 90}};
    for (const QSize& s : sizes) {
        target->resize(s);
        ASSERT_TRUE(QTest::qWaitFor([&] { return target->size() == s; }, 5000));
        // Shape1 fills the client area, 8 pixels smaller than the window in each direction.
        EXPECT_EQ(target->Shape1->geometry(), QRect(0, 0, s.width() - 8, s.height() - 8));
        // 90 twips in from the outer corner, in client coordinates.
        EXPECT_EQ(target->lblX1->pos(), QPoint(s.width() - 17 - 6, s.height() - 17 - 6));
        EXPECT_EQ(target->lblX2->pos(), target->lblX1->pos() + QPoint(1, 1));
    }
    // The minimum follows from the buttons. Help ends at 32 + 41 = 73, and adding 8 for the
    // borders gives 81; 25 + 8 gives 33.
    target->resize(10, 10);
    EXPECT_EQ(target->size(), QSize(81, 33)) << "the buttons stay whole";
    target->reject();
}

TEST_F(CardWindows, TargetMovesByItsSurfaceAndSizesByItsBorder) {
    gSettings.LastTargetWidth = 200;
    gSettings.LastTargetHeight = 120;
    rcTarget = {300, 300, 500, 420};
    frmTarget* target = OpenTarget();
    ASSERT_NE(target, nullptr);
    // With a stored rcTarget, the window reopens at its top-left (300,300) with the stored 200 x
    // 120.
    ASSERT_EQ(target->geometry(), QRect(300, 300, 200, 120));

    // A press on an "X" starts no drag.
    PressAndPullExpectingNoMove(target, target->lblX2->mapToGlobal(QPoint(8, 8)), "1");
    PressAndPullExpectingNoMove(target, target->lblX1->mapToGlobal(QPoint(3, 3)), "3");

    // A press of any button on the hatch moves the window with the pointer.
    QPoint at(300, 300);
    for (const char* button : {"1", "3"}) {
        const QPoint onHatch = target->ClientArea()->mapToGlobal(QPoint(120, 60));
        PointerTo(onHatch);
        Xdo({"mousedown", button});
        // Waiting until Qt sees the button held makes sure the press arrived before the pointer
        // moves.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::mouseButtons() != Qt::NoButton; }, 5000));
        PointerTo(onHatch + QPoint(-50, 40));
        ASSERT_TRUE(QTest::qWaitFor([&] { return target->pos() == at + QPoint(-50, 40); }, 5000)) << button;
        Xdo({"mouseup", button});
        ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::mouseButtons() == Qt::NoButton; }, 5000));
        at += QPoint(-50, 40);
    }
    EXPECT_EQ(target->size(), QSize(200, 120));

    // Sizing from the right edge, then from the top-left corner.
    const QRect before = target->geometry();
    // Two pixels inside the right edge, halfway down, lies on the sizing border. Pulling 60 pixels
    // to the right widens 200 to 260 and leaves the position alone.
    PointerTo(before.topLeft() + QPoint(before.width() - 2, before.height() / 2));
    Xdo({"mousedown", "1"});
    PointerTo(before.topLeft() + QPoint(before.width() - 2 + 60, before.height() / 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->width() == 260; }, 5000));
    Xdo({"mouseup", "1"});
    EXPECT_EQ(target->pos(), before.topLeft());

    // One pixel in from the top-left corner grabs that corner. Moving it by 20,10 shifts the
    // origin by the same amount and shrinks 260 x 120 to 240 x 110.
    PointerTo(before.topLeft() + QPoint(1, 1));
    Xdo({"mousedown", "1"});
    PointerTo(before.topLeft() + QPoint(21, 11));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return target->geometry() == QRect(before.topLeft() + QPoint(20, 10), QSize(240, 110)); },
        5000))
        << target->geometry().x() << "," << target->geometry().y() << " " << target->width() << "x"
        << target->height();
    Xdo({"mouseup", "1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::mouseButtons() == Qt::NoButton; }, 5000));
    // The client shape then measures 240 - 8 by 110 - 8.
    EXPECT_EQ(target->Shape1->size(), QSize(232, 102));
    target->reject();
}

TEST_F(CardWindows, HelpIsModalOverTheTargetAndClosesBackToIt) {
    frmTarget* target = OpenTarget();
    ASSERT_NE(target, nullptr);
    target->setGeometry(200, 200, 220, 130);
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->geometry() == QRect(200, 200, 220, 130); }, 5000));
    QTest::mouseClick(target->cmdHelp, Qt::LeftButton);
    frmTargetHelp* help = target->HelpWindow();
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
    EXPECT_EQ(help->windowTitle(), "Target Window Help");
    // The help window becomes the active modal widget while the target is still open.
    EXPECT_EQ(QApplication::activeModalWidget(), help);
    EXPECT_EQ(help->cmdClose->text(), "&Close");
    EXPECT_EQ(help->cmdClose->toolTip(), "Proceed to the connecting screen...");
    EXPECT_EQ(help->cmdClose->size(), QSize(105, 33));
    const QLabel* text = help->findChild<QLabel*>(QStringLiteral("lblHelp"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), frmTargetHelp::kHelpText);
    EXPECT_TRUE(text->text().startsWith("The target window allows you to easily configure"));
    EXPECT_TRUE(text->text().endsWith("that portion of your screen. "));
    EXPECT_FALSE(help->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(help->windowFlags() & Qt::WindowMaximizeButtonHint);
    // Centred on the screen.
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // Two pixels of rounding are allowed in the centring.
    EXPECT_LE((help->geometry().center() - screenCentre).manhattanLength(), 2);

    QTest::mouseClick(help->cmdClose, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return target->HelpWindow() == nullptr; }, 5000));
    EXPECT_TRUE(target->isVisible());
    EXPECT_EQ(target->geometry(), QRect(200, 200, 220, 130));
    EXPECT_EQ(QApplication::activeModalWidget(), target);
    // Help neither confirms nor changes a target, so rcTarget stays empty.
    EXPECT_EQ(rcTarget, TargetRect{});
    target->reject();
}

// ---- card window ---------------------------------------------------------

TEST_F(CardWindows, ShowOpensNoDataAsksForAFrameAndPins) {
    // With B's chunk timer stopped, the Refresh that Show sends stays in the queue for comparison.
    B->engine->tmrSendNext.stop();
    B->cards->ShowReceivedCards();
    frmCardWindow* window = B->cards->CardWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_TRUE(IsFormLoaded("FRMCARDWINDOW"));
    EXPECT_EQ(B->engine->sSendQueue, QByteArray("\xA9\xA9\xA9Refresh\x99\x99\x99-\xAE\xAE\xAE\x13"));
    // With no picture, the window uses a 110 x 80 preview area plus the 2-pixel margin.
    EXPECT_EQ(window->size(), QSize(114, 84));
    EXPECT_EQ(window->picPreview->geometry(), QRect(2, 2, 110, 80));
    EXPECT_TRUE(window->lblNoData->isVisible());
    EXPECT_EQ(window->lblNoData->text(), "No Data");
    EXPECT_TRUE(window->imgNoData->isVisible());
    EXPECT_EQ(window->imgNoData->pixmap().size(), QSize(40, 40));
    // The black mark sits at 110 - 17 = 93, and the white one one pixel right of and below it.
    EXPECT_EQ(window->lblX1->geometry(), QRect(93, 0, 17, 17));
    EXPECT_EQ(window->lblX2->geometry(), QRect(94, 1, 17, 17));
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool) << "kept out of the task bar";
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);

    // Showing again keeps the window and its picture and asks again.
    QImage one(3, 2, QImage::Format_RGB888);
    one.fill(QColor(100, 120, 140));
    // Paints a 3 x 2 picture directly, without going over the wire.
    window->PaintCardFrame(Q(cardcodec::EncodeCardPayload({one.constBits(), 3, 2, one.bytesPerLine()})));
    const QImage before = window->Picture();
    ASSERT_EQ(before.size(), QSize(3, 2));
    B->engine->sSendQueue.clear();
    // A second Show keeps the same window and picture but queues another Refresh.
    B->cards->ShowReceivedCards();
    EXPECT_EQ(B->cards->CardWindow(), window);
    EXPECT_EQ(window->Picture(), before);
    EXPECT_EQ(B->engine->sSendQueue, QByteArray("\xA9\xA9\xA9Refresh\x99\x99\x99-\xAE\xAE\xAE\x13"));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(CardWindows, AlwaysOnTopFollowsTheCheckMark) {
    // Closed: only the mark changes; the next Show honours it.
    B->cards->ToggleAlwaysOnTop();
    EXPECT_FALSE(B->mnuAOT->isChecked());
    EXPECT_EQ(B->cards->CardWindow(), nullptr);
    B->cards->ShowReceivedCards();
    frmCardWindow* window = B->cards->CardWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);

    // Open: applied at once, both ways; the window stays open where it was.
    const QPoint at = window->pos();
    B->cards->ToggleAlwaysOnTop();
    EXPECT_TRUE(B->mnuAOT->isChecked());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->isVisible());
    // Triggered from the menu, the action's own toggle is the switch.
    B->mnuAOT->trigger();
    EXPECT_FALSE(B->mnuAOT->isChecked());
    EXPECT_FALSE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    // Connecting ToggleAlwaysOnTop to triggered as well must not flip the state twice. After one
    // trigger, the mark is simply the opposite of what it was.
    QObject::connect(B->mnuAOT, &QAction::triggered, B->cards.get(), &CardSharing::ToggleAlwaysOnTop);
    B->mnuAOT->trigger();
    EXPECT_TRUE(B->mnuAOT->isChecked()) << "one trigger, one switch";
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->isVisible());
    // Changing window flags can hide and re-show a Qt window, so the test waits for it to come
    // back to where it was.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->pos() == at; }, 5000));
}

// Gives the codec payload without the PIX framing, which is the form PaintCardFrame takes.
QByteArray PayloadOf(const QImage& picture) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    return Q(cardcodec::EncodeCardPayload({rgb.constBits(), rgb.width(), rgb.height(), rgb.bytesPerLine()}));
}

TEST_F(CardWindows, FrameSizesPictureAndWindowAndPlacesTheMarks) {
    B->cards->ShowReceivedCards();
    frmCardWindow* window = B->cards->CardWindow();
    ASSERT_NE(window, nullptr);
    window->move(60, 60);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QImage pattern = Pattern(180, 110);
    window->PaintCardFrame(PayloadOf(pattern));
    EXPECT_EQ(window->Picture(), ReducedImage(pattern));
    EXPECT_EQ(window->size(), QSize(184, 114));
    EXPECT_EQ(window->picPreview->geometry(), QRect(2, 2, 180, 110));
    // The black mark 255 twips left of the picture's right edge, at its top;
    // the white one a pixel right of and below it.
    EXPECT_EQ(window->lblX1->geometry(), QRect(163, 0, 17, 17));
    EXPECT_EQ(window->lblX2->geometry(), QRect(164, 1, 17, 17));
    EXPECT_FALSE(window->lblNoData->isVisible());
    EXPECT_FALSE(window->imgNoData->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->geometry().size() == QSize(184, 114); }, 5000));
    // The grey margin and the picture, as the screen shows them.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QImage shot = DesktopScreenSource().Grab(window->geometry());
            // Pixels (0,0) and (1,113) lie in the grey margin. The compared block stops at column
            // 150, clear of the marks in the top-right corner.
            return shot.pixel(0, 0) == qRgb(224, 224, 224) && shot.pixel(1, 113) == qRgb(224, 224, 224) &&
                   shot.copy(2, 2, 150, 110) == ReducedImage(pattern).copy(0, 0, 150, 110);
        },
        5000));

    // A smaller frame shrinks both; a frame of no width leaves the margin.
    window->PaintCardFrame(PayloadOf(Pattern(60, 30)));
    // A 60 x 30 frame gives a 64 x 34 window and puts the black mark at 60 - 17 = 43.
    EXPECT_EQ(window->size(), QSize(64, 34));
    EXPECT_EQ(window->lblX1->pos(), QPoint(43, 0));
    // A bare header with width 0000 and height 0007 gives a window of 0 + 4 by 7 + 4 = 4 x 11 and
    // a null picture.
    window->PaintCardFrame(QByteArray("00000007"));
    EXPECT_EQ(window->size(), QSize(4, 11));
    EXPECT_EQ(window->picPreview->size(), QSize(0, 7));
    EXPECT_TRUE(window->Picture().isNull());
}

TEST_F(CardWindows, MalformedFramesLeaveThePictureAsItWas) {
    B->cards->ShowReceivedCards();
    frmCardWindow* window = B->cards->CardWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const struct {
        const char* what;
        QByteArray payload;
    } cases[] = {
        {"empty", QByteArray()},
        {"short header", QByteArray("0001")},
        {"letters in the header", QByteArray("00x10001\x09\x09\x09")},
        {"fewer pixels than announced", QByteArray("00100010") + QByteArray(50, '\x64')},
        {"far more pixels announced than any window", QByteArray("99999999") + QByteArray(1000, '\x06')},
    };
    for (const auto& c : cases) {
        // Each refusal is recorded in LastRefusal and leaves the No Data state and the 114 x 84
        // size as they were.
        window->PaintCardFrame(c.payload);
        EXPECT_FALSE(window->LastRefusal().isEmpty()) << c.what;
        EXPECT_TRUE(window->Picture().isNull()) << c.what;
        EXPECT_TRUE(window->lblNoData->isVisible()) << c.what;
        EXPECT_EQ(window->size(), QSize(114, 84)) << c.what;
    }
    const QImage good = Pattern(20, 10);
    window->PaintCardFrame(PayloadOf(good));
    ASSERT_TRUE(window->LastRefusal().isEmpty());
    // After a good 20 x 10 frame (a 24 x 14 window), the same bad payloads must keep that picture
    // and size.
    for (const auto& c : cases) {
        window->PaintCardFrame(c.payload);
        EXPECT_EQ(window->Picture(), ReducedImage(good)) << c.what;
        EXPECT_EQ(window->size(), QSize(24, 14)) << c.what;
    }
    // Through the wire as well: a partner's bad frame changes the label only.
    A->engine->QueueSend(QByteArray("\xA9\xA9\xA9PIX\x99\x99\x99"
                                    "00500050\x01\x02\xAE\xAE\xAE\x13"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->received == 1; }, 10000));
    EXPECT_EQ(window->Picture(), ReducedImage(good));
    EXPECT_EQ(B->lblReceiving->text(), QString::fromUtf8("\u00AB Currently Receiving Cards"));
}

TEST_F(CardWindows, AVeryLargePictureIsExpandedAsideAndTheNewestWins) {
    B->cards->ShowReceivedCards();
    QPointer<frmCardWindow> window = B->cards->CardWindow();
    ASSERT_TRUE(window);
    window->PaintCardFrame(PayloadOf(Pattern(50, 40)));
    ASSERT_EQ(window->Picture().size(), QSize(50, 40));
    // Two pictures just over the size that is expanded aside, one behind the other.
    const int w = 2100, h = 2000;
    ASSERT_GT(qint64(w) * h, frmCardWindow::kDecodeAsidePixels);
    QImage first(w, h, QImage::Format_RGB32), second(w, h, QImage::Format_RGB32);
    first.fill(qRgb(100, 100, 100));
    second.fill(qRgb(255, 255, 255));
    // A dark diagonal makes the second picture differ from the first, so the picture finally shown
    // identifies which frame won.
    for (int i = 0; i < h; ++i)
        second.setPixel(i, i, qRgb(9, 9, 9));
    QSignalSpy decoded(window.data(), &frmCardWindow::frameDecoded);
    window->PaintCardFrame(PayloadOf(first));
    window->PaintCardFrame(PayloadOf(second));
    // The old picture is released as soon as a large frame arrives, before that frame's decoding
    // finishes.
    EXPECT_TRUE(window->Picture().isNull()) << "the old picture goes before a large one is made";
    ASSERT_TRUE(QTest::qWaitFor([&] { return decoded.count() >= 1; }, 20000));
    EXPECT_EQ(decoded.count(), 1) << "the picture overtaken on its way is never shown";
    EXPECT_EQ(window->Picture(), second);
    EXPECT_TRUE(window->LastRefusal().isEmpty());
}

TEST_F(CardWindows, AFrameRightBehindTheCloseIsNotPaintedIntoTheClosingWindow) {
    B->cards->ShowReceivedCards();
    QPointer<frmCardWindow> window = B->cards->CardWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->PaintCardFrame(PayloadOf(Pattern(50, 40)));
    const QImage before = window->Picture();
    // The close and the next frame come in one batch of events: the window
    // is closed but its deletion has not run yet.
    window->close();
    ASSERT_TRUE(window) << "deleted later";
    // Closing detaches the window from card sharing at once, even though the object lives on until
    // its deferred deletion.
    EXPECT_EQ(B->cards->CardWindow(), nullptr);
    const QByteArray payload = PayloadOf(Pattern(30, 20));
    B->engine->sRecvBuffer =
        messages::Pix(std::string_view(payload.constData(), static_cast<size_t>(payload.size())));
    B->engine->ProcessIncoming();
    // Processing may run the event loop and delete the window, so the guard keeps the test from
    // touching a deleted object.
    if (window) {
        EXPECT_EQ(window->Picture(), before);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
}

TEST_F(CardWindows, XMarksDoubleClickAndHideCloseTheWindow) {
    const struct {
        const char* how;
        std::function<void(frmCardWindow*)> close;
    } ways[] = {
        {"black X", [](frmCardWindow* w) { QTest::mouseClick(w->lblX1, Qt::LeftButton, {}, QPoint(3, 3)); }},
        {"white X", [](frmCardWindow* w) { QTest::mouseClick(w->lblX2, Qt::LeftButton, {}, QPoint(8, 8)); }},
        {"double-click",
         [](frmCardWindow* w) {
             // A real double-click: its first press starts a drag, which must
             // not swallow the second.
             PointerTo(w->picPreview->mapToGlobal(QPoint(20, 30)));
             Xdo({"click", "--repeat", "2", "--delay", "40", "1"});
         }},
        {"Hide", [this](frmCardWindow*) { B->cards->HideReceivedCards(); }},
    };
    for (const auto& way : ways) {
        B->cards->ShowReceivedCards();
        frmCardWindow* window = B->cards->CardWindow();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->PaintCardFrame(PayloadOf(Pattern(50, 40)));
        way.close(window);
        // Both the card sharing pointer and the loaded-form entry must clear; the second clears
        // only after the deferred deletion.
        ASSERT_TRUE(QTest::qWaitFor([&] { return B->cards->CardWindow() == nullptr; }, 5000)) << way.how;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !IsFormLoaded("frmCardWindow"); }, 5000)) << way.how;
    }
    // Opened again: "No Data" until the next frame.
    B->cards->ShowReceivedCards();
    ASSERT_NE(B->cards->CardWindow(), nullptr);
    // Uses isVisibleTo the window instead of isVisible, since the window need not be exposed yet.
    EXPECT_TRUE(B->cards->CardWindow()->lblNoData->isVisibleTo(B->cards->CardWindow()));
    EXPECT_TRUE(B->cards->CardWindow()->Picture().isNull());
    // Hiding a closed window is harmless.
    B->cards->HideReceivedCards();
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->cards->CardWindow() == nullptr; }, 5000));
    // A second Hide with no window open must do nothing.
    B->cards->HideReceivedCards();
}

TEST_F(CardWindows, AnyButtonOnThePictureMovesTheWindowButNotOnTheMargin) {
    B->cards->ShowReceivedCards();
    frmCardWindow* window = B->cards->CardWindow();
    ASSERT_NE(window, nullptr);
    window->PaintCardFrame(PayloadOf(Pattern(120, 80)));
    window->move(200, 150);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->pos() == QPoint(200, 150); }, 5000));

    // The grey margin and the "X" do not move it.
    for (const QPoint local : {QPoint(1, 40), QPoint(60, 1), window->lblX2->mapTo(window, QPoint(8, 8))})
        PressAndPullExpectingNoMove(window, window->mapToGlobal(local), "3");

    QPoint at(200, 150);
    // Buttons 3, 1 and 2 each drag the window by 70,45, so it ends at 410,285 and stays open.
    for (const char* button : {"3", "1", "2"}) {
        const QPoint grip = window->mapToGlobal(QPoint(40, 40));
        PointerTo(grip);
        Xdo({"mousedown", button});
        ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::mouseButtons() != Qt::NoButton; }, 5000));
        PointerTo(grip + QPoint(70, 45));
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->pos() == at + QPoint(70, 45); }, 5000)) << button;
        Xdo({"mouseup", button});
        ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::mouseButtons() == Qt::NoButton; }, 5000));
        at += QPoint(70, 45);
    }
    EXPECT_NE(B->cards->CardWindow(), nullptr);
}

} // namespace
