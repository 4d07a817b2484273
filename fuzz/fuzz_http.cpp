// A server's answer, in arbitrary pieces, through the control's response
// handling: headers, status, cookies, redirects and the body. Whatever the
// answer, the request the control would send next (the redirect it follows,
// or a new one that carries back the cookies it stored) must keep its shape.
#include "httpcontrol/webling.h"

#include "fuzzapp.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

namespace DavaDuvezi {
struct HttpFuzzAccess {
    static void Feed(Http& http, const QByteArray& piece) { http.ReceivePiece(piece); }
    static void Close(Http& http) { http.ProcessResponse(); }
    static QString Request(const Http& http) { return http.PendingRequest(); }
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

[[noreturn]] void Broken(const char* why, const QString& request) {
    std::fprintf(stderr, "fuzz_http: %s\n%s\n", why, request.toUtf8().constData());
    std::abort();
}

// A request line of three parts, CR LF only in pairs, and one blank line: the
// end of the request.
void CheckRequest(const QString& request) {
    const qsizetype blank = request.indexOf(QStringLiteral("\r\n\r\n"));
    if (blank < 0 || blank != request.size() - 4)
        Broken("the blank line is not the request's end", request);
    for (qsizetype i = 0; i < request.size(); ++i) {
        const QChar c = request.at(i);
        const bool pairedCr = c == u'\r' && i + 1 < request.size() && request.at(i + 1) == u'\n';
        const bool pairedLf = c == u'\n' && i > 0 && request.at(i - 1) == u'\r';
        if ((c == u'\r' && !pairedCr) || (c == u'\n' && !pairedLf))
            Broken("a lone CR or LF in the request", request);
        if (c != u'\r' && c != u'\n' && (c.unicode() < 0x20 || c.unicode() == 0x7F))
            Broken("a control character in the request", request);
    }
    const QString requestLine = request.left(request.indexOf(QStringLiteral("\r\n")));
    if (requestLine.count(u' ') != 2)
        Broken("the request line is not method, target and version", request);
}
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
        HttpFuzzAccess::Feed(*http,
                             QByteArray(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(n)));
    }
    HttpFuzzAccess::Close(*http);
    CheckRequest(HttpFuzzAccess::Request(*http));
    // A request to the same host sends back whatever cookies were stored.
    http->OpenUrl(QStringLiteral("http://127.0.0.1:9/next"), QStringLiteral("HARLUNE"));
    CheckRequest(HttpFuzzAccess::Request(*http));
    http->Unadvise(&sink);
    return 0;
}
