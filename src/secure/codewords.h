#pragma once

#include <QString>
#include <QStringList>

// Session codes: a digit 2..9 and two words from EFF's short word list 2, for
// example "7-oxygen-lantern" (8 * 1296 * 1296 codes, about 24 bits). Every word
// has a unique three-letter prefix, so three letters name a word and a
// mistyped word is refused before it costs the partner a guess.
namespace secure::codewords {

inline constexpr int kMinDigit = 2; // 0 and 1 read like O and l
inline constexpr int kMaxDigit = 9;
inline constexpr qsizetype kWordCount = 1296;
inline constexpr qsizetype kWordsPerCode = 2;
// The shortest part of a word that names it: the list's prefixes are unique
// from three letters on.
inline constexpr qsizetype kMinPrefixLetters = 3;
// The longest code is 23 characters; a longer paste (room for blanks around
// it) is not a code, and refusing it keeps the reason short.
inline constexpr qsizetype kMaxTypedChars = 100;

// The shipped list, kWordCount words in the list's order. One word, "yo-yo",
// holds a hyphen: Normalise() reads it back although hyphens part words.
const QStringList& Words();
// A random code (randombytes_uniform), in normal form.
QString NewCode();
// A typed or pasted code in normal form: trimmed; lower case; blanks,
// underscores, dots and runs of hyphens become one hyphen; a word may be given
// by its first three or more letters (completed to the full word). An empty
// string, and in `why` a short sentence naming the word that is not in the list
// or saying what shape is wrong, when it is not a code.
QString Normalise(const QString& typed, QString* why = nullptr);
// Completion for an edit field: the words that start with `prefix` (compared in
// lower case; "yoy" finds "yo-yo"). None for an empty prefix.
QStringList Completions(const QString& prefix);

} // namespace secure::codewords
