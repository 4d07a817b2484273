#include "session/invitation.h"

#include "secure/codewords.h"

#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

#include <cstring>

namespace {

constexpr QLatin1StringView kScheme("harlune");
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

// RFC 4648 base 32, lower case, no padding: a room survives being read
// aloud, mail programs and case-folding chat clients.
QString Base32(const QByteArray& bytes) {
    QString out;
    quint32 buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<quint8>(c);
        bits += 8;
        // Bits collect in buffer and each full group of 5 becomes one character; bits stays below
        // 13, so the 32-bit buffer keeps all it needs. A 16-byte room gives 128 bits: 25
        // characters and 3 bits left over.
        while (bits >= 5) {
            out += QLatin1Char(kBase32[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // The last partial group is padded with zero bits on the right, so the 3 left-over bits of a
    // room make a 26th character.
    if (bits > 0)
        out += QLatin1Char(kBase32[(buffer << (5 - bits)) & 31]);
    return out;
}

std::optional<QByteArray> FromBase32(const QString& text) {
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    for (const QChar c : text.toLower()) {
        // std::strchr also finds the terminating NUL, so a '\0' would get the value 32; it is
        // refused below, as is any character outside ASCII.
        const char* at = c.unicode() < 128 ? std::strchr(kBase32, c.toLatin1()) : nullptr;
        if (!at || c.unicode() == 0)
            return std::nullopt;
        buffer = (buffer << 5) | static_cast<quint32>(at - kBase32);
        bits += 5;
        // A byte is emitted once 8 bits are collected; the 26 characters of a room give 130 bits,
        // which is 16 bytes with 2 bits left for the padding check.
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    // Left-over bits are padding and must be zero, so one room has one text.
    if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

bool Fail(QString* why, const QString& text) {
    if (why)
        *why = text;
    return false;
}

} // namespace

bool Invitation::LooksLikeLink(const QString& text) {
    return text.trimmed().startsWith(kScheme + QLatin1String("://"), Qt::CaseInsensitive);
}

QString Invitation::Link() const {
    QString host = address;
    // QHostAddress reads only literal addresses, so a host name stays bare and only an IPv6
    // literal gets brackets, which keep its colons apart from the port's.
    if (QHostAddress(address).protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + address + QLatin1Char(']');
    QString link = kScheme + QLatin1String("://") + host;
    // Port 0 is left out of the link, and Parse reads a missing port back as 0.
    if (port != 0)
        link += QLatin1Char(':') + QString::number(port);
    link += QLatin1Char('/') + code;
    if (!relay.isEmpty() && !room.isEmpty())
        link += QLatin1String("?relay=") + relay + QLatin1String("&room=") + Base32(room);
    return link;
}

std::optional<Invitation> Invitation::Parse(const QString& text, QString* why) {
    const QString trimmed = text.trimmed();
    if (trimmed.size() > kMaxLinkChars) {
        Fail(why, QStringLiteral("The invitation is too long to be one."));
        return std::nullopt;
    }
    if (!LooksLikeLink(trimmed)) {
        Fail(why, QStringLiteral("An invitation starts with harlune://."));
        return std::nullopt;
    }
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || !url.fragment().isEmpty()) {
        Fail(why, QStringLiteral("The invitation's address part cannot be read."));
        return std::nullopt;
    }
    Invitation invitation;
    invitation.address = url.host();
    // port(0) gives 0 when the link has no port; the range check keeps the cast to quint16 exact.
    const int port = url.port(0);
    if (port < 0 || port > 65535) {
        Fail(why, QStringLiteral("The invitation's port is not a port number."));
        return std::nullopt;
    }
    invitation.port = static_cast<quint16>(port);
    QString path = url.path();
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QString codeWhy;
    invitation.code = secure::codewords::Normalise(path, &codeWhy);
    if (invitation.code.isEmpty()) {
        Fail(why, path.isEmpty() ? QStringLiteral("The invitation holds no session code.")
                                 : QStringLiteral("The invitation's session code is not one: ") + codeWhy);
        return std::nullopt;
    }
    const QUrlQuery query(url);
    const QString relay = query.queryItemValue(QStringLiteral("relay"));
    const QString room = query.queryItemValue(QStringLiteral("room"));
    if (relay.isEmpty() != room.isEmpty()) {
        Fail(why,
             QStringLiteral("The invitation names a relay without its room, or a room without its relay."));
        return std::nullopt;
    }
    if (!relay.isEmpty()) {
        // The scheme prefix lets QUrl split HOST:PORT; port(0) is 0 when the port is missing, so a
        // relay without one is refused, as is one followed by a path.
        const QUrl relayUrl(QStringLiteral("tcp://") + relay, QUrl::StrictMode);
        if (!relayUrl.isValid() || relayUrl.host().isEmpty() || relayUrl.port(0) <= 0 ||
            relayUrl.path().size() > 0) {
            Fail(why, QStringLiteral("The invitation's relay is not HOST:PORT."));
            return std::nullopt;
        }
        const std::optional<QByteArray> roomBytes = FromBase32(room);
        if (!roomBytes || roomBytes->size() != kRoomBytes) {
            Fail(why, QStringLiteral("The invitation's relay room is damaged."));
            return std::nullopt;
        }
        invitation.relay = relay;
        invitation.room = *roomBytes;
    }
    return invitation;
}
