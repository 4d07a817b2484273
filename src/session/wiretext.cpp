#include "session/wiretext.h"

#include "session/wire.h"

#include <QStringDecoder>
#include <QStringEncoder>

QByteArray ToWire(const QString& text) {
    QStringEncoder encoder("windows-1252", QStringConverter::Flag::Default);
    QByteArray out = encoder.encode(text);
    if (encoder.hasError() || !encoder.isValid()) {
        // Fall back per character so one odd character does not lose the line.
        out.clear();
        for (QChar c : text) {
            QStringEncoder one("windows-1252", QStringConverter::Flag::Stateless);
            QByteArray b = one.encode(QString(c));
            out.append(one.hasError() || b.size() != 1 ? QByteArray("?") : b);
        }
    }
    return out;
}

QString FromWire(const QByteArray& bytes) {
    QStringDecoder decoder("windows-1252", QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

QByteArray FrameMessage(const char* command, const QByteArray& payload) {
    const std::string framed = wire::Frame(command, std::string_view(payload.constData(), payload.size()));
    return QByteArray(framed.data(), static_cast<qsizetype>(framed.size()));
}

QByteArray TextPayload(const QString& text) {
    QByteArray bytes = ToWire(text);
    bytes.removeIf([](char c) { return c == '\x13'; });
    return bytes;
}

QByteArray TextMessage(std::string_view command, const QString& text) {
    const QByteArray payload = TextPayload(text);
    const std::string framed = wire::Frame(command, std::string_view(payload.constData(), payload.size()));
    return QByteArray(framed.data(), static_cast<qsizetype>(framed.size()));
}
