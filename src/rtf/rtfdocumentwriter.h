#pragma once

#include "rtf/rtfstatemachine.h"

#include <QStringDecoder>
#include <QTextCursor>

#include <map>

class QTextBlockFormat;
class QTextCharFormat;
class QTextDocument;

namespace rtf {

// Writes what the state machine reads into a QTextDocument at its end, in one
// edit block. Geometry in twips becomes pixels at 96 dpi.
class DocumentWriter final : public Sink {
public:
    explicit DocumentWriter(QTextDocument* doc);

    void BeginDocument() override;
    void EndDocument() override;
    void SetDefaultTab(int twips) override;
    void InsertText(std::u16string_view text, const TextStyle& style) override;
    void StartParagraph() override;
    void FormatParagraph(const ParaProps& para, const TextStyle& markStyle) override;
    bool DecodeCodePage(int codePage, std::string_view bytes, std::u16string& out) override;

private:
    static QTextCharFormat CharFormat(const TextStyle& style);
    static QTextBlockFormat BlockFormat(const ParaProps& para);

    QTextDocument* doc_;
    QTextCursor cursor_;
    std::map<int, QStringDecoder> decoders_;
};

} // namespace rtf
