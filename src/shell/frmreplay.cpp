/*
 * Plays back a recorded session tape in a main window with a chat transcript, a timeline,
 * transport buttons, a speed choice, and up to two card windows for the partner's and one's own
 * pictures. TapePlayer supplies the lines, pictures and times; the window itself keeps a playback
 * position in milliseconds. While playing, a precise timer's ticks advance the position by real
 * elapsed time multiplied by the speed. Seeks, line jumps and timeline clicks set the position
 * directly. Open, Tick and Seek then call ShowMoment, which brings the transcript, pictures,
 * timeline and clock to that moment, redoing only what changed. Free functions open tapes from a
 * file dialog, from command-line arguments, or from a button added to the connect screen.
 */
#include "shell/frmreplay.h"

#include "cardwindows/frmcardwindow.h"
#include "chat/chatpane.h"
#include "session/wiretext.h"
#include "shell/appinfo.h"
#include "shell/tapetimeline.h"
#include "util/modch.h"
#include "util/uistyle.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using Side = TapePlayer::Side;

// Slots in the per-side arrays that hold pictures, shown indexes, card windows and closed flags.
constexpr std::size_t kPartner = 0;
constexpr std::size_t kOwn = 1;
// The gap between the replay window and its card windows.
constexpr int kCardGap = 8;

std::size_t IndexOf(Side side) {
    return side == Side::Partner ? kPartner : kOwn;
}

