// Every Error the control raises, and every input it refuses, leaves one line
// in the "webling" category with its reason: a warning for what was refused
// as malformed or hostile, an info line (quiet unless enabled) for what a
// working network produces now and then. A transfer that succeeds or is
// cancelled leaves none.

#include "httpcontrol/http.h"
#include "httpcontrol/logging.h"
#include "httpcontrol/socketlayer.h"
#include "support/freeport.h"
#include "testsupport.h"

#include <QLoggingCategory>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using DavaDuvezi::Http;
using webling::PeerClose;
using webling::SocketLayer;
using webling_test::LayerOf;
using webling_test::RecordingSink;
using webling_test::ScriptedServer;

namespace {

// Where CaptureWebling appends. It is null outside the lifetime of a CapturedLines, so messages
// logged before or after a capture are dropped instead of reaching a list that no longer exists.
QStringList* gLines = nullptr;

// Keeps only messages whose category is exactly "webling" and prefixes each with its level. A
// debug or critical message would come out as "other" and fail the comparison with the expected
// lines. Messages of other categories are dropped here and are not passed on to the previous
// handler.
void CaptureWebling(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!gLines || !context.category || qstrcmp(context.category, "webling") != 0)
        return;
    const char* level = type == QtWarningMsg ? "warning" : type == QtInfoMsg ? "info" : "other";
    gLines->append(QString::fromLatin1(level) + u' ' + message);
}

// While it lives, the category's lines, info included, go to `lines` as
// "warning TEXT" or "info TEXT".
class CapturedLines {
public:
    // gLines is set before the handler is installed, so the first message caught already has a
    // list to go to. The filter rule turns on the info lines that the category keeps quiet by
    // default.
    CapturedLines() {
        gLines = &lines;
        previous_ = qInstallMessageHandler(CaptureWebling);
        QLoggingCategory::setFilterRules(QStringLiteral("webling.info=true"));
    }
    // Reverses the constructor. The filter rules are cleared, the previous handler goes back in,
    // and gLines is nulled last so no message can reach this object's list once it is gone.
    ~CapturedLines() {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous_);
        gLines = nullptr;
    }
    // No copies, because gLines points at this one object's list.
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;
    QStringList lines;

private:
    // The handler that was installed before this capture, put back by the destructor.
    QtMessageHandler previous_ = nullptr;
};

// The defaults only hold when the environment sets no logging rules, hence the skip.
TEST(WeblingLogging, InfoIsQuietByDefaultWarningsAreNot) {
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        GTEST_SKIP() << "QT_LOGGING_RULES decides here";
    // Debug and info are off and warning is on, so by default only refused or malformed input
    // shows in the log.
    EXPECT_FALSE(webling::lcWebling().isDebugEnabled());
    EXPECT_FALSE(webling::lcWebling().isInfoEnabled());
    EXPECT_TRUE(webling::lcWebling().isWarningEnabled());
    EXPECT_EQ(QByteArray(webling::lcWebling().categoryName()), QByteArray("webling"));
}

// The URL of a control that never connects: nothing listens there, and the
// test raises the socket layer's events itself.
QString QuietUrl() {
    // Looked up once. Each case opens this URL and the expected lines have "{url}" replaced with
    // it, so both must see the same port, which a second call to FreeLoopbackPort need not give.
    static const QString url =
        QStringLiteral("http://127.0.0.1:%1/page").arg(harlune_test::FreeLoopbackPort());
    return url;
}

// Opens QuietUrl and hands the answer to the engine as the layer would.
void Answer(Http& http, const QByteArray& answer, std::optional<PeerClose> close = std::nullopt) {
    ASSERT_TRUE(http.OpenUrl(QuietUrl()));
    SocketLayer& layer = LayerOf(http);
    // The events come in the order a real exchange raises them: connected, request written, answer
    // bytes, then the peer's close.
    emit layer.Connected();
    emit layer.SendComplete();
    // An empty answer raises no DataArrival at all, so EmptyAnswer measures a close that arrives
    // with no bytes.
    if (!answer.isEmpty())
        emit layer.DataArrival(answer);
    // The close is only raised while the layer still counts as open after the data, as a closed
    // layer raises nothing more.
    if (close && layer.IsOpen())
        emit layer.Closed(*close);
}

