#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QComboBox;
class QLineEdit;
class QTextEdit;
class QWidget;
class SessionEngine;

// Colours of the transcript's lines, laid out &H00BBGGRR.
namespace ChatColour {
inline constexpr quint32 Black = 0x0;
inline constexpr quint32 DarkGreen = 0x8000;
inline constexpr quint32 Purple = 0x800080;
inline constexpr quint32 DarkRed = 0x80;
inline constexpr quint32 Red = 0xFF;
} // namespace ChatColour

// The chat half of the main window: the transcript, the input line below it
// and the two quick-chat lists. The pane creates its controls inside the chat
// frame at their design places; the main window moves and sizes them after.
// Typed lines and quick-chat sentences go out through the session engine; the
// partner's lines and emotes come in through the effects the pane binds there.
class ChatPane : public QObject {
    Q_OBJECT
public:
    // Background of the input line while typing reaches it, and while not.
    static constexpr quint32 kActiveBackground = 0xEEEEEE;
    static constexpr quint32 kIdleBackground = 0x8080FF;
    static constexpr quint32 kTranscriptBackground = 0xEEEEEE;
    static constexpr const char* kPlaceholder = "Type Here to Send Chat Messages...";
    // A line longer than this is shown cut short; the transcript drops its
    // oldest lines once it holds more characters than kMaxTranscriptChars.
    static constexpr int kMaxLineChars = 32768;
    static constexpr int kMaxTranscriptChars = 1000000;

    ChatPane(QWidget* frmChat, QWidget* fmeChat, SessionEngine* engine, QObject* parent = nullptr);
    ~ChatPane() override;

    QTextEdit* rtbChat = nullptr;
    QLineEdit* txtChatOut = nullptr;
    QComboBox* cmbGame = nullptr;
    QComboBox* cmbMacro = nullptr;

    // Appends one line at the end of the transcript in a colour of its own,
    // whatever the user has selected, and brings it into view. Text is always
    // shown as plain text. Asks for the user's attention when the chat window
    // is not the active one.
    void AppendChat(const QString& text, quint32 colour, bool bold);
    void ClearChat();

    // Sends the input as the emote of its shortcut word, if it is one, and
    // empties the input.
    bool CheckShortcut();

    bool InputIsIdle() const;

signals:
    // The chat window was asked to flash for a line that arrived while
    // another window was active.
    void attentionRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetInputBackground(quint32 colour);
    void InputTouched();
    bool SendTypedLine();
    void OnGameSelected(int game);
    void OnMacroSelected(int index);
    void TrimTranscript();
    void ScrollToEnd();
    void Detach();

    QPointer<QWidget> frmChat_;
    QPointer<SessionEngine> engine_;
    bool scrollPending_ = false;
    bool alertPending_ = false;
};
