#pragma once

#include <QByteArray>
#include <QString>

class QTextDocument;

// Reads an RTF document into doc, replacing what it held. The reader covers what
// word processors actually write for prose: groups, the font and colour tables,
// character formatting (bold, italic, underline, strike-out, size, font, colour,
// highlight, sub/superscript, hidden text), paragraphs with alignment, indents,
// spacing and tab stops, \'hh bytes in the document's ANSI code page (Windows-1252
// unless \ansicpg says otherwise), \uN with its \ucN fallback, and the special
// characters. Destinations it does not render (pictures, style sheet, document
// info, headers, anything marked \*) are skipped.
//
// The input is treated as untrusted: any byte string is read in one linear pass
// without recursion, group nesting is tracked only to a fixed depth, and braces
// that do not balance end the document or are ignored instead of failing.
//
// Returns false, with a short reason in *error, only when rtf does not start as an
// RTF document ("{\rtf"); doc is then left empty.
bool ReadRtf(const QByteArray& rtf, QTextDocument* doc, QString* error = nullptr);
