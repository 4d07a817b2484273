#pragma once

#include "rtf/rtfformat.h"
#include "rtf/rtftokenizer.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rtf {

// Real documents nest a few dozen groups at most; anything deeper is skipped
// wholesale so that hostile input cannot grow the state stack.
inline constexpr std::size_t kMaxGroupDepth = 128;
inline constexpr std::size_t kMaxFontNameBytes = 256;

// Where the state machine puts the document. Calls arrive in document order;
// pointers inside a TextStyle are valid for the call only.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void BeginDocument() = 0;
    virtual void EndDocument() = 0;
    virtual void SetDefaultTab(int twips) = 0;
    // Text of the current paragraph, all in one style.
    virtual void InsertText(std::u16string_view text, const TextStyle& style) = 0;
    // Starts a new paragraph after the current one.
    virtual void StartParagraph() = 0;
    // Formats the current paragraph; markStyle is that of its paragraph mark,
    // which sets the height of an empty paragraph.
    virtual void FormatParagraph(const ParaProps& para, const TextStyle& markStyle) = 0;
    // Appends bytes in a code page other than Windows-1252 to out; false, with
    // out untouched, when the sink does not know the code page.
    virtual bool DecodeCodePage(int codePage, std::string_view bytes, std::u16string& out) = 0;
};

// The groups and state of an RTF document: destinations, character and paragraph
// properties per group, the font and colour tables, code pages and \uN with its
// fallback. Bounded in depth; unbalanced braces end the document or are ignored.
class StateMachine {
public:
    explicit StateMachine(Sink& sink);

    // Reads tokens until the document's own group closes or the tokens end.
    void Run(Tokenizer& tokens);

private:
    enum class Dest { Text, FontTable, ColorTable, Skip };

    struct GroupState {
        CharProps chars;
        ParaProps para;
        Dest dest = Dest::Text;
        int uc = 1;
    };

    void Feed(const Token& token);
    void Finish();

    GroupState& State() { return stack_.back(); }
    const GroupState& State() const { return stack_.back(); }

    void OpenGroup();
    void CloseGroup();
    void Symbol(char c, bool atGroupStart);
    void Word(std::string_view w, bool hasParam, int param);
    bool DocumentWord(std::string_view w, bool hasParam, int param);
    static bool CharWord(CharProps& c, std::string_view w, bool hasParam, int param);
    static bool ParaWord(ParaProps& p, std::string_view w, bool hasParam, int param);
    void SpecialWord(std::string_view w);
    void FontTableWord(std::string_view w, bool hasParam, int param);
    void CommitFont();
    void ColorTableWord(std::string_view w, bool hasParam, int param);
    void ResetColorComponents();
    void CommitColor();

    void TextByte(unsigned char b, bool escaped = false);
    void Character(char16_t u);
    int CurrentCodePage() const;
    void FlushBytes();
    void FlushRun();
    void StartPendingParagraph();
    void ParagraphEnd();
    void ApplyParagraph();
    TextStyle Style(const CharProps& c) const;

    Sink& sink_;

    std::vector<GroupState> stack_;
    std::size_t overflow_ = 0; // groups opened beyond kMaxGroupDepth, all skipped
    bool groupStart_ = false;
    bool done_ = false;
    bool pendingParagraph_ = false;
    int ucSkip_ = 0;

    std::string pendingBytes_;
    std::u16string run_;

    int docCodePage_ = 1252;
    int defaultFont_ = 0;
    std::unordered_map<int, FontEntry> fonts_;
    bool fontOpen_ = false;
    int fontNumber_ = 0;
    FontEntry fontEntry_;
    std::string fontName_;

    std::vector<std::optional<Rgb>> colors_; // unset: the automatic colour
    int red_ = 0;
    int green_ = 0;
    int blue_ = 0;
    bool colorSet_ = false;
};

} // namespace rtf
