// Any file as a reference document: read or refused, never a crash or a hang.
#include "rtf/rtfreader.h"

#include "fuzzapp.h"

#include <QGuiApplication>
#include <QTextDocument>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    KeepApplication<QGuiApplication>(argc, argv, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QTextDocument doc;
    QString error;
    ReadRtf(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), &doc, &error);
    return 0;
}
