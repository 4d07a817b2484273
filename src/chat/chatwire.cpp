/*
 * Builds the chat's wire messages. Each message wraps its text under its own command through
 * TextMessage, and AsSent encodes text as a payload and reads it back, giving the text as it
 * crossed the wire.
 */
#include "chat/chatwire.h"

#include "session/wire.h"
#include "session/wiretext.h"

namespace {
QByteArray Framed(std::string_view command, const QString& text) { return TextMessage(command, text); }
} // namespace

QByteArray ChatPayload(const QString& text) { return TextPayload(text); }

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
