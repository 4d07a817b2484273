// The engine against a scripted raw server on 127.0.0.1: request bytes, event
// orders, redirects, cookies, time-outs, limits and malformed responses.

#include "httpcontrol/http.h"
#include "support/freeport.h"
#include "support/waituntil.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <gtest/gtest.h>

using DavaDuvezi::CallStatus;
using DavaDuvezi::Http;
using harlune_test::Pump;
using harlune_test::WaitUntil;
using webling_test::RecordingSink;
using webling_test::ScriptedServer;

namespace {

const QString kAccept = QStringLiteral(
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
    "application/vnd.ms-excel, application/msword, application/x-comet, */*\r\n");
const QString kDefaultAgent = QStringLiteral("Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");

// Builds the exact bytes a GET is expected to carry, in the engine's fixed header order: request
// line, the Accept list, language, cache and proxy lines, User-Agent, Host, then any extra header
// lines and the blank line that ends the block. Callers pass `extra` already ending in CRLF, for
// example "Referer: x\r\n".
QString GetRequest(const QString& target, const QString& host, const QString& extra = QString(),
                   const QString& agent = kDefaultAgent) {
    return QStringLiteral("GET ") + target + QStringLiteral(" HTTP/1.0\r\n") + kAccept +
           QStringLiteral("Accept-Language: en\r\nCache-Control: no-cache\r\nProxy-Connection: Close\r\n"
                          "User-Agent: ") +
           agent + QStringLiteral("\r\nHost: ") + host + QStringLiteral("\r\n") + extra +
           QStringLiteral("\r\n");
}

// The events every first request of an instance begins with.
QStringList Prologue(const QString& url, const QString& referer = QString()) {
    // The referer is formatted into the log line even when empty, which gives "OpenURL(url,)" for
    // a request without one.
    return {QStringLiteral("LogAddition OpenURL(%1,%2)").arg(url, referer),
            QStringLiteral("LogAddition UserAgent = ") + kDefaultAgent,
            QStringLiteral("LogAddition Connected to host..."), QStringLiteral("Action 1 Request sent")};
}

QString CookieDomainOf(const ScriptedServer& server) {
    return QStringLiteral("0.1:%1").arg(server.Port());
}

// Each test gets a fresh listening server, engine and recording sink. The sink is advised in
// SetUp, so every event from the first OpenUrl on is recorded.
struct Fixture : ::testing::Test {
    ScriptedServer server;
    Http http;
    RecordingSink sink;
    void SetUp() override {
        // A zero port means the server could not listen; every later wait would then fail by
        // timing out, so the test stops here instead.
        ASSERT_TRUE(server.Port() != 0);
        http.Advise(&sink);
    }
};

// ------------------------------------------------------------ event orders

struct Step {
    // Send writes bytes on connection 0, Await blocks until the sink has recorded an event, Close
    // ends the connection normally and Reset aborts it.
    enum Kind { Send, Await, Close, Reset } kind;
    QByteArray bytes;
    QString event;
};
Step SendBytes(const QByteArray& b) {
    return {Step::Send, b, {}};
}
Step Await(const QString& e) {
    return {Step::Await, {}, e};
}
Step CloseIt() {
    return {Step::Close, {}, {}};
}
Step ResetIt() {
    return {Step::Reset, {}, {}};
}

struct OrderCase {
    const char* name;
    std::vector<Step> script;
    // After the prologue; "{url}" and "{domain}" are replaced.
    QStringList expected;
    // Passed to Http::Timeout before the request; 0 is the value the cases use when no time-out is
    // wanted.
    qint16 timeout = 0;
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

const QString A3 = QStringLiteral("Action 3 Data headers received");
const QString A4 = QStringLiteral("Action 4 Download complete");
const QString A5 = QStringLiteral("Action 5 Disconnected from server");
const QString Closed = QStringLiteral("LogAddition Connection to host closed...");
const QString Reset = QStringLiteral("Error 10054 Connection reset by peer");

// Each case lists the server's steps and the events expected after the prologue. Await steps fix
// the order of delivery, so one TCP read does not merge bytes that the case means to arrive as
// separate pieces.
std::vector<OrderCase> OrderCases() {
    return {
        {"OnePieceThenClose",
         {SendBytes("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"), Await(A3), CloseIt()},
         {A3, Closed, A4, A5, "FileLoaded 5 hello"}},
        {"SeveralPiecesWithContentLength",
         {SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"), Await(A3), SendBytes("a"),
          Await("Progress 12 8"), SendBytes("bc"), Await("Progress 38 8"), SendBytes("defgh")},
         // 12.5 and 37.5 go to the even neighbour.
         {A3, "Progress 12 8", "Progress 38 8", "Progress 100 8", A4, A5, "FileLoaded 8 abcdefgh"}},
        {"ContentLengthLongerThanBody",
         {SendBytes("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"), Await(A3), CloseIt()},
         {A3, Closed, A4, A5, "FileLoaded 10 abc"}},
        {"ContentLengthShorterThanBody",
         {SendBytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n"), Await(A3), SendBytes("abcdef"),
          Await("Progress 300 2"), CloseIt()},
         {A3, "Progress 300 2", Closed, A4, A5, "FileLoaded 2 abcdef"}},
        {"ChunkedBodyAsReceived",
         {SendBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
          Await(A3), CloseIt()},
         {A3, Closed, A4, A5, "FileLoaded 0 5\r\nhello\r\n0\r\n\r\n"}},
        {"ErrorStatus",
         {SendBytes("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope")},
         {A3, A5, "Error 404  404 Not Found"}},
        {"StatusLineWithoutSpace", {SendBytes("GARBAGE\r\n\r\nbody")}, {A3, A5, "Error 404 WIERD!"}},
        {"ClosedWithoutHeaderBlock",
         {SendBytes("HTTP/1.0 200 OK\r\nContent-Le"), CloseIt()},
         {Closed, A4, A5, "Error 222 Invalid Header!!"}},
        {"EmptyAnswer", {CloseIt()}, {Closed}},
        {"EmptyAnswerWithTimeout",
         {CloseIt()},
         {Closed, "Action 7 Action Cancelled", "Error 11111 Time Out!"},
         1},
        {"CookiesBeforeFileLoaded",
         {SendBytes("HTTP/1.0 200 OK\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\nX-Other: y\r\n\r\nok"),
          Await(A3), CloseIt()},
         {A3, Closed, A4, A5, "LogAddition Got New Cookie for Domain ({domain}) = a=1", "GotCookie a=1",
          "LogAddition Got New Cookie for Domain ({domain}) = b=2", "GotCookie b=2", "FileLoaded 0 ok"}},
        {"RelativeLocation",
         {SendBytes("HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n"), Await(A3), CloseIt()},
         {A3, Closed, A4, A5, "LogAddition Redirect Request!", "Action 6 Redirecting to http:///x",
          "LogAddition Redirecting to: http:///x-Ref: ", "LogAddition OpenURL(http:///x,)",
          "Error 30001 Invalid Url"}},
        {"ContentLocationTakenForLocation",
         {SendBytes("HTTP/1.0 301 Moved\r\nContent-Location: /cl\r\nLocation: http://127.0.0.1:1/\r\n\r\n"),
          Await(A3), CloseIt()},
         {A3, Closed, A4, A5, "LogAddition Redirect Request!", "Action 6 Redirecting to http:///cl",
          "LogAddition Redirecting to: http:///cl-Ref: ", "LogAddition OpenURL(http:///cl,)",
          "Error 30001 Invalid Url"}},
        {"LocationWithSpaces",
         {SendBytes("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:1/ok HTTP/1.1\r\n\r\n"), Await(A3),
          CloseIt()},
         {A3, Closed, A4, A5, "LogAddition Redirect Request!",
          "Action 6 Redirecting to http://127.0.0.1:1/ok HTTP/1.1",
          "LogAddition Redirecting to: http://127.0.0.1:1/ok HTTP/1.1-Ref: ",
          "LogAddition OpenURL(http://127.0.0.1:1/ok HTTP/1.1,)", "Error 30001 Invalid Url"}},
        // A reset is a failure, not the end of the page: what arrived is not reported as loaded.
        {"ResetInTheMiddleOfABodyWithContentLength",
         {SendBytes("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n"), Await(A3), SendBytes("abc"),
          Await("Progress 30 10"), ResetIt()},
         {A3, "Progress 30 10", Reset}},
        {"ResetAfterABodyWithoutContentLength",
         {SendBytes("HTTP/1.0 200 OK\r\n\r\nabc"), Await(A3), ResetIt()},
         {A3, Reset}},
        {"ResetInsideTheHeaderBlock", {SendBytes("HTTP/1.0 200 OK\r\nContent-Le"), ResetIt()}, {Reset}},
        {"ResetWithoutAnyAnswer", {ResetIt()}, {Closed}},
    };
}

class EventOrder : public Fixture, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(EventOrder, MatchesTheTable) {
    const OrderCase& c = GetParam();
    const QString url = server.Url(QStringLiteral("/page"));
    // The time-out is set before OpenUrl, because a Timeout set during a transfer does not change
    // it (see SilentServerTimesOut).
    http.Timeout(c.timeout);
    ASSERT_TRUE(http.OpenUrl(url));
    ASSERT_TRUE(server.WaitForRequest(0));
    // Waiting for the prologue's last event first ensures every scripted step happens after the
    // request was sent, so the expected list can simply be the prologue followed by the case's
    // events.
    ASSERT_TRUE(sink.WaitFor(QStringLiteral("Action 1 Request sent")));
    for (const Step& step : c.script) {
        switch (step.kind) {
        case Step::Send:
            server.Send(0, step.bytes);
            break;
        case Step::Await:
            // On failure the message prints the awaited event and everything recorded so far,
            // which shows where the order went off.
            ASSERT_TRUE(sink.WaitFor(step.event)) << step.event.toStdString() << "\n"
                                                  << sink.events.join(u'\n').toStdString();
            break;
        case Step::Close:
            server.Close(0);
            break;
        case Step::Reset:
            server.Reset(0);
            break;
        }
    }
    QStringList expected = Prologue(url);
    for (QString line : c.expected) {
        // The placeholders are replaced per line, because the server's port is known only at run
        // time.
        line.replace(QStringLiteral("{url}"), url);
        line.replace(QStringLiteral("{domain}"), CookieDomainOf(server));
        expected.append(line);
    }
    // Waits until at least as many events as expected have arrived, or five seconds pass. Pump(50)
    // then keeps the event loop running briefly, so a surplus event arriving late still makes the
    // comparison fail.
    WaitUntil([&] { return sink.events.size() >= expected.size(); }, 5000);
    Pump(50); // nothing may follow
    EXPECT_EQ(sink.events, expected) << sink.events.join(u'\n').toStdString();
}

// The lambda names each generated test after its case, so a failure reports "OnePieceThenClose"
// and not an index.
INSTANTIATE_TEST_SUITE_P(Webling, EventOrder, ::testing::ValuesIn(OrderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- request bytes

struct RequestCase {
    const char* name;
    // A whole URL is used for proxy cases, where the request must go to a host other than the
    // server.
    QString path; // appended to the server's URL, or a whole URL when it begins with "http"
    QString referer;
    bool useProxy;      // connect to the server as proxy for host "h.example"
    // Only ProxyPort is set, without UseProxy, so the engine must still connect to the server's
    // port although the URL gives none; the expected Host header then has no port.
    bool proxyPortOnly; // the URL names no port; ProxyPort carries it
    QString agent;      // set with SetUserAgent first when not empty
    // "{host}" becomes 127.0.0.1:port
    QString expected;
    friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<RequestCase> RequestCases() {
    // In the proxy case the request line carries the absolute URL and Host names the target host,
    // not the proxy. In the other cases the target is the path alone, with "/" when the URL has no
    // path.
    return {
        {"NoPath", "", "", false, false, "", GetRequest("/", "{host}")},
        {"PathQueryAndFragment", "/a/b.asp?x=1&y=2#frag", "", false, false, "",
         GetRequest("/a/b.asp?x=1&y=2#frag", "{host}")},
        {"Referer", "/p", "http://ref.example/", false, false, "",
         GetRequest("/p", "{host}", "Referer: http://ref.example/\r\n")},
        {"AbsoluteFormForProxy", "http://h.example/p", "", true, false, "",
         GetRequest("http://h.example/p", "h.example")},
        {"ProxyPortReplacesPort80", "http://127.0.0.1/p", "", false, true, "", GetRequest("/p", "127.0.0.1")},
        {"ChosenUserAgent", "/ua", "", false, false, "Agent/1.0",
         GetRequest("/ua", "{host}", QString(), "Agent/1.0")},
    };
}

class RequestBytes : public Fixture, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBytes, AreExact) {
    const RequestCase& c = GetParam();
    const QString url = c.path.startsWith(QLatin1String("http")) ? c.path : server.Url(c.path);
    if (c.useProxy) {
        http.UseProxy(true);
        http.ProxyHost(QStringLiteral("127.0.0.1"));
        http.ProxyPort(qint16(server.Port()));
    }
    if (c.proxyPortOnly)
        http.ProxyPort(qint16(server.Port()));
    if (!c.agent.isEmpty())
        http.SetUserAgent(c.agent);
    ASSERT_TRUE(http.OpenUrl(url, c.referer));
    ASSERT_TRUE(server.WaitForRequest(0));
    QString expected = c.expected;
    expected.replace(QStringLiteral("{host}"), QStringLiteral("127.0.0.1:%1").arg(server.Port()));
    // The comparison is byte for byte, so any change in header order, spelling or line ends fails
    // it.
    EXPECT_EQ(server.Received(0), expected.toLatin1());
    // Cancelling stops the open transfer, since the server never answers in this test.
    http.Cancel();
}

INSTANTIATE_TEST_SUITE_P(Webling, RequestBytes, ::testing::ValuesIn(RequestCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A request with a body is sent as HTTP/1.1 with a fixed header set. The 7 in Content-Length is
// the length of "a=1&b=2", and the body is held back until the server answers 100 Continue.
TEST_F(Fixture, PostSendsItsTemplateAndTheBodyOnlyAfterAContinue) {
    const QString url = server.Url(QStringLiteral("/form"));
    ASSERT_TRUE(http.OpenUrl(url, QString(), QStringLiteral("a=1&b=2")));
    ASSERT_TRUE(server.WaitForRequest(0));
    const QString host = QStringLiteral("127.0.0.1:%1").arg(server.Port());
    const QString expected = QStringLiteral("POST /form HTTP/1.1\r\n") + kAccept +
                             QStringLiteral("Accept-Language: en-us\r\nCache-Control: no-cache\r\n"
                                            "Content-Type: application/x-www-form-urlencoded\r\n"
                                            "Content-Length: 7\r\nConnection: Keep-Alive\r\n"
                                            "Transfer-Encoding: chunked\r\nUser-Agent: ") +
                             kDefaultAgent + QStringLiteral("\r\nHost: ") + host + QStringLiteral("\r\n\r\n");
    EXPECT_EQ(server.Received(0), expected.toLatin1());

    server.Send(0, "HTTP/1.1 100 Continue\r\n\r\n");
    // The body arrives as 9 more bytes, "a=1&b=2" plus CRLF. The expected string is plain Latin-1,
    // so its QString size equals its byte count.
    ASSERT_TRUE(server.WaitForBytes(0, expected.size() + 9));
    EXPECT_EQ(server.Received(0).mid(expected.size()), QByteArray("a=1&b=2\r\n"));
    // The body's send raises a second "Action 1 Request sent", and that must be recorded before
    // the final response is sent, or the order below would vary.
    ASSERT_TRUE(WaitUntil([&] { return sink.CountStartingWith("Action 1") == 2; }));

    server.Send(0, "HTTP/1.1 200 OK\r\n\r\ndone");
    server.Close(0);
    ASSERT_TRUE(sink.WaitFor(A5));
    Pump(50);
    // The response is read as its first header block, the 100, which ends
    // the transfer without an event of its own.
    QStringList expectedEvents = Prologue(url);
    // The 200 and its "done" after the 100 produce no FileLoaded. The expected list has only the
    // closing events that follow A3.
    expectedEvents << A3 << "Action 1 Request sent" << Closed << A4 << A5;
    EXPECT_EQ(sink.events, expectedEvents);
}

TEST_F(Fixture, LateBoundOpenUrlTakesUrlAndReferer) {
    const QString url = server.Url(QStringLiteral("/ip.asp"));
    CallStatus status = CallStatus::UnknownMember;
    // Calls OpenUrl through the numeric-identifier entry point with URL and referer as a variant
    // list; the status must report success and the result must be the boolean true.
    const QVariant result = http.Invoke(1610809393, {url, QStringLiteral("HARLUNE")}, &status);
    EXPECT_EQ(status, CallStatus::Ok);
    EXPECT_EQ(result, QVariant(true));
    ASSERT_TRUE(server.WaitForRequest(0));
    EXPECT_EQ(server.Received(0),
              GetRequest(QStringLiteral("/ip.asp"), QStringLiteral("127.0.0.1:%1").arg(server.Port()),
                         QStringLiteral("Referer: HARLUNE\r\n"))
                  .toLatin1());
    server.Send(0, "HTTP/1.0 200 OK\r\n\r\n203.0.113.9");
    server.Close(0);
    // WaitForFinal returns once the sink has recorded a final event. The page body then arrives as
    // FileLoaded content with size 0, because the response has no Content-Length.
    ASSERT_TRUE(sink.WaitForFinal());
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 0 203.0.113.9"));
}

// ---------------------------------------------------------------- cookies

// The server stands as a proxy so that the URLs can carry real host names.
struct CookieFixture : Fixture {
    // With every request routed through the proxy settings, URLs with made-up host names still
    // reach the scripted server, and the engine files cookies under those names.
    void SetUp() override {
        Fixture::SetUp();
        http.UseProxy(true);
        http.ProxyHost(QStringLiteral("127.0.0.1"));
        http.ProxyPort(qint16(server.Port()));
    }
    // Fetches the URL; the server answers 200 with the given extra headers.
    // Returns the Cookie line the request carried ("" when none).
    QByteArray Fetch(const QString& url, const QByteArray& headers) {
        // The connection index and the final count are taken before OpenUrl, so the waits below
        // refer to this request and not to an earlier one.
        const int index = server.ConnectionCount();
        const int finals = sink.finals;
        EXPECT_TRUE(http.OpenUrl(url));
        EXPECT_TRUE(server.WaitForRequest(index));
        // The server answers and closes at once. "body" becomes the FileLoaded content that other
        // tests check.
        server.Send(index, "HTTP/1.0 200 OK\r\n" + headers + "\r\nbody");
        server.Close(index);
        EXPECT_TRUE(sink.WaitForFinal(finals + 1));
        const QByteArray request = server.Received(index);
        const qsizetype at = request.indexOf("\r\nCookie: ");
        if (at < 0)
            return {};
        // at + 2 skips the CRLF before "Cookie:", and the length runs up to the next CRLF. So the
        // result is the whole header line without its line end, for example "Cookie: a=1; b=2".
        return request.mid(at + 2, request.indexOf("\r\n", at + 2) - at - 2);
    }
};

TEST_F(CookieFixture, AreStoredByDomainAndSentBackInOrder) {
    EXPECT_EQ(Fetch("http://www.example.test/login", "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n"), "");
    // Same domain, other host and letter case: both cookies, in store order.
    EXPECT_EQ(Fetch("http://API.Example.TEST/x", "Set-Cookie: a=3\r\n"), "Cookie: a=1; b=2");
    // Replaced in place: a keeps its place before b.
    EXPECT_EQ(Fetch("http://example.test/y", ""), "Cookie: a=3; b=2");
    // Another domain gets nothing, and the trace keeps the line sent back on the last request that
    // carried cookies.
    EXPECT_EQ(Fetch("http://www.other.test/", ""), "");
    EXPECT_TRUE(sink.Has("LogAddition Sending Back Cookie(s): a=3; b=2"));

    // ClearCookies empties the store, so the same domain afterwards gets no Cookie line.
    http.ClearCookies();
    EXPECT_EQ(Fetch("http://www.example.test/", ""), "");
    EXPECT_TRUE(sink.Has("LogAddition Cookies/Referrers Cleared..."));
}

TEST_F(CookieFixture, HandlerDecidesTheStoredText) {
    // The handler overwrites the text of every cookie. The recorded GotCookie event still shows
    // the server's text, while the store keeps the rewritten text.
    sink.rewriteCookie = [](QString& text) { text = QStringLiteral("token=changed"); };
    Fetch("http://www.example.test/", "Set-Cookie: token=original; HttpOnly\r\n");
    EXPECT_TRUE(sink.Has("GotCookie token=original"));
    EXPECT_EQ(Fetch("http://www.example.test/", ""), "Cookie: token=changed");
}

// A cookie that would break the request's lines is not stored, whether the
// server sent it or a GotCookie handler wrote it.
struct InjectedCookieCase {
    const char* name;
    QByteArray first;  // headers of a first page, stored as usual
    QByteArray second; // headers of the page that tries to inject
    QString rewrite;   // what the GotCookie handler leaves on the second page, when not empty
    QByteArray cookieLine;
    QString refused; // the trace line that says why
    friend void PrintTo(const InjectedCookieCase& c, std::ostream* os) { *os << c.name; }
};

class InjectedCookie : public CookieFixture, public ::testing::WithParamInterface<InjectedCookieCase> {};

TEST_P(InjectedCookie, IsRefusedAndNeverSentBack) {
    const InjectedCookieCase& c = GetParam();
    const QString url = QStringLiteral("http://www.example.test/");
    // The first page sets whatever cookies the case needs to exist before the injection is tried;
    // an empty header set stores none.
    Fetch(url, c.first);
    if (!c.rewrite.isEmpty())
        sink.rewriteCookie = [&](QString& text) { text = c.rewrite; };
    Fetch(url, c.second);
    // Cleared so the third fetch, which reads the store, is not rewritten.
    sink.rewriteCookie = nullptr;
    EXPECT_TRUE(sink.Has("LogAddition " + c.refused)) << sink.events.join(u'\n').toStdString();
    // A refused cookie does not stop the page, which still ends with its normal FileLoaded.
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 0 body"));

    const int index = server.ConnectionCount();
    // The third request shows what the store holds: nothing, or the earlier value of a replaced
    // cookie. No request line may carry the injected header.
    EXPECT_EQ(Fetch(url, ""), c.cookieLine);
    EXPECT_FALSE(server.Received(index).contains("X-Injected")) << server.Received(index).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Webling, InjectedCookie,
    ::testing::Values(InjectedCookieCase{"LoneLineFeed", "", "Set-Cookie: a=1\nX-Injected: yes\r\n", "", "",
                                         "Cookie Not Stored, Control Characters: a=1?X-Injected: yes"},
                      InjectedCookieCase{"LoneCarriageReturn", "", "Set-Cookie: a=1\rX-Injected: yes\r\n", "",
                                         "", "Cookie Not Stored, Control Characters: a=1?X-Injected: yes"},
                      InjectedCookieCase{"WrittenByTheHandler", "", "Set-Cookie: a=1\r\n",
                                         "a=1\r\nX-Injected: yes", "",
                                         "Cookie Not Stored, Control Characters: a=1??X-Injected: yes"},
                      // A known cookie keeps its value.
                      InjectedCookieCase{"ReplacingAKnownOne", "Set-Cookie: a=1\r\n",
                                         "Set-Cookie: a=2\nX-Injected: yes\r\n", "", "Cookie: a=1",
                                         "Cookie Not Stored, Control Characters: a=2?X-Injected: yes"},
                      InjectedCookieCase{"Tab", "", "Set-Cookie: a=1\tX-Injected: yes\r\n", "", "",
                                         "Cookie Not Stored, Control Characters: a=1?X-Injected: yes"}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------- redirects

// Answers /r/N with a redirect to /r/N+1 until N reaches `redirects`, then
// with a page; /page answers 200 and /loop always redirects.
struct RedirectFixture : Fixture {
    int redirects = 0;
    void SetUp() override {
        Fixture::SetUp();
        // The callback is invoked for each request, with the connection index and the raw request.
        // It captures `this`, so a test may change `redirects` between requests and later answers
        // follow the new value.
        server.AnswerEach([this](int, const QByteArray& request) -> QByteArray {
            // Splitting "GET /r/3 HTTP/1.0" on spaces gives the target as element 1; value()
            // yields an empty array when the request has fewer parts, and that falls through to
            // the plain page.
            const QByteArray target = request.split(' ').value(1);
            if (target.startsWith("/r/")) {
                // For "/r/12", mid(3) gives "12". Each redirect points to the next number until
                // `redirects` is reached, so `redirects` = 2 gives /r/0 → /r/1 → /r/2 → page.
                const int n = target.mid(3).toInt();
                if (n < redirects)
                    return "HTTP/1.0 302 Found\r\nLocation: " +
                           server.Url(QStringLiteral("/r/%1").arg(n + 1)).toLatin1() + "\r\n\r\n";
                return "HTTP/1.0 200 OK\r\n\r\nend of chain";
            }
            if (target == "/loop")
                return "HTTP/1.0 301 Moved\r\nLocation: " + server.Url(QStringLiteral("/loop")).toLatin1() +
                       "\r\n\r\n";
            if (target == "/deep")
                return "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/" + QByteArray(49, '/') + "\r\n\r\n";
            if (target == "/missing")
                return "HTTP/1.0 404 Not Found\r\n\r\n";
            return "HTTP/1.0 200 OK\r\n\r\npage";
        });
    }
};

// Fifty redirects: one connection for /r/0 and one for each of the 50 targets makes 51, each
// announced by an "Action 6" event. The larger time-out allows for the many round trips.
TEST_F(RedirectFixture, FiftyInARowAreFollowed) {
    redirects = 50;
    ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/r/0"))));
    ASSERT_TRUE(sink.WaitForFinal(1, 20000));
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 0 end of chain"));
    EXPECT_EQ(server.ConnectionCount(), 51);
    EXPECT_EQ(sink.CountStartingWith("Action 6 "), 50);
}

TEST_F(RedirectFixture, TheFiftyFirstIsALoopUntilAPageEndsWell) {
    // With 51 redirects the last one is refused as a loop. The refused target is never fetched, so
    // the connection count stays at 51.
    redirects = 51;
    ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/r/0"))));
    ASSERT_TRUE(sink.WaitForFinal(1, 20000));
    EXPECT_EQ(server.ConnectionCount(), 51);
    ASSERT_GE(sink.events.size(), 2);
    EXPECT_EQ(
        sink.events.mid(sink.events.size() - 3),
        QStringList({"LogAddition Redirect Request!", "Action 7 Action Cancelled", "Error 11112 LOOP!!!"}));

    // The count survives a new request: its first redirect is a loop too.
    ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/loop"))));
    ASSERT_TRUE(sink.WaitForFinal(2));
    // /loop answers with a redirect, and since the count has not been reset, that very first
    // redirect is already over the limit.
    EXPECT_EQ(sink.events.last(), QStringLiteral("Error 11112 LOOP!!!"));
    EXPECT_EQ(server.ConnectionCount(), 52);

    // An error status resets it.
    ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/missing"))));
    // The 404 is the final event; afterwards a short chain of three redirects is followed normally
    // again.
    ASSERT_TRUE(sink.WaitForFinal(3));
    redirects = 3;
    ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/r/0"))));
    ASSERT_TRUE(sink.WaitForFinal(4));
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 0 end of chain"));
}

TEST_F(RedirectFixture, ALocationWithMoreThanFiftySlashesIsALoop) {
    // "http://127.0.0.1/" holds 3, the 49 more make 52.
    ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/deep"))));
    ASSERT_TRUE(sink.WaitForFinal());
    EXPECT_EQ(sink.events.last(), QStringLiteral("Error 11112 LOOP!!!"));
    // The loop is detected from the Location text alone, so no second connection is made.
    EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(RedirectFixture, RefererIsTheLastPageLoadedNotTheRedirectingOne) {
    const QString first = server.Url(QStringLiteral("/start"));
    // The first page that loads becomes the referer for any page reached by a later redirect.
    ASSERT_TRUE(http.OpenUrl(first));
    ASSERT_TRUE(sink.WaitForFinal(1));
    redirects = 1;
    const QString redirecting = server.Url(QStringLiteral("/r/0"));
    ASSERT_TRUE(http.OpenUrl(redirecting, QStringLiteral("http://caller.example/")));
    ASSERT_TRUE(sink.WaitForFinal(2));
    ASSERT_EQ(server.ConnectionCount(), 3);
    // Connection 1 is the redirecting request and carries the caller's referer. Connection 2
    // follows the redirect and carries the page loaded last, /start, not /r/0.
    EXPECT_TRUE(server.Received(1).contains("\r\nReferer: http://caller.example/\r\n"));
    EXPECT_TRUE(server.Received(2).contains("\r\nReferer: " + first.toLatin1() + "\r\n"));
    const QString next = server.Url(QStringLiteral("/r/1"));
    EXPECT_TRUE(sink.Has("LogAddition Redirecting to: " + next + "-Ref: " + first));
    EXPECT_TRUE(sink.Has("LogAddition OpenURL(" + next + "," + first + ")"));
    EXPECT_TRUE(sink.Has("Action 6 Redirecting to " + next));
}

// --------------------------------------------------- time-out and cancel

TEST_F(Fixture, SilentServerTimesOut) {
    const QString url = server.Url(QStringLiteral("/slow"));
    // One second; the prologue shows the request is sent, but the server never answers.
    http.Timeout(1);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(http.OpenUrl(url));
    // A Timeout set during the transfer does not change it.
    http.Timeout(0);
    ASSERT_TRUE(sink.WaitForFinal(1, 5000));
    // Checks the time-out was not cut short; 900 ms leaves room for timer imprecision below one
    // second.
    EXPECT_GE(clock.elapsed(), 900);
    QStringList expected = Prologue(url);
    expected << "Action 7 Action Cancelled"
             << "Error 11111 Time Out!";
    // On time-out the engine raises the cancel action and error 11111 right after the prologue,
    // with no data or close events.
    EXPECT_EQ(sink.events, expected);
    // The time-out closed the connection.
    EXPECT_TRUE(WaitUntil([&] { return !server.IsOpen(0); }));
}

struct TimeoutCase {
    qint16 timeout;
    CallStatus status;
    friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << "Timeout " << c.timeout; }
};

class TimeoutRange : public Fixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutRange, OutOfRangeFailsToTheCallerAndRaisesNothing) {
    const QString url = server.Url(QStringLiteral("/"));
    // Out-of-range values are accepted by the setter; the check comes when OpenUrl starts.
    http.Timeout(GetParam().timeout);
    CallStatus status = CallStatus::Ok;
    // The status pointer gets the reason: Overflow for 33 and -33, InvalidArgument for -1.
    EXPECT_FALSE(http.OpenUrl(url, QString(), QString(), &status));
    EXPECT_EQ(status, GetParam().status);
    Pump(100);
    // The refusal comes after the URL and user agent are logged but before any connection, and no
    // error event is raised; ConnectionCount of 0 confirms nothing reached the server.
    EXPECT_EQ(sink.events,
              QStringList({"LogAddition OpenURL(" + url + ",)", "LogAddition UserAgent = " + kDefaultAgent}));
    EXPECT_EQ(server.ConnectionCount(), 0);

    // Through late binding the failure is the call's status.
    QVariantList args{url};
    // The same failure through the dispatch entry point gives an invalid QVariant and sets the
    // same status.
    EXPECT_FALSE(
        http.Invoke(DavaDuvezi::DISPID_OPENURL, DavaDuvezi::InvokeKind::Method, args, &status).isValid());
    EXPECT_EQ(status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Webling, TimeoutRange,
                         ::testing::Values(TimeoutCase{33, CallStatus::Overflow},
                                           TimeoutCase{-33, CallStatus::Overflow},
                                           TimeoutCase{-1, CallStatus::InvalidArgument}));

// 32 is the upper bound that the range cases do not reject: the status is reset from Overflow to
// Ok and the request reaches the server.
TEST_F(Fixture, TimeoutOfThirtyTwoIsAccepted) {
    http.Timeout(32);
    CallStatus status = CallStatus::Overflow;
    EXPECT_TRUE(http.OpenUrl(server.Url(), QString(), QString(), &status));
    EXPECT_EQ(status, CallStatus::Ok);
    EXPECT_TRUE(server.WaitForRequest(0));
}

TEST_F(Fixture, CancelDuringATransferRaisesOnlyTheCancelAction) {
    const QString url = server.Url(QStringLiteral("/big"));
    ASSERT_TRUE(http.OpenUrl(url));
    ASSERT_TRUE(server.WaitForRequest(0));
    server.Send(0, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    ASSERT_TRUE(sink.WaitFor(A3));
    // Cancel returns no value. After it, further data and the close from the server must add no
    // events, and no partial data is kept.
    const QVariant result = http.Cancel();
    EXPECT_FALSE(result.isValid());
    server.Send(0, "more data");
    server.Close(0);
    Pump(100);
    QStringList expected = Prologue(url);
    expected << A3 << "Action 7 Action Cancelled";
    EXPECT_EQ(sink.events, expected);
    EXPECT_TRUE(http.TotalData().isEmpty());
}

TEST_F(Fixture, SocketErrorIsReportedWithItsNumberAndNothingElse) {
    // A loopback port that is expected to have no listener, so connecting is refused. The events
    // show no "Connected to host" and no action, only the error with its number.
    const quint16 closedPort = harlune_test::FreeLoopbackPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort);
    ASSERT_TRUE(http.OpenUrl(url));
    ASSERT_TRUE(sink.WaitForFinal());
    Pump(50);
    EXPECT_EQ(sink.events,
              QStringList({"LogAddition OpenURL(" + url + ",)", "LogAddition UserAgent = " + kDefaultAgent,
                           "Error 10061 Connection refused"}));
}

// ------------------------------------------------------------ refused URLs

struct RefusedCase {
    const char* name;
    QString url;
    QString referer;
    // When false, the URL is refused before the user agent line is logged; when true, the request
    // was built and the refusal comes at connect time.
    bool afterUserAgent; // refused when connecting, after the request was built
    QString error;
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedUrl : public Fixture, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedUrl, RaisesErrorAndReturnsFalse) {
    const RefusedCase& c = GetParam();
    // OpenUrl returns false and raises its error during the call, so the events can be compared at
    // once. After Pump the count is checked again to show nothing arrives later.
    EXPECT_FALSE(http.OpenUrl(c.url, c.referer));
    QStringList expected{QStringLiteral("LogAddition OpenURL(%1,%2)").arg(c.url, c.referer)};
    if (c.afterUserAgent)
        expected << QStringLiteral("LogAddition UserAgent = ") + kDefaultAgent;
    expected << c.error;
    EXPECT_EQ(sink.events, expected);
    Pump(50);
    EXPECT_EQ(sink.events.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Webling, RefusedUrl,
    ::testing::Values(
        RefusedCase{"UpperCaseScheme", "HTTP://127.0.0.1/", "", false, "Error 30001 Invalid Url"},
        RefusedCase{"OtherScheme", "ftp://127.0.0.1/", "", false, "Error 30001 Invalid Url"},
        RefusedCase{"Empty", "", "", false, "Error 30001 Invalid Url"},
        RefusedCase{"ControlCharacters", "http://h/a\r\nX-Injected: 1", "", false, "Error 30001 Invalid Url"},
        // A space would end the target inside the request line.
        RefusedCase{"SpaceInThePath", "http://127.0.0.1/ok HTTP/1.1", "", false, "Error 30001 Invalid Url"},
        RefusedCase{"SpaceInTheHost", "http://127.0.0.1 /", "", false, "Error 30001 Invalid Url"},
        RefusedCase{"RefererWithLineBreak", "http://127.0.0.1/", "r\r\nX: 1", false,
                    "Error 30004 Invalid Referer"},
        RefusedCase{"EmptyHost", "http://", "", true, "Error 30001 Invalid Url"},
        RefusedCase{"PortOutOfRange", "http://127.0.0.1:65536/", "", true, "Error 30001 Invalid Url"},
        RefusedCase{"PortZero", "http://127.0.0.1:0/", "", true, "Error 30001 Invalid Url"},
        RefusedCase{"PortNotANumber", "http://127.0.0.1:8o/", "", true, "Error 30001 Invalid Url"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ limits

TEST_F(Fixture, HeaderBlockOfExactly64KiBIsAcceptedOneByteMoreIsNot) {
    // Runs twice on one engine: with extra = 0 the header block is exactly at the limit and loads,
    // with extra = 1 it is one byte over and fails with error 30002.
    for (int extra : {0, 1}) {
        const int index = server.ConnectionCount();
        const int finals = sink.finals;
        ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/h"))));
        ASSERT_TRUE(server.WaitForRequest(index));
        QByteArray head = "HTTP/1.0 200 OK\r\nX-Fill: ";
        // The prefix is 25 bytes (17 for the status line with CRLF, 8 for "X-Fill: "), so the fill
        // makes the block up to the terminating blank line exactly kMaxHeaderBytes + extra long.
        // For a 65536-byte limit the fill is 65511 bytes, or 65512 for extra = 1.
        head += QByteArray(Http::kMaxHeaderBytes + extra - head.size(), 'f');
        server.Send(index, head + "\r\n\r\nbody");
        server.Close(index);
        ASSERT_TRUE(sink.WaitForFinal(finals + 1));
        if (extra == 0)
            EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 0 body"));
        else
            EXPECT_EQ(sink.events.last(),
                      QStringLiteral("Error 30002 Response header block larger than 64 KiB"));
    }
}

TEST_F(Fixture, EndlessHeaderEndsTheTransfer) {
    ASSERT_TRUE(http.OpenUrl(server.Url()));
    ASSERT_TRUE(server.WaitForRequest(0));
    server.Send(0, "HTTP/1.0 200 OK\r\n");
    // At most 80 lines of about 1012 bytes each, some 81 KB, which is more than the limit. The
    // loop stops once a final event arrives, and Pump(1) lets the engine read between lines.
    for (int i = 0; i < 80 && sink.finals == 0; ++i) {
        server.Send(0, "X-Filler: " + QByteArray(1000, 'a') + "\r\n");
        Pump(1);
    }
    ASSERT_TRUE(sink.WaitForFinal());
    EXPECT_EQ(sink.events.last(), QStringLiteral("Error 30002 Response header block larger than 64 KiB"));
    EXPECT_FALSE(sink.Has(A3));
    // The connection is dropped.
    EXPECT_TRUE(WaitUntil([&] { return !server.IsOpen(0); }));
}

TEST_F(Fixture, AnnouncedBodyOver64MiBIsRefusedAtOnce) {
    ASSERT_TRUE(http.OpenUrl(server.Url()));
    ASSERT_TRUE(server.WaitForRequest(0));
    // 67108865 is 64 × 1024 × 1024 + 1. The announced length alone triggers error 30003 right
    // after A3, before the body arrives.
    server.Send(0, "HTTP/1.0 200 OK\r\nContent-Length: 67108865\r\n\r\nabc");
    ASSERT_TRUE(sink.WaitForFinal());
    EXPECT_EQ(sink.events.mid(sink.events.size() - 2),
              QStringList({A3, "Error 30003 Response body larger than 64 MiB"}));
}

TEST_F(Fixture, StreamedBodyOver64MiBEndsTheTransfer) {
    ASSERT_TRUE(http.OpenUrl(server.Url()));
    ASSERT_TRUE(server.WaitForRequest(0));
    // Sends one MiB more body than kMaxBodyBytes, with no Content-Length, so only the bytes
    // counted as they arrive can end the transfer.
    server.Stream(0, "HTTP/1.0 200 OK\r\n\r\n", Http::kMaxBodyBytes + 1024 * 1024);
    ASSERT_TRUE(sink.WaitForFinal(1, 30000));
    EXPECT_EQ(sink.events.last(), QStringLiteral("Error 30003 Response body larger than 64 MiB"));
    EXPECT_EQ(sink.CountStartingWith("FileLoaded"), 0);
    // The partial body is not kept and no FileLoaded is raised.
    EXPECT_TRUE(http.TotalData().isEmpty());
}

// ------------------------------------------------ handlers that re-enter

TEST_F(Fixture, FileLoadedHandlerMayOpenTheNextUrl) {
    // Each connection's body names its index, so "page 1" proves the second request was answered.
    server.AnswerEach([](int index, const QByteArray&) {
        return "HTTP/1.0 200 OK\r\n\r\npage " + QByteArray::number(index);
    });
    // OpenUrl is called from inside the FileLoaded handler of the first page; the second load must
    // finish and become the current HtmlData.
    sink.onEvent = [&](const QString& line) {
        if (line == QStringLiteral("FileLoaded 0 page 0"))
            http.OpenUrl(server.Url(QStringLiteral("/second")));
    };
    ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/first"))));
    ASSERT_TRUE(sink.WaitForFinal(2));
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 0 page 1"));
    EXPECT_EQ(http.HtmlData(), QStringLiteral("page 1"));
}

TEST_F(Fixture, HandlersMayChangeTheBodyAndTheAnnouncedLength) {
    // Total is the Content-Length itself: lowering it to what has arrived
    // completes the transfer.
    sink.rewriteProgress = [](qint32&, qint32& total) { total = 3; };
    // FileContent is HtmlData itself.
    sink.rewriteFileLoaded = [](QString& content, qint32& size) {
        content = QStringLiteral("changed");
        size = 77;
    };
    ASSERT_TRUE(http.OpenUrl(server.Url()));
    ASSERT_TRUE(server.WaitForRequest(0));
    server.Send(0, "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n");
    ASSERT_TRUE(sink.WaitFor(A3));
    server.Send(0, "abc");
    ASSERT_TRUE(sink.WaitForFinal());
    // The sink records events before its handlers run, so the log shows Progress with the original
    // total of 10 (3 of 10 is 30). FileLoaded shows size 3, the lowered total, and the received
    // text, while HtmlData holds the handler's "changed".
    EXPECT_EQ(sink.events.mid(sink.events.size() - 4),
              QStringList({"Progress 30 10", A4, A5, "FileLoaded 3 abc"}));
    EXPECT_EQ(http.HtmlData(), QStringLiteral("changed"));
}

TEST_F(Fixture, CancelInsideProgressEndsTheTransferQuietly) {
    // Cancels from inside the first Progress event; 2 of 4 bytes gives 50. The close that follows
    // must add no events.
    sink.onEvent = [&](const QString& line) {
        if (line.startsWith(QLatin1String("Progress")))
            http.Cancel();
    };
    ASSERT_TRUE(http.OpenUrl(server.Url()));
    ASSERT_TRUE(server.WaitForRequest(0));
    server.Send(0, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n");
    ASSERT_TRUE(sink.WaitFor(A3));
    server.Send(0, "ab");
    ASSERT_TRUE(sink.WaitFor("Action 7 Action Cancelled"));
    server.Close(0);
    Pump(100);
    EXPECT_EQ(sink.events.mid(sink.events.size() - 3),
              QStringList({A3, "Progress 50 4", "Action 7 Action Cancelled"}));
}

TEST_F(Fixture, DestroyingTheControlInsideAHandlerIsSafe) {
    // The engine is owned here rather than by the fixture, so the handler can destroy it while it
    // is delivering A3.
    auto owned = std::make_unique<Http>();
    RecordingSink local;
    owned->Advise(&local);
    local.onEvent = [&](const QString& line) {
        if (line == A3)
            owned.reset();
    };
    ASSERT_TRUE(owned->OpenUrl(server.Url()));
    ASSERT_TRUE(server.WaitForRequest(0));
    server.Send(0, "HTTP/1.0 200 OK\r\n\r\nbody");
    server.Close(0);
    // Waits for the handler to run; the remaining body and the close then reach a destroyed
    // engine, and no event may follow A3.
    ASSERT_TRUE(WaitUntil([&] { return owned == nullptr; }));
    Pump(50);
    EXPECT_EQ(local.events.last(), A3);
}

TEST_F(Fixture, EverySinkGetsEveryEventAndMayDetach) {
    RecordingSink second;
    http.Advise(&second);
    // The second Advise of the same sink adds nothing; otherwise second.events would hold each
    // event twice.
    http.Advise(&second); // once only
    // The first sink runs first and detaches the second while handling A3, so the second receives
    // everything before A3 and nothing from A3 on.
    sink.onEvent = [&](const QString& line) {
        if (line == A3)
            http.Unadvise(&second);
    };
    ASSERT_TRUE(http.OpenUrl(server.Url()));
    ASSERT_TRUE(server.WaitForRequest(0));
    server.Send(0, "HTTP/1.0 200 OK\r\n\r\nx");
    server.Close(0);
    ASSERT_TRUE(sink.WaitForFinal());
    const qsizetype a3 = sink.events.indexOf(A3);
    EXPECT_EQ(second.events, sink.events.mid(0, a3));
}

// ------------------------------------------------------------- properties

TEST_F(Fixture, PropertiesDescribeTheLastResponse) {
    const QString url = server.Url(QStringLiteral("/p"));
    ASSERT_TRUE(http.OpenUrl(url));
    ASSERT_TRUE(server.WaitForRequest(0));
    // Bytes 0x80 and 0xE9 read as Windows-1252.
    server.Send(0, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n\x80 caf\xE9");
    server.Close(0);
    ASSERT_TRUE(sink.WaitForFinal());
    // DataHeader is the header block without its terminating blank line; TotalData joins it with
    // that blank line and the decoded body.
    EXPECT_EQ(http.DataHeader(), QStringLiteral("HTTP/1.0 200 OK\r\nContent-Type: text/plain"));
    EXPECT_EQ(http.HtmlData(), QString::fromUtf8("\u20AC caf\u00E9"));
    EXPECT_EQ(http.TotalData(), http.DataHeader() + QStringLiteral("\r\n\r\n") + http.HtmlData());
    EXPECT_EQ(sink.lastContent, http.HtmlData());
}

TEST_F(Fixture, TraceStaysBoundedOverManyRequests) {
    server.AnswerEach([](int, const QByteArray&) { return QByteArray("HTTP/1.0 200 OK\r\n\r\nok"); });
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(http.OpenUrl(server.Url(QStringLiteral("/n/%1").arg(i))));
        ASSERT_TRUE(sink.WaitForFinal(i + 1));
        // The trace length stays at or below 7500 characters after every request, although 60
        // requests log much more in all.
        ASSERT_LE(http.ViewTrace().size(), 7500);
    }
    const QString trace = http.ViewTrace();
    // At least 5000 characters remain, so the trace is trimmed rather than emptied, and its last
    // line is the most recent close.
    EXPECT_GE(trace.size(), 5000);
    EXPECT_TRUE(trace.endsWith(QStringLiteral("Connection to host closed...")));
    // Each line: CR LF, the date, the time to the second, the text.
    static const QRegularExpression line(
        QStringLiteral("\r\n[^\r\n]+ \\d\\d:\\d\\d:\\d\\dConnected to host\\.\\.\\.\r\n"));
    EXPECT_TRUE(line.match(trace).hasMatch());
}

} // namespace
