// The gate every connection passes, fed a stranger's bytes in pieces of
// fuzzed sizes: first as a caller's words to a waiting host, then as a host's
// answer to a partner that has sent its real first message. Neither may
// crash, hang, take more of the stream than a handshake needs, say more than
// its Hello and exchange message, or let anyone in without the code.
//
// The first input byte: bits 0-4 the piece size, bit 5 small or large pieces,
// bit 6 whether the host lets plain partners in, bit 7 whether queued work
// runs between pieces.
#include "session/gate.h"
#include "session/memorystream.h"
#include "session/messages.h"

#include "secure/codewords.h"
#include "secure/cpace.h"

#include "fuzzapp.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Names the failed check, so that a crash reads without a debugger.
void Fail(int line) {
    std::fprintf(stderr, "fuzz_gate: the check at line %d failed\n", line);
    std::abort();
}
#define CHECK(ok) ((ok) ? void() : Fail(__LINE__))

const QString& Code() {
    static const QString code = secure::codewords::NewCode();
    return code;
}

// The most a host says before the partner has proven the code: its Hello and
// its exchange message (point and proof, in base 64).
qsizetype MaxHostClear() {
    static const qsizetype most =
        messages::PrivateHello().size() +
        messages::Pake(QByteArray(secure::cpace::kPointBytes + Gate::kProofBytes, '\0')).size();
    return most;
}

// The clear messages a partner sends in a handshake, which a host takes out
// of what it holds as they complete.
qsizetype MaxPartnerClear() {
    static const qsizetype most =
        messages::PrivateHello().size() +
        messages::Pake(QByteArray(Gate::kSidBytes + secure::cpace::kPointBytes, '\0')).size() +
        messages::Proof(QByteArray(Gate::kProofBytes, '\0')).size();
    return most;
}

void RunQueued() {
    QCoreApplication::sendPostedEvents();
}

struct Arrivals {
    const char* bytes;
    qsizetype size;
    qsizetype step;
    bool turnBetween;

    // Feeds every piece; `after` checks the gate once each has been taken.
    template <typename After> void FeedTo(MemoryStream& raw, After after) const {
        for (qsizetype at = 0; at < size; at += step) {
            raw.Feed(QByteArray(bytes + at, std::min(step, size - at)));
            if (turnBetween)
                RunQueued();
            after(at + std::min(step, size - at));
        }
        RunQueued();
    }
};

void AsHost(const Arrivals& input, bool allowPlain) {
    MemoryStream raw;
    Gate host(&raw, {Gate::Role::Host, Code(), allowPlain, {}});
    QByteArray read;
    QObject::connect(&host, &ByteStream::readyRead, &host, [&] { read += host.Read(input.size + 1); });
    host.Start();
    input.FeedTo(raw, [&](qsizetype fed) {
        // Nobody proves a code it cannot know.
        CHECK(host.outcome() != Gate::Outcome::Private);
        // While the handshake runs, the gate takes no more than it may hold
        // besides the messages it has taken: a Hello as long as it may hold,
        // then messages of fixed size.
        if (host.outcome() == Gate::Outcome::Pending) {
            CHECK(fed - raw.BytesAvailable() <= 2 * Gate::kMaxClearBytes + MaxPartnerClear());
            CHECK(host.BytesAvailable() == 0);
        }
        CHECK(raw.Written().size() <= MaxHostClear());
    });
    raw.PartnerCloses();
    RunQueued();

    CHECK(host.outcome() != Gate::Outcome::Pending && host.outcome() != Gate::Outcome::Private);
    CHECK((host.outcome() == Gate::Outcome::Refused) == (host.refusal() != Gate::Refusal::None));
    if (host.outcome() == Gate::Outcome::Plain) {
        // A plain partner's bytes reach the engine exactly as they came.
        read += host.Read(input.size + 1);
        CHECK(allowPlain);
        CHECK(read == QByteArrayView(input.bytes, input.size));
        CHECK(raw.Written().isEmpty());
        return;
    }
    CHECK(read.isEmpty());
    switch (host.refusal()) {
    case Gate::Refusal::PlainPartner:
        CHECK(!allowPlain);
        CHECK(raw.Written() == messages::PrivateHello());
        break;
    case Gate::Refusal::WrongCode:
        CHECK(host.GuessSpent());
        CHECK(raw.Written().startsWith(messages::PrivateHello()) && raw.Written().size() == MaxHostClear());
        break;
    case Gate::Refusal::Malformed:
    case Gate::Refusal::Left:
        CHECK(!host.GuessSpent());
        CHECK(raw.Written().isEmpty());
        break;
    default:
        CHECK(false);
    }
}

void AsPartner(const Arrivals& input) {
    MemoryStream raw;
    Gate partner(&raw, {Gate::Role::Partner, Code(), false, {}});
    partner.Start();
    CHECK(raw.TakeWritten().startsWith(messages::PrivateHello()));
    input.FeedTo(raw, [&](qsizetype fed) {
        CHECK(partner.outcome() == Gate::Outcome::Pending || partner.outcome() == Gate::Outcome::Refused);
        if (partner.outcome() == Gate::Outcome::Pending)
            CHECK(fed - raw.BytesAvailable() <= 2 * Gate::kMaxClearBytes + MaxHostClear());
        // No proof goes to a host that has not proven the code.
        CHECK(raw.Written().isEmpty());
        CHECK(partner.BytesAvailable() == 0);
    });
    raw.PartnerCloses();
    RunQueued();
    CHECK(partner.outcome() == Gate::Outcome::Refused);
    switch (partner.refusal()) {
    case Gate::Refusal::HostNotPrivate:
    case Gate::Refusal::Malformed:
    case Gate::Refusal::CodeRefused:
    case Gate::Refusal::Closed:
        break;
    default:
        CHECK(false);
    }
    CHECK(raw.Written().isEmpty());
    CHECK(partner.Read(1 << 20).isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    KeepApplication<QCoreApplication>(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    const qsizetype piece = (flags & 0x1f) + 1;
    const Arrivals input{reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1),
                         (flags & 0x20) != 0 ? piece * 256 : piece, (flags & 0x80) != 0};
    AsHost(input, (flags & 0x40) != 0);
    AsPartner(input);
    return 0;
}
