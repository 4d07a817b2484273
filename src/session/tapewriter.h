#pragma once

#include "session/tapeformat.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

// Writes a tape as the session goes: every record goes to the system in the
// call that adds it, so a crash or a killed program loses nothing that was
// added. Once a write fails (a full disk, a removed folder) the writer stops
// and keeps the reason; what it wrote before stays readable.
class TapeWriter {
public:
    TapeWriter();
    ~TapeWriter();

    // Creates `path`, which must not exist yet, readable and writable by its
    // owner only (a tape holds the partner's cards and chat), and writes the
    // header. False, with error() set, when that fails.
    bool Create(const QString& path, const tape::Header& header);
    // Writes onto an open device instead (tests use one that fails).
    bool Begin(std::unique_ptr<QIODevice> device, const tape::Header& header);

    bool Write(tape::RecordType type, std::uint32_t timeMs, QByteArrayView body);
    // A seek point of direction `direction` ('I' or 'O').
    bool WriteSeekPoint(char direction, std::uint32_t timeMs, QByteArrayView keyframe);
    void Close();

    bool IsOpen() const { return device_ != nullptr; }
    QString error() const { return error_; }
    qint64 BytesWritten() const { return written_; }

private:
    bool Put(const QByteArray& bytes);

    std::unique_ptr<QIODevice> device_;
    QByteArray record_; // reused between records
    QString error_;
    qint64 written_ = 0;
};
