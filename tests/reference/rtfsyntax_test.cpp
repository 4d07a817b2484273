// The reader's plain C++ half on its own: tokens, and what the state machine
// hands to a writer. No Qt here, so this half can be tested and fuzzed bare.
#include "rtf/rtfstatemachine.h"
#include "rtf/rtftokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = rtf::Token::Kind;

// One token as text: G{ G} W<word>[param] S<char> H<hex> T<bytes> B<count> M.
std::string Describe(const rtf::Token& t) {
    // Each kind gets a short prefix so a whole token list compares as plain strings. A Word adds
    // "=param" only when hasParam is set, so `\rtf1` reads "Wrtf=1" while `\b` reads "Wb".
    switch (t.kind) {
    case Kind::GroupOpen:
        return "G{";
    case Kind::GroupClose:
        return "G}";
    case Kind::Word:
        return "W" + std::string(t.word) + (t.hasParam ? "=" + std::to_string(t.param) : std::string());
    case Kind::Symbol:
        // The symbol's byte is printed as its character, so `\~` becomes "S~" and a backslash
        // before a line feed becomes "S" followed by the line feed.
        return "S" + std::string(1, static_cast<char>(t.byte));
    case Kind::HexByte:
        // The hex byte is printed in decimal: `\'e9` becomes "H233".
        return "H" + std::to_string(t.byte);
    case Kind::Text:
        return "T" + std::string(t.bytes);
    case Kind::Binary:
        // Only the count of skipped raw bytes is shown, not the bytes themselves.
        return "B" + std::to_string(t.bytes.size());
    case Kind::Malformed:
        return "M";
    }
    // Reached only when kind holds a value that no case names.
    return "?";
}

// Pulls tokens until Next returns false and keeps their descriptions in input order.
std::vector<std::string> Tokens(std::string_view data) {
    rtf::Tokenizer tokenizer(data);
    std::vector<std::string> out;
    rtf::Token t;
    while (tokenizer.Next(t))
        out.push_back(Describe(t));
    return out;
}

struct TokenCase {
    const char* name;
    std::string data;
    std::vector<std::string> tokens;
};

// gtest prints a failing parameter through this overload, so a failure names the case instead of
// dumping its raw bytes.
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

// These cases fix several rules. A parameter saturates at the int limits instead of wrapping. A
// word longer than 32 letters keeps its first 32, and its parameter is still read. `\bin4` takes
// the space as its delimiter and then skips exactly four raw bytes, `{`, `}`, `\` and `\`, so only
// "x" is left as text. A cut-short `\bin100` reports the 2 bytes it could skip.
const TokenCase kTokenCases[] = {
    {"GroupsWordsAndText", "{\\rtf1 Hello}", {"G{", "Wrtf=1", "THello", "G}"}},
    {"SpaceAfterWordBelongsToIt", "\\b  x", {"Wb", "T x"}},
    {"NegativeParameter", "\\li-720x", {"Wli=-720", "Tx"}},
    {"MinusWithoutDigitIsText", "\\li-x", {"Wli", "T-x"}},
    {"ParameterClampedToInt", "\\fs99999999999 ", {"Wfs=2147483647"}},
    {"NegativeParameterClampedToInt", "\\fs-99999999999 ", {"Wfs=-2147483648"}},
    {"OverlongWordKeepsItsFirst32Letters",
     "\\" + std::string(40, 'a') + "1 z",
     {"W" + std::string(32, 'a') + "=1", "Tz"}},
    {"ControlSymbols", "\\~\\-\\*\\\\\\{\\}", {"S~", "S-", "S*", "S\\", "S{", "S}"}},
    {"HexEscape", "\\'e9\\'C9", {"H233", "H201"}},
    {"HexEscapeTakesTwoDigitsOnly", "\\'4142", {"H65", "T42"}},
    {"HexEscapeWithoutDigits", "\\'zz", {"M", "Tzz"}},
    {"HexEscapeCutShortAtTheEnd", "a\\'8", {"Ta", "M"}},
    {"LineBreaksAreNoTokens", "a\r\nb\n{", {"Ta", "Tb", "G{"}},
    {"BackslashLineBreakIsASymbol", "\\\nx", {"S\n", "Tx"}},
    {"BinarySkipsRawBytes", "\\bin4 {}\\\\x", {"B4", "Tx"}},
    {"BinaryCutShortAtTheEnd", "\\bin100 ab", {"B2"}},
    {"BinaryWithoutCountSkipsNothing", "\\bin{", {"B0", "G{"}},
    {"NegativeBinaryCountSkipsNothing", "\\bin-5 x", {"B0", "Tx"}},
    {"LoneBackslashAtTheEnd", "a\\", {"Ta"}},
    {"WordAtTheEnd", "\\par", {"Wpar"}},
};

