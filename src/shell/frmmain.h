#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QFrame;

// The connect screen: host or connect, the partner's address, and the button
// that starts the connection.
class frmMain : public QWidget {
    Q_OBJECT
public:
    frmMain();

    // Applies option 1 (client) or 2 (host); any other index changes nothing.
    void ApplyOption(int index);
    int SelectedOption() const;

    QFrame* ctFrame1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QRadioButton* optConnect[3] = {nullptr, nullptr, nullptr}; // indexed from 1
    QLabel* lblA = nullptr;
    QComboBox* cmbHost = nullptr;
    QLabel* Label4 = nullptr;
    QPushButton* cmdConnect = nullptr;
    QPushButton* cmdExit = nullptr;
    QPushButton* cmdHelp = nullptr;

protected:
    bool event(QEvent* e) override;

private:
    void Connect();
};

// The connect screen when one is loaded, or nullptr.
frmMain* LoadedConnectScreen();
// Shows the connect screen: the hidden one as the user left it, or a newly
// loaded one that reads the settings afresh.
frmMain* ShowConnectScreen();