// One scenario: act drives a fresh control and expected lists the captured lines in order. An
// empty list asserts that nothing was logged.
struct LogCase {
    const char* name;
    std::function<void(Http&)> act;
    // "{url}" stands for QuietUrl().
    QStringList expected;
    // Lets gtest print the case by its name.
    friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<LogCase> LogCases() {
    // Appended to the lines of failures tied to a transfer, which name the URL in quotes.
    const QString at = QStringLiteral(" for \"{url}\"");
    return {
        {"PageLoaded",
         [](Http& http) { Answer(http, "HTTP/1.0 200 OK\r\n\r\nbody", PeerClose::Orderly); },
         {}},
        {"Cancelled",
         [](Http& http) {
             // Content-Length 9 with only two body bytes keeps the transfer running, so Cancel
             // ends a live transfer and must log nothing.
             Answer(http, "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nab");
             http.Cancel();
         },
         {}},
        {"EmptyAnswer", [](Http& http) { Answer(http, {}, PeerClose::Orderly); }, {}},
        {"RefusedUrl",
         [](Http& http) { http.OpenUrl(QStringLiteral("ftp://x/")); },
         {"warning Error 30001 \"Invalid Url\" for \"ftp://x/\""}},
        {"RefusedReferer",
         [](Http& http) { http.OpenUrl(QuietUrl(), QStringLiteral("r\r\nX: 1")); },
         {"warning Error 30004 \"Invalid Referer\"" + at}},
        {"TimeoutOutOfRange",
         [](Http& http) {
             // One above the highest accepted value; the refusal names the allowed range of 0 to
             // 32 seconds.
             http.Timeout(33);
             http.OpenUrl(QuietUrl());
         },
         {"warning OpenUrl failed for \"{url}\": Timeout 33 gives no valid time-out interval (0 to 32 "
          "seconds "
          "are allowed)"}},
        {"ErrorStatus",
         [](Http& http) { Answer(http, "HTTP/1.0 404 Not Found\r\n\r\n"); },
         {"info Error 404 \" 404 Not Found\"" + at}},
        {"StatusLineWithoutSpace",
         [](Http& http) { Answer(http, "GARBAGE\r\n\r\n"); },
         {"warning Error 404 \"WIERD!\"" + at}},
        {"NoHeaderBlock",
         [](Http& http) { Answer(http, "HTTP/1.0 200 OK\r\nX", PeerClose::Orderly); },
         {"warning Error 222 \"Invalid Header!!\"" + at}},
        {"HeaderTooLarge",
         [](Http& http) { Answer(http, "HTTP/1.0 200 OK\r\nX: " + QByteArray(Http::kMaxHeaderBytes, 'x')); },
         {"warning Error 30002 \"Response header block larger than 64 KiB\"" + at}},
        {"BodyTooLarge",
         [](Http& http) { Answer(http, "HTTP/1.0 200 OK\r\nContent-Length: 67108865\r\n\r\n"); },
         {"warning Error 30003 \"Response body larger than 64 MiB\"" + at}},
        {"Loop",
         [](Http& http) {
             // The Location target carries fifty extra slashes after the host; the expected 11112
             // line is what the control logs for it.
             Answer(http, "HTTP/1.0 302 Found\r\nLocation: http://h/" + QByteArray(50, '/') + "\r\n\r\n",
                    PeerClose::Orderly);
         },
         {"warning Error 11112 \"LOOP!!!\"" + at}},
        {"ResetMidAnswer",
         [](Http& http) { Answer(http, "HTTP/1.0 200 OK\r\n\r\nab", PeerClose::Reset); },
         {"info Error 10054 \"Connection reset by peer\"" + at}},
        {"SocketError",
         [](Http& http) {
             // Raises the layer's Error directly, as a refused connection would, with nothing
             // connected or sent first.
             ASSERT_TRUE(http.OpenUrl(QuietUrl()));
             emit LayerOf(http).Error(10061, QStringLiteral("Connection refused"));
         },
         {"info Error 10061 \"Connection refused\"" + at}},
        {"SecureChannel",
         [](Http& http) {
             ASSERT_TRUE(http.OpenUrl(QuietUrl()));
             // A failed secure channel is a warning, while the plain socket failure above is only
             // an info line.
             emit LayerOf(http).Error(30005, QStringLiteral("Secure connection failed: bad certificate"));
         },
         {"warning Error 30005 \"Secure connection failed: bad certificate\"" + at}},
        {"CookieWithALineBreak",
         [](Http& http) {
             // The bare LF keeps "X: y" inside the same Set-Cookie line but is a control
             // character. The log shows it as "?" and the cookie is not stored.
             Answer(http, "HTTP/1.0 200 OK\r\nSet-Cookie: a=1\nX: y\r\n\r\n", PeerClose::Orderly);
         },
         {"warning Cookie not stored, control characters: \"a=1?X: y\""}},
        // A server's text reaches the log quoted, escaped and cut short.
        {"LongStatusText",
         [](Http& http) { Answer(http, "HTTP/1.0 500 a\x01\"" + QByteArray(300, 'e') + "\r\n\r\n"); },
         {"info Error 500 \" 500 a\\u0001\\\"" + QString(192, u'e') + "\"" + at}},
    };
}

class Logging : public ::testing::TestWithParam<LogCase> {};

// The control and its sink live in the inner block. Lines logged while they are destroyed are
// captured too, because the capture outlives them.
TEST_P(Logging, LeavesOneLineWithTheReasonPerFailure) {
    const LogCase& c = GetParam();
    CapturedLines captured;
    {
        Http http;
        RecordingSink sink;
        http.Advise(&sink);
        c.act(http);
    }
    QStringList expected;
    // Each line is copied so that replace can work on it; the port in QuietUrl is only known at
    // run time.
    for (QString line : c.expected)
        expected.append(line.replace(QStringLiteral("{url}"), QuietUrl()));
    // Equality of whole lists checks both halves of the rule: one line per failure, and no line
    // for a transfer that succeeds or is cancelled.
    EXPECT_EQ(captured.lines, expected);
}

// Each instance takes the case's name, so a failure names the scenario.
INSTANTIATE_TEST_SUITE_P(Webling, Logging, ::testing::ValuesIn(LogCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WeblingLoggingOnTheNetwork, TimeOutIsAnInfoLine) {
    // A real server is needed here because the time-out is driven by the clock, not by events the
    // test raises.
    ScriptedServer server;
    CapturedLines captured;
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    // One second, so the silent path times out well within the 5000 ms that WaitForFinal allows.
    http.Timeout(1);
    const QString url = server.Url(QStringLiteral("/silent"));
    ASSERT_TRUE(http.OpenUrl(url));
    // Waits for the first final event, which here can only be the Error.
    ASSERT_TRUE(sink.WaitForFinal(1, 5000));
    // A time-out is something a working network produces now and then, so it is an info line, not
    // a warning.
    EXPECT_EQ(captured.lines, QStringList({"info Error 11111 \"Time Out!\" for \"" + url + "\""}));
}

} // namespace
