#pragma once

#include "session/connection.h"
#include "session/taperecorder.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QLabel;
class QMainWindow;
class QMenu;
class QWidget;
class ChatPane;

// Recording in the session window: the "Record This Session" item (Ctrl+E) of
// the General menu, " - Recording" at the end of the caption and a red dot in
// the status area while it records, the transcript lines on both sides, and
// the settings General/RecordSessions (record every session from its first
// message) and General/RecordingFolder (where tapes go).
class Recording : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kCaptionSuffix = " - Recording";

    struct Ui {
        QMainWindow* window;
        QMenu* mnuGeneral;
        QAction* insertBefore; // the General menu's item the new one goes above
        QWidget* statusFrame;  // the tool frame that shows the sending state
        std::function<void(const QString& text, quint32 colour, bool bold)> appendChat;
    };

    Recording(Connection* connection, Ui ui, QObject* parent = nullptr);
    ~Recording() override;

    // The folder tapes go to: General/RecordingFolder, or "Harlune Tapes" in
    // the user's documents folder.
    static QString Folder();
    static bool RecordEverySession();

    // Starts or stops recording the session in place, as the menu item does.
    void SetRecording(bool on);
    bool IsRecording() const { return recorder_->IsRecording(); }
    TapeRecorder* recorder() const { return recorder_; }

    QAction* mnuRecord = nullptr;
    QLabel* lblRecording = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Start();
    void Stop(bool tellPartner);
    void OnStateChanged(Connection::State state);
    void OnPartnerNamed(const QString& name);
    void ShowState();
    void FixCaption();
    void PlaceDot();
    QString Nick() const;

    QPointer<Connection> connection_;
    Ui ui_;
    TapeRecorder* recorder_ = nullptr;
    QString partner_;        // the partner's shown name, once known
    QDateTime startedLocal_; // when the tape in place started, for its name
    bool namedAfterPartner_ = false;
};
