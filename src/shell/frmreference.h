#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QTextEdit;

// A window that shows one of the RTF documents shipped next to the program. The
// document is read once, when the window is created; showing the window again
// only brings it forward. Closing it destroys it, so the next showing reads the
// file afresh.
class ReferenceViewer : public QWidget {
    Q_OBJECT
public:
    QTextEdit* rtbStrength = nullptr;

    // The file the window read (or tried to read) when it was created.
    QString DocumentPath() const { return sPath; }
    // False when the document was missing or unreadable and a message shows instead.
    bool DocumentLoaded() const { return bLoaded; }

protected:
    ReferenceViewer(QPointer<ReferenceViewer>& instance, const QString& formName, const QString& caption,
                    int widthTwips, int heightTwips, const QString& fileName);
    ~ReferenceViewer() override;
    void closeEvent(QCloseEvent* event) override;

    // Creates the viewer if none is loaded, then shows it and brings it forward.
    template <typename Viewer> static Viewer* ShowOnce(QPointer<ReferenceViewer>& instance) {
        if (!instance)
            instance = new Viewer();
        instance->BringForward();
        return static_cast<Viewer*>(instance.data());
    }

private:
    void LoadDocument(const QString& fileName);
    void ShowProblem(const QString& text);
    void BringForward();

    QPointer<ReferenceViewer>& mInstance;
    QString sPath;
    bool bLoaded = false;
};

// The poker hand-strength chart (F9).
class frmPoker : public ReferenceViewer {
    Q_OBJECT
public:
    static frmPoker* ShowOnce();
    // The loaded chart window, or nullptr.
    static frmPoker* Instance();

private:
    frmPoker();
    friend class ReferenceViewer;
};

// The sit-and-go tournament article (F11).
class frmSNG : public ReferenceViewer {
    Q_OBJECT
public:
    static frmSNG* ShowOnce();
    // The loaded article window, or nullptr.
    static frmSNG* Instance();

private:
    frmSNG();
    friend class ReferenceViewer;
};

// Discards both viewers at once, without close events, as leaving the program does.
void UnloadReferenceViewers();
