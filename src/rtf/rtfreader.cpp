#include "rtf/rtfreader.h"

#include "rtf/rtfdocumentwriter.h"
#include "rtf/rtfstatemachine.h"
#include "rtf/rtftokenizer.h"

#include <QTextDocument>

#include <string_view>

bool ReadRtf(const QByteArray& rtf, QTextDocument* doc, QString* error) {
    if (!doc)
        return false;
    // The undo history of a document that is only read would be dead weight as
    // large as the document itself.
    const bool undo = doc->isUndoRedoEnabled();
    doc->setUndoRedoEnabled(false);
    doc->clear();
    const std::string_view data(rtf.constData(), static_cast<std::size_t>(rtf.size()));
    const std::optional<std::size_t> start = rtf::DocumentStart(data);
    if (!start) {
        if (error)
            *error = QStringLiteral("not an RTF document");
        doc->setUndoRedoEnabled(undo);
        return false;
    }
    rtf::DocumentWriter writer(doc);
    rtf::StateMachine machine(writer);
    rtf::Tokenizer tokens(data.substr(*start));
    machine.Run(tokens);
    doc->setUndoRedoEnabled(undo);
    if (error)
        error->clear();
    return true;
}
