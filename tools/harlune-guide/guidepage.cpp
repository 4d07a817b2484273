/*
 * Builds HTML fragments for a guide page from the quick-chat data and merges them into a template
 * at @NAME@ placeholders. Fragments supplies every value Merge may substitute. The shortcut table
 * links each word to the list entry whose label ends in that word in parentheses, using the same
 * per-game anchors that QuickChatLists gives its headings. All text from the data goes through
 * EscapeHtml, and SentenceHtml also marks the quick-chat placeholder with var tags. Merge fails on
 * any unknown placeholder and on any required one the template never uses.
 */
#include "guidepage.h"

#include "chat/quickchat.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <optional>

namespace guide {
namespace {

struct ListEntry {
    QString game;
    QString label;
    QString message;
};

// The quick-chat entry whose label ends with the word in parentheses.
std::optional<ListEntry> EntryNaming(const QString& word) {
    // For example, the word "fold" gives the suffix "(fold)".
    const QString suffix = QStringLiteral("(") + word + QStringLiteral(")");
    const QStringList games = QuickChat::GameNames();
    // Games are searched in GameNames order, and the first matching entry wins.
    for (int g = 0; g < games.size(); ++g) {
        for (const QuickChat::Entry& e : QuickChat::Entries(g)) {
            const QString label = QString::fromLatin1(e.label);
            if (label.endsWith(suffix))
                return ListEntry{games.at(g), label, QString::fromLatin1(e.message)};
        }
    }
    return std::nullopt;
}

QString Anchor(const QString& game) {
    // "Poker" gives "quick-poker"; the table links and the list headings both use it, so they
    // point at each other.
    return QStringLiteral("quick-") + game.toLower();
}

// "General, Poker, Euchre and Spades".
QString Enumeration(const QStringList& items) {
    // No items give an empty string, and one item gives that item alone.
    if (items.size() < 2)
        return items.join(QString());
    // ["A","B","C"] gives "A, B" and then " and C".
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + items.last();
}

} // namespace

QString EscapeHtml(QStringView text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QStringLiteral("&amp;");
            break;
        case '<':
            out += QStringLiteral("&lt;");
            break;
        case '>':
            out += QStringLiteral("&gt;");
            break;
        case '"':
            out += QStringLiteral("&quot;");
            break;
        case '\'':
            out += QStringLiteral("&#39;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString SentenceHtml(QStringView sentence) {
    // The placeholder holds no character that escaping changes, so it can be
    // found again in the escaped text.
    const QString placeholder = QString::fromLatin1(QuickChat::kPlaceholder);
    // Escaping comes first, so the added var tags are not escaped themselves.
    return EscapeHtml(sentence).replace(placeholder,
                                        QStringLiteral("<var>") + placeholder + QStringLiteral("</var>"));
}

QString ShortcutWordsTable() {
    QString html = QStringLiteral("<table class=\"catalogue\" id=\"shortcut-table\">\n"
                                  "<thead><tr><th scope=\"col\">Type</th><th scope=\"col\">Sends</th>"
                                  "<th scope=\"col\">Quick-chat entry</th></tr></thead>\n<tbody>\n");
    for (const QuickChat::ShortcutWord& w : QuickChat::ShortcutWords()) {
        const QString word = QString::fromLatin1(w.word);
        const QString sentence = QString::fromLatin1(w.sentence);
        html += QStringLiteral("<tr><td><kbd>") + EscapeHtml(word) + QStringLiteral("</kbd></td><td>") +
                SentenceHtml(sentence) + QStringLiteral("</td><td>");
        // A word with no matching list entry gets a dash in this column.
        if (const std::optional<ListEntry> entry = EntryNaming(word)) {
            html += QStringLiteral("<a href=\"#") + Anchor(entry->game) + QStringLiteral("\">") +
                    EscapeHtml(entry->game) + QStringLiteral("</a>: ") + EscapeHtml(entry->label);
            // The list and the word may word the same advice differently;
            // each sends its own text, and the reader should know which.
            if (entry->message != sentence)
                html += QStringLiteral("<br><span class=\"differs\">the list entry sends: ") +
                        SentenceHtml(entry->message) + QStringLiteral("</span>");
        } else {
            html += QStringLiteral("&mdash;");
        }
        html += QStringLiteral("</td></tr>\n");
    }
    html += QStringLiteral("</tbody>\n</table>");
    return html;
}

QString QuickChatLists() {
    QString html;
    const QStringList games = QuickChat::GameNames();
    for (int g = 0; g < games.size(); ++g) {
        const QString game = games.at(g);
        // The heading id is the anchor that ShortcutWordsTable links to.
        html += QStringLiteral("<h3 id=\"") + Anchor(game) + QStringLiteral("\">") + EscapeHtml(game) +
                QStringLiteral(
                    "</h3>\n<table class=\"catalogue quick\">\n<thead><tr><th scope=\"col\">Entry in the "
                    "list</th><th scope=\"col\">Sends</th></tr></thead>\n<tbody>\n");
        for (const QuickChat::Entry& e : QuickChat::Entries(g)) {
            html += QStringLiteral("<tr><td>") + EscapeHtml(QString::fromLatin1(e.label)) +
                    QStringLiteral("</td><td>") + SentenceHtml(QString::fromLatin1(e.message)) +
                    QStringLiteral("</td></tr>\n");
        }
        html += QStringLiteral("</tbody>\n</table>\n");
    }
    return html;
}

QMap<QString, QString> Fragments(const QString& version) {
    QStringList games;
    // Names are escaped here because Enumeration joins its items unchanged.
    for (const QString& game : QuickChat::GameNames())
        games << EscapeHtml(game);
    return {
        {QStringLiteral("HARLUNE_VERSION"), EscapeHtml(version)},
        {QStringLiteral("SHORTCUT_WORDS"), ShortcutWordsTable()},
        {QStringLiteral("SHORTCUT_WORD_COUNT"), QString::number(QuickChat::ShortcutWords().size())},
        {QStringLiteral("QUICK_CHAT_LISTS"), QuickChatLists()},
        {QStringLiteral("QUICK_CHAT_GAMES"), Enumeration(games)},
        // The list shows its header with leading blanks; on the page they
        // would only look like a stray indent.
        {QStringLiteral("QUICK_CHAT_HEADER"), EscapeHtml(QString::fromLatin1(QuickChat::kHeader).trimmed())},
    };
}

QStringList RequiredPlaceholders() {
    return {QStringLiteral("SHORTCUT_WORDS"), QStringLiteral("QUICK_CHAT_LISTS")};
}

MergeResult Merge(const QString& templ, const QMap<QString, QString>& values, const QStringList& required) {
    // A name must start with an upper-case letter, so text such as "@foo@" does not match and
    // stays as it is.
    static const QRegularExpression placeholder(QStringLiteral("@([A-Z][A-Z0-9_]*)@"));
    QString page;
    page.reserve(templ.size() * 2);
    QSet<QString> used;
    qsizetype from = 0;
    QRegularExpressionMatchIterator it = placeholder.globalMatch(templ);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(1);
        const auto value = values.constFind(name);
        if (value == values.constEnd()) {
            const qsizetype line = templ.left(m.capturedStart()).count(QLatin1Char('\n')) + 1;
            return {QString(), QStringLiteral("line %1: unknown placeholder @%2@").arg(line).arg(name)};
        }
        // Copies the template text between the previous match and this one, then adds the value in
        // place of the placeholder.
        page += QStringView(templ).mid(from, m.capturedStart() - from);
        page += *value;
        from = m.capturedEnd();
        used.insert(name);
    }
    // The text after the last placeholder is copied unchanged.
    page += QStringView(templ).mid(from);
    QStringList missing;
    for (const QString& name : required) {
        if (!used.contains(name))
            missing << QStringLiteral("@") + name + QStringLiteral("@");
    }
    // All required placeholders that are never used are named in a single message, and no page is
    // returned.
    if (!missing.isEmpty())
        return {QString(),
                QStringLiteral("the template never uses %1").arg(missing.join(QStringLiteral(", ")))};
    return {page, QString()};
}

} // namespace guide
