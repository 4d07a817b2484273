#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>

// Every message the program sends or reads, in one place: one builder and one
// reader per command. Text travels as Windows-1252 with the byte 19 dropped,
// since nothing is escaped and an "®®®" followed by it would end a message
// early; card payloads never hold it.
namespace messages {

// Commands as a receiver matches them: lower case, start markers removed.
inline constexpr std::string_view kBindMyNick = "mynick";
inline constexpr std::string_view kBindRegChat = "regchat";
inline constexpr std::string_view kBindEmote = "emote";
inline constexpr std::string_view kBindRefresh = "refresh";
inline constexpr std::string_view kBindNoSending = "nosending";
inline constexpr std::string_view kBindPix = "pix";
inline constexpr std::string_view kBindHello = "hello";
inline constexpr std::string_view kBindFrame = "frame";
inline constexpr std::string_view kBindFrameAck = "frameack";
inline constexpr std::string_view kBindRecording = "recording";
inline constexpr std::string_view kBindPake = "pake";
inline constexpr std::string_view kBindProof = "proof";

// The sender's chat name, sent on connecting and after a change.
QByteArray MyNick(const QString& nick);
QString ReadMyNick(const QByteArray& payload, qsizetype maxChars);

// A typed line: "<" + nick + "> " + line.
QByteArray RegChat(const QString& nick, const QString& line);
QString ReadRegChat(const QByteArray& payload);

// One finished sentence (shortcut words, quick chat, requests).
QByteArray Emote(const QString& sentence);
QString ReadEmote(const QByteArray& payload);

// Asks the partner for its current picture; the payload is "-" and unread.
QByteArray Refresh();
// Tells the partner that no more pictures come; the payload is "-" and unread.
QByteArray NoSending();

// One card picture; the payload is the card codec's.
QByteArray Pix(std::string_view payload);
std::string_view ReadPix(const QByteArray& payload);
// Whether `message` is exactly the PIX message that carries `payload`.
bool IsPixOf(const QByteArray& message, std::string_view payload);

// What a partner that is another copy of this program offers beyond the base
// protocol, as its Hello named it.
struct Features {
    bool frames = false;  // understands Frame messages
    bool tick = false;    // takes a picture whenever it changes, not on the slow timer
    bool privacy = false; // holds a session code: the connection turns private before anything else
    friend bool operator==(const Features&, const Features&) = default;
};
// The extension version this program speaks, the first word of its Hello.
inline constexpr std::string_view kExtensionVersion = "harlune/2";

// Sent once after the first MyNick of a connection: the extension version and
// the features this side offers, plain ASCII words.
QByteArray Hello();
// The Hello that opens a private handshake, sent in clear: it names the
// version and privacy only, so that a stranger learns nothing else.
QByteArray PrivateHello();
// The features a partner's Hello names. Words this program does not know
// (a later version's features) are ignored; only the first kMaxHelloBytes
// are read.
inline constexpr qsizetype kMaxHelloBytes = 1024;
Features ReadHello(const QByteArray& payload);

// One card picture in the extended format; the payload is the frame codec's
// escaped form.
QByteArray Frame(std::string_view payload);
std::string_view ReadFrame(const QByteArray& payload);
// Tells the sender of Frames that one more has been taken in, so it may make
// the next; the payload is "-" and unread. A sender never has more than one
// Frame on its way, however slow the link.
QByteArray FrameAck();

// The two handshake messages of a private session carry fixed-size binary
// values, in base 64 so that they never hold a marker.
QByteArray Pake(const QByteArray& bytes);
QByteArray Proof(const QByteArray& bytes);
// The value of a Pake or Proof payload, or nothing when it is not exactly
// `size` bytes of strict base 64.
std::optional<QByteArray> ReadHandshakeValue(const QByteArray& payload, qsizetype size);

// `text` as the partner will show it: as it crossed the wire, so a local echo
// and the partner's copy read the same.
QString AsSent(const QString& text);

// Tells a partner that has sent a Hello that this side started or stopped
// recording the session, and under which name; only copies of this program
// read it. The payload is "started " or "stopped " and the name.
QByteArray Recording(bool started, const QString& name);
struct RecordingNotice {
    bool started = false;
    QString name;
};
// False when the payload is neither form; a name longer than maxChars is cut.
bool ReadRecording(const QByteArray& payload, qsizetype maxChars, RecordingNotice* notice);

} // namespace messages