class Tokenizer : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenizer, SplitsAsRtfDoes) {
    EXPECT_EQ(Tokens(GetParam().data), GetParam().tokens);
}

// The case's name becomes the test's name, so each name in the table may hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rtf, Tokenizer, ::testing::ValuesIn(kTokenCases),
                         [](const ::testing::TestParamInfo<TokenCase>& info) {
                             return std::string(info.param.name);
                         });

// The result is the offset of the opening brace. A three-byte UTF-8 BOM and whitespace before it
// are passed over: 3 + space + CR + LF + tab = 7. Empty input, a header cut short, any other
// leading byte, or a partial BOM give nullopt.
TEST(RtfDocumentStart, FindsTheOpeningBrace) {
    EXPECT_EQ(rtf::DocumentStart("{\\rtf1}"), 0u);
    EXPECT_EQ(rtf::DocumentStart("\xEF\xBB\xBF \r\n\t{\\rtf1}"), 7u);
    EXPECT_EQ(rtf::DocumentStart(""), std::nullopt);
    EXPECT_EQ(rtf::DocumentStart("{\\rt"), std::nullopt);
    EXPECT_EQ(rtf::DocumentStart("x{\\rtf1}"), std::nullopt);
    EXPECT_EQ(rtf::DocumentStart("\xEF\xBB{\\rtf1}"), std::nullopt);
}

// Records what a writer is told, one line per call.
class RecordingSink : public rtf::Sink {
public:
    // One entry per writer call, in the order the machine made them.
    std::vector<std::string> calls;

    void BeginDocument() override { calls.push_back("begin"); }
    void EndDocument() override { calls.push_back("end"); }
    void SetDefaultTab(int twips) override { calls.push_back("deftab " + std::to_string(twips)); }
    // UTF-16 units from 0x80 up are written in decimal in angle brackets, so U+20AC reads
    // "<8364>". Of the style, only bold, whether a font is set and the foreground colour are
    // recorded.
    void InsertText(std::u16string_view text, const rtf::TextStyle& style) override {
        std::string s = "text ";
        for (char16_t c : text)
            s += c < 0x80 ? std::string(1, static_cast<char>(c)) : "<" + std::to_string(c) + ">";
        if (style.chars.bold)
            s += " bold";
        if (style.font)
            s += " font";
        if (style.foreground)
            s += " fg " + std::to_string(style.foreground->red) + "," +
                 std::to_string(style.foreground->green) + "," + std::to_string(style.foreground->blue);
        calls.push_back(s);
    }
    void StartParagraph() override { calls.push_back("paragraph"); }
    // Records the alignment as its integer value and the number of tab stops; the style argument
    // is ignored. In the cases, `\qc` shows up as 1.
    void FormatParagraph(const rtf::ParaProps& para, const rtf::TextStyle&) override {
        calls.push_back("format " + std::to_string(static_cast<int>(para.align)) + " tabs " +
                        std::to_string(para.tabs.size()));
    }
    // Every request is recorded. Only 1251 succeeds, and it appends a fixed marker, so a case can
    // tell a writer's decoding apart from the machine's own fallback when this returns false.
    bool DecodeCodePage(int codePage, std::string_view bytes, std::u16string& out) override {
        calls.push_back("decode " + std::to_string(codePage) + " " + std::string(bytes));
        if (codePage != 1251)
            return false;
        out += u"<cyr>";
        return true;
    }
};

// Feeds a fresh tokenizer over the input through a machine bound to a recording sink, and returns
// what the sink was told.
std::vector<std::string> Calls(std::string_view rtf) {
    RecordingSink sink;
    rtf::StateMachine machine(sink);
    rtf::Tokenizer tokens(rtf);
    machine.Run(tokens);
    return sink.calls;
}

struct MachineCase {
    const char* name;
    std::string rtf;
    std::vector<std::string> calls;
};

void PrintTo(const MachineCase& c, std::ostream* os) {
    *os << c.name;
}

