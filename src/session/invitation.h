#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What a host hands its partner so that the partner can join: where to
// connect, the session code, and (for a host that also waits at a relay) the
// relay and the room there. As a link: harlune://ADDRESS/CODE, with
// ?relay=HOST:PORT&room=ROOM added for the relay. ADDRESS is a host name,
// an IPv4 address or an IPv6 address in brackets, optionally with :PORT.
struct Invitation {
    QString address;  // host name or address, IPv6 without brackets
    quint16 port = 0; // 0: the session's usual port
    QString code;     // normal form, see secure::codewords
    QString relay;    // HOST:PORT of the relay, or empty
    QByteArray room;  // the relay room, kRoomBytes random bytes, or empty

    // 128 bits: nobody pairs with a host at the relay by guessing.
    static constexpr qsizetype kRoomBytes = 16;
    // More than any link a person pastes; a longer text is refused unread.
    static constexpr qsizetype kMaxLinkChars = 2048;

    // The link, in the form Parse takes back.
    QString Link() const;
    // A pasted or clicked link, or nothing with the reason in `why`.
    static std::optional<Invitation> Parse(const QString& text, QString* why = nullptr);
    // Whether `text` looks like a link at all (starts with the scheme), so an
    // address field can tell a pasted invitation from a typed address.
    static bool LooksLikeLink(const QString& text);
};
