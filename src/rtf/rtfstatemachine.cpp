#include "rtf/rtfstatemachine.h"

#include "common/cp1252.h"

#include <algorithm>
#include <array>

namespace rtf {
namespace {

// Put in place of any surrogate that has no partner in its run.
constexpr char16_t kReplacement = 0xFFFD;

// Code page of a font's \fcharset, 0 when the document's own code page applies.
int CodePageOfCharset(int charset) {
    switch (charset) {
    case 128:
        return 932;
    case 129:
        return 949;
    case 134:
        return 936;
    case 136:
        return 950;
    case 161:
        return 1253;
    case 162:
        return 1254;
    case 163:
        return 1258;
    case 177:
        return 1255;
    case 178:
        return 1256;
    case 186:
        return 1257;
    case 204:
        return 1251;
    case 222:
        return 874;
    case 238:
        return 1250;
    default:
        return 0;
    }
}

// Keeps every twips parameter within ±kMaxTwips, so indents, spacing and tab positions from any
// input stay in a fixed range.
int ClampTwips(int v) {
    return std::clamp(v, -kMaxTwips, kMaxTwips);
}

// A word found here inside a sub-group switches that group, and every group nested in it, to
// Dest::Skip. The search is linear and matches whole words only.
bool IsSkippedDestination(std::string_view w) {
    // clang-format off
    static constexpr std::array<std::string_view, 72> kWords = {
        "aftncn", "aftnsep", "aftnsepc", "annotation", "atnauthor", "atnid", "atrfend", "atrfstart",
        "author", "bkmkend", "bkmkstart", "blipuid", "buptim", "category", "colorschememapping", "comment",
        "company", "creatim", "datastore", "docvar", "doccomm", "fchars", "filetbl", "fldinst", "fldtype",
        "footer", "footerf", "footerl", "footerr", "footnote", "ftncn", "ftnsep", "ftnsepc", "generator",
        "header", "headerf", "headerl", "headerr", "hlinkbase", "info", "keywords", "latentstyles",
        "lchars", "listoverridetable", "listpicture", "listtable", "manager", "nonshppict", "objclass",
        "objdata", "objname", "operator", "pgdsctbl", "pict", "pn", "printim", "private", "revtbl",
        "revtim", "rsidtbl", "shp", "shpinst", "stylesheet", "subject", "tc", "template", "themedata",
        "title", "txe", "userprops", "xe", "xmlnstbl"};
    // clang-format on
    return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// Decodes one byte at a time through the local table, so it cannot fail and yields exactly one
// UTF-16 unit per byte.
void AppendCp1252(std::u16string& out, std::string_view bytes) {
    for (char c : bytes)
        out.push_back(cp1252::ToUnicode(static_cast<unsigned char>(c)));
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Half a pair cannot be shown; a pair split across runs is two halves.
void ReplaceLoneSurrogates(std::u16string& s) {
    // One pass: a valid high-low pair is stepped over as a unit, and any other surrogate, such as
    // a high one at the end of the run or a low one with no high before it, becomes U+FFFD.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (IsHighSurrogate(c) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
            ++i;
            continue;
        }
        if (IsHighSurrogate(c) || IsLowSurrogate(c))
            s[i] = kReplacement;
    }
}

// Windows-1252 bytes of 0x20 and above decode to two white-space characters:
// the space and the no-break space.
std::u16string TrimmedName(std::u16string name) {
    // Only the two ends are trimmed and inner spaces stay; a name made only of blanks gives an
    // empty string instead of an inverted range.
    const auto isSpace = [](char16_t c) { return c == u' ' || c == 0x00A0; };
    const auto first = std::find_if_not(name.begin(), name.end(), isSpace);
    const auto last = std::find_if_not(name.rbegin(), name.rend(), isSpace).base();
    return first < last ? std::u16string(first, last) : std::u16string();
}

} // namespace

// The base entry makes stack_.size() 1 outside any group, 2 inside the document's group and more
// inside sub-groups, and the size checks below rely on this numbering. The default tab is sent
// first so that a later \deftab can override it.
StateMachine::StateMachine(Sink& sink) : sink_(sink) {
    stack_.push_back(GroupState{}); // outside the document's own group
    sink_.SetDefaultTab(kDefaultTabTwips);
}

// The loop stops as soon as the document's group closes, so later tokens are never read. Finish
// then flushes text and formats the last paragraph before EndDocument.
void StateMachine::Run(Tokenizer& tokens) {
    sink_.BeginDocument();
    Token token;
    while (!done_ && tokens.Next(token))
        Feed(token);
    Finish();
    sink_.EndDocument();
}

void StateMachine::Feed(const Token& token) {
    // \* counts only as the first token of its group; line breaks are no tokens.
    const bool atGroupStart = groupStart_;
    groupStart_ = false;
    switch (token.kind) {
    case Token::Kind::GroupOpen:
        OpenGroup();
        break;
    case Token::Kind::GroupClose:
        CloseGroup();
        break;
    case Token::Kind::Word:
        Word(token.word, token.hasParam, token.param);
        break;
    case Token::Kind::Symbol:
        Symbol(static_cast<char>(token.byte), atGroupStart);
        break;
    case Token::Kind::HexByte:
        TextByte(token.byte, true);
        break;
    case Token::Kind::Text:
        for (char c : token.bytes)
            TextByte(static_cast<unsigned char>(c));
        break;
    // \bin data and broken \' escapes produce nothing, whatever destination is current.
    case Token::Kind::Binary:
    case Token::Kind::Malformed:
        break;
    }
}

void StateMachine::OpenGroup() {
    FlushRun();
    ucSkip_ = 0;
    groupStart_ = true;
    // Past the depth limit, every further '{', including those inside the skipped groups, only
    // counts in overflow_, so the matching '}' unwinds it without touching the stack. Otherwise
    // the child starts as a copy of its parent and inherits its destination and formatting.
    if (overflow_ > 0 || stack_.size() >= kMaxGroupDepth) {
        ++overflow_;
        return;
    }
    stack_.push_back(stack_.back());
}

void StateMachine::CloseGroup() {
    // As in OpenGroup, the run is flushed first so that it keeps the inner group's style.
    FlushRun();
    ucSkip_ = 0;
    if (overflow_ > 0) {
        --overflow_;
        return;
    }
    // A closing brace ends a font entry that had no ';' after it. fontOpen_ stops an entry that
    // was already committed from being written twice.
    if (State().dest == Dest::FontTable)
        CommitFont();
    // Index 1 is the document's group: its closing brace ends the document, and
    // anything after it (often padding or a second copy) is not part of it.
    if (stack_.size() <= 2) {
        done_ = true;
        return;
    }
    stack_.pop_back();
}

void StateMachine::Symbol(char c, bool atGroupStart) {
    if (ucSkip_ > 0) {
        --ucSkip_;
        return;
    }
    switch (c) {
    case '\\':
    case '{':
    case '}':
        // Escaped braces and backslash go through TextByte like literal bytes, so they are decoded
        // with the surrounding text and can be part of a font name.
        TextByte(static_cast<unsigned char>(c), true);
        break;
    // These characters are given as Unicode code points and do not pass through the code page.
    case '~':
        Character(0x00A0);
        break;
    case '-':
        Character(0x00AD);
        break;
    case '_':
        Character(0x2011);
        break;
    case '\t':
        Character(u'\t');
        break;
    // A backslash followed by a line break ends the paragraph, as \par does.
    case '\r':
    case '\n':
        ParagraphEnd();
        break;
    case '*':
        // Marks a destination that readers which do not know it must skip. At
        // the document's own level it would swallow the whole text, so there
        // it is ignored as the malformed input it is.
        if (atGroupStart && overflow_ == 0 && stack_.size() > 2) {
            FlushRun();
            State().dest = Dest::Skip;
        }
        break;
    default:
        break;
    }
}

void StateMachine::Word(std::string_view w, bool hasParam, int param) {
    if (ucSkip_ > 0) {
        --ucSkip_;
        return;
    }
    if (overflow_ > 0)
        return;
    if (w == "u") {
        // Not a formatting change, so the run goes on: the two halves of a
        // surrogate pair arrive as two \u words and must meet in one run.
        if (!hasParam)
            return;
        const int unit = param < 0 ? param + 65536 : param;
        if (unit >= 0 && unit <= 0xFFFF)
            Character(static_cast<char16_t>(unit));
        ucSkip_ = State().uc;
        return;
    }
    // Every other word may change formatting, so the text so far is sent first in its old style.
    FlushRun();
    GroupState& st = State();
    // A skipped destination ignores all words, nested destination words included, so it stays
    // skipped until its group closes.
    if (st.dest == Dest::Skip)
        return;
    // A destination word inside a sub-group starts that destination; at the
    // document's level it cannot be one and is ignored.
    if (stack_.size() > 2) {
        if (w == "fonttbl") {
            st.dest = Dest::FontTable;
            return;
        }
        if (w == "colortbl") {
            st.dest = Dest::ColorTable;
            ResetColorComponents();
            return;
        }
        if (IsSkippedDestination(w)) {
            st.dest = Dest::Skip;
            return;
        }
    }
    // Table words are routed before the general handlers, so inside the font table \f starts an
    // entry instead of choosing the character font.
    if (st.dest == Dest::FontTable) {
        FontTableWord(w, hasParam, param);
        return;
    }
    if (st.dest == Dest::ColorTable) {
        ColorTableWord(w, hasParam, param);
        return;
    }
    // The chain stops at the first handler that knows the word; words no handler knows reach
    // SpecialWord, which ignores them.
    if (DocumentWord(w, hasParam, param))
        return;
    if (CharWord(st.chars, w, hasParam, param))
        return;
    if (ParaWord(st.para, w, hasParam, param))
        return;
    SpecialWord(w);
}

bool StateMachine::DocumentWord(std::string_view w, bool hasParam, int param) {
    // \ansicpg and the charset words all write the same field, so whichever comes last wins.
    if (w == "ansicpg") {
        if (hasParam)
            docCodePage_ = param;
    } else if (w == "ansi") {
        docCodePage_ = 1252;
    } else if (w == "mac") {
        docCodePage_ = 10000;
    } else if (w == "pc") {
        docCodePage_ = 437;
    } else if (w == "pca") {
        docCodePage_ = 850;
    } else if (w == "deff") {
        if (hasParam)
            defaultFont_ = param;
    } else if (w == "deftab") {
        // A \deftab with no parameter, zero or a negative value leaves the default tab unchanged.
        if (hasParam && param > 0)
            sink_.SetDefaultTab(std::min(param, kMaxTwips));
    } else if (w == "uc") {
        if (hasParam)
            State().uc = std::clamp(param, 0, 255);
    } else {
        return false;
    }
    return true;
}

bool StateMachine::CharWord(CharProps& c, std::string_view w, bool hasParam, int param) {
    // A toggle with no parameter, or with a non-zero one, turns on: \b and \b1 set bold and \b0
    // clears it. The lambda applies the same rule to underline styles, so any underline word with
    // 0 removes underlining.
    const bool on = !hasParam || param != 0;
    const auto underline = [&](Underline style) { c.underline = on ? style : Underline::None; };
    if (w == "plain") {
        c = CharProps{};
    } else if (w == "b") {
        c.bold = on;
    } else if (w == "i") {
        c.italic = on;
    } else if (w == "strike" || w == "striked") {
        c.strike = on;
    } else if (w == "v") {
        c.hidden = on;
    } else if (w == "caps") {
        c.caps = on ? Caps::All : Caps::Mixed;
    } else if (w == "scaps") {
        c.caps = on ? Caps::Small : Caps::Mixed;
    } else if (w == "ul" || w == "uldb" || w == "ulth" || w == "ulw" || w == "ulhair" || w == "ulthldash" ||
               w == "ulldash") {
        underline(Underline::Single);
    } else if (w == "uld" || w == "ulthd") {
        underline(Underline::Dotted);
    } else if (w == "uldash" || w == "ulthdash") {
        underline(Underline::Dash);
    } else if (w == "uldashd" || w == "ulthdashd") {
        underline(Underline::DashDot);
    } else if (w == "uldashdd" || w == "ulthdashdd") {
        underline(Underline::DashDotDot);
    } else if (w == "ulwave" || w == "ulhwave" || w == "ululdbwave") {
        underline(Underline::Wave);
    } else if (w == "ulnone") {
        c.underline = Underline::None;
    } else if (w == "fs") {
        // The size is in half-points, so \fs24 is 12 points. No parameter, zero or a negative
        // value restores kDefaultHalfPoints, and other values are clamped to the allowed range.
        c.halfPoints =
            hasParam && param > 0 ? std::clamp(param, kMinHalfPoints, kMaxHalfPoints) : kDefaultHalfPoints;
    } else if (w == "f") {
        if (hasParam)
            c.font = param;
    } else if (w == "cf") {
        // \cf or \cb without a number selects index 0, which Style reads as the first table entry
        // for the foreground and as no colour for the background.
        c.color = hasParam ? param : 0;
    } else if (w == "cb" || w == "highlight" || w == "chcbpat") {
        c.background = hasParam ? param : 0;
    } else if (w == "sub") {
        c.vertical = on ? VerticalAlign::Sub : VerticalAlign::Normal;
    } else if (w == "super") {
        c.vertical = on ? VerticalAlign::Super : VerticalAlign::Normal;
    } else if (w == "nosupersub") {
        c.vertical = VerticalAlign::Normal;
    } else {
        return false;
    }
    return true;
}

bool StateMachine::ParaWord(ParaProps& p, std::string_view w, bool hasParam, int param) {
    // All length words share this value: twips clamped to ±kMaxTwips, or 0 when there is no
    // parameter.
    const int twips = hasParam ? ClampTwips(param) : 0;
    if (w == "pard") {
        p = ParaProps{};
    } else if (w == "ql") {
        p.align = Align::Left;
    } else if (w == "qc") {
        p.align = Align::Center;
    } else if (w == "qr") {
        p.align = Align::Right;
    } else if (w == "qj" || w == "qd") {
        p.align = Align::Justify;
    } else if (w == "li") {
        p.leftIndent = twips;
    } else if (w == "ri") {
        p.rightIndent = twips;
    } else if (w == "fi") {
        p.firstIndent = twips;
    } else if (w == "sb") {
        // Space before and after cannot be negative, so \sb-120 stores 0.
        p.spaceBefore = std::max(0, twips);
    } else if (w == "sa") {
        p.spaceAfter = std::max(0, twips);
    } else if (w == "sl") {
        p.lineSpacing = twips;
    } else if (w == "slmult") {
        // \sl counts as a multiple only after \slmult with a non-zero parameter.
        p.lineMultiple = hasParam && param != 0;
    } else if (w == "tqr") {
        // A tab kind word affects only the next \tx or \tb.
        p.nextTabKind = TabKind::Right;
    } else if (w == "tqc") {
        p.nextTabKind = TabKind::Center;
    } else if (w == "tqdec") {
        p.nextTabKind = TabKind::Decimal;
    } else if (w == "tx" || w == "tb") {
        // A missing or negative position, or a full list, drops the stop. The pending kind is
        // still reset to left, so it cannot carry over to a later stop.
        if (hasParam && param >= 0 && p.tabs.size() < kMaxTabStops)
            p.tabs.push_back(TabStop{twips, p.nextTabKind});
        p.nextTabKind = TabKind::Left;
    } else {
        return false;
    }
    return true;
}

void StateMachine::SpecialWord(std::string_view w) {
    // Section, page and row breaks all end a paragraph, and cells become tabs, so tables arrive as
    // tab-separated lines.
    if (w == "par" || w == "sect" || w == "page" || w == "row" || w == "nestrow") {
        ParagraphEnd();
    } else if (w == "line") {
        // \line breaks the line inside the paragraph, as U+2028, without starting a new paragraph.
        Character(0x2028);
    } else if (w == "tab" || w == "cell" || w == "nestcell") {
        Character(u'\t');
    } else if (w == "emdash") {
        Character(0x2014);
    } else if (w == "endash") {
        Character(0x2013);
    } else if (w == "emspace") {
        Character(0x2003);
    } else if (w == "enspace") {
        Character(0x2002);
    } else if (w == "qmspace") {
        Character(0x2005);
    } else if (w == "bullet") {
        Character(0x2022);
    } else if (w == "lquote") {
        Character(0x2018);
    } else if (w == "rquote") {
        Character(0x2019);
    } else if (w == "ldblquote") {
        Character(0x201C);
    } else if (w == "rdblquote") {
        Character(0x201D);
    } else if (w == "zwj") {
        Character(0x200D);
    } else if (w == "zwnj") {
        Character(0x200C);
    }
}

void StateMachine::FontTableWord(std::string_view w, bool hasParam, int param) {
    if (w == "f") {
        // \f without a number is not an entry and is ignored.
        if (!hasParam)
            return;
        // A new \f commits the previous entry even when no ';' came between them, then starts a
        // fresh scratch entry.
        CommitFont();
        fontNumber_ = param;
        fontEntry_ = FontEntry{};
        fontOpen_ = true;
    } else if (w == "fnil") {
        fontEntry_.family = FontFamily::Nil;
    } else if (w == "froman") {
        fontEntry_.family = FontFamily::Roman;
    } else if (w == "fswiss") {
        fontEntry_.family = FontFamily::Swiss;
    } else if (w == "fmodern") {
        fontEntry_.family = FontFamily::Modern;
    } else if (w == "fscript") {
        fontEntry_.family = FontFamily::Script;
    } else if (w == "fdecor") {
        fontEntry_.family = FontFamily::Decor;
    } else if (w == "fcharset") {
        // \fcharset and \cpg both set the code page, and the one read last wins; an unknown
        // charset gives 0.
        if (hasParam)
            fontEntry_.codePage = CodePageOfCharset(param);
    } else if (w == "cpg") {
        if (hasParam)
            fontEntry_.codePage = param;
    }
}

void StateMachine::CommitFont() {
    if (!fontOpen_)
        return;
    // Font names are Windows-1252 whatever the font's own character set.
    std::u16string name;
    // The name was gathered as raw bytes and is decoded only now that the entry is complete.
    AppendCp1252(name, fontName_);
    fontEntry_.name = TrimmedName(std::move(name));
    // A font number that appears again replaces the earlier entry.
    fonts_.insert_or_assign(fontNumber_, fontEntry_);
    fontName_.clear();
    fontOpen_ = false;
}

void StateMachine::ColorTableWord(std::string_view w, bool hasParam, int param) {
    // Each component is clamped to 0-255, and a missing number counts as 0.
    const int v = hasParam ? std::clamp(param, 0, 255) : 0;
    if (w == "red") {
        red_ = v;
    } else if (w == "green") {
        green_ = v;
    } else if (w == "blue") {
        blue_ = v;
    } else {
        // Other words in the table set no component and leave colorSet_ as it was.
        return;
    }
    colorSet_ = true;
}

void StateMachine::ResetColorComponents() {
    red_ = green_ = blue_ = 0;
    colorSet_ = false;
}

// Entries are appended in order, so each entry's position is its number for \cf and \cb; a table
// that begins with ';' makes entry 0 automatic.
void StateMachine::CommitColor() {
    // An entry without components is the "automatic" colour.
    if (colorSet_)
        colors_.push_back(Rgb{static_cast<std::uint8_t>(red_), static_cast<std::uint8_t>(green_),
                              static_cast<std::uint8_t>(blue_)});
    else
        colors_.push_back(std::nullopt);
    // The next entry starts from zero, so a component it omits reads as 0 rather than the previous
    // value.
    ResetColorComponents();
}

// A byte of text, literal or from \'hh, in the document's code page.
void StateMachine::TextByte(unsigned char b, bool escaped) {
    if (ucSkip_ > 0) {
        --ucSkip_;
        return;
    }
    if (overflow_ > 0)
        return;
    GroupState& st = State();
    switch (st.dest) {
    case Dest::Skip:
        return;
    case Dest::FontTable:
        // Only a literal ';' ends a font entry, and a ';' given as \'hh becomes part of the name.
        // Bytes below 0x20, bytes past kMaxFontNameBytes and anything before the entry's \f are
        // dropped.
        if (b == ';' && !escaped)
            CommitFont();
        else if (fontOpen_ && b >= 0x20 && fontName_.size() < kMaxFontNameBytes)
            fontName_ += static_cast<char>(b);
        return;
    case Dest::ColorTable:
        // In the colour table any ';', escaped or not, ends an entry; all other bytes are ignored.
        if (b == ';')
            CommitColor();
        return;
    case Dest::Text:
        break;
    }
    // Hidden text and bytes outside the document's group are dropped.
    if (st.chars.hidden || stack_.size() < 2)
        return;
    // A tab byte goes through Character, so the bytes before it are decoded first and the order is
    // kept.
    if (b == '\t') {
        Character(u'\t');
        return;
    }
    if (b < 0x20)
        return;
    // Bytes are held until the next flush, so a multi-byte code page sees whole sequences
    // together.
    pendingBytes_ += static_cast<char>(b);
}

// A character that does not come through the code page.
void StateMachine::Character(char16_t u) {
    if (overflow_ > 0)
        return;
    const GroupState& st = State();
    if (st.dest != Dest::Text || st.chars.hidden || stack_.size() < 2)
        return;
    if (u < 0x20 && u != u'\t')
        return;
    // Pending bytes are decoded first, so they come before this character in the run.
    FlushBytes();
    run_.push_back(u);
}

int StateMachine::CurrentCodePage() const {
    // A negative font number means no font was chosen, so the \deff font applies. A font's own
    // code page wins over the document's, and 0 means the font has none.
    const int font = State().chars.font >= 0 ? State().chars.font : defaultFont_;
    const auto it = fonts_.find(font);
    if (it != fonts_.end() && it->second.codePage != 0)
        return it->second.codePage;
    return docCodePage_;
}

void StateMachine::FlushBytes() {
    if (pendingBytes_.empty())
        return;
    const int codePage = CurrentCodePage();
    // Windows-1252 is decoded here without asking the sink. For any other code page, a sink that
    // does not know it leaves run_ untouched, and the bytes are then read as Windows-1252.
    if (codePage == 1252 || !sink_.DecodeCodePage(codePage, pendingBytes_, run_))
        AppendCp1252(run_, pendingBytes_);
    pendingBytes_.clear();
}

void StateMachine::FlushRun() {
    FlushBytes();
    if (run_.empty())
        return;
    ReplaceLoneSurrogates(run_);
    // Text after a paragraph end is what opens the deferred paragraph, so a document ending in
    // \par gets no empty paragraph at its end.
    StartPendingParagraph();
    sink_.InsertText(run_, Style(State().chars));
    run_.clear();
}

void StateMachine::StartPendingParagraph() {
    if (!pendingParagraph_)
        return;
    sink_.StartParagraph();
    pendingParagraph_ = false;
}

void StateMachine::ParagraphEnd() {
    // Paragraph marks inside tables, skipped destinations or over-deep groups, or outside the
    // document's group, do nothing.
    if (overflow_ > 0 || State().dest != Dest::Text || stack_.size() < 2)
        return;
    FlushRun();
    // For "a\par\par b", the first \par formats the paragraph holding "a" and defers the next one.
    // The second \par starts that one here, formats it empty and defers again. Then "b" starts a
    // third.
    StartPendingParagraph(); // an empty paragraph
    ApplyParagraph();
    pendingParagraph_ = true;
}

void StateMachine::ApplyParagraph() {
    // The paragraph takes the properties of the group that is current at its mark, and the mark's
    // character style sets an empty paragraph's height.
    sink_.FormatParagraph(State().para, Style(State().chars));
}

void StateMachine::Finish() {
    FlushRun();
    // When a paragraph end came last, that paragraph is already formatted and the next was never
    // started, so nothing is left to do.
    if (!pendingParagraph_)
        ApplyParagraph();
}

TextStyle StateMachine::Style(const CharProps& c) const {
    TextStyle style;
    style.chars = c;
    // style.font points into fonts_, which does not change during the Sink call that uses it.
    const auto it = fonts_.find(c.font >= 0 ? c.font : defaultFont_);
    if (it != fonts_.end())
        style.font = &it->second;
    const auto inTable = [this](int index) { return static_cast<std::size_t>(index) < colors_.size(); };
    // Foreground 0 is the table's first entry, which is often the automatic colour stored as
    // nullopt. Negative or out-of-table indices leave the colour unset.
    if (c.color >= 0 && inTable(c.color))
        style.foreground = colors_[c.color];
    // Background 0 is no background rather than the table's first entry.
    if (c.background > 0 && inTable(c.background))
        style.background = colors_[c.background];
    return style;
}

} // namespace rtf
