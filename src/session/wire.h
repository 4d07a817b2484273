#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The session's byte format: start marker, command, separator, payload, end
// marker. Text is Windows-1252, one byte per character, and is not escaped;
// a binary payload is (Escape), so that it never holds the end marker.
namespace wire {

inline constexpr std::string_view kStartMarker{"\xA9\xA9\xA9", 3};
inline constexpr std::string_view kSeparator{"\x99\x99\x99", 3};
inline constexpr std::string_view kEndMarker{"\xAE\xAE\xAE\x13", 4};

// Command names as a sender writes them.
inline constexpr std::string_view kMyNick = "MyNick";
inline constexpr std::string_view kRegChat = "RegChat";
inline constexpr std::string_view kEmote = "Emote";
inline constexpr std::string_view kRefresh = "Refresh";
inline constexpr std::string_view kNoSending = "NoSending";
inline constexpr std::string_view kPix = "PIX";
// Understood only by other copies of this program; a partner that speaks the
// base protocol drops them as unknown commands.
inline constexpr std::string_view kHello = "Hello";
inline constexpr std::string_view kFrame = "Frame";
inline constexpr std::string_view kFrameAck = "FrameAck";
// The private handshake: a key exchange message, then the proof of the code.
inline constexpr std::string_view kPake = "Pake";
inline constexpr std::string_view kProof = "Proof";

// The most a receiver buffers of one message before it cuts the sender off; no
// message the program sends comes near it.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// The payload that Refresh and NoSending carry and that nobody reads.
inline constexpr std::string_view kDashPayload = "-";

// Appends one complete message to `out`, a std::string or a QByteArray, in
// one allocation at most: card frames are up to tens of megabytes.
template <class Bytes> void AppendFrame(Bytes& out, std::string_view command, std::string_view payload) {
    using Size = decltype(out.size());
    const auto add = [&out](std::string_view part) {
        out.append(part.data(), static_cast<Size>(part.size()));
    };
    out.reserve(out.size() + static_cast<Size>(kStartMarker.size() + command.size() + kSeparator.size() +
                                               payload.size() + kEndMarker.size()));
    add(kStartMarker);
    add(command);
    add(kSeparator);
    add(payload);
    add(kEndMarker);
}

// Builds one complete message.
std::string Frame(std::string_view command, std::string_view payload);

// Byte stuffing for binary payloads: every 0xAE becomes two bytes, so no two
// 0xAE bytes ever follow each other in the escaped form and the end marker
// cannot appear in it. Here 0xAE becomes AE 00; an escaped form never ends in
// 0xAE either.
std::string Escape(std::string_view raw);
// The raw bytes, or nothing when `escaped` is not a valid escaped form.
std::optional<std::string> Unescape(std::string_view escaped);

// Position of the first end marker at or after `from`, or npos.
std::size_t FindEndMarker(std::string_view buffer, std::size_t from = 0);

struct SplitResult {
    std::string command;      // start markers removed, lower-cased
    std::string_view payload; // everything after the first separator
};

// Splits one message (end marker already taken off) at its first separator.
// A message without a separator has no command and yields nothing.
std::optional<SplitResult> SplitMessage(std::string_view message);

// Lower-cases Windows-1252 text the way the receiver compares commands.
std::string LowerCase1252(std::string_view text);

// Cuts a stream into messages as its bytes arrive: the one splitter of the
// program. It works on a buffer that its user owns (FindEnd/Consumed), or on
// one of its own (Append/Next).
class StreamSplitter {
public:
    // Where the first complete message in `buffer` ends (the position of its
    // end marker), or npos. Bytes already searched are not searched again
    // while the buffer only grows at its end.
    std::size_t FindEnd(std::string_view buffer);
    // The user took the bytes up to and including an end marker off the
    // buffer's front, or replaced the buffer: search it from its start again.
    void Consumed() { scanned_ = 0; }

    void Append(std::string_view bytes);
    // Next complete message without its end marker, or nothing while none is complete.
    std::optional<std::string> Next();
    const std::string& Pending() const { return buffer_; }

private:
    std::string buffer_;
    std::size_t scanned_ = 0; // bytes already known to hold no end marker start
};

} // namespace wire
