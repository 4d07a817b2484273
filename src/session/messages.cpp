/*
 * Builds each message by framing a command and payload through wire::AppendFrame, and reads
 * payloads back; outgoing text goes through TextPayload and incoming text through FromWire.
 * Readers limit what they decode: a nick, a Hello and a recording name are cut to a set size, and
 * handshake values must be exact base 64 of a fixed length. Hello and PrivateHello share the
 * version word and differ only in the feature words after it.
 */
#include "session/messages.h"

#include "session/wire.h"
#include "session/wiretext.h"

#include <QList>

namespace messages {
namespace {

QByteArray Framed(std::string_view command, std::string_view payload) {
    QByteArray framed;
    wire::AppendFrame(framed, command, payload);
    return framed;
}

QByteArray FramedText(std::string_view command, const QString& text) {
    const QByteArray payload = TextPayload(text);
    return Framed(command, std::string_view(payload.constData(), static_cast<size_t>(payload.size())));
}

} // namespace

QByteArray MyNick(const QString& nick) {
    return FramedText(wire::kMyNick, nick);
}

// Taking one byte beyond maxChars, with one character per byte, leaves the result longer than
// maxChars exactly when the sent name was.
QString ReadMyNick(const QByteArray& payload, qsizetype maxChars) {
    // One byte a character: more than a shown name can hold is never decoded.
    return FromWire(payload.left(maxChars + 1));
}

QByteArray RegChat(const QString& nick, const QString& line) {
    return FramedText(wire::kRegChat, QLatin1Char('<') + nick + QStringLiteral("> ") + line);
}

QString ReadRegChat(const QByteArray& payload) {
    return FromWire(payload);
}

QByteArray Emote(const QString& sentence) {
    return FramedText(wire::kEmote, sentence);
}

QString ReadEmote(const QByteArray& payload) {
    return FromWire(payload);
}

QByteArray Refresh() {
    return Framed(wire::kRefresh, wire::kDashPayload);
}

QByteArray NoSending() {
    return Framed(wire::kNoSending, wire::kDashPayload);
}

QByteArray Pix(std::string_view payload) {
    return Framed(wire::kPix, payload);
}

bool IsPixOf(const QByteArray& message, std::string_view payload) {
    static const std::string head =
        std::string(wire::kStartMarker) + std::string(wire::kPix) + std::string(wire::kSeparator);
    // The whole length is checked first, so each substr below stays inside the message, and a PIX
    // whose payload differs in length is rejected without comparing bytes.
    const qsizetype size = static_cast<qsizetype>(head.size() + payload.size() + wire::kEndMarker.size());
    if (message.size() != size)
        return false;
    const std::string_view m(message.constData(), static_cast<size_t>(message.size()));
    return m.substr(head.size(), payload.size()) == payload && m.substr(0, head.size()) == head &&
           m.substr(size - wire::kEndMarker.size()) == wire::kEndMarker;
}

std::string_view ReadPix(const QByteArray& payload) {
    return std::string_view(payload.constData(), static_cast<size_t>(payload.size()));
}

QByteArray Hello() {
    std::string words(kExtensionVersion);
    words += " frames tick";
    return Framed(wire::kHello, words);
}

QByteArray PrivateHello() {
    std::string words(kExtensionVersion);
    words += " private";
    return Framed(wire::kHello, words);
}

Features ReadHello(const QByteArray& payload) {
    Features features;
    // simplified() trims and collapses runs of whitespace, so split(' ') yields the words, and
    // even an empty payload yields one empty word for first(). "harlune/2 frames tick" sets frames
    // and tick; a Hello starting "harlune/3" is read too, since only the prefix is checked.
    const QList<QByteArray> words = payload.left(kMaxHelloBytes).simplified().split(' ');
    // Words mean what this program means by them only in its own Hello.
    if (!words.first().startsWith("harlune/"))
        return features;
    for (const QByteArray& word : words) {
        if (word == "frames")
            features.frames = true;
        else if (word == "tick")
            features.tick = true;
        else if (word == "private")
            features.privacy = true;
    }
    return features;
}

QByteArray Frame(std::string_view payload) {
    return Framed(wire::kFrame, payload);
}

QByteArray FrameAck() {
    return Framed(wire::kFrameAck, wire::kDashPayload);
}

QByteArray Pake(const QByteArray& bytes) {
    const QByteArray text = bytes.toBase64();
    return Framed(wire::kPake, std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

QByteArray Proof(const QByteArray& bytes) {
    const QByteArray text = bytes.toBase64();
    return Framed(wire::kProof, std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

// Base 64 takes 4 characters for each 3 bytes rounded up, padding included: a 32-byte value is 44
// characters and a 16-byte one is 24.
std::optional<QByteArray> ReadHandshakeValue(const QByteArray& payload, qsizetype size) {
    // A value of `size` bytes never needs more text than this; longer is refused unread.
    if (payload.size() != (size + 2) / 3 * 4)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
    // Re-encoding and comparing refuses a text that decodes to the right bytes in another
    // spelling, such as one with stray bits in its last character.
    if (!decoded || decoded.decoded.size() != size || decoded.decoded.toBase64() != payload)
        return std::nullopt;
    return decoded.decoded;
}

std::string_view ReadFrame(const QByteArray& payload) {
    return std::string_view(payload.constData(), static_cast<size_t>(payload.size()));
}

QString AsSent(const QString& text) {
    return FromWire(TextPayload(text));
}

namespace {
constexpr std::string_view kRecordingCommand = "Recording";
constexpr QByteArrayView kStartedWord = "started ";
constexpr QByteArrayView kStoppedWord = "stopped ";
} // namespace

QByteArray Recording(bool started, const QString& name) {
    return FramedText(kRecordingCommand, QString::fromLatin1(started ? kStartedWord : kStoppedWord) + name);
}

bool ReadRecording(const QByteArray& payload, qsizetype maxChars, RecordingNotice* notice) {
    // Both words are 8 bytes, so slicing off kStartedWord's length removes either; the name is
    // then cut to maxChars bytes before decoding.
    const bool started = payload.startsWith(kStartedWord);
    if (!started && !payload.startsWith(kStoppedWord))
        return false;
    notice->started = started;
    notice->name = FromWire(payload.sliced(kStartedWord.size()).left(maxChars));
    return true;
}

} // namespace messages
