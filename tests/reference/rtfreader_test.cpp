/*
 * Runs ReadRtf over a table of small RTF documents, each with the exact text it must yield and an
 * optional check of character or block formats. It then runs inputs ReadRtf must reject, deep
 * nesting, random token soups and the two documents shipped in the data folder. On success ReadRtf
 * returns true, leaves the error string empty and replaces what the document held. On rejection it
 * returns false, sets an error and leaves the document empty. Text joins the block texts with
 * "\n", so a \par shows as "\n" and a \line as U+2028. Format checks find their run by the first
 * occurrence of a needle, so needles are picked to land on the run meant.
 */
#include "rtf/rtfreader.h"

#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace {

// Block texts joined by "\n"; unlike toPlainText() it keeps no-break spaces and
// line separators as they are.
QString Text(const QTextDocument& doc) {
    QStringList blocks;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        blocks << b.text();
    return blocks.join(u'\n');
}

// The character format of the first character of the first occurrence of needle.
QTextCharFormat FormatOf(const QTextDocument& doc, const QString& needle) {
    // Only a case-sensitive match is wanted, so "Ten" would not match "ten".
    const QTextCursor found = doc.find(needle, 0, QTextDocument::FindCaseSensitively);
    EXPECT_FALSE(found.isNull()) << needle.toStdString();
    // QTextCursor needs a non-const document, and the cursor here only reads from it.
    QTextCursor c(const_cast<QTextDocument*>(&doc));
    // charFormat gives the format of the character before the cursor, so one past the start gives
    // the needle's first character.
    c.setPosition(found.selectionStart() + 1);
    return c.charFormat();
}

QTextBlockFormat BlockOf(const QTextDocument& doc, const QString& needle) {
    const QTextCursor found = doc.find(needle, 0, QTextDocument::FindCaseSensitively);
    EXPECT_FALSE(found.isNull()) << needle.toStdString();
    // Returns the format of the block that holds the start of the match.
    return doc.findBlock(found.selectionStart()).blockFormat();
}