// Formats a tape time as m:ss, or as h:mm:ss from one hour on, dropping the milliseconds. For
// example, 65,000 ms gives "1:05" and 3,725,000 ms gives "1:02:05". Minutes are not padded below
// an hour, so 600,000 ms gives "10:00".
QString Clock(std::uint32_t ms) {
    const std::uint32_t s = ms / 1000;
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Name and recording lines share one colour. The final return covers any value the switch does not
// name.
quint32 ColourOfLine(TapePlayer::LineKind kind) {
    switch (kind) {
    case TapePlayer::LineKind::Chat:
        return ChatColour::Black;
    case TapePlayer::LineKind::Emote:
        return ChatColour::DarkGreen;
    case TapePlayer::LineKind::Name:
    case TapePlayer::LineKind::Recording:
        return ChatColour::Purple;
    }
    return ChatColour::Black;
}

QPushButton* ToolButton(QWidget* parent, const QString& text, const QString& tip) {
    auto* b = new QPushButton(text, parent);
    b->setToolTip(tip);
    b->setFont(VerdanaFont(8.25));
    // Keys belong to the window's shortcuts, never to a focused button.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// The suffix test ignores case, so an upper-case extension also counts as a tape.
bool LooksLikeTape(const QString& argument) {
    return argument.endsWith(tape::kSuffix, Qt::CaseInsensitive);
}

// A file URL, as a desktop may pass one, becomes a local path; anything else, including a plain
// path, is returned unchanged.
QString LocalPath(const QString& argument) {
    const QUrl url(argument);
    if (url.isLocalFile())
        return url.toLocalFile();
    return argument;
}

} // namespace

frmReplay::frmReplay() {
    setObjectName("frmReplay");
    setAttribute(Qt::WA_DeleteOnClose);
    // Ticks come every kTickMs; Tick still measures real elapsed time, so late ticks do not slow
    // playback.
    tmrPlay.setInterval(kTickMs);
    tmrPlay.setTimerType(Qt::PreciseTimer);
    connect(&tmrPlay, &QTimer::timeout, this, &frmReplay::Tick);
    BuildWindow();
}

frmReplay::~frmReplay() = default;

void frmReplay::BuildWindow() {
    QMenu* mnuTape = menuBar()->addMenu("&Tape");
    // Ctrl+O shows the open dialog, which opens any chosen tape in another replay window and
    // leaves this one as it is.
    QAction* open = mnuTape->addAction("&Open Tape...", this, [this] { OpenTapeDialog(this); });
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    mnuSavePicture = mnuTape->addAction("&Save Picture...", this, &frmReplay::SavePictureAs);
    mnuSavePicture->setObjectName("mnuSavePicture");
    mnuSavePicture->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    mnuTape->addSeparator();
    mnuTape->addAction("&Close", this, &QWidget::close)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));

    QMenu* mnuPlayback = menuBar()->addMenu("&Play");
    mnuPlay = mnuPlayback->addAction("&Play / Pause", this, &frmReplay::TogglePlay);
    mnuPlay->setObjectName("mnuPlay");
    mnuPlay->setShortcut(QKeySequence(Qt::Key_Space));
    mnuPlayback->addAction("&Next Chat Line", this, &frmReplay::NextLine)
        ->setShortcut(QKeySequence(Qt::Key_PageDown));
    mnuPlayback->addAction("P&revious Chat Line", this, &frmReplay::PreviousLine)
        ->setShortcut(QKeySequence(Qt::Key_PageUp));
    mnuPlayback->addAction("&Start of Tape", this, &frmReplay::Home)->setShortcut(QKeySequence(Qt::Key_Home));
    mnuPlayback->addAction("&End of Tape", this, &frmReplay::End)->setShortcut(QKeySequence(Qt::Key_End));
    mnuPlayback->addSeparator();
    // One menu entry per speed. SetSpeed also moves the combo box, so the menu and the box agree.
    for (const int speed : kSpeeds)
        mnuPlayback->addAction(QStringLiteral("Speed %1\u00D7").arg(speed), this,
                               [this, speed] { SetSpeed(speed); });
    for (QAction* a : findChildren<QAction*>())
        a->setShortcutContext(Qt::WindowShortcut);

    auto* client = new QWidget(this);
    client->setAutoFillBackground(true);
    QPalette pal = client->palette();
    pal.setColor(QPalette::Window, ColourOf(0x00E0E0E0));
    client->setPalette(pal);
    setCentralWidget(client);
    auto* column = new QVBoxLayout(client);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    rtbChat = new QTextEdit(client);
    rtbChat->setObjectName("rtbChat");
    rtbChat->setReadOnly(true);
    rtbChat->setAcceptRichText(false);
    rtbChat->setFocusPolicy(Qt::NoFocus);
    // Text can be selected by mouse, but the box never takes focus, so Space and the page keys
    // stay with the window's shortcuts.
    rtbChat->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rtbChat->setFont(VerdanaFont(8.25));
    rtbChat->document()->setUndoRedoEnabled(false);
    QPalette tp = rtbChat->palette();
    tp.setColor(QPalette::Base, ColourOf(ChatPane::kTranscriptBackground));
    tp.setColor(QPalette::Text, Qt::black);
    rtbChat->setPalette(tp);
    column->addWidget(rtbChat, 1);

    lblStatus = new QLabel(client);
    lblStatus->setObjectName("lblStatus");
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setWordWrap(true);
    lblStatus->setFont(VerdanaFont(8.25, true));
    QPalette red = lblStatus->palette();
    red.setColor(QPalette::WindowText, ColourOf(ChatColour::DarkRed));
    lblStatus->setPalette(red);
    // Hidden until Open finds a problem to report.
    lblStatus->hide();
    column->addWidget(lblStatus);

    timeline = new TapeTimeline(client);
    // Timeline clicks move the position through Seek, which clamps it to the tape's length.
    connect(timeline, &TapeTimeline::seekRequested, this, &frmReplay::Seek);
    column->addWidget(timeline);

    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    QPushButton* cmdHome = ToolButton(client, QStringLiteral("|\u25C0"), "Start of the tape (Home)");
    QPushButton* cmdPrevious =
        ToolButton(client, QStringLiteral("\u25C0\u25C0"), "Previous chat line (Page Up)");
    cmdPlay = ToolButton(client, "Play", "Play or pause (Space)");
    cmdPlay->setObjectName("cmdPlay");
    cmdPlay->setMinimumWidth(70);
    QPushButton* cmdNext = ToolButton(client, QStringLiteral("\u25B6\u25B6"), "Next chat line (Page Down)");
    QPushButton* cmdEnd = ToolButton(client, QStringLiteral("\u25B6|"), "End of the tape (End)");
    connect(cmdHome, &QPushButton::clicked, this, &frmReplay::Home);
    connect(cmdPrevious, &QPushButton::clicked, this, &frmReplay::PreviousLine);
    connect(cmdPlay, &QPushButton::clicked, this, &frmReplay::TogglePlay);
    connect(cmdNext, &QPushButton::clicked, this, &frmReplay::NextLine);
    connect(cmdEnd, &QPushButton::clicked, this, &frmReplay::End);
    cmbSpeed = new QComboBox(client);
    cmbSpeed->setObjectName("cmbSpeed");
    cmbSpeed->setFocusPolicy(Qt::NoFocus);
    cmbSpeed->setFont(VerdanaFont(8.25));
    cmbSpeed->setToolTip("Playing speed");
    for (const int speed : kSpeeds)
        cmbSpeed->addItem(QStringLiteral("%1\u00D7").arg(speed), speed);
    // Changing the box calls SetSpeed, which sets the index only when it differs, so the box and
    // SetSpeed do not call each other endlessly.
    connect(cmbSpeed, &QComboBox::currentIndexChanged, this,
            [this](int index) { SetSpeed(cmbSpeed->itemData(index).toInt()); });
    lblTime = new QLabel(client);
    lblTime->setObjectName("lblTime");
    lblTime->setFont(VerdanaFont(8.25, true));
    lblTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (QWidget* w : std::initializer_list<QWidget*>{cmdHome, cmdPrevious, cmdPlay, cmdNext, cmdEnd})
        row->addWidget(w);
    row->addSpacing(8);
    row->addWidget(new QLabel("Speed:", client));
    row->addWidget(cmbSpeed);
    row->addStretch(1);
    row->addWidget(lblTime);
    column->addLayout(row);

    resize(TwipsToPixelsX(this, 8400), TwipsToPixelsY(this, 6000));
}

