/*
 * Makes and reads session codes: a digit from kMinDigit to kMaxDigit followed by words from a list
 * built into the program. The list is parsed once, on first use, into a Table that all functions
 * here share. NewCode draws the digit and two words with libsodium's uniform generator. Normalise
 * turns typed text into the canonical lower-case "digit-word-word" form or gives the reason for
 * refusing it. Completions offers list words for a typed prefix.
 */
#include "secure/codewords.h"

#include "secure/logging.h"
#include "secure/sodium.h"
#include "wordlist_data.h"

#include <QRegularExpression>

#include <sodium.h>

namespace secure::codewords {
namespace {

struct Table {
    QStringList words;
    // Each word with only its letters, so that "yoyo" and "yoy" find "yo-yo".
    QStringList keys;
};

const Table& TheTable() {
    // The function-local static is initialised once, on first use, and the language makes that
    // initialisation thread-safe.
    static const Table table = [] {
        Table t;
        // Lines are "<four dice>\t<word>".
        const QString text = QString::fromLatin1(detail::kWordListText);
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // The word is the text between the first and second tab, trimmed; the dice column is
            // not kept.
            const QString word = line.section(QLatin1Char('\t'), 1, 1).trimmed();
            t.words.append(word);
            t.keys.append(QString(word).remove(QLatin1Char('-')));
        }
        return t;
    }();
    return table;
}

bool IsLowerAscii(const QString& token) {
    for (QChar c : token)
        if (c < QLatin1Char('a') || c > QLatin1Char('z'))
            return false;
    return true;
}

// The word a token names: the word itself, or three or more of its first letters.
QString Resolve(const QString& token, QString* why) {
    const Table& t = TheTable();
    // Digits, capitals and every other character fail here; Normalise has already lowered the
    // case.
    if (!IsLowerAscii(token)) {
        *why = QStringLiteral("\"%1\" is not one of the session code words.").arg(token);
        return {};
    }
    if (token.size() < kMinPrefixLetters) {
        *why = QStringLiteral("\"%1\" is too short: give at least %2 letters of each word.")
                   .arg(token)
                   .arg(kMinPrefixLetters);
        return {};
    }
    for (qsizetype i = 0; i < t.keys.size(); ++i)
        if (t.keys[i].startsWith(token))
            return t.words[i]; // prefixes from three letters on are unique
    *why = QStringLiteral("\"%1\" is not one of the session code words.").arg(token);
    return {};
}

QString Refuse(QString* why, const QString& reason, const char* kind) {
    // The log line carries only the fixed kind, not the typed text. why may be null.
    qCInfo(lcSecure) << "a typed session code was refused:" << kind;
    if (why != nullptr)
        *why = reason;
    return {};
}

} // namespace

const QStringList& Words() {
    return TheTable().words;
}

QString NewCode() {
    // libsodium must be initialised before randombytes_uniform is called. That function returns a
    // value below its bound without modulo bias, so the digit lands in kMinDigit to kMaxDigit
    // inclusive.
    EnsureSodium();
    const QStringList& words = Words();
    const auto digit = kMinDigit + static_cast<int>(randombytes_uniform(kMaxDigit - kMinDigit + 1));
    const QString first = words[randombytes_uniform(static_cast<uint32_t>(words.size()))];
    const QString second = words[randombytes_uniform(static_cast<uint32_t>(words.size()))];
    return QStringLiteral("%1-%2-%3").arg(digit).arg(first, second);
}

QString Normalise(const QString& typed, QString* why) {
    const QString text = typed.trimmed().toLower();
    if (text.isEmpty())
        return Refuse(why, QStringLiteral("The session code is empty."), "empty");
    // The length is checked before the regular expression runs over the text.
    if (text.size() > kMaxTypedChars)
        return Refuse(why, QStringLiteral("That is too long to be a session code."), "too long");
    // Blanks, underscores, dots and hyphens (also the typographic ones a
    // pasted text may bring) all part the code's pieces.
    static const QRegularExpression separators(QStringLiteral("[\\s_.\\-\\x{2010}-\\x{2015}\\x{2212}]+"));
    const QStringList tokens = text.split(separators, Qt::SkipEmptyParts);
    if (tokens.isEmpty())
        return Refuse(why, QStringLiteral("The session code is empty."), "empty");

    const QString& number = tokens.front();
    bool isNumber = false;
    const int digit = number.toInt(&isNumber);
    // toInt alone would accept a sign, as in "+7", and requiring the first character to be a digit
    // refuses it. "07" passes this test but fails the next one, because it is two characters long.
    if (!isNumber || !number.front().isDigit())
        return Refuse(
            why,
            QStringLiteral("A session code starts with a digit from %1 to %2, like 7-oxygen-lantern.")
                .arg(kMinDigit)
                .arg(kMaxDigit),
            "no digit");
    if (number.size() != 1 || digit < kMinDigit || digit > kMaxDigit)
        return Refuse(why,
                      QStringLiteral("A session code starts with one digit from %1 to %2, not %3.")
                          .arg(kMinDigit)
                          .arg(kMaxDigit)
                          .arg(number),
                      "wrong digit");

    const QStringList& words = Words();
    QStringList found;
    QString reason;
    for (qsizetype i = 1; i < tokens.size();) {
        // A word with a hyphen in it came apart with the separators.
        if (i + 1 < tokens.size()) {
            const QString joined = tokens[i] + QLatin1Char('-') + tokens[i + 1];
            if (words.contains(joined)) {
                found.append(joined);
                i += 2;
                continue;
            }
        }
        const QString word = Resolve(tokens[i], &reason);
        if (word.isEmpty())
            return Refuse(why, reason, "unknown word");
        found.append(word);
        ++i;
    }
    // The count is checked only after every token has resolved, so an unknown word is reported
    // before a wrong count.
    if (found.size() != kWordsPerCode)
        return Refuse(why,
                      QStringLiteral("A session code has a digit and %1 words; this one has %2.")
                          .arg(kWordsPerCode)
                          .arg(found.size()),
                      "wrong number of words");
    if (why != nullptr)
        why->clear();
    // A typed "7 Oxygen_Lantern" comes back as "7-oxygen-lantern" when both words are in the list.
    return QStringLiteral("%1-%2").arg(digit).arg(found.join(QLatin1Char('-')));
}

QStringList Completions(const QString& prefix) {
    const QString p = prefix.trimmed().toLower();
    if (p.isEmpty())
        return {};
    const Table& t = TheTable();
    QStringList out;
    // The prefix is matched against both forms of each word. Results keep list order, and a prefix
    // of any length, even one letter, is accepted.
    for (qsizetype i = 0; i < t.words.size(); ++i)
        if (t.words[i].startsWith(p) || t.keys[i].startsWith(p))
            out.append(t.words[i]);
    return out;
}

} // namespace secure::codewords
