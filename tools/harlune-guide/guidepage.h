#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>

// The parts of the user guide that come from the program's own tables, and
// the merge of a hand-written page with them. Placeholders in the page are
// upper-case names between two "@" (for example @SHORTCUT_WORDS@).
namespace guide {

// Text made safe for HTML element content and attribute values.
QString EscapeHtml(QStringView text);

// A catalogue sentence as HTML: escaped, with the chat-name placeholder marked
// so that the page can say it stands for the sender's name.
QString SentenceHtml(QStringView sentence);

// A table of every shortcut word with the sentence it sends and the
// quick-chat entry that names it.
QString ShortcutWordsTable();

// One table per game: each entry's label as the list shows it and the
// sentence it sends.
QString QuickChatLists();

// Every placeholder the page may use, with its HTML text. `version` is the
// program's version as its captions show it ("1.0").
QMap<QString, QString> Fragments(const QString& version);

struct MergeResult {
    QString page;  // the merged page; empty when error is set
    QString error; // what is wrong with the template, naming the line
};

// The placeholders a page must hold: a guide without its tables must not be
// written.
QStringList RequiredPlaceholders();

// Replaces every placeholder of `templ` by its value in `values`. A
// placeholder with no value, and a name of `required` that the template never
// uses, are errors.
MergeResult Merge(const QString& templ, const QMap<QString, QString>& values, const QStringList& required);

} // namespace guide
