#pragma once

#include <QImage>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

namespace portalscreen {

Q_DECLARE_LOGGING_CATEGORY(lcPortal)

// Texts from the portal or PipeWire go into a sentence for the user; a
// runaway one is cut short.
QString Brief(const QString& text);

// Copies one video frame laid out in an SPA raw format (spa_video_format:
// BGRx, BGRA, RGBx, RGBA, xRGB, xBGR, ARGB or ABGR) into a Format_RGB32
// image; alpha is dropped, a screen is opaque. `stride` is the distance in
// bytes between the starts of two rows. Gives a null image for any other
// format, a non-positive size or a stride shorter than a row.
QImage CopyFrame(const void* data, int width, int height, int stride, quint32 spaVideoFormat);

// Whether CopyFrame understands this SPA video format.
bool IsSupportedFormat(quint32 spaVideoFormat);

// Hands the newest picture from the PipeWire thread to the owner's thread.
// Only the newest one waits, so a busy owner never lets pictures pile up.
class FrameMailbox {
public:
    // True when the box was empty, so the owner has to be told.
    bool Put(QImage image) {
        QMutexLocker lock(&mutex_);
        const bool wasEmpty = !full_;
        image_ = std::move(image);
        full_ = true;
        return wasEmpty;
    }
    QImage Take() {
        QMutexLocker lock(&mutex_);
        full_ = false;
        return std::exchange(image_, QImage());
    }

private:
    QMutex mutex_;
    QImage image_;
    bool full_ = false;
};

class StreamLoop;

// One PipeWire video stream on its own loop thread, which hands over finished
// pictures only. The object is created and destroyed on the owner's thread;
// its callbacks run on the loop thread until it is destroyed.
class PipeWireStream {
public:
    using FrameFn = std::function<void(QImage)>;
    using ErrorFn = std::function<void(const QString&)>;

    // Takes ownership of fd. Null with *error set when the stream cannot be
    // set up.
    static std::unique_ptr<PipeWireStream> Open(int fd, quint32 nodeId, FrameFn onFrame, ErrorFn onError,
                                                QString* error);
    ~PipeWireStream();

    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

private:
    explicit PipeWireStream(std::unique_ptr<StreamLoop> loop);

    std::unique_ptr<StreamLoop> loop_;
};

} // namespace portalscreen