const MachineCase kMachineCases[] = {
    {"OneRunOneParagraph", "{\\rtf1 Hi}", {"deftab 720", "begin", "text Hi", "format 0 tabs 0", "end"}},
    {"ParagraphMarkFormatsThenStartsTheNext",
     "{\\rtf1\\qc a\\par b}",
     {"deftab 720", "begin", "text a", "format 1 tabs 0", "paragraph", "text b", "format 1 tabs 0", "end"}},
    {"TrailingParagraphMarkLeavesNoEmptyParagraph",
     "{\\rtf1 a\\par}",
     {"deftab 720", "begin", "text a", "format 0 tabs 0", "end"}},
    {"FormattingChangeEndsARun",
     "{\\rtf1 a{\\b b}c}",
     {"deftab 720", "begin", "text a", "text b bold", "text c", "format 0 tabs 0", "end"}},
    {"DefaultTabIsClamped",
     "{\\rtf1\\deftab99999 x}",
     {"deftab 720", "begin", "deftab 31680", "text x", "format 0 tabs 0", "end"}},
    {"ColourTableResolvedForTheWriter",
     "{\\rtf1{\\colortbl;\\red300\\green2\\blue3;}\\cf1 x\\cf0 y}",
     {"deftab 720", "begin", "text x fg 255,2,3", "text y", "format 0 tabs 0", "end"}},
    {"FontTableResolvedForTheWriter",
     "{\\rtf1{\\fonttbl{\\f0 Arial;}}a\\f5 b}",
     {"deftab 720", "begin", "text a font", "text b", "format 0 tabs 0", "end"}},
    {"StarSkipsOnlyAtGroupStart",
     "{\\rtf1 a{\\*\\x b}{\\b\\*c}}",
     {"deftab 720", "begin", "text a", "text c bold", "format 0 tabs 0", "end"}},
    {"LineBreakDoesNotEndGroupStart",
     "{\\rtf1 a{\r\n\\*\\x b}c}",
     {"deftab 720", "begin", "text a", "text c", "format 0 tabs 0", "end"}},
    {"MalformedHexEndsGroupStart",
     "{\\rtf1 {\\'\\*b}}",
     {"deftab 720", "begin", "text b", "format 0 tabs 0", "end"}},
    {"UnicodeFallbackSkipsAHexByteAndASymbol",
     "{\\rtf1\\uc2 \\u8364\\'80\\~x}",
     {"deftab 720", "begin", "text <8364>x", "format 0 tabs 0", "end"}},
    {"BinaryIsNoFallbackCharacter",
     "{\\rtf1 \\u65\\bin2 zzy}",
     {"deftab 720", "begin", "text A", "format 0 tabs 0", "end"}},
    {"OtherCodePageAskedOfTheWriter",
     "{\\rtf1\\ansicpg1251 \\'e0\\'e1}",
     {"deftab 720", "begin", "decode 1251 \xe0\xe1", "text <cyr>", "format 0 tabs 0", "end"}},
    {"UnknownCodePageFallsBackToWindows1252",
     "{\\rtf1\\ansicpg42 \\'e9\\'81}",
     {"deftab 720", "begin", "decode 42 \xe9\x81", "text <233><129>", "format 0 tabs 0", "end"}},
    {"Windows1252IsNeverAskedOfTheWriter",
     "{\\rtf1\\ansicpg1252 \\'93}",
     {"deftab 720", "begin", "text <8220>", "format 0 tabs 0", "end"}},
    {"ClosingTheDocumentGroupEndsReading",
     "{\\rtf1 a}b{\\b c}",
     {"deftab 720", "begin", "text a", "format 0 tabs 0", "end"}},
    {"TabStopsAreCounted",
     "{\\rtf1\\tx100\\tqr\\tx200\\tx-1 a}",
     {"deftab 720", "begin", "text a", "format 0 tabs 2", "end"}},
};

class StateMachine : public ::testing::TestWithParam<MachineCase> {};

TEST_P(StateMachine, TellsTheWriter) {
    EXPECT_EQ(Calls(GetParam().rtf), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Rtf, StateMachine, ::testing::ValuesIn(kMachineCases),
                         [](const ::testing::TestParamInfo<MachineCase>& info) {
                             return std::string(info.param.name);
                         });

// Of 100 `\tx` stops only kMaxTabStops are kept. The format call is second to last because "end"
// always follows it.
TEST(StateMachine, TabStopsStopAtTheirLimit) {
    std::string rtf = "{\\rtf1";
    for (int i = 0; i < 100; ++i)
        rtf += "\\tx" + std::to_string(i * 10);
    rtf += " a}";
    const std::vector<std::string> calls = Calls(rtf);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "format 0 tabs " + std::to_string(rtf::kMaxTabStops));
}

// Groups nested past kMaxGroupDepth are dropped with everything in them, including `\par`, so the
// document keeps a single paragraph.
TEST(StateMachine, GroupsBeyondTheDepthLimitAreSkippedWhole) {
    const std::size_t depth = rtf::kMaxGroupDepth + 10;
    std::string rtf = "{\\rtf1 a";
    rtf += std::string(depth, '{') + "lost\\par" + std::string(depth, '}');
    rtf += "b}";
    EXPECT_EQ(Calls(rtf), (std::vector<std::string>{"deftab 720", "begin", "text a", "text b",
                                                    "format 0 tabs 0", "end"}));
}

} // namespace
