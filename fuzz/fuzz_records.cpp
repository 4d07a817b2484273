// A partner's encrypted stream, cut into arrivals at arbitrary places, through
// a RecordOpener under the fuzzer's fixed key (32 bytes of 0x5A, which the
// seeds in corpus/records are sealed under); its first bytes also stand in for
// a partner's CPace message, and the whole input for a typed session code.
#include "secure/codewords.h"
#include "secure/cpace.h"
#include "secure/records.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const secure::Secret& FuzzKey() {
    static const secure::Secret key = [] {
        secure::Secret k(secure::kKeyBytes);
        std::memset(k.data(), 0x5A, static_cast<size_t>(k.size()));
        return k;
    }();
    return key;
}

// A fixed scalar, so that a crash found once is found again.
const secure::cpace::Party& FuzzParty() {
    static const secure::cpace::Party party("7-oxygen-lantern", "client host", "sid",
                                            QByteArray(secure::cpace::kScalarBytes, '\x11'));
    return party;
}

void Check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the arrival size: small pieces that split headers,
    // lengths and tags, or large ones that hold several records.
    const std::size_t step = data[0] < 128 ? 1 + data[0] : std::size_t(data[0] - 127) * 256;
    const auto* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t streamSize = size - 1;

    secure::RecordOpener opener(FuzzKey());
    QByteArray plain;
    for (std::size_t at = 0; at < streamSize; at += step) {
        const std::size_t n = std::min(step, streamSize - at);
        opener.Feed(QByteArrayView(stream + at, static_cast<qsizetype>(n)), plain);
        Check(opener.Buffered() <= secure::kMaxBuffered);
    }
    const auto status = opener.EndOfStream();
    Check(status != secure::RecordOpener::Status::Open);
    Check((status == secure::RecordOpener::Status::Broken) != opener.Reason().isEmpty());
    // Plaintext is never longer than what carried it.
    Check(plain.size() <= static_cast<qsizetype>(streamSize));

    const QByteArrayView peerY(stream, static_cast<qsizetype>(std::min<std::size_t>(streamSize, 32)));
    const secure::Secret k = FuzzParty().SharedPoint(peerY);
    const secure::Secret isk = FuzzParty().Isk(peerY, "ADa", "ADb", (data[0] & 1) != 0);
    Check(k.isEmpty() == isk.isEmpty());
    Check(k.isEmpty() || (k.size() == secure::cpace::kPointBytes && isk.size() == secure::cpace::kIskBytes));

    QString why;
    const QString code = secure::codewords::Normalise(
        QString::fromUtf8(stream, static_cast<qsizetype>(std::min<std::size_t>(streamSize, 200))), &why);
    Check(code.isEmpty() != why.isEmpty());
    Check(code.isEmpty() || secure::codewords::Normalise(code) == code);
    return 0;
}
