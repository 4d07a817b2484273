/*
 * Implements the state machine's Sink by writing through one QTextCursor into doc. BeginDocument
 * and EndDocument bracket a single edit block, so the other calls belong between them. InsertText
 * adds runs at the cursor with a character format built from TextStyle. StartParagraph opens a new
 * block, and FormatParagraph sets the format of the block the cursor is in. Twips become pixels by
 * dividing by 15. Code-page bytes are decoded with one QStringDecoder per page, cached across
 * runs.
 */
#include "rtf/rtfdocumentwriter.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>

namespace rtf {
namespace {

// 1440 twips per inch over 96 pixels per inch gives 15; the 720-twip default tab becomes 48
// pixels.
constexpr double kTwipsPerPixel = 15.0;

// Maps code page numbers to names for QStringDecoder; any unlisted page gives null, and
// DecodeCodePage then reports failure.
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

QString ToQString(std::u16string_view s) {
    // char16_t and QChar are both UTF-16 code units, so the characters go over without conversion.
    return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}

QFont::StyleHint StyleHintOf(FontFamily family) {
    switch (family) {
    case FontFamily::Nil:
        break;
    case FontFamily::Roman:
        return QFont::Serif;
    case FontFamily::Swiss:
        return QFont::SansSerif;
    case FontFamily::Modern:
        return QFont::TypeWriter;
    case FontFamily::Script:
        return QFont::Cursive;
    case FontFamily::Decor:
        return QFont::Decorative;
    }
    // Nil gives no hint, so font matching goes by family name alone.
    return QFont::AnyStyle;
}

QTextCharFormat::UnderlineStyle UnderlineOf(Underline u) {
    switch (u) {
    case Underline::None:
        break;
    case Underline::Single:
        return QTextCharFormat::SingleUnderline;
    case Underline::Dotted:
        return QTextCharFormat::DotLine;
    case Underline::Dash:
        return QTextCharFormat::DashUnderline;
    case Underline::DashDot:
        return QTextCharFormat::DashDotLine;
    case Underline::DashDotDot:
        return QTextCharFormat::DashDotDotLine;
    case Underline::Wave:
        return QTextCharFormat::WaveUnderline;
    }
    return QTextCharFormat::NoUnderline;
}

QTextCharFormat::VerticalAlignment VerticalOf(VerticalAlign v) {
    switch (v) {
    case VerticalAlign::Normal:
        break;
    case VerticalAlign::Sub:
        return QTextCharFormat::AlignSubScript;
    case VerticalAlign::Super:
        return QTextCharFormat::AlignSuperScript;
    }
    return QTextCharFormat::AlignNormal;
}

QFont::Capitalization CapitalizationOf(Caps c) {
    switch (c) {
    case Caps::Mixed:
        break;
    case Caps::All:
        return QFont::AllUppercase;
    case Caps::Small:
        return QFont::SmallCaps;
    }
    return QFont::MixedCase;
}

Qt::Alignment AlignmentOf(Align a) {
    switch (a) {
    case Align::Left:
        break;
    case Align::Center:
        return Qt::AlignHCenter;
    case Align::Right:
        return Qt::AlignRight;
    case Align::Justify:
        return Qt::AlignJustify;
    }
    return Qt::AlignLeft;
}

QTextOption::TabType TabTypeOf(TabKind k) {
    switch (k) {
    case TabKind::Left:
        break;
    case TabKind::Right:
        return QTextOption::RightTab;
    case TabKind::Center:
        return QTextOption::CenterTab;
    case TabKind::Decimal:
        // Decimal tabs align on a delimiter character, which BlockFormat sets to '.'.
        return QTextOption::DelimiterTab;
    }
    return QTextOption::LeftTab;
}

QColor ColorOf(const Rgb& c) {
    return QColor(c.red, c.green, c.blue);
}

} // namespace

// A cursor made from a document starts at its beginning, so text goes in from the top.
DocumentWriter::DocumentWriter(QTextDocument* doc) : doc_(doc), cursor_(doc) {}

void DocumentWriter::BeginDocument() {
    // One edit block: the document then tells its layout about the changes
    // once, instead of re-examining the growing paragraph after every run.
    cursor_.beginEditBlock();
}

void DocumentWriter::EndDocument() {
    cursor_.endEditBlock();
}

void DocumentWriter::SetDefaultTab(int twips) {
    // Only the tab distance changes; the other default text options are kept.
    QTextOption option = doc_->defaultTextOption();
    option.setTabStopDistance(twips / kTwipsPerPixel);
    doc_->setDefaultTextOption(option);
}

void DocumentWriter::InsertText(std::u16string_view text, const TextStyle& style) {
    cursor_.insertText(ToQString(text), CharFormat(style));
}

void DocumentWriter::StartParagraph() {
    // insertBlock splits at the cursor and leaves it in a new empty block, which a later
    // FormatParagraph shapes.
    cursor_.insertBlock();
}

void DocumentWriter::FormatParagraph(const ParaProps& para, const TextStyle& markStyle) {
    cursor_.setBlockFormat(BlockFormat(para));
    // The paragraph mark's style becomes the block's own character format.
    cursor_.setBlockCharFormat(CharFormat(markStyle));
}

bool DocumentWriter::DecodeCodePage(int codePage, std::string_view bytes, std::u16string& out) {
    const char* name = EncodingNameOfCodePage(codePage);
    if (!name)
        return false;
    auto it = decoders_.find(codePage);
    // The decoder is cached even when invalid, so an unusable page fails quickly on every later
    // run without being rebuilt.
    if (it == decoders_.end())
        it = decoders_.emplace(codePage, QStringDecoder(name)).first;
    if (!it->second.isValid())
        return false;
    const QString s = it->second.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // Each run is decoded whole; a sequence cut at a run's end must not leak into the next.
    it->second.resetState();
    // Decoded text is appended to out, not put in its place.
    out.append(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
    return true;
}

QTextCharFormat DocumentWriter::CharFormat(const TextStyle& style) {
    const CharProps& c = style.chars;
    QTextCharFormat f;
    if (style.font) {
        if (!style.font->name.empty())
            f.setFontFamilies(QStringList{ToQString(style.font->name)});
        f.setFontStyleHint(StyleHintOf(style.font->family));
    }
    // Example: 24 half points give 12 points.
    f.setFontPointSize(c.halfPoints / 2.0);
    f.setFontWeight(c.bold ? QFont::Bold : QFont::Normal);
    f.setFontItalic(c.italic);
    f.setUnderlineStyle(UnderlineOf(c.underline));
    f.setFontStrikeOut(c.strike);
    f.setVerticalAlignment(VerticalOf(c.vertical));
    // Caps are set only when they differ from Mixed; everything else is written on every run.
    if (c.caps != Caps::Mixed)
        f.setFontCapitalization(CapitalizationOf(c.caps));
    if (style.foreground)
        f.setForeground(ColorOf(*style.foreground));
    if (style.background)
        f.setBackground(ColorOf(*style.background));
    return f;
}

QTextBlockFormat DocumentWriter::BlockFormat(const ParaProps& p) {
    QTextBlockFormat f;
    f.setAlignment(AlignmentOf(p.align));
    // Negative left and right indents become zero margins; firstIndent may stay negative for a
    // hanging first line.
    f.setLeftMargin(std::max(0, p.leftIndent) / kTwipsPerPixel);
    f.setRightMargin(std::max(0, p.rightIndent) / kTwipsPerPixel);
    f.setTextIndent(p.firstIndent / kTwipsPerPixel);
    f.setTopMargin(p.spaceBefore / kTwipsPerPixel);
    f.setBottomMargin(p.spaceAfter / kTwipsPerPixel);
    if (!p.tabs.empty()) {
        // RTF measures tab stops from the page margin, the text layout from
        // where the first line starts; hanging indents line up only if the
        // stops are moved by the indent.
        const double lineStart = (std::max(0, p.leftIndent) + p.firstIndent) / kTwipsPerPixel;
        QList<QTextOption::Tab> tabs;
        for (const TabStop& stop : p.tabs) {
            const QTextOption::TabType type = TabTypeOf(stop.kind);
            QTextOption::Tab tab(stop.twips / kTwipsPerPixel, type,
                                 type == QTextOption::DelimiterTab ? QChar(u'.') : QChar());
            tab.position -= lineStart;
            if (tab.position > 0)
                tabs.append(tab);
        }
        f.setTabPositions(tabs);
    }
    if (p.lineSpacing != 0) {
        // 240 means single spacing, so 360 gives 150%; the result is kept between 10% and 1000%.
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

} // namespace rtf
