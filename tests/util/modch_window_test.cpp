/*
 * Checks the window helpers from util/modch.h against a real, shown widget. Toggling the
 * stay-on-top flag must keep the window's geometry and visibility. A drag started with the left
 * button held must move the window by the pointer's offset until release. A drag does nothing when
 * the window is maximised or no button is held. Each test gets a fresh window from the fixture and
 * starts only once that window is exposed.
 */
#include "util/modch.h"

#include <QApplication>
#include <QCursor>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

class Window : public ::testing::Test {
protected:
    // Waiting for exposure means that the position and geometry the tests read back are the ones
    // the window system has applied.
    void SetUp() override {
        window.setObjectName("frmTarget");
        window.setGeometry(120, 110, 200, 150);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // Moves the mouse, with the button held, to a point of the screen.
    void MoveTo(QPoint global) { QTest::mouseMove(&window, window.mapFromGlobal(global)); }

    QWidget window;
};

// In Qt, setting window flags re-creates the native window and hides it. The helper must therefore
// show the window again at the same geometry when it was visible, and leave it hidden when it was
// not.
TEST_F(Window, TopmostKeepsPlaceSizeAndVisibility) {
    const QRect before = window.geometry();
    MakeTopmost(&window);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.geometry(), before);

    MakeNotTopmost(&window);
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.geometry(), before);

    window.hide();
    MakeTopmost(&window);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(window.isVisible()) << "a hidden window is not shown by the change";
}

// The grip is window point (50, 40) in screen coordinates. Each move puts the window at its origin
// plus the pointer's offset from the grip, not the sum of the moves: a move to grip+(30,20) gives
// origin+(30,20), then grip+(-10,45) gives origin+(-10,45).
TEST_F(Window, DragFollowsTheMouseUntilRelease) {
    const QPoint origin = window.pos();
    const QPoint grip = window.mapToGlobal(QPoint(50, 40));
    // Placing the real cursor at the grip makes the cursor and the synthesized press agree on the
    // starting point.
    QCursor::setPos(grip);
    QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(50, 40));
    DragWindow(&window);
    MoveTo(grip + QPoint(30, 20));
    EXPECT_EQ(window.pos(), origin + QPoint(30, 20));
    MoveTo(grip + QPoint(-10, 45));
    EXPECT_EQ(window.pos(), origin + QPoint(-10, 45));
    QTest::mouseRelease(&window, Qt::LeftButton, {}, window.mapFromGlobal(grip + QPoint(-10, 45)));
    EXPECT_EQ(window.pos(), origin + QPoint(-10, 45));

    // After the release the mouse moves on its own.
    const QPoint settled = window.pos();
    // If the drag were still running, this move would put the window at origin+(100,100).
    MoveTo(grip + QPoint(100, 100));
    EXPECT_EQ(window.pos(), settled);
}

TEST_F(Window, DragOfAMaximisedWindowDoesNothing) {
    window.setWindowState(Qt::WindowMaximized);
    ASSERT_TRUE(window.isMaximized());
    const QPoint origin = window.pos();
    const QPoint grip = window.mapToGlobal(QPoint(50, 40));
    QCursor::setPos(grip);
    QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(50, 40));
    DragWindow(&window);
    MoveTo(grip + QPoint(30, 20));
    QTest::mouseRelease(&window, Qt::LeftButton, {}, window.mapFromGlobal(grip + QPoint(30, 20)));
    EXPECT_EQ(window.pos(), origin);
}

TEST_F(Window, DragWithoutAHeldButtonDoesNothing) {
    const QPoint origin = window.pos();
    // This guards the premise: a button still held from another test would make the drag a real
    // one.
    ASSERT_EQ(QGuiApplication::mouseButtons(), Qt::NoButton);
    DragWindow(&window);
    MoveTo(window.mapToGlobal(QPoint(90, 90)));
    EXPECT_EQ(window.pos(), origin);
}

} // namespace
