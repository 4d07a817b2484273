#pragma once

#include <QByteArray>
#include <QString>

// The chat's messages as wire bytes. Text goes out in Windows-1252; what the
// code page lacks goes out as "?", and the byte 19 is dropped, since names and
// lines are not escaped and an "®®®" followed by it would end the message early.
QByteArray ChatPayload(const QString& text);

// What the partner will show for `text`: the text as it crossed the wire, so
// a local echo and the partner's copy read the same.
QString AsSent(const QString& text);

// "<" + nick + "> " + line, framed as RegChat.
QByteArray RegChatMessage(const QString& nick, const QString& line);
// One finished sentence, framed as Emote.
QByteArray EmoteMessage(const QString& sentence);
// The chat-name announcement, framed as MyNick.
QByteArray MyNickMessage(const QString& nick);