bool frmReplay::Open(const QString& path) {
    // On failure the reader's description is shown and nothing about this window changes;
    // OpenTapeWindow then deletes it.
    if (!player_.Open(path)) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Cannot Replay the Tape"),
                        player_.reader().Describe(), QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return false;
    }
    path_ = path;
    setWindowTitle(QFileInfo(path).completeBaseName() + QStringLiteral(" - Harlune Tape"));
    std::vector<std::uint32_t> chat, pictures;
    for (const TapePlayer::Line& l : player_.Lines())
        chat.push_back(l.timeMs);
    // Each side's pictures come separately, so the merged picture marks are sorted. Chat times are
    // taken in the order Lines gives them.
    for (const Side side : {Side::Partner, Side::Own})
        for (const TapePlayer::Picture& p : player_.Pictures(side))
            pictures.push_back(p.timeMs);
    std::sort(pictures.begin(), pictures.end());
    timeline->SetDuration(player_.Duration());
    timeline->SetMarks(std::move(chat), std::move(pictures));
    // After a successful open, a non-empty description is still shown under the transcript; an
    // empty one hides the status line.
    const QString problem = player_.reader().Describe();
    lblStatus->setText(problem);
    lblStatus->setVisible(!problem.isEmpty());
    // Playback starts at the first picture rather than at zero.
    position_ = player_.FirstPictureTime();
    ShowMoment();
    return true;
}

void frmReplay::Play() {
    // Playing from the end rewinds to the start, and the rewound position appears at the first
    // tick. Clearing carry_ and restarting sinceTick_ makes that tick measure from now rather than
    // from an old pause.
    if (position_ >= player_.Duration())
        position_ = 0;
    carry_ = 0;
    sinceTick_.start();
    tmrPlay.start();
    cmdPlay->setText("Pause");
}

void frmReplay::Pause() {
    tmrPlay.stop();
    cmdPlay->setText("Play");
}

void frmReplay::TogglePlay() {
    if (IsPlaying())
        Pause();
    else
        Play();
}

