/*
 * Cuts RTF bytes into tokens with a single cursor, pos_, that only moves forward. Each Next call
 * skips line breaks and returns one brace, control word, control symbol, hex byte, run of text or
 * block of \bin data. ReadWord and ReadHex carry on from the character after the backslash.
 * DocumentStart is a separate check that gives the offset where tokenising should begin.
 */
#include "rtf/rtftokenizer.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace rtf {
namespace {

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A run of text stops at anything that starts another token and at line breaks, which are dropped;
// tabs and all other bytes stay in the text.
bool EndsText(char c) {
    return c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n';
}

} // namespace

bool Tokenizer::Next(Token& token) {
    while (pos_ < data_.size()) {
        const char c = data_[pos_];
        token = Token{};
        switch (c) {
        case '{':
            ++pos_;
            token.kind = Token::Kind::GroupOpen;
            return true;
        case '}':
            ++pos_;
            token.kind = Token::Kind::GroupClose;
            return true;
        case '\r':
        case '\n':
            ++pos_;
            continue;
        case '\\': {
            ++pos_;
            // The token was already reset, so ending here returns no token.
            if (pos_ >= data_.size())
                return false; // a lone backslash at the end says nothing
            const char next = data_[pos_];
            if (IsLetter(next)) {
                ReadWord(token);
            } else if (next == '\'') {
                ++pos_;
                ReadHex(token);
            } else {
                // Any other character after a backslash, including a line break, '*' or '~',
                // becomes a control symbol, and the state machine gives it its meaning.
                ++pos_;
                token.kind = Token::Kind::Symbol;
                token.byte = static_cast<unsigned char>(next);
            }
            return true;
        }
        default: {
            const std::size_t start = pos_;
            while (pos_ < data_.size() && !EndsText(data_[pos_]))
                ++pos_;
            token.kind = Token::Kind::Text;
            token.bytes = data_.substr(start, pos_ - start);
            return true;
        }
        }
    }
    return false;
}

void Tokenizer::ReadWord(Token& token) {
    const std::size_t start = pos_;
    while (pos_ < data_.size() && IsLetter(data_[pos_]))
        ++pos_;
    token.kind = Token::Kind::Word;
    // All letters are consumed but at most kMaxWordLength are kept, so an overlong word matches no
    // known word.
    token.word = data_.substr(start, std::min(pos_ - start, kMaxWordLength));

    bool negative = false;
    // '-' counts as a sign only when a digit follows; otherwise it is left for the next token, as
    // text.
    if (pos_ + 1 < data_.size() && data_[pos_] == '-' && IsDigit(data_[pos_ + 1])) {
        negative = true;
        ++pos_;
    }
    std::int64_t value = 0;
    int digits = 0;
    while (pos_ < data_.size() && IsDigit(data_[pos_])) {
        // Only the first kMaxParamDigits digits build the value, which keeps it within int64. For
        // example, \fs99999999999 takes 9999999999, which is then clamped to INT_MAX.
        if (digits < kMaxParamDigits)
            value = value * 10 + (data_[pos_] - '0');
        ++digits;
        token.hasParam = true;
        ++pos_;
    }
    // One space ends a word and belongs to it.
    if (pos_ < data_.size() && data_[pos_] == ' ')
        ++pos_;
    if (negative)
        value = -value;
    token.param = static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));

    if (token.word == "bin") {
        // Binary data is raw bytes that must not be tokenised.
        const std::size_t n = token.hasParam && token.param > 0 ? static_cast<std::size_t>(token.param) : 0;
        const std::size_t take = std::min(n, data_.size() - pos_);
        token.kind = Token::Kind::Binary;
        token.bytes = data_.substr(pos_, take);
        pos_ += take;
    }
}

void Tokenizer::ReadHex(Token& token) {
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
    // Anything short of two hex digits is Malformed. The digits already read are consumed and the
    // next character is tokenised anew, so "\'4g" gives Malformed and then the text "g".
    if (got == 2) {
        token.kind = Token::Kind::HexByte;
        token.byte = static_cast<unsigned char>(value);
    } else {
        token.kind = Token::Kind::Malformed;
    }
}

std::optional<std::size_t> DocumentStart(std::string_view data) {
    std::size_t start = 0;
    if (data.substr(0, 3) == "\xEF\xBB\xBF")
        start = 3;
    while (start < data.size() &&
           (data[start] == ' ' || data[start] == '\t' || data[start] == '\r' || data[start] == '\n'))
        ++start;
    // Only five bytes are compared, so the version number after \rtf is not checked. The offset
    // returned points at the '{', so the tokenizer sees the document's opening brace first.
    if (data.substr(start, 5) != "{\\rtf")
        return std::nullopt;
    return start;
}

} // namespace rtf
