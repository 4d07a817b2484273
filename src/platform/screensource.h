#pragma once

#include <QImage>
#include <QRect>

// Where captures come from. One is chosen when sharing starts up: the screen
// itself where a program may read it, the desktop's screen cast where it may
// not (Wayland). Whoever captures only takes pictures and never asks which
// one it has.
class ScreenSource {
public:
    // How the user marks the area to send, and so in which coordinates it is.
    enum class AreaChoice {
        TargetWindow, // a window laid over the screen: screen coordinates (rcTarget)
        OnPicture,    // a rectangle drawn on the source's own picture: its pixels
    };

    virtual ~ScreenSource() = default;

    // The pixels of `area` as a Format_RGB32 image of exactly area.size(),
    // whatever windows cover it; parts the source does not show read as
    // black. Null for an empty rectangle, or while the source has no picture.
    virtual QImage Grab(const QRect& area) const = 0;
    // Captures may be taken now. A cast that runs may still wait for its
    // first picture; Grab then gives none.
    virtual bool Ready() const = 0;
    virtual AreaChoice ChoosesArea() const = 0;
};

// The pixels of `area` of `picture` (Format_RGB32) as an image of exactly
// area.size(); what lies outside the picture reads as black. Null for a null
// picture or an empty rectangle.
QImage CopyArea(const QImage& picture, const QRect& area);

// The whole desktop, in the coordinates that window geometry uses (the
// top-left corner of the primary screen is 0,0), or a fixed picture that
// stands in for it.
class DesktopScreenSource : public ScreenSource {
public:
    DesktopScreenSource() = default;
    // The picture's pixel (0,0) plays the screen's point (0,0).
    explicit DesktopScreenSource(const QImage& picture);

    // On a scaled screen the device pixels are scaled back to the size of
    // screenRect; parts that lie on no screen read as black.
    QImage Grab(const QRect& screenRect) const override;
    bool Ready() const override { return true; }
    AreaChoice ChoosesArea() const override { return AreaChoice::TargetWindow; }

    bool IsPicture() const { return !picture_.isNull(); }
    // Puts a picture in place of the screen; a null one gives the screen back.
    void SetPicture(const QImage& picture);

private:
    QImage GrabScreens(const QRect& screenRect) const;

    QImage picture_;
};

// The source every capture of the screen reads from. Taken on first use if
// start-up has not taken it yet, so it is never null while a QGuiApplication
// exists, and it stays the same object for the whole run.
DesktopScreenSource* hScreenDC();
// Takes the desktop as the source; called once at start-up.
void TakeScreenSource();
// Lets tests put a picture in place of the screen; a null image gives the
// real screen back.
void UseScreenPictureForTesting(const QImage& picture);
