// Webling's response handling against baselines measured in the same run (a
// memcpy of the same bytes, and gathering them from 1460-byte arrivals):
// gathering a response, finding its header block, reading status, length and
// cookies, and turning the body into text; the same response through the
// whole engine, its arrivals raised by the control's socket layer; and the
// Windows-1252 decoding on its own.

#include "httpcontrol/ansi.h"
#include "httpcontrol/http_p.h"
#include "httpcontrol/httpevents.h"
#include "httpcontrol/response.h"
#include "httpcontrol/socketlayer.h"
#include "httpcontrol/urlroutines.h"

#include <QByteArray>
#include <QString>
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

constexpr qsizetype kArrival = 1460;

QByteArray MakeResponse(qsizetype bodyBytes) {
    QByteArray head = "HTTP/1.1 200 OK\r\n"
                      "Server: nginx/1.22.1\r\n"
                      "Date: Sat, 09 Mar 2024 14:05:07 GMT\r\n"
                      "Content-Type: text/html; charset=windows-1252\r\n"
                      "Content-Length: " +
                      QByteArray::number(bodyBytes) +
                      "\r\n"
                      "Connection: close\r\n"
                      "Set-Cookie: session=abc123; Path=/; HttpOnly\r\n"
                      "Set-Cookie: theme=dark\r\n"
                      "Cache-Control: no-store\r\n\r\n";
    QByteArray body(bodyBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < bodyBytes; ++i)
        body[i] = char(32 + (i * 7) % 200); // text with some bytes above 0x7F
    return head + body;
}

void BM_Memcpy(benchmark::State& state) {
    const QByteArray response = MakeResponse(state.range(0));
    std::vector<char> target(size_t(response.size()));
    for (auto _ : state) {
        std::memcpy(target.data(), response.constData(), size_t(response.size()));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * response.size());
}

// The second baseline: only gathering the arrivals, as any reader of the
// socket must.
void BM_Gather(benchmark::State& state) {
    const QByteArray response = MakeResponse(state.range(0));
    for (auto _ : state) {
        QByteArray total;
        for (qsizetype at = 0; at < response.size(); at += kArrival)
            total += QByteArrayView(response).sliced(at, std::min(kArrival, response.size() - at));
        benchmark::DoNotOptimize(total.constData());
    }
    state.SetBytesProcessed(state.iterations() * response.size());
}

void BM_GatherAndParse(benchmark::State& state) {
    const QByteArray response = MakeResponse(state.range(0));
    for (auto _ : state) {
        QByteArray total;
        qsizetype scanFrom = 0;
        qsizetype end = -1;
        for (qsizetype at = 0; at < response.size(); at += kArrival) {
            total += QByteArrayView(response).sliced(at, std::min(kArrival, response.size() - at));
            if (end < 0) {
                end = webling::FindHeaderEnd(total, scanFrom);
                scanFrom = std::max<qsizetype>(0, total.size() - 3);
            }
        }
        const QString header = webling::FromAnsi(QByteArrayView(total).first(end));
        benchmark::DoNotOptimize(webling::GetStatusCode(header));
        benchmark::DoNotOptimize(
            webling::LeadingNumber(webling::GetHeaderValue(header, QStringLiteral("Content-Length"))));
        benchmark::DoNotOptimize(webling::GetSetCookieTexts(header));
        const QString body = webling::FromAnsi(QByteArrayView(total).sliced(end + 4));
        benchmark::DoNotOptimize(body.constData());
    }
    state.SetBytesProcessed(state.iterations() * response.size());
}

// Every event of a transfer, from the request sent to FileLoaded, with a sink
// that takes each event as the program's would.
void BM_Engine(benchmark::State& state) {
    class Sink : public DavaDuvezi::HttpEvents {
    public:
        void FileLoaded(QString& content, qint32&) override { loaded += content.size(); }
        qint64 loaded = 0;
    };
    const QByteArray response = MakeResponse(state.range(0));
    for (auto _ : state) {
        DavaDuvezi::Http http;
        Sink sink;
        http.Advise(&sink);
        // The event loop does not run: the arrivals come from here, and no
        // connection is ever made.
        http.OpenUrl(QStringLiteral("http://127.0.0.1:9/ip.asp"), QStringLiteral("HARLUNE"));
        webling::SocketLayer& layer = *DavaDuvezi::HttpPrivate::Get(http)->Winsock1;
        emit layer.Connected();
        emit layer.SendComplete();
        for (qsizetype at = 0; at < response.size() && layer.IsOpen(); at += kArrival)
            emit layer.DataArrival(response.sliced(at, std::min(kArrival, response.size() - at)));
        if (sink.loaded == 0)
            state.SkipWithError("the page did not load");
        benchmark::DoNotOptimize(sink.loaded);
    }
    state.SetBytesProcessed(state.iterations() * response.size());
}

void BM_FromAnsi(benchmark::State& state) {
    const QByteArray response = MakeResponse(state.range(0));
    for (auto _ : state) {
        const QString text = webling::FromAnsi(response);
        benchmark::DoNotOptimize(text.constData());
    }
    state.SetBytesProcessed(state.iterations() * response.size());
}

void BM_CookieDomain(benchmark::State& state) {
    const QString url = QStringLiteral("http://www.shop.example.co.uk/basket/items?id=42");
    for (auto _ : state)
        benchmark::DoNotOptimize(webling::GetCookieDomain(url));
}

} // namespace

BENCHMARK(BM_Memcpy)->Name("WeblingMemcpy")->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_Gather)->Name("WeblingGather")->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_GatherAndParse)->Name("WeblingGatherAndParse")->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_Engine)->Name("WeblingEngine")->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_FromAnsi)->Name("WeblingFromAnsi")->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_CookieDomain)->Name("WeblingCookieDomain");
