#include "util/modch.h"

#include <QApplication>
#include <QAudioDevice>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QPointer>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>

namespace {

void SetTopmost(QWidget* window, bool on) {
    if (!window)
        return;
    window = window->window();
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on)
        return;
    // Changing a window flag re-creates the native window hidden; Qt keeps its
    // position, so only the visibility needs restoring.
    const bool visible = window->isVisible();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible)
        window->show();
}

// Follows the mouse with a window while a button is held, for window systems
// that cannot move a window themselves. Lives as a child of the window, so it
// ends with it.
class ManualMove : public QObject {
public:
    ManualMove(QWidget* window, QPoint cursor) : QObject(window), window_(window), start_(cursor) {
        origin_ = window->pos();
        qApp->installEventFilter(this);
        window->grabMouse();
    }
    ~ManualMove() override {
        if (window_ && QWidget::mouseGrabber() == window_)
            window_->releaseMouse();
    }

    static inline QPointer<ManualMove> active;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseMove: {
            const auto* me = static_cast<QMouseEvent*>(event);
            window_->move(origin_ + (me->globalPosition().toPoint() - start_));
            return true;
        }
        case QEvent::MouseButtonRelease: {
            const auto* me = static_cast<QMouseEvent*>(event);
            window_->move(origin_ + (me->globalPosition().toPoint() - start_));
            if (me->buttons() == Qt::NoButton)
                Finish();
            return true;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            return true;
        case QEvent::ApplicationDeactivate:
            Finish();
            return false;
        default:
            return false;
        }
    }

private:
    // Stops following at once; the object itself goes when control returns
    // to the event loop.
    void Finish() {
        qApp->removeEventFilter(this);
        if (QWidget::mouseGrabber() == window_)
            window_->releaseMouse();
        deleteLater();
    }

    QWidget* window_;
    QPoint start_;
    QPoint origin_;
};

} // namespace

void MakeTopmost(QWidget* window) {
    SetTopmost(window, true);
}

void MakeNotTopmost(QWidget* window) {
    SetTopmost(window, false);
}

void DragWindow(QWidget* window) {
    if (!window)
        return;
    window = window->window();
    if (window->isMaximized())
        return;
    if (QWidget* grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    if (QGuiApplication::mouseButtons() == Qt::NoButton)
        return; // no button held: the move would end before it began
    delete ManualMove::active;
    QWindow* handle = window->windowHandle();
    if (handle && handle->startSystemMove())
        return;
    ManualMove::active = new ManualMove(window, QCursor::pos());
}

quint8 RedOf(quint32 colour) {
    return static_cast<quint8>(colour & 0xFFu);
}

quint8 GreenOf(quint32 colour) {
    return static_cast<quint8>((colour & 0xFF00u) >> 8);
}

quint8 BlueOf(quint32 colour) {
    return static_cast<quint8>((colour & 0xFF0000u) >> 16);
}

QColor ColourOf(quint32 bgr) {
    return QColor(RedOf(bgr), GreenOf(bgr), BlueOf(bgr));
}

void ShellOpen(const QString& target) {
    if (target.isEmpty())
        return;
    // A drive-letter path would otherwise read as a URL with a one-letter scheme.
    const QUrl url = QDir::isAbsolutePath(target) || QFileInfo::exists(target) ? QUrl::fromLocalFile(target)
                                                                               : QUrl::fromUserInput(target);
    QDesktopServices::openUrl(url);
}

void PlayWave(const QString& file) {
    if (!QFileInfo(file).isFile())
        return;
    // Without an audio device nothing could be heard, and an effect would
    // wait for one forever.
    if (QMediaDevices::audioOutputs().isEmpty())
        return;
    // Parented to the application so the sound outlives the caller; it removes
    // itself once it has played or failed.
    auto* effect = new QSoundEffect(qApp);
    QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
        if (effect->status() == QSoundEffect::Error)
            effect->deleteLater();
    });
    QObject::connect(effect, &QSoundEffect::playingChanged, effect, [effect] {
        if (!effect->isPlaying() && effect->status() != QSoundEffect::Loading)
            effect->deleteLater();
    });
    // An effect that never got to play is dropped after a while.
    QTimer::singleShot(60 * 1000, effect, [effect] {
        if (!effect->isPlaying())
            effect->deleteLater();
    });
    effect->setSource(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()));
    effect->play();
}

QString AppFolderOf(const QString& folder) {
    QString path = QDir::toNativeSeparators(folder);
    if (!path.endsWith(QDir::separator()))
        path += QDir::separator();
    return path;
}

QString AppFolder() {
    return AppFolderOf(QCoreApplication::applicationDirPath());
}

bool IsFormLoaded(const QString& name) {
    const QString wanted = name.toLower();
    const auto windows = QApplication::topLevelWidgets();
    for (const QWidget* w : windows) {
        if (w->objectName().toLower() == wanted)
            return true;
    }
    return false;
}

QString TextBetween(const QString& text, const QString& openingMarker, const QString& closingMarker,
                    bool keepOpeningMarker, bool matchCase) {
    // Matching without regard to case on the text itself keeps positions in
    // step with the text the result is cut from.
    const Qt::CaseSensitivity cs = matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const qsizetype open = text.indexOf(openingMarker, 0, cs);
    if (open < 0)
        return QString();
    const qsizetype afterOpen = open + openingMarker.size();
    const qsizetype searchFrom = afterOpen + 1;
    if (searchFrom > text.size())
        return QString();
    const qsizetype close = text.indexOf(closingMarker, searchFrom, cs);
    if (close < 0)
        return QString();
    return keepOpeningMarker ? text.mid(open, close - open) : text.mid(afterOpen, close - afterOpen);
}
