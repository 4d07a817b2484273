// harlune-wire topng on any input: a picture or a reason, never a crash.
#include "wirecommands.h"

#include "fuzzapp.h"

#include <QGuiApplication>

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    KeepApplication<QGuiApplication>(argc, argv, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QString error;
    const auto image = wirecmd::PayloadToImage(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), &error);
    if (!image && error.isEmpty())
        std::abort();
    return 0;
}
