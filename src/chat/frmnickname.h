#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class SessionEngine;

// The dialog in which the user sets the chat name. It is always shown
// modally and exists only while shown. Save stores the name as typed (no
// check of any kind) and closes; the close box changes nothing.
class frmNickName : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxTyped = 20;

    explicit frmNickName(QWidget* parent = nullptr);

    QFrame* fmeNick = nullptr;
    QLabel* imgLogo = nullptr;
    QLabel* lblTitle = nullptr;
    QLabel* lblPrompt = nullptr;
    QLineEdit* txtNick = nullptr;
    QPushButton* cmdSave = nullptr;

protected:
    bool event(QEvent* event) override;

private:
    void cmdSave_Click();
};

// The Set Chat Name command: the dialog, then, saved or not, the chat name
// announced to the partner.
void SetChatNameCommand(QWidget* owner, SessionEngine* engine);

// At start-up: asks for a chat name when it is still exactly the default
// "Player". Answers whether the dialog was shown.
bool AskChatNameWhileDefault();