void frmReplay::SetSpeed(int speed) {
    // Only values listed in kSpeeds are accepted; any other value is ignored.
    if (std::find(kSpeeds.begin(), kSpeeds.end(), speed) == kSpeeds.end())
        return;
    speed_ = speed;
    const int index = cmbSpeed->findData(speed);
    if (index >= 0 && cmbSpeed->currentIndex() != index)
        cmbSpeed->setCurrentIndex(index);
}

void frmReplay::Tick() {
    // Advances by the real milliseconds since the last tick multiplied by the speed, plus any
    // carried fraction. For example, 40 ms at speed 4 moves the position 160 ms.
    const double step = static_cast<double>(sinceTick_.restart()) * speed_ + carry_;
    const auto whole = static_cast<std::uint32_t>(step);
    carry_ = step - whole;
    // The sum is taken in 64 bits, so a large step cannot wrap before it is compared with the
    // duration. Reaching or passing the end stops exactly at the end and pauses playback.
    const std::uint64_t next = static_cast<std::uint64_t>(position_) + whole;
    if (next >= player_.Duration()) {
        position_ = player_.Duration();
        Pause();
    } else {
        position_ = static_cast<std::uint32_t>(next);
    }
    ShowMoment();
}

void frmReplay::Seek(std::uint32_t ms) {
    // The position is clamped to the duration, and carry_ is cleared because a jump breaks the
    // continuity of playback time.
    position_ = std::min(ms, player_.Duration());
    carry_ = 0;
    ShowMoment();
}

void frmReplay::NextLine() {
    // Does nothing when the player reports no next line.
    if (const auto t = player_.NextLineTime(position_))
        Seek(*t);
}

void frmReplay::PreviousLine() {
    // From just after a line, the previous line is the one before it.
    if (const auto t = player_.PreviousLineTime(position_))
        Seek(*t);
}

void frmReplay::Home() {
    Seek(0);
}

void frmReplay::End() {
    Seek(player_.Duration());
}

void frmReplay::ShowMoment() {
    // Only the transcript and picture steps skip their work when the moment shows nothing new; the
    // timeline and clock are updated every time.
    ShowLines();
    ShowPictures();
    timeline->SetPosition(position_);
    lblTime->setText(Clock(position_) + QStringLiteral(" / ") + Clock(player_.Duration()));
}

void frmReplay::ShowLines() {
    // Equal counts change nothing. A smaller count, after moving back, clears the transcript and
    // rebuilds it from the first line. A larger count appends only the new lines, so playing
    // forward costs one insertion per line.
    const std::size_t n = player_.LinesAt(position_);
    if (n == linesShown_)
        return;
    if (n < linesShown_) {
        rtbChat->clear();
        linesShown_ = 0;
    }
    QTextCursor cursor(rtbChat->document());
    cursor.movePosition(QTextCursor::End);
    for (std::size_t i = linesShown_; i < n; ++i) {
        const TapePlayer::Line& line = player_.Lines()[i];
        QTextCharFormat format;
        format.setForeground(ColourOf(ColourOfLine(line.kind)));
        format.setFontWeight(line.kind == TapePlayer::LineKind::Name ? QFont::Bold : QFont::Normal);
        // Each line is inserted with its colour and weight, then a new block in the same format
        // starts, so the next line begins its own paragraph.
        cursor.insertText(PlainLine(line.text, ChatPane::kMaxLineChars), format);
        cursor.insertBlock(QTextBlockFormat(), format);
    }
    linesShown_ = n;
    // Leaves the cursor at the end and scrolls there, keeping the newest line visible.
    rtbChat->setTextCursor(cursor);
    rtbChat->ensureCursorVisible();
}

