// A server's answer, in arbitrary pieces, through the control's socket layer:
// headers, status, cookies, redirects, the body, and the way the server ends
// the connection (an orderly close, a reset, or one the system cannot tell
// apart). Whatever the answer, the request the control would send next (the
// redirect it follows, or a new one that carries back the cookies it stored)
// must keep its shape.
#include "httpcontrol/http_p.h"
#include "httpcontrol/socketlayer.h"
#include "httpcontrol/webling.h"

#include "fuzzapp.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <cstdio>
#include <cstdlib>

using DavaDuvezi::HttpPrivate;
using webling::PeerClose;
using webling::SocketLayer;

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
    // Most inputs end in an Error, and each would leave its log line.
    QLoggingCategory::setFilterRules(QStringLiteral("webling.*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    auto http = CreateHttpControl(QStringLiteral("DavaDuvezi.Http"));
    Sink sink;
    http->Advise(&sink);
    HttpPrivate* d = HttpPrivate::Get(*http);
    SocketLayer* winsock = d->Winsock1;
    // Nothing listens there and the event loop never runs, so no byte leaves:
    // the layer's events are raised here in the order a connection raises them.
    http->OpenUrl(QStringLiteral("http://127.0.0.1:9/ip.asp"), QStringLiteral("HARLUNE"));
    emit winsock->Connected();
    emit winsock->SendComplete();
    const std::size_t step = 1 + data[0] % 128;
    constexpr PeerClose kCloses[] = {PeerClose::Orderly, PeerClose::Reset, PeerClose::Unknown};
    const PeerClose how = kCloses[data[0] % 3];
    // A redirect opens the next connection, which takes the rest of the input.
    for (std::size_t at = 1; at < size && winsock->IsOpen(); at += step) {
        const std::size_t n = std::min(step, size - at);
        emit winsock->DataArrival(
            QByteArray(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(n)));
    }
    if (winsock->IsOpen())
        emit winsock->Closed(how);
    CheckRequest(d->RequestText);
    // A request to the same host sends back whatever cookies were stored.
    http->OpenUrl(QStringLiteral("http://127.0.0.1:9/next"), QStringLiteral("HARLUNE"));
    CheckRequest(d->RequestText);
    http->Unadvise(&sink);
    return 0;
}
