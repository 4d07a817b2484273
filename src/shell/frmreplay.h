#pragma once

#include "session/tapeplayer.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <array>
#include <memory>

class QAction;
class QComboBox;
class QLabel;
class QPushButton;
class QTextEdit;
class QWidget;
class frmCardWindow;
class TapeTimeline;

// The window that replays a session tape: the transcript as it stood at the
// current moment, the partner's pictures in a card window (and this side's
// own in a second one, when the tape holds some), a timeline with marks
// where chat lines and pictures are, and the controls to move through it.
// Nothing connects anywhere. It opens paused at the first picture.
class frmReplay : public QMainWindow {
    Q_OBJECT
public:
    // Speeds the user can choose.
    static constexpr std::array<int, 4> kSpeeds = {1, 2, 4, 8};
    // How often the moment moves on while playing.
    static constexpr int kTickMs = 40;

    frmReplay();
    ~frmReplay() override;

    // Opens a tape; false, with the reason shown to the user, when nothing
    // of it can be read.
    bool Open(const QString& path);

    void Play();
    void Pause();
    void TogglePlay();
    bool IsPlaying() const { return tmrPlay.isActive(); }
    void SetSpeed(int speed);
    void Seek(std::uint32_t ms);
    void NextLine();
    void PreviousLine();
    void Home();
    void End();
    // Asks where to save the partner's picture shown (or this side's, when
    // the tape holds only those) and saves it as PNG.
    void SavePictureAs();
    bool SavePicture(const QString& file, QString* error) const;

    std::uint32_t Position() const { return position_; }
    const TapePlayer& player() const { return player_; }
    // The picture of a side as the card window shows it now (null when none).
    QImage ShownPicture(TapePlayer::Side side) const;
    frmCardWindow* CardWindow(TapePlayer::Side side) const;

    QTextEdit* rtbChat = nullptr;
    TapeTimeline* timeline = nullptr;
    QPushButton* cmdPlay = nullptr;
    QComboBox* cmbSpeed = nullptr;
    QLabel* lblTime = nullptr;
    QLabel* lblStatus = nullptr;
    QAction* mnuPlay = nullptr;
    QAction* mnuSavePicture = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void BuildWindow();
    void Tick();
    void ShowMoment();
    void ShowLines();
    void ShowPictures();
    void PlaceCardWindows();
    frmCardWindow* EnsureCardWindow(TapePlayer::Side side);

    QString path_;
    TapePlayer player_;
    std::uint32_t position_ = 0;
    int speed_ = 1;
    QTimer tmrPlay;
    QElapsedTimer sinceTick_;
    double carry_ = 0; // fractions of a millisecond between ticks
    std::size_t linesShown_ = 0;
    // Per side: the picture event shown (-1 none), its window, its picture.
    std::array<std::ptrdiff_t, 2> pictureShown_ = {-1, -1};
    std::array<QPointer<frmCardWindow>, 2> cardWindows_;
    std::array<QImage, 2> pictures_;
    std::array<bool, 2> cardWindowClosed_ = {false, false}; // the user closed it; it stays closed
};

// Opens a replay window for a tape; nullptr when the tape cannot be read
// (the user was told why).
frmReplay* OpenTapeWindow(const QString& path, QWidget* parent = nullptr);
// Asks for a tape file and opens it.
void OpenTapeDialog(QWidget* parent);
// The tapes named on the command line (paths or file URLs ending in
// .harlunetape), each in a window of its own. A program started for tapes
// replays them only: it shows no connect screen and opens no port.
enum class TapeStart {
    NoTape, // none named: the program starts as usual
    Opened, // at least one window is open
    Failed, // tapes were named and none could be read (the user was told)
};
TapeStart OpenTapesFromArguments(const QStringList& arguments);
// Puts an "Open Tape..." button (Ctrl+O) on the connect screen.
void AddOpenTapeButton(QWidget* connectScreen, QWidget* frame);
