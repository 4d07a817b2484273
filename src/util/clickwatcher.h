#pragma once

#include <QObject>

class QWidget;

// Turns a control's mouse events into clicks: a left-button press and its
// release, both inside the control. Other buttons, and a release after the
// mouse left the control, are no click.
class ClickWatcher : public QObject {
    Q_OBJECT
public:
    explicit ClickWatcher(QWidget* control);

signals:
    void clicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* control_;
    bool pressed_ = false;
};
