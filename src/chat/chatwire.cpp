#include "chat/chatwire.h"

#include "session/wire.h"
#include "session/wiretext.h"

namespace {
QByteArray Framed(std::string_view command, const QString& text) {
    const std::string name(command);
    return FrameMessage(name.c_str(), ChatPayload(text));
}
} // namespace

QByteArray ChatPayload(const QString& text) {
    QByteArray bytes = ToWire(text);
    bytes.removeIf([](char c) { return c == '\x13'; });
    return bytes;
}

QString AsSent(const QString& text) {
    return FromWire(ChatPayload(text));
}

QByteArray RegChatMessage(const QString& nick, const QString& line) {
    return Framed(wire::kRegChat, QLatin1Char('<') + nick + QStringLiteral("> ") + line);
}

QByteArray EmoteMessage(const QString& sentence) {
    return Framed(wire::kEmote, sentence);
}

QByteArray MyNickMessage(const QString& nick) {
    return Framed(wire::kMyNick, nick);
}
