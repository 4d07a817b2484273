// A server's answer, in arbitrary pieces, through the control's response
// handling: headers, status, cookies, redirects and the body.
#include "httpcontrol/webling.h"

#include "fuzzapp.h"

#include <QCoreApplication>

namespace DavaDuvezi {
struct HttpFuzzAccess {
    static void Feed(Http& http, const QByteArray& piece) { http.ReceivePiece(piece); }
    static void Close(Http& http) { http.ProcessResponse(); }
};
} // namespace DavaDuvezi
using DavaDuvezi::HttpFuzzAccess;

namespace {
// Events may destroy nothing here, but handlers run as the program's would.
class Sink : public HttpEvents {
public:
    void FileLoaded(QString& content, qint32& size) override { seen += content.size() + size; }
    void Error(qint16& number, QString& text) override { seen += number + text.size(); }
    qint64 seen = 0;
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    KeepApplication<QCoreApplication>(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    auto http = CreateHttpControl(QStringLiteral("DavaDuvezi.Http"));
    Sink sink;
    http->Advise(&sink);
    // Nothing listens there and the event loop never runs, so no byte leaves.
    http->OpenUrl(QStringLiteral("http://127.0.0.1:9/ip.asp"), QStringLiteral("HARLUNE"));
    const std::size_t step = 1 + data[0] % 128;
    for (std::size_t at = 1; at < size; at += step) {
        const std::size_t n = std::min(step, size - at);
        HttpFuzzAccess::Feed(*http, QByteArray(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(n)));
    }
    HttpFuzzAccess::Close(*http);
    http->Unadvise(&sink);
    return 0;
}
