#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace rtf {

// Control words longer than this are malformed; the excess is consumed but not kept.
inline constexpr std::size_t kMaxWordLength = 32;
// Digits of a parameter beyond these are consumed but do not count.
inline constexpr int kMaxParamDigits = 10;

struct Token {
    enum class Kind {
        GroupOpen,  // {
        GroupClose, // }
        Word,       // \word with an optional parameter
        Symbol,     // \ and one character that is not a letter
        HexByte,    // \'hh
        Text,       // a run of literal bytes
        Binary,     // the raw bytes of \binN, never to be read as RTF
        Malformed,  // \' without two hex digits; nothing to read in it
    };
    Kind kind = Kind::Malformed;
    std::string_view word;  // Word: its letters, at most kMaxWordLength
    bool hasParam = false;  // Word
    int param = 0;          // Word: clamped into int
    unsigned char byte = 0; // Symbol: the character; HexByte: the value
    std::string_view bytes; // Text, Binary
};

// Splits RTF into tokens in one linear pass without recursion; any byte string is
// accepted. Line breaks between tokens are not tokens. The tokens refer into the
// data, which must outlive them.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view data) : data_(data) {}

    // The next token, or false at the end of the data.
    bool Next(Token& token);

private:
    void ReadWord(Token& token);
    void ReadHex(Token& token);

    std::string_view data_;
    std::size_t pos_ = 0;
};

// Where the document's opening "{\rtf" begins, after a UTF-8 byte-order mark and
// white space; nothing when data is not an RTF document.
std::optional<std::size_t> DocumentStart(std::string_view data);

} // namespace rtf
