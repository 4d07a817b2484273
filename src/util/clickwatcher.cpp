/*
 * Reports clicks on one control: a left press or double-click arms pressed_, and a left release
 * inside the control's own rectangle emits clicked and swallows the release.
 */
#include "util/clickwatcher.h"

#include <QMouseEvent>
#include <QWidget>

ClickWatcher::ClickWatcher(QWidget* control) : QObject(control), control_(control) {
    control->installEventFilter(this);
}

bool ClickWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (watched != control_)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            pressed_ = true;
        break;
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        const bool inside = control_->rect().contains(mouse->position().toPoint());
        const bool click = pressed_ && inside;
        pressed_ = false;
        if (click) {
            emit clicked();
            return true;
        }
        break;
    }
    // Hiding the control, or enabling or disabling it, disarms it, so a press before that and a
    // release after it make no click.
    case QEvent::Hide:
    case QEvent::EnabledChange:
        pressed_ = false;
        break;
    default:
        break;
    }
    return false;
}
