#include "shell/rtfreader.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QList>
#include <QStringDecoder>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Real documents nest a few dozen groups at most; anything deeper is skipped
// wholesale so that hostile input cannot grow the state stack.
constexpr std::size_t kMaxGroupDepth = 128;
// Words and parameters longer than this are malformed; the excess is consumed
// but not kept.
constexpr int kMaxWordLength = 32;
// Ten digits always fit in 64 bits; the value is clamped to int afterwards.
constexpr int kMaxParamDigits = 10;
constexpr int kMaxFontNameBytes = 256;
// Word processors allow 64 stops; more would only make every paragraph costlier.
constexpr qsizetype kMaxTabStops = 64;
// Geometry in RTF is in twips; the text layout works in pixels at 96 dpi.
constexpr double kTwipsPerPixel = 15.0;
// Limits that keep absurd values from reaching the layout engine.
constexpr int kMaxTwips = 31680; // 22 inches
// Font sizes in RTF are in half points, so these bound the size at 1 to 500 points.
constexpr int kMinHalfPoints = 2;
constexpr int kMaxHalfPoints = 1000;

// Shown in place of surrogates that have no partner.
constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 differs from Latin-1 only in 0x80..0x9F. Unassigned bytes become
// the replacement character rather than invisible C1 controls.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// The 32 entries cover 0x80 to 0x9F, looked up at b - 0x80; all other bytes map to the same code
// point, as in Latin-1.
char16_t Cp1252ToUnicode(unsigned char b) {
    if (b >= 0x80 && b < 0xA0)
        return kCp1252High[b - 0x80];
    return b;
}

// One byte gives one UTF-16 unit, so the reserve is exact.
QString DecodeCp1252(const QByteArray& bytes) {
    QString out;
    out.reserve(bytes.size());
    for (char c : bytes)
        out += QChar(Cp1252ToUnicode(static_cast<unsigned char>(c)));
    return out;
}

