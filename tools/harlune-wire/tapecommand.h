#pragma once

#include <QByteArray>
#include <QString>

namespace wirecmd {

// What `harlune-wire tape FILE` prints and its exit status: one line per
// message "TIME_MS DIR COMMAND BYTES", then "seekpoints N"; for a tape cut
// short "cut at byte OFFSET" after what it holds (status 2); for a damaged or
// unreadable one what it holds and, in `error`, where and why (status 1).
struct TapeListing {
    QByteArray out;
    QString error;
    int status = 0;
};
TapeListing DescribeTape(const QString& path);

} // namespace wirecmd
