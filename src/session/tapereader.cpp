/*
 * Reads a tape from a file or from any seekable device. Open checks the header, then indexes every
 * record, checking its CRC, its time order and its shape, and stops at the first fault while
 * keeping every entry before it. Entries keep offsets, lengths, the command and a few leading
 * bytes, and Body and Payload read the bytes again from the device, so the device must stay open
 * and seekable while entries are used. Stop records why and where reading ended, for Describe.
 */
#include "session/tapereader.h"

#include "session/logging.h"

#include <QFile>

namespace {

// Bodies are checked in pieces of this size, so that a record of tens of
// megabytes is never held twice while its check sum is worked out.
constexpr qint64 kCheckPiece = 1024 * 1024;

const QByteArrayView kEnd(wire::kEndMarker.data(), static_cast<qsizetype>(wire::kEndMarker.size()));

} // namespace

TapeReader::TapeReader() = default;
TapeReader::~TapeReader() = default;

bool TapeReader::Open(const QString& path) {
    auto file = std::make_unique<QFile>(path);
    // A file that will not open clears the entries and reports Unreadable, leaving the current
    // device in place.
    if (!file->open(QIODevice::ReadOnly)) {
        entries_.clear();
        Stop(Status::Unreadable, 0, QStringLiteral("cannot open %1: %2").arg(path, file->errorString()));
        return false;
    }
    return Open(std::move(file));
}

bool TapeReader::Open(std::unique_ptr<QIODevice> device) {
    device_ = std::move(device);
    entries_.clear();
    header_ = {};
    version_ = 0;
    status_ = Status::Complete;
    stopOffset_ = 0;
    problem_.clear();
    size_ = device_->size();
    if (!ReadHeader())
        return false;
    ReadIndex();
    return true;
}

void TapeReader::Stop(Status status, qint64 offset, const QString& problem) {
    status_ = status;
    stopOffset_ = offset;
    problem_ = problem;
    if (status != Status::Complete)
        qCInfo(lcSession) << "tape reading stopped at byte" << offset << ":" << problem;
}

bool TapeReader::ReadHeader() {
    const qint64 fixed = 8 + 2 + 4;
    device_->seek(0);
    const QByteArray head = device_->read(fixed);
    // The magic is checked first, so a file of another kind is reported as not a tape rather than
    // as a cut header; a file shorter than 8 bytes falls through to the next check.
    if (head.size() >= 8 && QByteArrayView(head).first(8) != tape::kMagic) {
        Stop(Status::Unreadable, 0, QStringLiteral("this is not a Harlune tape"));
        return false;
    }
    if (head.size() < fixed) {
        Stop(Status::Unreadable, 0, QStringLiteral("the tape ends inside its header"));
        return false;
    }
    version_ = static_cast<std::uint16_t>(static_cast<unsigned char>(head[8]) |
                                          (static_cast<unsigned char>(head[9]) << 8));
    if (version_ != tape::kVersion) {
        Stop(Status::Unreadable, 8,
             QStringLiteral("the tape is of version %1; this program reads version %2")
                 .arg(version_)
                 .arg(tape::kVersion));
        return false;
    }
    const qint64 textBytes = tape::GetU32(head.constData() + 10);
    // Limiting the length before reading keeps a damaged field from asking for up to 4 GiB.
    if (textBytes > tape::kMaxHeaderTextBytes) {
        Stop(Status::Unreadable, 10,
             QStringLiteral("the tape's header is damaged (its length is too large)"));
        return false;
    }
    const QByteArray rest = device_->read(textBytes + 4);
    if (rest.size() < textBytes + 4) {
        Stop(Status::Unreadable, 0, QStringLiteral("the tape ends inside its header"));
        return false;
    }
    const QByteArrayView text = QByteArrayView(rest).first(textBytes);
    // The CRC runs from the 14 fixed bytes on through the text, the same span EncodeHeader
    // covered.
    const std::uint32_t crc = tape::Crc32(text, tape::Crc32(head));
    if (crc != tape::GetU32(rest.constData() + textBytes)) {
        Stop(Status::Unreadable, 0, QStringLiteral("the tape's header is damaged (its check sum differs)"));
        return false;
    }
    // Lines without '=' and unknown keys are skipped, a missing key leaves its field empty, and a
    // bad date leaves started invalid.
    for (const QByteArray& line : text.toByteArray().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        if (key == "started")
            header_.started = QDateTime::fromString(value, Qt::ISODateWithMs);
        else if (key == "self")
            header_.self = value;
        else if (key == "partner")
            header_.partner = value;
    }
    return true;
}