struct Case {
    const char* name;
    const char* rtf;
    QString text;
    // Empty for the cases where the text alone is the whole expectation.
    std::function<void(const QTextDocument&)> check;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Cases whose check is missing are judged only by their text. A trailing \par adds no empty block,
// so "one\par two\par\par four\par" gives four blocks. A backslash before a newline ends the
// paragraph, while a bare CR or LF is dropped.
const Case kCases[] = {
    {"PlainText", R"({\rtf1 Hello, world.})", u"Hello, world."_qs, nullptr},
    {"BoldRunInGroup", R"({\rtf1 one {\b two} three})", u"one two three"_qs,
     [](const QTextDocument& d) {
         // Bold set inside a group ends with that group, so the text after it is normal weight
         // again.
         EXPECT_EQ(FormatOf(d, u"one"_qs).fontWeight(), QFont::Normal);
         EXPECT_EQ(FormatOf(d, u"two"_qs).fontWeight(), QFont::Bold);
         EXPECT_EQ(FormatOf(d, u"three"_qs).fontWeight(), QFont::Normal);
     }},
    {"BoldOffWithZero", R"({\rtf1 \b on\b0 off})", u"onoff"_qs,
     [](const QTextDocument& d) {
         EXPECT_EQ(FormatOf(d, u"on"_qs).fontWeight(), QFont::Bold);
         EXPECT_EQ(FormatOf(d, u"off"_qs).fontWeight(), QFont::Normal);
     }},
    {"ItalicUnderlineStrike", R"({\rtf1 \i it\i0 \ul un\ulnone \strike st\strike0 no})", u"itunstno"_qs,
     [](const QTextDocument& d) {
         EXPECT_TRUE(FormatOf(d, u"it"_qs).fontItalic());
         EXPECT_FALSE(FormatOf(d, u"un"_qs).fontItalic());
         EXPECT_EQ(FormatOf(d, u"un"_qs).underlineStyle(), QTextCharFormat::SingleUnderline);
         EXPECT_EQ(FormatOf(d, u"st"_qs).underlineStyle(), QTextCharFormat::NoUnderline);
         EXPECT_TRUE(FormatOf(d, u"st"_qs).fontStrikeOut());
         const QTextCharFormat no = FormatOf(d, u"no"_qs);
         EXPECT_FALSE(no.fontItalic());
         EXPECT_FALSE(no.fontStrikeOut());
         EXPECT_EQ(no.underlineStyle(), QTextCharFormat::NoUnderline);
     }},
    {"FontSizeInHalfPoints", R"({\rtf1\fs20 ten {\fs36 big} ten})", u"ten big ten"_qs,
     [](const QTextDocument& d) {
         // \fs counts half points: 20 is 10 pt and 36 is 18 pt. The needle " ten" with its leading
         // space finds the second "ten", which is back to 10 pt after the group closes.
         EXPECT_DOUBLE_EQ(FormatOf(d, u"ten"_qs).fontPointSize(), 10.0);
         EXPECT_DOUBLE_EQ(FormatOf(d, u"big"_qs).fontPointSize(), 18.0);
         EXPECT_DOUBLE_EQ(FormatOf(d, u" ten"_qs).fontPointSize(), 10.0);
     }},
    {"ColourTable",
     R"({\rtf1{\colortbl;\red255\green0\blue0;\red0\green128\blue0;}\cf1 red \cf2 green \cf0 auto \highlight2 hi})",
     u"red green auto hi"_qs,
     [](const QTextDocument& d) {
         // Entry 0 of the colour table is empty and means the automatic colour. So \cf0 sets no
         // foreground at all, and \highlight2 takes entry 2, green, as the background.
         EXPECT_EQ(FormatOf(d, u"red"_qs).foreground().color(), QColor(255, 0, 0));
         EXPECT_EQ(FormatOf(d, u"green"_qs).foreground().color(), QColor(0, 128, 0));
         EXPECT_FALSE(FormatOf(d, u"auto"_qs).hasProperty(QTextFormat::ForegroundBrush));
         EXPECT_EQ(FormatOf(d, u"hi"_qs).background().color(), QColor(0, 128, 0));
     }},
    {"FontTableInGroups",
     R"({\rtf1\deff0{\fonttbl{\f0\froman\fcharset0 Times New Roman;}{\f1\fswiss{\*\panose 020b0604020202020204}Arial;}}serif \f1 sans})",
     u"serif sans"_qs,
     [](const QTextDocument& d) {
         // \deff0 gives text before any \f the font \f0. The starred panose group inside the Arial
         // entry is skipped, so it does not become part of the name.
         EXPECT_EQ(FormatOf(d, u"serif"_qs).fontFamilies().toStringList(),
                   QStringList{u"Times New Roman"_qs});
         // \froman maps to the Serif style hint and \fswiss to SansSerif.
         EXPECT_EQ(FormatOf(d, u"serif"_qs).fontStyleHint(), QFont::Serif);
         EXPECT_EQ(FormatOf(d, u"sans"_qs).fontFamilies().toStringList(), QStringList{u"Arial"_qs});
         EXPECT_EQ(FormatOf(d, u"sans"_qs).fontStyleHint(), QFont::SansSerif);
     }},
    {"FontTableWithoutGroups", R"({\rtf1{\fonttbl\f0\fmodern Courier New;\f3\fswiss Arial}\f3 x\f0 y})",
     u"xy"_qs,
     [](const QTextDocument& d) {
         // Without groups, entries are split on ';'. The last name, with no ';', ends at the
         // closing brace.
         EXPECT_EQ(FormatOf(d, u"x"_qs).fontFamilies().toStringList(), QStringList{u"Arial"_qs});
         EXPECT_EQ(FormatOf(d, u"y"_qs).fontFamilies().toStringList(), QStringList{u"Courier New"_qs});
     }},
    {"Paragraphs", R"({\rtf1 one\par two\par\par four\par})", u"one\ntwo\n\nfour"_qs,
     [](const QTextDocument& d) { EXPECT_EQ(d.blockCount(), 4); }},
    {"BackslashNewlineIsParagraph", "{\\rtf1 a\\\nb\r\nc}", u"a\nbc"_qs, nullptr},
    {"Alignment", R"({\rtf1\qc centre\par\pard\qr right\par\pard\qj justified\par\pard left\par})",
     u"centre\nright\njustified\nleft"_qs,
     [](const QTextDocument& d) {
         // Each \pard clears the centring or right alignment set before it, so "left" falls back
         // to AlignLeft.
         EXPECT_EQ(BlockOf(d, u"centre"_qs).alignment(), Qt::AlignHCenter);
         EXPECT_EQ(BlockOf(d, u"right"_qs).alignment(), Qt::AlignRight);
         EXPECT_EQ(BlockOf(d, u"justified"_qs).alignment(), Qt::AlignJustify);
         EXPECT_EQ(BlockOf(d, u"left"_qs).alignment(), Qt::AlignLeft);
     }},
    {"ParagraphPropsSetAnywhereInParagraph", R"({\rtf1 late\qc\par})", u"late"_qs,
     [](const QTextDocument& d) { EXPECT_EQ(BlockOf(d, u"late"_qs).alignment(), Qt::AlignHCenter); }},
    {"PardResetsIndentsAndSpacing", R"({\rtf1\li720\fi-360\sb150\sa300\qc first\par\pard second})",
     u"first\nsecond"_qs,
     [](const QTextDocument& d) {
         const QTextBlockFormat first = BlockOf(d, u"first"_qs);
         // Twips become pixels at 15 twips to a pixel, which is 96 pixels per inch: li720 is 48,
         // fi-360 is -24, sb150 is 10 and sa300 is 20.
         EXPECT_DOUBLE_EQ(first.leftMargin(), 48.0);
         EXPECT_DOUBLE_EQ(first.textIndent(), -24.0);
         EXPECT_DOUBLE_EQ(first.topMargin(), 10.0);
         EXPECT_DOUBLE_EQ(first.bottomMargin(), 20.0);
         const QTextBlockFormat second = BlockOf(d, u"second"_qs);
         EXPECT_DOUBLE_EQ(second.leftMargin(), 0.0);
         EXPECT_DOUBLE_EQ(second.textIndent(), 0.0);
         EXPECT_EQ(second.alignment(), Qt::AlignLeft);
     }},
    {"TabsAndTabStops", R"({\rtf1\tx1440\tqr\tx2880 a\tab b\tab c})", u"a\tb\tc"_qs,
     [](const QTextDocument& d) {
         // \tx1440 becomes a left stop at 96 px. \tqr applies to the \tx after it, so 2880 twips
         // becomes a right stop at 192 px.
         const QList<QTextOption::Tab> tabs = BlockOf(d, u"a"_qs).tabPositions();
         ASSERT_EQ(tabs.size(), 2);
         EXPECT_DOUBLE_EQ(tabs[0].position, 96.0);
         EXPECT_EQ(tabs[0].type, QTextOption::LeftTab);
         EXPECT_DOUBLE_EQ(tabs[1].position, 192.0);
         EXPECT_EQ(tabs[1].type, QTextOption::RightTab);
     }},
    {"TabStopsCountFromThePageMargin", R"({\rtf1\li360\fi-240\tx360\tx1800 *\tab item})", u"*\titem"_qs,
     [](const QTextDocument& d) {
         // The first line starts at 120 twips, so the stops lie 240 and 1680 twips on.
         const QList<QTextOption::Tab> tabs = BlockOf(d, u"item"_qs).tabPositions();
         ASSERT_EQ(tabs.size(), 2);
         // At 15 twips a pixel, 240 twips is 16 px and 1680 twips is 112 px.
         EXPECT_DOUBLE_EQ(tabs[0].position, 16.0);
         EXPECT_DOUBLE_EQ(tabs[1].position, 112.0);
     }},
    {"HexEscapesInWindows1252", R"({\rtf1\ansi\ansicpg1252 \'80 \'93q\'94 caf\'e9 \'85\'99})",
     u"\u20ac \u201cq\u201d caf\u00e9 \u2026\u2122"_qs, nullptr},
    {"HexEscapeUpperCaseAndRawHighByte", "{\\rtf1 \\'C9t\xe9}", u"\u00c9t\u00e9"_qs, nullptr},
    {"UnicodeWithDefaultFallbackSkip", R"({\rtf1 \u8364?x \u-4064?y})", u"\u20acx \uf020y"_qs, nullptr},
    {"UnicodeFallbackOfTwoHexBytes", R"({\rtf1\uc2 \u8364\'80\'80y})", u"\u20acy"_qs, nullptr},
    {"UnicodeWithoutFallback", R"({\rtf1\uc0 \u233 z})", u"\u00e9z"_qs, nullptr},
    {"UcIsScopedToItsGroup", R"({\rtf1 {\uc2 \u8364 ab}\u8364 ab})", u"\u20ac\u20acb"_qs, nullptr},
    {"UnicodeSurrogatePair", R"({\rtf1 \u-10179?\u-8704?!})", u"\U0001F600!"_qs, nullptr},
    {"LoneSurrogateIsReplaced", R"({\rtf1 a\u-10179?b})", u"a\ufffdb"_qs, nullptr},
    {"SpecialSymbols", R"({\rtf1 a\~b\-c\_d\emdash e\lquote f\rquote\bullet})",
     u"a\u00a0b\u00adc\u2011d\u2014e\u2018f\u2019\u2022"_qs, nullptr},
    {"EscapedBracesAndBackslash", R"({\rtf1 \{x\}\\})", u"{x}\\"_qs, nullptr},
    {"LineBreakStaysInParagraph", R"({\rtf1 a\line b})", u"a\u2028b"_qs,
     [](const QTextDocument& d) { EXPECT_EQ(d.blockCount(), 1); }},
    {"PlainResetsCharacterFormat", R"({\rtf1{\colortbl;\red0\green0\blue255;}\b\i\ul\cf1\fs40 x\plain y})",
     u"xy"_qs,
     [](const QTextDocument& d) {
         const QTextCharFormat x = FormatOf(d, u"x"_qs);
         EXPECT_EQ(x.fontWeight(), QFont::Bold);
         // \fs40 is 20 pt while bold, italic, underline and colour are all in force.
         EXPECT_DOUBLE_EQ(x.fontPointSize(), 20.0);
         const QTextCharFormat y = FormatOf(d, u"y"_qs);
         EXPECT_EQ(y.fontWeight(), QFont::Normal);
         EXPECT_FALSE(y.fontItalic());
         EXPECT_EQ(y.underlineStyle(), QTextCharFormat::NoUnderline);
         EXPECT_FALSE(y.hasProperty(QTextFormat::ForegroundBrush));
         // \plain brings back 12 pt as well as the plain weight, style and colour.
         EXPECT_DOUBLE_EQ(y.fontPointSize(), 12.0);
     }},
    {"UnknownStarredDestinationSkipped", R"({\rtf1 a{\*\foo hidden {\bar nested \par} text}b})", u"ab"_qs,
     [](const QTextDocument& d) { EXPECT_EQ(d.blockCount(), 1); }},
    {"UnknownWordWithoutStarIsIgnored", R"({\rtf1 a\madeupword7 b})", u"ab"_qs, nullptr},
    {"KnownDestinationsSkipped",
     R"({\rtf1{\fonttbl{\f0 Arial;}}{\colortbl;\red1\green2\blue3;}{\stylesheet{\s0 Normal;}{\s1 heading 1;}})"
     R"({\info{\title T}{\author A}}{\header head}{\footnote note}text{\pict\pngblip\picw10 89504e47}end})",
     u"textend"_qs, nullptr},
    {"BinaryDataInPictureSkipped", "{\\rtf1 a{\\pict\\bin4 }}{{}b}", u"ab"_qs, nullptr},
    {"FieldShowsResultOnly", R"({\rtf1 see {\field{\*\fldinst HYPERLINK "http://x/"}{\fldrslt here}}.})",
     u"see here."_qs, nullptr},
    {"HiddenTextDropped", R"({\rtf1 a{\v secret}b})", u"ab"_qs, nullptr},
    {"LineEndingsAreNotText", "{\\rtf1 ab\r\ncd\n}", u"abcd"_qs, nullptr},
    {"TooManyClosingBracesEndTheDocument", R"({\rtf1 a}} b})", u"a"_qs, nullptr},
    {"MissingClosingBraces", R"({\rtf1 {\b bold {\i both)", u"bold both"_qs,
     [](const QTextDocument& d) {
         // Groups still open at the end of the input keep their formatting for the text already
         // read.
         EXPECT_EQ(FormatOf(d, u"both"_qs).fontWeight(), QFont::Bold);
         EXPECT_TRUE(FormatOf(d, u"both"_qs).fontItalic());
     }},
    {"TruncatedBackslash", "{\\rtf1 a\\", u"a"_qs, nullptr},
    {"TruncatedControlWord", "{\\rtf1 a\\fs", u"a"_qs, nullptr},
    {"ParameterAtEndOfInput", "{\\rtf1 a\\u8364", u"a\u20ac"_qs, nullptr},
    {"UnicodeControlCharactersDropped", R"({\rtf1 a\u12?\u0?b\u9?c})", u"ab\tc"_qs, nullptr},
    {"TruncatedHexEscape", "{\\rtf1 a\\'8", u"a"_qs, nullptr},
    {"InvalidHexEscapeKeepsText", R"({\rtf1 a\'zzb})", u"azzb"_qs, nullptr},
    {"OverlongWordAndParameterConsumed",
     R"({\rtf1 a\bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb12345678901234567890 b})", u"ab"_qs,
     nullptr},
    {"HugeFontSizeIsBounded", R"({\rtf1\fs99999999 x})", u"x"_qs,
     [](const QTextDocument& d) { EXPECT_LE(FormatOf(d, u"x"_qs).fontPointSize(), 500.0); }},
};

class RtfReaderCase : public ::testing::TestWithParam<Case> {};

TEST_P(RtfReaderCase, ReadsTextAndFormats) {
    const Case& c = GetParam();
    QTextDocument doc;
    // The error starts non-empty, so the next checks prove that a successful read clears it.
    QString error = u"unset"_qs;
    ASSERT_TRUE(ReadRtf(QByteArray(c.rtf), &doc, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(Text(doc), c.text);
    if (c.check)
        c.check(doc);
}

INSTANTIATE_TEST_SUITE_P(Rtf, RtfReaderCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

struct Rejected {
    const char* name;
    QByteArray data;
};

class RtfReaderRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(RtfReaderRejects, NonRtfLeavesDocumentEmpty) {
    QTextDocument doc;
    // The document holds text beforehand, so the test proves a rejection empties it and does not
    // just leave it alone.
    doc.setPlainText(u"previous content"_qs);
    QString error;
    EXPECT_FALSE(ReadRtf(GetParam().data, &doc, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(doc.isEmpty());
}

// Rejected inputs: empty input, text with no brace, a lone opening brace, and a group whose header
// is not \rtf.
INSTANTIATE_TEST_SUITE_P(Rtf, RtfReaderRejects,
                         ::testing::Values(Rejected{"Empty", QByteArray()},
                                           Rejected{"PlainText", QByteArray("just some words")},
                                           Rejected{"BraceOnly", QByteArray("{")},
                                           Rejected{"OtherMarkup", QByteArray("{\\rtx1 nearly}")}),
                         [](const ::testing::TestParamInfo<Rejected>& info) {
                             return std::string(info.param.name);
                         });

TEST(RtfReader, ReplacesWhatTheDocumentHeld) {
    QTextDocument doc;
    doc.setPlainText(u"old\nlines"_qs);
    ASSERT_TRUE(ReadRtf("{\\rtf1 new}", &doc));
    EXPECT_EQ(Text(doc), u"new"_qs);
}

TEST(RtfReader, OtherAnsiCodePage) {
    QTextDocument doc;
    // \ansicpg1251 switches hex escapes to that code page, so \'e0\'e1 become U+0430 and U+0431
    // instead of Windows-1252 letters.
    ASSERT_TRUE(ReadRtf(R"({\rtf1\ansi\ansicpg1251 \'e0\'e1})", &doc));
    EXPECT_EQ(Text(doc), u"\u0430\u0431"_qs);
}

TEST(RtfReader, DeepNestingIsBoundedAndTextAfterItSurvives) {
    // The reader bounds how deep it keeps group content. Text below that depth is dropped, the
    // \par included, so only one block is left. "before " and " after" then meet with two spaces
    // between them.
    constexpr int kDepth = 200000;
    QByteArray rtf = "{\\rtf1 before ";
    rtf += QByteArray(kDepth, '{');
    rtf += "deep\\par ";
    rtf += QByteArray(kDepth, '}');
    rtf += " after}";
    QTextDocument doc;
    ASSERT_TRUE(ReadRtf(rtf, &doc));
    EXPECT_EQ(Text(doc), u"before  after"_qs);
}

TEST(RtfReader, ModerateNestingKeepsItsText) {
    QByteArray rtf = "{\\rtf1 ";
    // At 60 levels the text is still kept, so the depth bound lies between 60 and 200000.
    rtf += QByteArray(60, '{');
    rtf += "\\b inner";
    rtf += QByteArray(60, '}');
    rtf += " outer}";
    QTextDocument doc;
    ASSERT_TRUE(ReadRtf(rtf, &doc));
    EXPECT_EQ(Text(doc), u"inner outer"_qs);
    EXPECT_EQ(FormatOf(doc, u"inner"_qs).fontWeight(), QFont::Bold);
    // All 60 closing braces have popped the bold, so the text after them is normal weight.
    EXPECT_EQ(FormatOf(doc, u"outer"_qs).fontWeight(), QFont::Normal);
}

// Random documents built from RTF's own pieces reach the corners that the table
// does not; under the sanitizers this finds reads past the end and runaway state.
TEST(RtfReader, RandomTokenSoupNeverFails) {
    const char* pieces[] = {
        "{",          "}",       "\\",        "\\'",    "\\'9",         "\\'e9",     "\\u",
        "\\u-",       "\\u65",   "\\uc",      "\\uc3",  "\\uc-1",       "\\bin",     "\\bin3 ",
        "\\bin-5",    "\\*",     "\\par",     "\\pard", "\\plain",      "\\b",       "\\b0",
        "\\fs",       "\\fs0",   "\\f9",      "\\cf99", "\\cf-1",       "\\fonttbl", "\\colortbl",
        "\\red300",   "\\pict",  "\\tx-5",    "\\tqr",  "\\li99999999", "\\sl-300",  "\\slmult1",
        ";",          " ",       "text",      "\r\n",   "\x80",         "\xff",      "\\~",
        "\\-",        "\\line",  "\\tab",     "\\v",    "\\ansicpg932", "\\'81",     "\\deff3",
        "\\ansicpg1", "\\field", "\\fldrslt", "\\qc",   "\\-5",         "\\99",      "\\\\"};
    // A fixed seed makes a failing round repeat with the same input, which the failure message
    // prints.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 120);
    for (int round = 0; round < 3000; ++round) {
        QByteArray rtf = "{\\rtf1";
        const int n = length(random);
        for (int i = 0; i < n; ++i)
            rtf += pieces[pick(random)];
        QTextDocument doc;
        ASSERT_TRUE(ReadRtf(rtf, &doc)) << rtf.toStdString();
        // characterCount includes the document's final paragraph separator, hence the +1. The
        // reader must never emit more characters than it read bytes.
        ASSERT_LE(doc.characterCount(), rtf.size() + 1) << rtf.toStdString();
    }
}

QByteArray ShippedDocument(const char* name) {
    // EXPECT instead of ASSERT: a missing file gives empty data, which the caller's ASSERT on
    // ReadRtf then reports.
    QFile file(qEnvironmentVariable("HARLUNE_SOURCE_DIR") + u"/data/"_qs + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// Visits every fragment of every block and stops at the first one whose format passes the test.
bool HasFragment(const QTextDocument& doc, const std::function<bool(const QTextCharFormat&)>& test) {
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (test(it.fragment().charFormat()))
                return true;
    return false;
}

TEST(ShippedDocuments, HandStrengthChartHasEveryHandWithItsCount) {
    QTextDocument doc;
    ASSERT_TRUE(ReadRtf(ShippedDocument("handstrength.rtf"), &doc));
    const QString text = Text(doc);
    const std::pair<const char*, const char*> rows[] = {
        {"Royal Flush", "4"},          {"Straight Flush", "36"}, {"Four of a Kind", "624"},
        {"Full House", "3,744"},       {"Flush", "5,108"},       {"Straight", "10,200"},
        {"Three of a Kind", "54,912"}, {"Two Pair", "123,552"},  {"One Pair", "1,098,240"},
        {"High Card", "1,302,540"}};
    for (const auto& [name, count] : rows) {
        // One chart row: the name, a tab, the example hand, a tab, the count.
        const QRegularExpression row(u"(^|\\n)"_qs + QLatin1String(name) + u"\\t[^\\t\\n]+\\t"_qs +
                                     QRegularExpression::escape(QLatin1String(count)) + u"\\t"_qs);
        EXPECT_TRUE(row.match(text).hasMatch()) << name;
    }
    // The ten counts add up to the total: 4 + 36 + 624 + 3,744 + 5,108 + 10,200 + 54,912 + 123,552
    // + 1,098,240 + 1,302,540 = 2,598,960.
    EXPECT_TRUE(text.contains(u"2,598,960"_qs));
    EXPECT_TRUE(text.contains(u"A\u2665"_qs)); // suits come through \uN
    // Font names from the font table must not leak into the visible text.
    EXPECT_FALSE(text.contains(u"Times New Roman"_qs));
    EXPECT_TRUE(HasFragment(doc, [](const QTextCharFormat& f) { return f.fontWeight() == QFont::Bold; }));
    EXPECT_TRUE(HasFragment(doc, [](const QTextCharFormat& f) {
        return f.hasProperty(QTextFormat::ForegroundBrush) && f.foreground().color() == QColor(192, 0, 0);
    }));
}

TEST(ShippedDocuments, SitAndGoArticleCoversItsTopics) {
    QTextDocument doc;
    ASSERT_TRUE(ReadRtf(ShippedDocument("aosng.dll"), &doc));
    const QString text = Text(doc);
    for (const char* heading : {"The stages of the tournament", "Stack sizes and blinds", "Push-or-fold play",
                                "The bubble", "Heads-up"}) {
        // Each heading must be a paragraph of its own, with paragraphs before and after it.
        EXPECT_TRUE(text.contains(u'\n' + QLatin1String(heading) + u'\n')) << heading;
    }
    // Counting space-separated words shows the whole article was read, not just its start.
    EXPECT_GT(text.split(u' ', Qt::SkipEmptyParts).size(), 1500);
    EXPECT_TRUE(text.contains(u"\u201cprobably stealing\u201d"_qs));
    EXPECT_TRUE(HasFragment(doc, [](const QTextCharFormat& f) {
        return f.fontWeight() == QFont::Bold && f.hasProperty(QTextFormat::ForegroundBrush);
    }));
}

} // namespace

int main(int argc, char** argv) {
    // QTextDocument needs a QGuiApplication for its fonts and layout, so it is created before any
    // test runs.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