// Code page of a font's \fcharset, 0 when the document's own code page applies.
int CodePageOfCharset(int charset) {
    // Charsets not listed return 0, so text in such fonts is decoded in the document's code page.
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

// Returns nullptr for code pages without a name here; Decode then falls back to Windows-1252.
const char* EncodingNameOfCodePage(int cp) {
    switch (cp) {
    case 437:
        return "IBM437";
    case 850:
        return "IBM850";
    case 874:
        return "windows-874";
    case 932:
        return "Shift_JIS";
    case 936:
        return "GBK";
    case 949:
        return "EUC-KR";
    case 950:
        return "Big5";
    case 1250:
        return "windows-1250";
    case 1251:
        return "windows-1251";
    case 1253:
        return "windows-1253";
    case 1254:
        return "windows-1254";
    case 1255:
        return "windows-1255";
    case 1256:
        return "windows-1256";
    case 1257:
        return "windows-1257";
    case 1258:
        return "windows-1258";
    case 10000:
        return "macintosh";
    case 65001:
        return "UTF-8";
    default:
        return nullptr;
    }
}

// Where the bytes and words of a group go: document text, the font table, the colour table, or
// nowhere.
enum class Dest { Text, FontTable, ColorTable, Skip };

// Character properties as RTF defines them; font and colours are indices into the font and colour
// tables, resolved only when CharFormat builds a format.
struct CharProps {
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool hidden = false;
    QTextCharFormat::UnderlineStyle underline = QTextCharFormat::NoUnderline;
    int halfPoints = 24;
    int font = -1; // -1: the document's default font
    int color = 0;
    int background = 0;
    QTextCharFormat::VerticalAlignment vertical = QTextCharFormat::AlignNormal;
    QFont::Capitalization caps = QFont::MixedCase;
};

// Paragraph properties; nextTabType holds a \tqr, \tqc or \tqdec until the next \tx or \tb uses
// it.
struct ParaProps {
    Qt::Alignment align = Qt::AlignLeft;
    int leftIndent = 0; // all in twips
    int rightIndent = 0;
    int firstIndent = 0;
    int spaceBefore = 0;
    int spaceAfter = 0;
    int lineSpacing = 0;
    bool lineMultiple = false;
    QList<QTextOption::Tab> tabs;
    QTextOption::TabType nextTabType = QTextOption::LeftTab;
};

struct GroupState {
    CharProps chars;
    ParaProps para;
    Dest dest = Dest::Text;
    int uc = 1;
};

// The code page is 0 when the font sets none.
struct FontEntry {
    QString name;
    QFont::StyleHint hint = QFont::AnyStyle;
    int codePage = 0;
};

int ClampTwips(int v) {
    return std::clamp(v, -kMaxTwips, kMaxTwips);
}

// Destinations whose contents are never document text. \fldinst is here but field results are not,
// so a field shows its result text.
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

// Works on a reference to the caller's bytes, which must outlive Run.
class RtfParser {
public:
    RtfParser(const QByteArray& data, qsizetype start, QTextDocument* doc)
        : data_(data), pos_(start), doc_(doc), cursor_(doc) {}

    void Run() {
        // Index 0 stands for the text outside the document's braces; text and paragraph ends
        // arriving while only this entry exists are dropped.
        stack_.push_back(GroupState{}); // outside the document's own group
        // 720 twips (48 pixels) is used until a \deftab replaces it.
        SetDefaultTab(720);
        // One edit block: the document then tells its layout about the changes
        // once, instead of re-examining the growing paragraph after every run.
        cursor_.beginEditBlock();
        while (pos_ < data_.size() && !done_) {
            const char c = data_[pos_];
            // Whether this token is the first one after a '{'; only then can \* mark a
            // destination.
            const bool atGroupStart = groupStart_;
            groupStart_ = false;
            switch (c) {
            case '{':
                ++pos_;
                OpenGroup();
                break;
            case '}':
                ++pos_;
                CloseGroup();
                break;
            case '\\':
                ReadControl(atGroupStart);
                break;
            case '\r':
            case '\n':
                ++pos_;
                // A bare CR or LF is not a token, so "{" followed by a line break and "\*" still
                // counts as the group's start.
                groupStart_ = atGroupStart; // line breaks are not tokens
                break;
            default:
                ++pos_;
                TextByte(static_cast<unsigned char>(c));
                break;
            }
        }
        // Finish runs before the edit block ends, so the last run and paragraph format are part of
        // it.
        Finish();
        cursor_.endEditBlock();
    }

private:
    GroupState& State() { return stack_.back(); }
    const GroupState& State() const { return stack_.back(); }

    void OpenGroup() {
        // Text before the brace belongs to the outer group's formatting, so it is inserted before
        // the state is copied.
        FlushRun();
        ucSkip_ = 0;
        groupStart_ = true;
        // Once past the depth limit, every nested '{' only counts up and every '}' counts down, so
        // the matching braces find their way back without touching the stack.
        if (overflow_ > 0 || stack_.size() >= kMaxGroupDepth) {
            ++overflow_;
            return;
        }
        stack_.push_back(stack_.back());
    }

    void CloseGroup() {
        FlushRun();
        ucSkip_ = 0;
        if (overflow_ > 0) {
            --overflow_;
            return;
        }
        // A font entry whose name never reached a ';' is still kept when its group closes.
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

    // Reads one control word with its optional parameter, a \'hh byte, or a control symbol, and
    // leaves pos_ after it.
    void ReadControl(bool atGroupStart) {
        ++pos_; // the backslash
        if (pos_ >= data_.size())
            return;
        const char c = data_[pos_];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            std::string word;
            while (pos_ < data_.size()) {
                const char w = data_[pos_];
                if (!((w >= 'a' && w <= 'z') || (w >= 'A' && w <= 'Z')))
                    break;
                // Letters past the limit are consumed but not kept, so the overlong word matches
                // nothing and is ignored.
                if (word.size() < static_cast<std::size_t>(kMaxWordLength))
                    word += w;
                ++pos_;
            }
            bool hasParam = false;
            bool negative = false;
            std::int64_t value = 0;
            // A '-' counts as a sign only with a digit after it; otherwise it stays in the data as
            // the next token.
            if (pos_ + 1 < data_.size() && data_[pos_] == '-' && data_[pos_ + 1] >= '0' &&
                data_[pos_ + 1] <= '9') {
                negative = true;
                ++pos_;
            }
            int digits = 0;
            while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
                if (digits < kMaxParamDigits)
                    value = value * 10 + (data_[pos_] - '0');
                ++digits;
                hasParam = true;
                ++pos_;
            }
            // One space is the word's delimiter and belongs to it; a second space is text.
            if (pos_ < data_.size() && data_[pos_] == ' ')
                ++pos_;
            if (negative)
                value = -value;
            // For example, "\fs99999999999" keeps ten digits, 9999999999, clamps that to INT_MAX,
            // and CharWord then clamps the size to 1000 half points.
            const int param = static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
            Word(word, hasParam, param);
            return;
        }
        if (c == '\'') {
            ++pos_;
            int value = 0;
            int got = 0;
            while (got < 2 && pos_ < data_.size()) {
                const int h = HexValue(data_[pos_]);
                if (h < 0)
                    break;
                value = value * 16 + h;
                ++got;
                ++pos_;
            }
            // With fewer than two hex digits nothing is inserted, though the digits read are
            // consumed.
            if (got == 2)
                TextByte(static_cast<unsigned char>(value), true);
            return;
        }
        ++pos_;
        Symbol(c, atGroupStart);
    }

    static int HexValue(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    void Symbol(char c, bool atGroupStart) {
        if (ucSkip_ > 0) {
            --ucSkip_;
            return;
        }
        switch (c) {
        case '\\':
        case '{':
        case '}':
            // Marked as escaped, so a "\;" style byte is never taken as a table separator.
            TextByte(static_cast<unsigned char>(c), true);
            break;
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
        case '\r':
        case '\n':
            // A backslash followed by a line break ends a paragraph, as \par does.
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

    void Word(const std::string& w, bool hasParam, int param) {
        // Checked before the fallback count and overflow, so the raw bytes are passed over in
        // every case and never tokenised; a count past the end stops at the end of the data.
        if (w == "bin") {
            // Binary data is raw bytes that must not be tokenised.
            const qsizetype n = hasParam && param > 0 ? param : 0;
            pos_ += std::min(n, data_.size() - pos_);
            return;
        }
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
            // Negative parameters stand for units above 0x7FFF; for example, -4 becomes 65532.
            const int unit = param < 0 ? param + 65536 : param;
            if (unit >= 0 && unit <= 0xFFFF)
                Character(static_cast<char16_t>(unit));
            // The next uc tokens (bytes, \'hh, control words or symbols) are the fallback for
            // readers without Unicode, and are skipped.
            ucSkip_ = State().uc;
            return;
        }
        // Text read so far takes the formatting that held before this word changes it.
        FlushRun();
        GroupState& st = State();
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
        if (st.dest == Dest::FontTable) {
            FontTableWord(w, hasParam, param);
            return;
        }
        if (st.dest == Dest::ColorTable) {
            ColorTableWord(w, hasParam, param);
            return;
        }
        // Tried in this order; a word none of them knows, and no special character either, is
        // ignored.
        if (DocumentWord(w, hasParam, param))
            return;
        if (CharWord(st.chars, w, hasParam, param))
            return;
        if (ParaWord(st.para, w, hasParam, param))
            return;
        SpecialWord(w);
    }

    bool DocumentWord(const std::string& w, bool hasParam, int param) {
        if (w == "ansicpg") {
            if (hasParam)
                docCodePage_ = param;
        } else if (w == "ansi") {
            // 1252 is decoded with the local table; the other code pages go through a
            // QStringDecoder.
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
            if (hasParam && param > 0)
                SetDefaultTab(param);
        } else if (w == "uc") {
            // Stored in the group state, so the count set inside a group ends with it.
            if (hasParam)
                State().uc = std::clamp(param, 0, 255);
        } else {
            return false;
        }
        return true;
    }

    static bool CharWord(CharProps& c, const std::string& w, bool hasParam, int param) {
        // A word without a parameter or with a nonzero one turns a property on; "\b0" turns bold
        // off.
        const bool on = !hasParam || param != 0;
        if (w == "plain") {
            // Also resets the font to -1, the document's default font.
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
            c.caps = on ? QFont::AllUppercase : QFont::MixedCase;
        } else if (w == "scaps") {
            c.caps = on ? QFont::SmallCaps : QFont::MixedCase;
        } else if (w == "ul" || w == "uldb" || w == "ulth" || w == "ulw" || w == "ulhair" ||
                   w == "ulthldash" || w == "ulldash") {
            c.underline = on ? QTextCharFormat::SingleUnderline : QTextCharFormat::NoUnderline;
        } else if (w == "uld" || w == "ulthd") {
            c.underline = on ? QTextCharFormat::DotLine : QTextCharFormat::NoUnderline;
        } else if (w == "uldash" || w == "ulthdash") {
            c.underline = on ? QTextCharFormat::DashUnderline : QTextCharFormat::NoUnderline;
        } else if (w == "uldashd" || w == "ulthdashd") {
            c.underline = on ? QTextCharFormat::DashDotLine : QTextCharFormat::NoUnderline;
        } else if (w == "uldashdd" || w == "ulthdashdd") {
            c.underline = on ? QTextCharFormat::DashDotDotLine : QTextCharFormat::NoUnderline;
        } else if (w == "ulwave" || w == "ulhwave" || w == "ululdbwave") {
            c.underline = on ? QTextCharFormat::WaveUnderline : QTextCharFormat::NoUnderline;
        } else if (w == "ulnone") {
            c.underline = QTextCharFormat::NoUnderline;
        } else if (w == "fs") {
            // No parameter, or a parameter of zero or less, gives the default 24 half points (12
            // points).
            c.halfPoints = hasParam && param > 0 ? std::clamp(param, kMinHalfPoints, kMaxHalfPoints) : 24;
        } else if (w == "f") {
            if (hasParam)
                c.font = param;
        } else if (w == "cf") {
            c.color = hasParam ? param : 0;
        } else if (w == "cb" || w == "highlight" || w == "chcbpat") {
            c.background = hasParam ? param : 0;
        } else if (w == "sub") {
            c.vertical = on ? QTextCharFormat::AlignSubScript : QTextCharFormat::AlignNormal;
        } else if (w == "super") {
            c.vertical = on ? QTextCharFormat::AlignSuperScript : QTextCharFormat::AlignNormal;
        } else if (w == "nosupersub") {
            c.vertical = QTextCharFormat::AlignNormal;
        } else {
            return false;
        }
        return true;
    }

    static bool ParaWord(ParaProps& p, const std::string& w, bool hasParam, int param) {
        const int twips = hasParam ? ClampTwips(param) : 0;
        if (w == "pard") {
            // Also drops all tab stops and any pending tab type.
            p = ParaProps{};
        } else if (w == "ql") {
            p.align = Qt::AlignLeft;
        } else if (w == "qc") {
            p.align = Qt::AlignHCenter;
        } else if (w == "qr") {
            p.align = Qt::AlignRight;
        } else if (w == "qj" || w == "qd") {
            p.align = Qt::AlignJustify;
        } else if (w == "li") {
            p.leftIndent = twips;
        } else if (w == "ri") {
            p.rightIndent = twips;
        } else if (w == "fi") {
            p.firstIndent = twips;
        } else if (w == "sb") {
            p.spaceBefore = std::max(0, twips);
        } else if (w == "sa") {
            p.spaceAfter = std::max(0, twips);
        } else if (w == "sl") {
            p.lineSpacing = twips;
        } else if (w == "slmult") {
            // Without this, \sl is an absolute height; with \slmult1 it is a multiple of single
            // spacing.
            p.lineMultiple = hasParam && param != 0;
        } else if (w == "tqr") {
            p.nextTabType = QTextOption::RightTab;
        } else if (w == "tqc") {
            p.nextTabType = QTextOption::CenterTab;
        } else if (w == "tqdec") {
            p.nextTabType = QTextOption::DelimiterTab;
        } else if (w == "tx" || w == "tb") {
            // Stops past the 64th are ignored; the pending type is still reset, so it applies only
            // to the stop it preceded.
            if (hasParam && param >= 0 && p.tabs.size() < kMaxTabStops) {
                // Twips become pixels here; for example, \tx1440 is a stop at 96 pixels.
                QTextOption::Tab tab(twips / kTwipsPerPixel, p.nextTabType,
                                     p.nextTabType == QTextOption::DelimiterTab ? QChar(u'.') : QChar());
                p.tabs.append(tab);
            }
            p.nextTabType = QTextOption::LeftTab;
        } else {
            return false;
        }
        return true;
    }

    void SpecialWord(const std::string& w) {
        // Sections, pages and table rows have no counterpart in the text layout and end the
        // paragraph.
        if (w == "par" || w == "sect" || w == "page" || w == "row" || w == "nestrow") {
            ParagraphEnd();
        } else if (w == "line") {
            // U+2028 breaks the line inside the same block.
            Character(0x2028);
        } else if (w == "tab" || w == "cell" || w == "nestcell") {
            // Table cells are flattened to tab-separated text.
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

    void FontTableWord(const std::string& w, bool hasParam, int param) {
        if (w == "f") {
            if (!hasParam)
                return;
            // A new \fN first stores the entry before it, which covers tables whose entries are
            // not separated by ';'.
            CommitFont();
            fontNumber_ = param;
            fontEntry_ = FontEntry{};
            fontOpen_ = true;
        } else if (w == "fnil") {
            fontEntry_.hint = QFont::AnyStyle;
        } else if (w == "froman") {
            fontEntry_.hint = QFont::Serif;
        } else if (w == "fswiss") {
            fontEntry_.hint = QFont::SansSerif;
        } else if (w == "fmodern") {
            fontEntry_.hint = QFont::TypeWriter;
        } else if (w == "fscript") {
            fontEntry_.hint = QFont::Cursive;
        } else if (w == "fdecor") {
            fontEntry_.hint = QFont::Decorative;
        } else if (w == "fcharset") {
            if (hasParam)
                fontEntry_.codePage = CodePageOfCharset(param);
        } else if (w == "cpg") {
            if (hasParam)
                fontEntry_.codePage = param;
        }
    }

    void CommitFont() {
        if (!fontOpen_)
            return;
        // Names are decoded as Windows-1252, whatever charset the font declares.
        fontEntry_.name = DecodeCp1252(fontName_).trimmed();
        // A font number that appears twice keeps the later entry.
        fonts_.insert(fontNumber_, fontEntry_);
        fontName_.clear();
        fontOpen_ = false;
    }

    void ColorTableWord(const std::string& w, bool hasParam, int param) {
        // Components outside 0 to 255 are clamped.
        const int v = hasParam ? std::clamp(param, 0, 255) : 0;
        if (w == "red") {
            red_ = v;
        } else if (w == "green") {
            green_ = v;
        } else if (w == "blue") {
            blue_ = v;
        } else {
            return;
        }
        colorSet_ = true;
    }

    void ResetColorComponents() {
        red_ = green_ = blue_ = 0;
        colorSet_ = false;
    }

    void CommitColor() {
        // An entry without components is the "automatic" colour.
        colors_.append(colorSet_ ? QColor(red_, green_, blue_) : QColor());
        ResetColorComponents();
    }

    // A byte of text, literal or from \'hh, in the document's code page.
    void TextByte(unsigned char b, bool escaped = false) {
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
            // A ';' ends the entry being read; control characters in names are dropped and names
            // stop growing at 256 bytes.
            if (b == ';' && !escaped)
                CommitFont();
            else if (fontOpen_ && b >= 0x20 && fontName_.size() < kMaxFontNameBytes)
                fontName_ += static_cast<char>(b);
            return;
        case Dest::ColorTable:
            // Any byte other than ';' between colour words is ignored.
            if (b == ';')
                CommitColor();
            return;
        case Dest::Text:
            break;
        }
        // Hidden text (\v) and text outside the document's group are dropped.
        if (st.chars.hidden || stack_.size() < 2)
            return;
        if (b == '\t') {
            Character(u'\t');
            return;
        }
        if (b < 0x20)
            return;
        // Bytes wait here because a multibyte code page needs a whole sequence to decode; any
        // format change flushes them first, so they decode in the font they arrived under.
        pendingBytes_ += static_cast<char>(b);
    }

    // A character that does not come through the code page.
    void Character(char16_t u) {
        // Takes the same text-only checks as TextByte, so special characters never land in tables
        // or skipped groups.
        if (overflow_ > 0)
            return;
        const GroupState& st = State();
        if (st.dest != Dest::Text || st.chars.hidden || stack_.size() < 2)
            return;
        if (u < 0x20 && u != u'\t')
            return;
        // Pending bytes go in first so the text keeps its order.
        FlushBytes();
        run_ += QChar(u);
    }

    int CurrentCodePage() const {
        // A character font of -1 means the \deff font; a font with no code page of its own, or a
        // number missing from the table, uses the document's code page.
        const int font = State().chars.font >= 0 ? State().chars.font : defaultFont_;
        const auto it = fonts_.constFind(font);
        if (it != fonts_.constEnd() && it->codePage != 0)
            return it->codePage;
        return docCodePage_;
    }

    QString Decode(const QByteArray& bytes, int codePage) {
        if (codePage != 1252) {
            if (const char* name = EncodingNameOfCodePage(codePage)) {
                auto it = decoders_.find(codePage);
                // Decoders are made once per code page and kept for the rest of the document.
                if (it == decoders_.end())
                    it = decoders_.emplace(codePage, QStringDecoder(name)).first;
                if (it->second.isValid()) {
                    QString s = it->second.decode(bytes);
                    // The state is reset so that an incomplete sequence at the end of one batch
                    // does not run into the next.
                    it->second.resetState();
                    return s;
                }
            }
        }
        // Also reached for 1252 itself, for code pages without a name, and for decoders Qt cannot
        // make.
        return DecodeCp1252(bytes);
    }

    void FlushBytes() {
        if (pendingBytes_.isEmpty())
            return;
        run_ += Decode(pendingBytes_, CurrentCodePage());
        pendingBytes_.clear();
    }

    // A pair is kept only as a high surrogate directly followed by a low one; every other
    // surrogate unit becomes U+FFFD.
    static void ReplaceLoneSurrogates(QString& s) {
        for (qsizetype i = 0; i < s.size(); ++i) {
            const QChar c = s[i];
            if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
                ++i;
                continue;
            }
            if (c.isSurrogate())
                s[i] = QChar(kReplacement);
        }
    }

    // Runs are only inserted here, so a run always has one character format from start to end.
    void FlushRun() {
        FlushBytes();
        if (run_.isEmpty())
            return;
        ReplaceLoneSurrogates(run_);
        // A block that a paragraph end left pending is opened only when text comes after it.
        StartPendingBlock();
        cursor_.insertText(run_, CharFormat(State().chars));
        run_.clear();
    }

    void StartPendingBlock() {
        if (!pendingBlock_)
            return;
        cursor_.insertBlock();
        pendingBlock_ = false;
    }

    // Paragraph ends inside tables, skipped groups or past the depth limit are ignored.
    void ParagraphEnd() {
        if (overflow_ > 0 || State().dest != Dest::Text || stack_.size() < 2)
            return;
        FlushRun();
        // When the previous paragraph's block is still pending, it is opened now, so two \par in a
        // row give an empty paragraph between them.
        StartPendingBlock(); // an empty paragraph
        ApplyParagraph();
        // The next block is not inserted yet, so a trailing \par leaves no empty block at the end
        // of the document.
        pendingBlock_ = true;
    }

    void ApplyParagraph() {
        cursor_.setBlockFormat(BlockFormat(State().para));
        // Sets the height of an empty paragraph, as the paragraph mark's font does.
        cursor_.setBlockCharFormat(CharFormat(State().chars));
    }

    // A document whose last paragraph has no \par still gets that paragraph's formatting; after a
    // final \par the pending block is never opened.
    void Finish() {
        FlushRun();
        if (!pendingBlock_)
            ApplyParagraph();
    }

    QTextCharFormat CharFormat(const CharProps& c) const {
        QTextCharFormat f;
        // A font missing from the table leaves the family unset, so the document's default font
        // shows.
        const auto it = fonts_.constFind(c.font >= 0 ? c.font : defaultFont_);
        if (it != fonts_.constEnd()) {
            if (!it->name.isEmpty())
                f.setFontFamilies(QStringList{it->name});
            f.setFontStyleHint(it->hint);
        }
        f.setFontPointSize(c.halfPoints / 2.0);
        f.setFontWeight(c.bold ? QFont::Bold : QFont::Normal);
        f.setFontItalic(c.italic);
        f.setUnderlineStyle(c.underline);
        f.setFontStrikeOut(c.strike);
        f.setVerticalAlignment(c.vertical);
        if (c.caps != QFont::MixedCase)
            f.setFontCapitalization(c.caps);
        // Foreground index 0 applies when that entry is a real colour; background index 0 never
        // applies, and invalid (automatic) entries and indexes past the table leave the colour
        // unset.
        if (c.color >= 0 && c.color < colors_.size() && colors_[c.color].isValid())
            f.setForeground(colors_[c.color]);
        if (c.background > 0 && c.background < colors_.size() && colors_[c.background].isValid())
            f.setBackground(colors_[c.background]);
        return f;
    }

    static QTextBlockFormat BlockFormat(const ParaProps& p) {
        QTextBlockFormat f;
        f.setAlignment(p.align);
        // Negative indents are not shown as margins; they still affect the first-line indent and
        // the tab shift below.
        f.setLeftMargin(std::max(0, p.leftIndent) / kTwipsPerPixel);
        f.setRightMargin(std::max(0, p.rightIndent) / kTwipsPerPixel);
        f.setTextIndent(p.firstIndent / kTwipsPerPixel);
        f.setTopMargin(p.spaceBefore / kTwipsPerPixel);
        f.setBottomMargin(p.spaceAfter / kTwipsPerPixel);
        if (!p.tabs.isEmpty()) {
            // RTF measures tab stops from the page margin, the text layout from
            // where the first line starts; hanging indents line up only if the
            // stops are moved by the indent.
            const double lineStart = (std::max(0, p.leftIndent) + p.firstIndent) / kTwipsPerPixel;
            QList<QTextOption::Tab> tabs;
            for (QTextOption::Tab tab : p.tabs) {
                tab.position -= lineStart;
                if (tab.position > 0)
                    tabs.append(tab);
            }
            f.setTabPositions(tabs);
        }
        if (p.lineSpacing != 0) {
            // 240 stands for single spacing, so \sl360\slmult1 gives 150 percent, clamped to 10 to
            // 1000 percent.
            if (p.lineMultiple)
                f.setLineHeight(std::clamp(p.lineSpacing * 100.0 / 240.0, 10.0, 1000.0),
                                QTextBlockFormat::ProportionalHeight);
            else if (p.lineSpacing > 0)
                f.setLineHeight(p.lineSpacing / kTwipsPerPixel, QTextBlockFormat::MinimumHeight);
            else
                f.setLineHeight(-p.lineSpacing / kTwipsPerPixel, QTextBlockFormat::FixedHeight);
        }
        return f;
    }

    void SetDefaultTab(int twips) {
        QTextOption option = doc_->defaultTextOption();
        // Only the upper bound is clamped; callers pass only positive values.
        option.setTabStopDistance(std::min(twips, kMaxTwips) / kTwipsPerPixel);
        doc_->setDefaultTextOption(option);
    }

    const QByteArray& data_;
    qsizetype pos_;
    QTextDocument* doc_;
    QTextCursor cursor_;

    std::vector<GroupState> stack_;
    qsizetype overflow_ = 0; // groups opened beyond kMaxGroupDepth, all skipped
    bool groupStart_ = false;
    bool done_ = false;
    bool pendingBlock_ = false;
    int ucSkip_ = 0;

    QByteArray pendingBytes_;
    QString run_;

    int docCodePage_ = 1252;
    int defaultFont_ = 0;
    QHash<int, FontEntry> fonts_;
    bool fontOpen_ = false;
    int fontNumber_ = 0;
    FontEntry fontEntry_;
    QByteArray fontName_;

    QList<QColor> colors_;
    int red_ = 0;
    int green_ = 0;
    int blue_ = 0;
    bool colorSet_ = false;

    std::map<int, QStringDecoder> decoders_;
};

} // namespace

// Returns false, leaving error untouched, when doc is null; otherwise the document is cleared
// first, so on input that is not RTF it comes back empty with the error set.
bool ReadRtf(const QByteArray& rtf, QTextDocument* doc, QString* error) {
    if (!doc)
        return false;
    // The undo history of a document that is only read would be dead weight as
    // large as the document itself.
    const bool undo = doc->isUndoRedoEnabled();
    // Restored on both return paths below.
    doc->setUndoRedoEnabled(false);
    doc->clear();
    qsizetype start = 0;
    // A UTF-8 byte order mark and leading whitespace are allowed before the header.
    if (rtf.startsWith("\xEF\xBB\xBF"))
        start = 3;
    while (start < rtf.size() &&
           (rtf[start] == ' ' || rtf[start] == '\t' || rtf[start] == '\r' || rtf[start] == '\n'))
        ++start;
    if (rtf.mid(start, 5) != "{\\rtf") {
        if (error)
            *error = QStringLiteral("not an RTF document");
        doc->setUndoRedoEnabled(undo);
        return false;
    }
    RtfParser parser(rtf, start, doc);
    parser.Run();
    doc->setUndoRedoEnabled(undo);
    if (error)
        error->clear();
    // Once the header matches, reading never fails: unknown or malformed parts are skipped and the
    // error is cleared.
    return true;
}
