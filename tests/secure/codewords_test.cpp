// Session codes: the shipped word list, new codes, and reading back what a
// person types or pastes.
#include "secure/codewords.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

namespace {

namespace codewords = secure::codewords;

// The list is checked by shape and unique prefixes, then against the shipped text file, so a
// change to either the compiled-in words or the file fails here.
TEST(CodeWords, TheListIsEffsShortListTwoAsShipped) {
    const QStringList& words = codewords::Words();
    ASSERT_EQ(words.size(), 1296);
    EXPECT_EQ(words.front(), "aardvark");
    EXPECT_EQ(words.back(), "zucchini");
    QSet<QString> prefixes;
    for (const QString& word : words) {
        // Lower-case ASCII letters; the list's one hyphenated word is yo-yo.
        static const QRegularExpression shape("^[a-z]{3,10}$");
        EXPECT_TRUE(shape.match(word).hasMatch() || word == "yo-yo") << word.toStdString();
        prefixes.insert(word.left(3));
    }
    // Unique three-letter prefixes are what let Normalise accept any three or more leading letters
    // of a word, as the "7--oxy-lan" case below relies on.
    EXPECT_EQ(prefixes.size(), 1296) << "three-letter prefixes are not unique";

    // The compiled-in words are those of the file shipped with its licence,
    // and that file is EFF's, byte for byte.
    QFile file(qEnvironmentVariable("HARLUNE_SOURCE_DIR") + "/data/wordlist/eff_short_wordlist_2_0.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(),
              "22b45c52e0bd0bbf03aa522240b111eb4c7c0c1d86c4e518e1be2a7eb2a625e4");
    QStringList fromFile;
    // Each non-empty line is split on a tab and its second field kept; a line without a tab yields
    // an empty word, and the list comparison then fails.
    for (const QByteArray& line : bytes.split('\n'))
        if (!line.isEmpty())
            fromFile.append(QString::fromLatin1(line.split('\t').value(1)));
    EXPECT_EQ(fromFile, words);
}

TEST(CodeWords, NewCodesHaveTheirShapeAndReadBackAsThemselves) {
    static const QRegularExpression shape("^([2-9])-([a-z-]+)$");
    QSet<QString> digits;
    QSet<QString> codes;
    // A thousand draws makes every one of the eight leading digits near certain to appear, so a
    // missing digit points at the generator.
    for (int i = 0; i < 1000; ++i) {
        const QString code = codewords::NewCode();
        const auto m = shape.match(code);
        ASSERT_TRUE(m.hasMatch()) << code.toStdString();
        digits.insert(m.captured(1));
        codes.insert(code);
        // Seeded with text so that a successful Normalise is seen to clear the reason, not just
        // leave it alone.
        QString why = "not cleared";
        EXPECT_EQ(codewords::Normalise(code, &why), code);
        EXPECT_TRUE(why.isEmpty());
        // Two words from the list, however the hyphens fall.
        const QString words = m.captured(2);
        bool split = false;
        // The captured words may themselves hold hyphens, as yo-yo does, so every list word is
        // tried as the first half and the remainder looked up.
        for (const QString& first : codewords::Words())
            if (words.startsWith(first + '-') && codewords::Words().contains(words.mid(first.size() + 1)))
                split = true;
        EXPECT_TRUE(split) << code.toStdString();
    }
    EXPECT_EQ(digits.size(), 8) << "every digit from 2 to 9 is drawn";
    // Eight digits times 1296 times 1296 gives 13,436,928 codes; among 1000 draws about 0.04
    // repeats are expected, so ten or more means the draw is far from uniform.
    EXPECT_GT(codes.size(), 990) << "codes repeat far more than 13 million choices allow";
}

// One row per typed input, with the normal form and the reason Normalise is expected to give back.
struct TypedCase {
    const char* typed;
    const char* normal; // empty when refused
    const char* why;    // empty when accepted
};

TEST(CodeWords, NormaliseReadsWhatPeopleType) {
    // Sixteen characters of a valid code plus 101 more: the spaces alone would collapse away, so
    // only the length itself can refuse it.
    const QString tooLong = "7-oxygen-lantern" + QString(100, ' ') + "x";
    // Spaces, tabs, underscores, dots, en and em dashes all become single hyphens, and any leading
    // three or more letters complete to their word, so "9-yoy-yo-yo" reads as yo-yo twice.
    const TypedCase cases[] = {
        {"7-oxygen-lantern", "7-oxygen-lantern", ""},
        {"7-Oxygen-Lantern", "7-oxygen-lantern", ""},
        {" 7 oxygen lantern ", "7-oxygen-lantern", ""},
        {"\t7\toxygen  lantern\n", "7-oxygen-lantern", ""},
        {"7--oxy-lan", "7-oxygen-lantern", ""},
        {"7_OXYG.lante", "7-oxygen-lantern", ""},
        {"-7-oxygen-lantern.", "7-oxygen-lantern", ""},
        {"7 \u2013 oxygen \u2014 lantern", "7-oxygen-lantern", ""},
        {"2-aar-zuc", "2-aardvark-zucchini", ""},
        {"9-yo-yo-zebra", "9-yo-yo-zebra", ""},
        {"9 yoyo zeb", "9-yo-yo-zebra", ""},
        {"9-yoy-yo-yo", "9-yo-yo-yo-yo", ""},
        {"7-orbit-lantern", "", "\"orbit\" is not one of the session code words."},
        {"7-oxygen-lanterns", "", "\"lanterns\" is not one of the session code words."},
        {"7-\u00f8xygen-lantern", "", "\"\u00f8xygen\" is not one of the session code words."},
        {"7-ox-lantern", "", "\"ox\" is too short: give at least 3 letters of each word."},
        {"9-yo-zebra", "", "\"yo\" is too short: give at least 3 letters of each word."},
        {"oxygen-lantern", "", "A session code starts with a digit from 2 to 9, like 7-oxygen-lantern."},
        {"7oxygen-lantern", "", "A session code starts with a digit from 2 to 9, like 7-oxygen-lantern."},
        {"0-oxygen-lantern", "", "A session code starts with one digit from 2 to 9, not 0."},
        {"1-oxygen-lantern", "", "A session code starts with one digit from 2 to 9, not 1."},
        {"17-oxygen-lantern", "", "A session code starts with one digit from 2 to 9, not 17."},
        {"7-oxygen-lantern-zebra", "", "A session code has a digit and 2 words; this one has 3."},
        {"7-oxygen", "", "A session code has a digit and 2 words; this one has 1."},
        {"7", "", "A session code has a digit and 2 words; this one has 0."},
        {"", "", "The session code is empty."},
        {" - _ . ", "", "The session code is empty."},
    };
    for (const TypedCase& c : cases) {
        // Seeded so that accepted cases prove the reason is emptied and refused ones prove it is
        // overwritten.
        QString why = "not set";
        EXPECT_EQ(codewords::Normalise(QString::fromUtf8(c.typed), &why), QString::fromUtf8(c.normal))
            << c.typed;
        EXPECT_EQ(why, QString::fromUtf8(c.why)) << c.typed;
    }
    QString why;
    EXPECT_TRUE(codewords::Normalise(tooLong, &why).isEmpty());
    EXPECT_EQ(why, "That is too long to be a session code.");
    // Called without a place for the reason, which must still normalise.
    EXPECT_EQ(codewords::Normalise("7 oxygen lantern"), "7-oxygen-lantern"); // no reason wanted
}

TEST(CodeWords, CompletionsOfAPrefix) {
    EXPECT_EQ(codewords::Completions("lan"), QStringList{"lantern"});
    // Leading space and capitals are ignored, as in Normalise.
    EXPECT_EQ(codewords::Completions(" LAN"), QStringList{"lantern"});
    EXPECT_EQ(codewords::Completions("la"),
              (QStringList{"laboratory", "ladder", "lakefront", "lantern", "laptop", "laryngitis", "lasagna",
                           "latch", "laundry", "lavender", "laxative", "lazybones"}));
    EXPECT_EQ(codewords::Completions("yo"), (QStringList{"yo-yo", "yodel", "yogurt"}));
    EXPECT_EQ(codewords::Completions("yoy"), QStringList{"yo-yo"});
    // A prefix longer than every matching word completes to nothing, and an empty prefix gives
    // nothing rather than the whole list.
    EXPECT_EQ(codewords::Completions("lanterns"), QStringList{});
    EXPECT_EQ(codewords::Completions(""), QStringList{});
    // Completions of a single letter come back in full, 126 of them for "a".
    EXPECT_EQ(codewords::Completions("a").size(), 126);
}

} // namespace