void frmReplay::ShowPictures() {
    for (const Side side : {Side::Partner, Side::Own}) {
        const std::size_t i = IndexOf(side);
        const auto& events = player_.Pictures(side);
        // upper_bound finds the first picture strictly after the position, so shown is the index
        // of the last picture at or before it, or -1 before the first. This needs each list sorted
        // by time. For example, with pictures at 1,000 and 5,000 ms, position 5,000 gives 1 and
        // position 999 gives -1.
        const auto after =
            std::upper_bound(events.begin(), events.end(), position_,
                             [](std::uint32_t t, const TapePlayer::Picture& p) { return t < p.timeMs; });
        const std::ptrdiff_t shown = (after - events.begin()) - 1;
        // An unchanged index means the same picture, so ticks between pictures do no work.
        if (shown == pictureShown_[i])
            continue;
        pictureShown_[i] = shown;
        pictures_[i] = shown >= 0 ? player_.PictureAt(side, position_) : QImage();
        // A null image, whether from before the first picture or from PictureAt, hides that side's
        // window rather than showing an empty one.
        if (pictures_[i].isNull()) {
            if (cardWindows_[i])
                cardWindows_[i]->hide();
            continue;
        }
        // A side the user closed gets no window and shows nothing. Placing the windows before
        // showing puts a new one beside the replay window at its first appearance.
        if (frmCardWindow* w = EnsureCardWindow(side)) {
            w->ShowPicture(pictures_[i], pictures_[i].size(), pictures_[i].rect());
            PlaceCardWindows();
            w->show();
        }
    }
}

frmCardWindow* frmReplay::EnsureCardWindow(Side side) {
    const std::size_t i = IndexOf(side);
    if (cardWindows_[i])
        return cardWindows_[i];
    // A closed side stays without a window; cardWindowClosed_ is set from the window's closing
    // signal below.
    if (cardWindowClosed_[i])
        return nullptr;
    auto* w = new frmCardWindow(this);
    w->setObjectName(side == Side::Partner ? "frmCardWindow" : "frmCardWindowOwn");
    w->setWindowTitle(side == Side::Partner ? QStringLiteral("Partner's Cards")
                                            : QStringLiteral("Your Cards"));
    w->setToolTip(side == Side::Partner
                      ? QStringLiteral("The partner's cards at this moment of the tape")
                      : QStringLiteral("Your cards, as the partner saw them at this moment"));
    // A card window the user closed stays closed for this tape.
    connect(w, &frmCardWindow::closing, this, [this, i] { cardWindowClosed_[i] = true; });
    cardWindows_[i] = w;
    return w;
}

void frmReplay::PlaceCardWindows() {
    // Beside the replay window, the partner's cards on top and one's own
    // below them, kept on the screen.
    const QRect frame = frameGeometry();
    // With no screen, a fixed 1280 by 1024 area at the origin is used for the bounds.
    const QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect(0, 0, 1280, 1024);
    int y = frame.top();
    for (const std::size_t i : {kPartner, kOwn}) {
        frmCardWindow* w = cardWindows_[i];
        if (!w || pictures_[i].isNull())
            continue;
        // Prefers the right of the frame; otherwise the window goes left of it, but never past the
        // screen's left edge. For example, with the frame from 300 to 900, a window 300 wide and a
        // screen whose right edge is 1100, 908 + 300 = 1208 passes 1100. The left side would start
        // at 300 - 8 - 300 = -8, so x becomes the screen's left edge.
        int x = frame.right() + kCardGap;
        if (x + w->width() > screen.right())
            x = std::max(screen.left(), frame.left() - kCardGap - w->width());
        // The top follows y but is lifted so the window's bottom stays on the screen, and never
        // above the screen's top. A side with no picture takes no space, so the own cards then sit
        // at the frame's top.
        w->move(x, std::min(y, std::max(screen.top(), screen.bottom() - w->height())));
        y += w->height() + kCardGap;
    }
}

void frmReplay::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // Card windows follow the replay window whenever it moves.
    PlaceCardWindows();
}

QImage frmReplay::ShownPicture(Side side) const {
    return pictures_[IndexOf(side)];
}

frmCardWindow* frmReplay::CardWindow(Side side) const {
    return cardWindows_[IndexOf(side)];
}

