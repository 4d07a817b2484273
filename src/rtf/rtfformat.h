#pragma once

// What an RTF document says about its text, in RTF's own units (twips, half
// points, table indexes), free of any toolkit type. The state machine keeps these
// per group; a writer turns them into its own formats.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtf {

// Geometry beyond this is malformed; clamping keeps absurd values from reaching
// a layout engine.
inline constexpr int kMaxTwips = 31680; // 22 inches
inline constexpr int kMinHalfPoints = 2;
inline constexpr int kMaxHalfPoints = 1000;
inline constexpr int kDefaultHalfPoints = 24;
inline constexpr int kDefaultTabTwips = 720;
// Word processors allow 64 stops; more would only make every paragraph costlier.
inline constexpr std::size_t kMaxTabStops = 64;

enum class Underline { None, Single, Dotted, Dash, DashDot, DashDotDot, Wave };
enum class VerticalAlign { Normal, Sub, Super };
enum class Caps { Mixed, All, Small };
enum class Align { Left, Center, Right, Justify };
enum class TabKind { Left, Right, Center, Decimal };
enum class FontFamily { Nil, Roman, Swiss, Modern, Script, Decor };

struct CharProps {
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool hidden = false;
    Underline underline = Underline::None;
    int halfPoints = kDefaultHalfPoints;
    int font = -1; // -1: the document's default font
    int color = 0;
    int background = 0;
    VerticalAlign vertical = VerticalAlign::Normal;
    Caps caps = Caps::Mixed;
};

struct TabStop {
    int twips = 0; // from the page margin
    TabKind kind = TabKind::Left;
};

struct ParaProps {
    Align align = Align::Left;
    int leftIndent = 0; // all in twips
    int rightIndent = 0;
    int firstIndent = 0;
    int spaceBefore = 0;
    int spaceAfter = 0;
    int lineSpacing = 0; // negative: exactly, positive: at least
    bool lineMultiple = false;
    std::vector<TabStop> tabs;
    TabKind nextTabKind = TabKind::Left;
};

struct FontEntry {
    std::u16string name; // trimmed; empty when the table gave none
    FontFamily family = FontFamily::Nil;
    int codePage = 0; // 0: the document's own code page applies
};

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Character formatting with its table references looked up, as a writer needs it.
struct TextStyle {
    CharProps chars;
    const FontEntry* font = nullptr; // null when the font table has no such entry
    std::optional<Rgb> foreground;   // unset: the automatic colour
    std::optional<Rgb> background;
};

} // namespace rtf
