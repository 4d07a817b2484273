#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QFrame;
class QLineEdit;

// The connect screen: host or connect, the partner's address, and the button
// that starts the connection.
class frmMain : public QWidget {
    Q_OBJECT
public:
    frmMain();

    // Applies option 1 (client) or 2 (host); any other index changes nothing.
    void ApplyOption(int index);
    int SelectedOption() const;
    // Back from a host that wants a code or refused the one given: says why
    // and puts the cursor in the code field.
    void AskForCode(const QString& text, bool codeWasWrong);
    // Fills address and code from an invitation link; false (and the reason
    // on the screen) when it is not one.
    bool TakeInvitation(const QString& link);

    QFrame* ctFrame1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QRadioButton* optConnect[3] = {nullptr, nullptr, nullptr}; // indexed from 1
    QLabel* lblA = nullptr;
    QComboBox* cmbHost = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* lblCode = nullptr;
    QLineEdit* txtCode = nullptr; // the host's session code, e.g. 7-oxygen-lantern
    QLabel* lblNote = nullptr;    // why the code is asked for, or what is wrong with it
    QPushButton* cmdConnect = nullptr;
    QPushButton* cmdExit = nullptr;
    QPushButton* cmdHelp = nullptr;

protected:
    bool event(QEvent* e) override;

private:
    void Connect();
    void ShowNote(const QString& text);
    // The relay part of the invitation last taken, good while the address
    // box still holds its address.
    bool bCodeFirst = false; // the next activation puts the cursor in the code field
    QString sInvitedAddress;
    QString sInvitedRelay;
    QByteArray bInvitedRoom;
};

// The connect screen when one is loaded, or nullptr.
frmMain* LoadedConnectScreen();
// Shows the connect screen: the hidden one as the user left it, or a newly
// loaded one that reads the settings afresh.
frmMain* ShowConnectScreen();
