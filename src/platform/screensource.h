#pragma once

#include <QImage>
#include <QRect>

// Where captures come from: the whole desktop, in the coordinates that window
// geometry uses (the top-left corner of the primary screen is 0,0), or a fixed
// picture that stands in for it.
class ScreenSource {
public:
    ScreenSource() = default;
    // The picture's pixel (0,0) plays the screen's point (0,0).
    explicit ScreenSource(QImage picture);

    // The pixels of screenRect as a Format_RGB32 image of exactly
    // screenRect.size(), whatever windows cover the area. On a scaled screen
    // the device pixels are scaled back to that size; parts that lie on no
    // screen read as black. An empty rectangle gives a null image.
    QImage Grab(const QRect& screenRect) const;

    bool IsPicture() const { return !picture_.isNull(); }

private:
    QImage GrabScreens(const QRect& screenRect) const;
    QImage GrabPicture(const QRect& screenRect) const;

    QImage picture_;
};

// The source every capture reads from. Taken on first use if start-up has
// not taken it yet, so it is never null while a QGuiApplication exists.
ScreenSource* hScreenDC();
// Takes the desktop as the source; called once at start-up.
void TakeScreenSource();
// Lets tests put a picture in place of the screen; a null image gives the
// real screen back.
void UseScreenPictureForTesting(const QImage& picture);
