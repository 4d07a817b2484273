#include "tapecommand.h"

#include "session/tapereader.h"

namespace wirecmd {

TapeListing DescribeTape(const QString& path) {
    TapeListing listing;
    TapeReader reader;
    if (!reader.Open(path)) {
        listing.error = reader.problem();
        listing.status = 1;
        return listing;
    }
    int seekPoints = 0;
    for (const TapeReader::Entry& e : reader.entries()) {
        if (e.type == tape::RecordType::Seek) {
            ++seekPoints;
            continue;
        }
        listing.out +=
            QByteArray::number(e.timeMs) + (e.direction == 'I' ? " in " : " out ") +
            (e.command.empty() ? QByteArray("(no-separator)") : QByteArray::fromStdString(e.command)) + ' ' +
            QByteArray::number(e.length) + '\n';
    }
    listing.out += "seekpoints " + QByteArray::number(seekPoints) + '\n';
    switch (reader.status()) {
    case TapeReader::Status::Complete:
    case TapeReader::Status::Unreadable:
        break;
    case TapeReader::Status::Cut:
        listing.out += "cut at byte " + QByteArray::number(reader.stopOffset()) + '\n';
        listing.status = 2;
        break;
    case TapeReader::Status::Damaged:
        listing.error =
            QStringLiteral("damaged at byte %1: %2").arg(reader.stopOffset()).arg(reader.problem());
        listing.status = 1;
        break;
    }
    return listing;
}

} // namespace wirecmd
