/*
 * Ties a TapeRecorder working on the connection's engine to the session window, and keeps a
 * checkable General menu item, a red status label and a caption suffix in step with whether it
 * records. The connection's state drives it: the item is enabled only while Connected, recording
 * starts by itself when RecordEverySession() says so, and leaving Connected stops the tape without
 * telling the partner. The partner's name can arrive after a tape started, and the tape file is
 * then renamed after it. Every transcript line about recording, on either side, goes through
 * ui_.appendChat.
 */
#include "shell/recording.h"

#include "chat/chatpane.h"
#include "shell/logging.h"
#include "util/appsettings.h"
#include "util/modch.h"
#include "util/uistyle.h"

#include <QAction>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStandardPaths>

namespace {

// Room for the dot and its word at the right of the status frame.
constexpr int kDotWidthTwips = 1500;
constexpr int kDotTopTwips = 150;
constexpr int kDotHeightTwips = 255;
// Tapes of the same minute and partner get " (2)", " (3)"... up to this.
constexpr int kMaxSameNames = 99;

} // namespace

Recording::Recording(Connection* connection, Ui ui, QObject* parent)
    : QObject(parent), connection_(connection), ui_(std::move(ui)) {
    recorder_ = new TapeRecorder(connection->engine(), this);

    mnuRecord = new QAction(QStringLiteral("Record This &Session"), ui_.window);
    mnuRecord->setObjectName("mnuRecord");
    mnuRecord->setCheckable(true);
    mnuRecord->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    mnuRecord->setShortcutContext(Qt::WindowShortcut);
    // Stays disabled until OnStateChanged reports Connected.
    mnuRecord->setEnabled(false);
    ui_.mnuGeneral->insertAction(ui_.insertBefore, mnuRecord);
    // The action passes its new checked state; SetRecording then resyncs the check mark through
    // ShowState, so a start that fails leaves it unchecked.
    connect(mnuRecord, &QAction::triggered, this, [this](bool on) { SetRecording(on); });

    lblRecording = new QLabel(QStringLiteral("\u25CF Recording"), ui_.statusFrame);
    lblRecording->setObjectName("lblRecording");
    lblRecording->setTextFormat(Qt::PlainText);
    lblRecording->setFont(VerdanaFont(9.75, true));
    lblRecording->setToolTip(
        QStringLiteral("This session is being recorded (General > Record This Session, Ctrl+E)"));
    QPalette red = lblRecording->palette();
    red.setColor(QPalette::WindowText, ColourOf(ChatColour::Red));
    lblRecording->setPalette(red);
    lblRecording->hide();
    // The label sits at a fixed offset from the frame's right edge, so each resize of the frame
    // has to move it again.
    ui_.statusFrame->installEventFilter(this);
    PlaceDot();

    connect(connection, &Connection::stateChanged, this, &Recording::OnStateChanged);
    connect(connection, &Connection::partnerNamed, this, &Recording::OnPartnerNamed);
    // A new title set by the window drops the suffix; FixCaption puts it back. The setWindowTitle
    // call inside FixCaption raises this signal again, but the second call then finds nothing to
    // change and returns.
    connect(ui_.window, &QWidget::windowTitleChanged, this, &Recording::FixCaption);
    connect(recorder_, &TapeRecorder::recordingChanged, this, &Recording::ShowState);
    connect(recorder_, &TapeRecorder::failed, this, [this](const QString& reason) {
        ui_.appendChat(QStringLiteral("***Recording stopped: ") + reason, ChatColour::DarkRed, true);
    });
    connect(recorder_, &TapeRecorder::partnerRecording, this, [this](bool started, const QString& name) {
        ui_.appendChat(tape::RecordingSentence(started, name), ChatColour::Purple, false);
    });
}

Recording::~Recording() {
    // Stops without announcing to the partner.
    recorder_->Stop();
}

QString Recording::Folder() {
    // A blank or whitespace-only setting falls back to the documents folder, and to the home
    // folder when the platform reports no documents folder.
    const QString set = SettingValue("General", "RecordingFolder", QString()).trimmed();
    if (!set.isEmpty())
        return set;
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        documents = QDir::homePath();
    return documents + QStringLiteral("/Harlune Tapes");
}

bool Recording::RecordEverySession() {
    // Only the exact value "1", after trimming, turns it on; "true" or "2" do not.
    return SettingValue("General", "RecordSessions", QStringLiteral("0")).trimmed() == QLatin1String("1");
}

QString Recording::Nick() const {
    return gSettings.NickName;
}

void Recording::SetRecording(bool on) {
    // Asking for the state already in place starts or stops nothing, but ShowState still runs so
    // the menu check matches the recorder again.
    if (on && !recorder_->IsRecording())
        Start();
    else if (!on && recorder_->IsRecording())
        Stop(true);
    ShowState();
}