bool frmReplay::SavePicture(const QString& file, QString* error) const {
    // The partner's picture is saved when there is one, otherwise one's own. error must point to a
    // string, because it is written on failure.
    const QImage& picture = !pictures_[kPartner].isNull() ? pictures_[kPartner] : pictures_[kOwn];
    if (picture.isNull()) {
        *error = QStringLiteral("No picture is shown at this moment of the tape.");
        return false;
    }
    // Always written as PNG, whatever extension the chosen name has.
    if (!picture.save(file, "PNG")) {
        *error = QStringLiteral("The picture could not be written to %1.").arg(file);
        return false;
    }
    return true;
}

void frmReplay::SavePictureAs() {
    const QFileInfo tape(path_);
    // Suggests the tape's folder and name plus the clock, with colons turned into dashes, since
    // some file systems reject colons in names. For example, tape "match.harlunetape" at 725,000
    // ms gives "match 12-05.png".
    const QString suggested =
        tape.absolutePath() + QLatin1Char('/') + tape.completeBaseName() + QLatin1Char(' ') +
        Clock(position_).replace(QLatin1Char(':'), QLatin1Char('-')) + QStringLiteral(".png");
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Save Picture"), suggested,
                                                      QStringLiteral("PNG pictures (*.png)"));
    // An empty name means the dialog was cancelled.
    if (file.isEmpty())
        return;
    QString error;
    if (!SavePicture(file, &error)) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Save Picture"), error, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

void frmReplay::closeEvent(QCloseEvent* event) {
    // Stops playback and closes the card windows along with the replay window; the close is always
    // accepted.
    tmrPlay.stop();
    for (auto& w : cardWindows_)
        if (w)
            w->close();
    event->accept();
}

frmReplay* OpenTapeWindow(const QString& path, QWidget* parent) {
    auto* w = new frmReplay();
    // Open has already shown why the tape failed, with this window as the message's parent, so the
    // window is only deleted here.
    if (!w->Open(path)) {
        delete w;
        return nullptr;
    }
    Q_UNUSED(parent);
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void OpenTapeDialog(QWidget* parent) {
    // The dialog opens in a "Harlune Tapes" folder under the user's documents; cancelling opens
    // nothing.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
                           QStringLiteral("/Harlune Tapes");
    const QString file = QFileDialog::getOpenFileName(parent, QStringLiteral("Open Tape"), folder,
                                                      QStringLiteral("Harlune tapes (*.harlunetape)"));
    if (!file.isEmpty())
        OpenTapeWindow(file, parent);
}

TapeStart OpenTapesFromArguments(const QStringList& arguments) {
    bool named = false, opened = false;
    // The first argument is skipped. Each argument ending in the tape suffix is opened in its own
    // window.
    for (const QString& argument : arguments.mid(1)) {
        const QString path = LocalPath(argument);
        if (!LooksLikeTape(path))
            continue;
        named = true;
        // OpenTapeWindow comes before ||, so every named tape is tried even after an earlier one
        // opened.
        opened = OpenTapeWindow(path) != nullptr || opened;
    }
    // Returns NoTape when no argument named a tape. Otherwise it returns Opened if at least one
    // window opened, or Failed if all of them failed.
    if (!named)
        return TapeStart::NoTape;
    return opened ? TapeStart::Opened : TapeStart::Failed;
}

void AddOpenTapeButton(QWidget* connectScreen, QWidget* frame) {
    auto* cmdOpenTape = new QPushButton("Open &Tape...", frame);
    cmdOpenTape->setObjectName("cmdOpenTape");
    cmdOpenTape->setToolTip("Replay a recorded session (Ctrl+O)");
    cmdOpenTape->setGeometry(TwipsToPixels(cmdOpenTape, 3330, 30, 1440, 375));
    // The connect screen is the context of both connections, so they end when that screen is
    // destroyed, and the dialog is parented to it.
    QObject::connect(cmdOpenTape, &QPushButton::clicked, connectScreen,
                     [connectScreen] { OpenTapeDialog(connectScreen); });
    // The shortcut belongs to the connect screen, so it works while that window is active.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), connectScreen);
    QObject::connect(shortcut, &QShortcut::activated, connectScreen,
                     [connectScreen] { OpenTapeDialog(connectScreen); });
}