void TapeReader::ReadIndex() {
    qint64 at = device_->pos();
    std::uint32_t lastTime = 0;
    QByteArray piece;
    for (;;) {
        // Ending exactly at the device's size after a whole record is the only way to end with
        // status Complete.
        if (at == size_)
            return;
        device_->seek(at);
        const QByteArray head = device_->read(9);
        if (head.size() < 9) {
            Stop(Status::Cut, at, QStringLiteral("the tape ends inside a record"));
            return;
        }
        const char type = head[0];
        if (type != 'I' && type != 'O' && type != 'S') {
            Stop(Status::Damaged, at, QStringLiteral("a record of unknown type"));
            return;
        }
        const std::uint32_t time = tape::GetU32(head.constData() + 1);
        const qint64 length = tape::GetU32(head.constData() + 5);
        if (length > tape::kMaxRecordBody) {
            Stop(Status::Damaged, at, QStringLiteral("a record longer than any message"));
            return;
        }
        // Checking against the size before reading the body tells a tape cut inside a record (Cut)
        // from a damaged one (Damaged).
        if (at + 9 + length + 4 > size_) {
            Stop(Status::Cut, at, QStringLiteral("the tape ends inside a record"));
            return;
        }
        // The check sum, and the first and last bytes the index needs.
        std::uint32_t crc = tape::Crc32(head);
        QByteArray first, last;
        // The body is read in pieces of at most kCheckPiece, keeping the first 256 bytes for the
        // command and the payload head. Example: a body of 2.5 MiB is read as pieces of 1, 1 and
        // 0.5 MiB.
        for (qint64 done = 0; done < length;) {
            piece = device_->read(std::min(kCheckPiece, length - done));
            if (piece.isEmpty()) {
                Stop(Status::Cut, at, QStringLiteral("the tape could not be read on"));
                return;
            }
            crc = tape::Crc32(piece, crc);
            if (done == 0)
                first = piece.left(256);
            done += piece.size();
            // Joining the kept tail to each new piece before taking its end finds an end marker
            // that is split across two pieces.
            last = (last + piece).right(kEnd.size());
        }
        const QByteArray stored = device_->read(4);
        if (stored.size() < 4) {
            Stop(Status::Cut, at, QStringLiteral("the tape ends inside a record"));
            return;
        }
        if (crc != tape::GetU32(stored.constData())) {
            Stop(Status::Damaged, at, QStringLiteral("a record's check sum differs"));
            return;
        }
        // Times may repeat but never fall, which the player's binary searches rely on.
        if (time < lastTime) {
            Stop(Status::Damaged, at, QStringLiteral("a record's time lies before the one before it"));
            return;
        }
        Entry e;
        e.type = static_cast<tape::RecordType>(type);
        e.timeMs = time;
        if (type == 'S') {
            // A seek point needs a direction byte and at least one more byte. Its entry skips the
            // direction byte, so Body returns the payload alone.
            if (length < 2 || (first[0] != 'I' && first[0] != 'O')) {
                Stop(Status::Damaged, at, QStringLiteral("a seek point of no direction"));
                return;
            }
            e.direction = first[0];
            e.payloadHead = first[1];
            e.offset = at + 9 + 1;
            e.length = length - 1;
        } else {
            // Requiring the marker here lets Payload strip it without checking again.
            if (last != kEnd) {
                Stop(Status::Damaged, at, QStringLiteral("a message without its end marker"));
                return;
            }
            e.direction = type;
            e.offset = at + 9;
            e.length = length;
            // The command is what stands before the first separator; a
            // message without one has none, as the engine treats it.
            const qsizetype sep = first.indexOf(
                QByteArrayView(wire::kSeparator.data(), static_cast<qsizetype>(wire::kSeparator.size())));
            if (sep >= 0) {
                // SplitMessage sees only the head up to sep + 3, which is enough to read the
                // command; the byte at sep + 3, when it was kept, becomes payloadHead.
                const auto split =
                    wire::SplitMessage(std::string_view(first.constData(), static_cast<size_t>(sep + 3)));
                if (split)
                    e.command = split->command;
                if (sep + 3 < first.size())
                    e.payloadHead = first[sep + 3];
            }
        }
        lastTime = time;
        entries_.push_back(std::move(e));
        at += 9 + length + 4;
    }
}

QByteArray TapeReader::Body(const Entry& entry) const {
    // A missing device, a failed seek or a short read gives an empty array, as does an empty body.
    if (!device_ || !device_->seek(entry.offset))
        return {};
    QByteArray body = device_->read(entry.length);
    if (body.size() != entry.length)
        return {};
    return body;
}

QByteArray TapeReader::Payload(const Entry& entry) const {
    const QByteArray body = Body(entry);
    if (body.size() < kEnd.size())
        return {};
    const auto split = wire::SplitMessage(
        std::string_view(body.constData(), static_cast<size_t>(body.size() - kEnd.size())));
    if (!split)
        return {};
    return QByteArray(split->payload.data(), static_cast<qsizetype>(split->payload.size()));
}

QString TapeReader::Describe() const {
    switch (status_) {
    case Status::Complete:
        return {};
    case Status::Cut:
        return QStringLiteral("The tape was cut short at byte %1; it replays up to there.").arg(stopOffset_);
    case Status::Damaged:
        return QStringLiteral("The tape is damaged at byte %1 (%2); it replays up to there.")
            .arg(stopOffset_)
            .arg(problem_);
    case Status::Unreadable:
        return QStringLiteral("The tape cannot be read: %1.").arg(problem_);
    }
    return {};
}