void Recording::Start() {
    const QString folder = Folder();
    // The start time is kept for a later rename; namedAfterPartner_ records whether the name could
    // use the partner's name or had to use the remote IP.
    startedLocal_ = QDateTime::currentDateTime();
    namedAfterPartner_ = !partner_.isEmpty();
    const QString who = partner_.isEmpty() ? connection_->RemoteHostIP() : partner_;
    QString error;
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("the folder %1 cannot be made").arg(folder);
    } else {
        const QString name = tape::FileName(startedLocal_, who);
        QString path = folder + QLatin1Char('/') + name;
        // For example, when "N.harlunetape" exists, the loop tries "N (2).harlunetape", then "N
        // (3).harlunetape", and so on up to " (99)"; chopped() removes the suffix before the
        // number goes in.
        for (int n = 2; QFileInfo::exists(path) && n <= kMaxSameNames; ++n)
            path = folder + QLatin1Char('/') + name.chopped(tape::kSuffix.size()) +
                   QStringLiteral(" (%1)").arg(n) + tape::kSuffix.toString();
        // The tape's header gets the UTC start, this side's nick and the partner's name, which is
        // empty when no name is known yet.
        if (recorder_->Start(path, {startedLocal_.toUTC(), Nick(), partner_}))
            qCInfo(lcShell) << "recording the session to" << path;
        else
            error = recorder_->error();
    }
    // Failure shows one bold line and resets the menu item and dot; the partner is told nothing.
    if (!error.isEmpty()) {
        ui_.appendChat(QStringLiteral("***Cannot record this session: ") + error, ChatColour::DarkRed, true);
        ShowState();
        return;
    }
    ui_.appendChat(tape::RecordingSentence(true, Nick()), ChatColour::Purple, false);
    recorder_->Announce(true, Nick());
}

void Recording::Stop(bool tellPartner) {
    // Without a tape in progress nothing is said, so no "stopped" sentence appears for a tape that
    // never started.
    if (!recorder_->IsRecording())
        return;
    if (tellPartner) {
        recorder_->Announce(false, Nick());
        ui_.appendChat(tape::RecordingSentence(false, Nick()), ChatColour::Purple, false);
    }
    recorder_->Stop();
}

void Recording::OnStateChanged(Connection::State state) {
    mnuRecord->setEnabled(state == Connection::State::Connected);
    if (state == Connection::State::Connected) {
        // Clears any name left from an earlier session, so a tape started now is named after the
        // IP until this session's partner names itself.
        partner_.clear();
        if (RecordEverySession())
            SetRecording(true);
    } else {
        // The tape is of one session: it ends with it.
        Stop(false);
        partner_.clear();
    }
    ShowState();
}

void Recording::OnPartnerNamed(const QString& name) {
    partner_ = name;
    // A tape started before the partner had a name takes it now.
    if (recorder_->IsRecording() && !namedAfterPartner_) {
        namedAfterPartner_ = true;
        const QFileInfo now(recorder_->path());
        // The new name keeps the folder and the original start time, with only the partner part
        // changed.
        const QString path = now.absolutePath() + QLatin1Char('/') + tape::FileName(startedLocal_, name);
        // An existing file of that name is never overwritten; a failed rename is only logged and
        // the tape keeps recording under its old name.
        if (!QFileInfo::exists(path) && !recorder_->Rename(path))
            qCInfo(lcShell) << "the tape keeps its name" << now.fileName();
    }
}

void Recording::ShowState() {
    const bool on = recorder_->IsRecording();
    mnuRecord->setChecked(on);
    lblRecording->setVisible(on);
    FixCaption();
}

void Recording::FixCaption() {
    const QString suffix = QString::fromLatin1(kCaptionSuffix);
    QString title = ui_.window->windowTitle();
    // The suffix is added or removed only when it disagrees with the recorder, so repeated calls
    // change nothing.
    const bool has = title.endsWith(suffix);
    if (recorder_->IsRecording() == has)
        return;
    if (has)
        title.chop(suffix.size());
    else
        title += suffix;
    ui_.window->setWindowTitle(title);
}

void Recording::PlaceDot() {
    QWidget* frame = ui_.statusFrame;
    const int width = TwipsToPixelsX(frame, kDotWidthTwips);
    // Right-aligned: the label's width plus a further 120 twips is kept clear of the frame's right
    // edge.
    lblRecording->setGeometry(frame->width() - width - TwipsToPixelsX(frame, 120),
                              TwipsToPixelsY(frame, kDotTopTwips), width,
                              TwipsToPixelsY(frame, kDotHeightTwips));
}

bool Recording::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_.statusFrame && event->type() == QEvent::Resize)
        PlaceDot();
    // The base result is returned, so the resize still reaches the frame itself.
    return QObject::eventFilter(watched, event);
}
