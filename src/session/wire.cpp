/*
 * Handles the wire text: it escapes and unescapes the 0xAE byte, finds end markers, lower-cases
 * Windows-1252 text, and splits a message into command and payload. StreamSplitter collects
 * arriving bytes in its buffer and hands out one message per Next call while the buffer holds an
 * end marker. It remembers how far a failed search got, so small arrivals do not make it rescan
 * the whole buffer.
 */
#include "session/wire.h"

#include <cstring>

namespace wire {

namespace {
constexpr char kEscape = '\xAE';
constexpr char kEscapedSecond = '\x00';
} // namespace

std::string Frame(std::string_view command, std::string_view payload) {
    std::string out;
    AppendFrame(out, command, payload);
    return out;
}

std::string Escape(std::string_view raw) {
    std::string out;
    // Reserves room for about one escape per 128 bytes; more escapes only let the string grow.
    out.reserve(raw.size() + raw.size() / 128 + 4);
    std::size_t from = 0;
    while (from < raw.size()) {
        const void* hit =
            std::memchr(raw.data() + from, static_cast<unsigned char>(kEscape), raw.size() - from);
        const std::size_t at =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - raw.data()) : raw.size();
        out.append(raw.data() + from, at - from);
        if (at == raw.size())
            break;
        // Each 0xAE becomes the pair 0xAE 0x00, so bytes 41 AE 42 go out as 41 AE 00 42.
        out.push_back(kEscape);
        out.push_back(kEscapedSecond);
        from = at + 1;
    }
    return out;
}

std::optional<std::string> Unescape(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    std::size_t from = 0;
    while (from < escaped.size()) {
        const void* hit =
            std::memchr(escaped.data() + from, static_cast<unsigned char>(kEscape), escaped.size() - from);
        const std::size_t at =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - escaped.data()) : escaped.size();
        out.append(escaped.data() + from, at - from);
        if (at == escaped.size())
            break;
        // An escape byte at the very end, or one followed by anything but zero, rejects the whole
        // input; no partial result is returned.
        if (at + 1 >= escaped.size() || escaped[at + 1] != kEscapedSecond)
            return std::nullopt;
        out.push_back(kEscape);
        from = at + 2;
    }
    return out;
}

std::size_t FindEndMarker(std::string_view buffer, std::size_t from) {
    // A start at or past the end, which includes any empty buffer, finds nothing.
    if (from >= buffer.size())
        return std::string_view::npos;
    return buffer.find(kEndMarker, from);
}

std::string LowerCase1252(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        auto c = static_cast<unsigned char>(ch);
        // Shifts ASCII capitals and 0xC0–0xDE (but not 0xD7) up by 0x20, and 0x8A, 0x8C and 0x8E
        // up by 0x10; 0x9F becomes 0xFF. The length never changes.
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
            c += 0x20;
        else if (c == 0x8A || c == 0x8C || c == 0x8E)
            c += 0x10;
        else if (c == 0x9F)
            c = 0xFF;
        ch = static_cast<char>(c);
    }
    return out;
}

std::optional<SplitResult> SplitMessage(std::string_view message) {
    // Only the first separator splits; the payload keeps any later ones.
    const std::size_t sep = message.find(kSeparator);
    if (sep == std::string_view::npos)
        return std::nullopt;
    const std::string_view head = message.substr(0, sep);
    // Start markers are optional on receipt: every one in the head goes, and
    // whatever else stands there stays part of the command.
    std::string command;
    command.reserve(head.size());
    for (std::size_t pos = 0; pos < head.size();) {
        if (head.substr(pos, kStartMarker.size()) == kStartMarker) {
            pos += kStartMarker.size();
        } else {
            command.push_back(head[pos]);
            ++pos;
        }
    }
    // The payload is a view into `message`, so it is valid only while those bytes live.
    return SplitResult{LowerCase1252(command), message.substr(sep + kSeparator.size())};
}

std::size_t StreamSplitter::FindEnd(std::string_view buffer) {
    // If the buffer shrank below the mark, the search starts again from its start.
    if (scanned_ > buffer.size())
        scanned_ = 0;
    const std::size_t end = FindEndMarker(buffer, scanned_);
    if (end == std::string_view::npos) {
        // A marker may straddle the next arrival, so keep its possible start unscanned.
        scanned_ = buffer.size() >= kEndMarker.size() - 1 ? buffer.size() - (kEndMarker.size() - 1) : 0;
    }
    return end;
}

void StreamSplitter::Append(std::string_view bytes) {
    buffer_.append(bytes);
}

std::optional<std::string> StreamSplitter::Next() {
    const std::size_t end = FindEnd(buffer_);
    if (end == std::string::npos)
        return std::nullopt;
    // The message excludes the end marker, but the erase removes the marker too.
    std::string message = buffer_.substr(0, end);
    buffer_.erase(0, end + kEndMarker.size());
    Consumed();
    return message;
}

} // namespace wire
