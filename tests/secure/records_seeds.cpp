// Writes real sealed streams as seeds for the record fuzzer, under the
// fuzzer's fixed key (32 bytes of 0x5A). Each seed is one byte that picks the
// fuzzer's piece size, then a stream: header, records, closing record.
//   secure_records_seeds <directory>
#include "secure/records.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

QByteArray Text(qsizetype n) {
    QByteArray out;
    while (out.size() < n)
        out += "<Bob> raise here, the pot odds are good. ";
    return out.left(n);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const QByteArray fuzzKey(secure::kKeyBytes, '\x5A');
    const secure::Secret key(reinterpret_cast<const unsigned char*>(fuzzKey.constData()), fuzzKey.size());
    struct Seed {
        const char* name;
        char step;
        QList<qsizetype> pieces; // the last one closes the stream
    };
    const Seed seeds[] = {
        {"closing-only", 0, {0}},
        {"two-chat-lines", 7, {42, 17}},
        {"one-of-each-size", 63, {1, 300, secure::kMaxRecordPlain, 5}},
        {"split-piece", 20, {secure::kMaxRecordPlain + 100}},
    };
    QDir().mkpath(QString::fromLocal8Bit(argv[1]));
    for (const Seed& seed : seeds) {
        secure::RecordSealer sealer(key);
        QByteArray out(1, seed.step);
        out += sealer.Header();
        for (qsizetype i = 0; i < seed.pieces.size(); ++i)
            out += sealer.Seal(Text(seed.pieces[i]), i + 1 == seed.pieces.size());
        QFile file(QDir(QString::fromLocal8Bit(argv[1])).filePath(QString::fromLatin1(seed.name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    return 0;
}
