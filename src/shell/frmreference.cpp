#include "shell/frmreference.h"

#include "platform/datafolder.h"
#include "rtf/rtfreader.h"
#include "util/uistyle.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Reference documents are prose of a few pages, some tens of kilobytes. A file
// far larger is not one of ours, and laying out megabytes of one-letter
// paragraphs would freeze the window for seconds.
constexpr qint64 kMaxDocumentBytes = 2 * 1024 * 1024;

QPointer<ReferenceViewer> gPoker;
QPointer<ReferenceViewer> gSNG;

// The folder of the files shipped with the program, ending in a separator.
QString ProgramFolder() {
    return DataFolder();
}

} // namespace

ReferenceViewer::ReferenceViewer(QPointer<ReferenceViewer>& instance, const QString& formName,
                                 const QString& caption, int widthTwips, int heightTwips,
                                 const QString& fileName)
    : QWidget(nullptr, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      mInstance(instance) {
    // Not parented to the main window: the viewers outlive a disconnect, which
    // unloads it.
    setObjectName(formName);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(caption);
    setFixedSize(TwipsToPixelsX(this, widthTwips), TwipsToPixelsY(this, heightTwips));

    rtbStrength = new QTextEdit(this);
    rtbStrength->setObjectName(QStringLiteral("rtbStrength"));
    rtbStrength->setReadOnly(true);
    rtbStrength->document()->setUndoRedoEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(rtbStrength);

    LoadDocument(fileName);
}

ReferenceViewer::~ReferenceViewer() {
    if (mInstance == this)
        mInstance = nullptr;
}

void ReferenceViewer::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // The window is gone for the user at once, even though Qt deletes it later: a
    // showing in between must load a new one.
    if (event->isAccepted() && mInstance == this)
        mInstance = nullptr;
}

void ReferenceViewer::LoadDocument(const QString& fileName) {
    sPath = ProgramFolder() + fileName;
    const QFileInfo info(sPath);
    if (!info.exists()) {
        ShowProblem(tr("The document \"%1\" was not found in %2").arg(fileName, ProgramFolder()));
        return;
    }
    // Only a regular file: opening a pipe or device of that name could block.
    if (!info.isFile()) {
        ShowProblem(tr("\"%1\" is not a document.").arg(sPath));
        return;
    }
    QFile file(sPath);
    if (!file.open(QIODevice::ReadOnly)) {
        ShowProblem(tr("The document \"%1\" could not be read: %2").arg(sPath, file.errorString()));
        return;
    }
    const QByteArray data = file.read(kMaxDocumentBytes + 1);
    if (data.size() > kMaxDocumentBytes) {
        ShowProblem(tr("The document \"%1\" is too large to show.").arg(sPath));
        return;
    }
    if (!ReadRtf(data, rtbStrength->document())) {
        ShowProblem(tr("The document \"%1\" is not in RTF format.").arg(sPath));
        return;
    }
    rtbStrength->moveCursor(QTextCursor::Start);
    bLoaded = true;
}

void ReferenceViewer::ShowProblem(const QString& text) {
    rtbStrength->setPlainText(text);
    bLoaded = false;
}

void ReferenceViewer::BringForward() {
    show();
    raise();
    activateWindow();
}

frmPoker::frmPoker()
    : ReferenceViewer(gPoker, QStringLiteral("frmPoker"), QStringLiteral("5 Card Poker Hand Strength"), 6975,
                      4080, QStringLiteral("handstrength.rtf")) {}

frmPoker* frmPoker::ShowOnce() {
    return ReferenceViewer::ShowOnce<frmPoker>(gPoker);
}

frmPoker* frmPoker::Instance() {
    return static_cast<frmPoker*>(gPoker.data());
}

frmSNG::frmSNG()
    : ReferenceViewer(gSNG, QStringLiteral("frmSNG"), QStringLiteral("The Art of Sit & Go War"), 10335, 5775,
                      QStringLiteral("aosng.dll")) {}

frmSNG* frmSNG::ShowOnce() {
    return ReferenceViewer::ShowOnce<frmSNG>(gSNG);
}

frmSNG* frmSNG::Instance() {
    return static_cast<frmSNG*>(gSNG.data());
}

void UnloadReferenceViewers() {
    // Taken out of the slots first so that no showing can find a dying window.
    QWidget* poker = gPoker.data();
    QWidget* sng = gSNG.data();
    gPoker = nullptr;
    gSNG = nullptr;
    delete poker;
    delete sng;
}
