#include "session/tapewriter.h"

#include "session/logging.h"

#include <QFile>

#include <cerrno>
#include <cstring>

TapeWriter::TapeWriter() = default;

TapeWriter::~TapeWriter() {
    Close();
}

bool TapeWriter::Create(const QString& path, const tape::Header& header) {
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: each record reaches the system in one write, so nothing
    // waits in this process for a crash to take.
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        error_ = QStringLiteral("Cannot create the tape %1: %2").arg(path, file->errorString());
        return false;
    }
    return Begin(std::move(file), header);
}

bool TapeWriter::Begin(std::unique_ptr<QIODevice> device, const tape::Header& header) {
    Close();
    error_.clear();
    written_ = 0;
    device_ = std::move(device);
    return Put(tape::EncodeHeader(header));
}

bool TapeWriter::Write(tape::RecordType type, std::uint32_t timeMs, QByteArrayView body) {
    if (!device_)
        return false;
    record_.clear();
    tape::AppendRecord(record_, type, timeMs, body);
    return Put(record_);
}

bool TapeWriter::WriteSeekPoint(char direction, std::uint32_t timeMs, QByteArrayView keyframe) {
    if (!device_)
        return false;
    QByteArray body;
    body.reserve(1 + keyframe.size());
    body += direction;
    body += keyframe;
    return Write(tape::RecordType::Seek, timeMs, body);
}

bool TapeWriter::Put(const QByteArray& bytes) {
    errno = 0;
    const qint64 n = device_->write(bytes);
    if (n != bytes.size()) {
        // The system's own reason (a full disk, a file too large) says more
        // than the device's, which often knows none.
        const int code = errno;
        error_ = QStringLiteral("Writing the tape failed: %1")
                     .arg(code != 0 ? QString::fromLocal8Bit(std::strerror(code)) : device_->errorString());
        qCWarning(lcSession) << error_;
        Close();
        return false;
    }
    written_ += n;
    return true;
}

void TapeWriter::Close() {
    if (!device_)
        return;
    device_->close();
    device_.reset();
}
