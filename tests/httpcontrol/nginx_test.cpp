// The normal paths against a real nginx from Debian on 127.0.0.1, serving the
// address lookup page with the configuration that ships with the library;
// and webling-fetch, run as a process against it.

#include "httpcontrol/ansi.h"
#include "httpcontrol/http.h"
#include "support/nginxserver.h"
#include "support/waituntil.h"
#include "testsupport.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <gtest/gtest.h>

using DavaDuvezi::Http;
using harlune_test::NginxServer;
using harlune_test::WaitUntil;
using webling_test::RecordingSink;
using webling_test::ScriptedServer;

namespace {

// Added to the server's configuration next to the shipped lookup page. /login answers with two
// Set-Cookie headers and a redirect to /echo-cookie, so the cookies the control sends back can be
// read in the body. /spaced redirects to a target that holds a space.
const QString kServerBlock = QStringLiteral(
    "    include \"" WEBLING_SOURCE_DIR "/src/httpcontrol/nginx/ip-lookup.conf\";\n"
    "    location = /moved { return 301 /ip.asp; }\n"
    "    location = /found { return 302 http://127.0.0.1:@PORT@/page.html; }\n"
    "    location = /login {\n"
    "        add_header Set-Cookie \"session=abc123; Path=/; HttpOnly\";\n"
    "        add_header Set-Cookie \"theme=dark\";\n"
    "        return 302 /echo-cookie;\n"
    "    }\n"
    "    location = /spaced { return 302 \"http://127.0.0.1:@PORT@/ok HTTP/1.1\"; }\n"
    "    location = /echo-cookie { default_type text/plain; return 200 \"cookie=[$http_cookie]\"; }\n"
    "    location = /echo-referer { default_type text/plain; return 200 \"referer=[$http_referer]\"; }\n");

class Nginx : public ::testing::Test {
protected:
    // Shared by every test of a suite: SetUpTestSuite starts one server, and TearDownTestSuite
    // deletes it.
    static inline NginxServer* server = nullptr;
    // Why the server could not start. SetUp turns it into a failure of each test instead of
    // letting each test reach a missing server.
    static inline QString startFailure;
    // The body written as large.bin, kept so the received text can be compared byte for byte.
    static inline QByteArray large;

    static void SetUpTestSuite() {
        server = new NginxServer(kServerBlock, harlune_test::kNginxCombinedLog);
        // On failure no file is written and the server is left for TearDownTestSuite to delete.
        if (!server->Start(&startFailure))
            return;
        server->WriteFile("page.html", "<html><body>Hello from nginx</body></html>\n");
        // Every byte value, 3 MiB in all.
        large.resize(3 * 1024 * 1024);
        // Random values over all 256 bytes send every Windows-1252 byte through FromAnsi. The 3
        // MiB size makes the body arrive in many pieces and so yields many Progress events.
        for (qsizetype i = 0; i < large.size(); ++i)
            large[i] = char(QRandomGenerator::global()->bounded(256));
        server->WriteFile("large.bin", large);
        // A backslash, a control byte, a high byte and DEL among plain bytes, seven bytes in all,
        // for the fetch tool's escaping.
        server->WriteFile("escapes.bin", QByteArray("a\\b\x01\xe9\x7f~"));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // An ASSERT in SetUp ends the test before its body runs.
        ASSERT_TRUE(startFailure.isEmpty()) << startFailure.toStdString();
        // From here on, every event of the control lands in sink.
        http.Advise(&sink);
    }

    Http http;
    RecordingSink sink;
};

TEST_F(Nginx, IpLookupPageAnswersTheCallersAddress) {
    // As the program calls it: late bound, with its referer.
    const QString url = server->Url("/ip.asp");
    // DISPID_OPENURL with the URL and the referer, as the program calls it. Invoke answers with a
    // QVariant, true when the transfer started.
    EXPECT_EQ(http.Invoke(DavaDuvezi::DISPID_OPENURL, {url, QStringLiteral("HARLUNE")}), QVariant(true));
    ASSERT_TRUE(sink.WaitForFinal());
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 9 127.0.0.1"));
    EXPECT_EQ(http.HtmlData(), QStringLiteral("127.0.0.1"));
    // DataHeader holds the raw header block with its CRLF line ends, so each header is matched
    // with the line break before it.
    EXPECT_TRUE(http.DataHeader().startsWith(QStringLiteral("HTTP/1.1 200 OK\r\n")));
    EXPECT_TRUE(http.DataHeader().contains(QStringLiteral("\r\nContent-Type: text/plain\r\n")));
    EXPECT_TRUE(http.DataHeader().contains(QStringLiteral("\r\nCache-Control: no-store")));
    // Actions 1 and 5 bracket the transfer: the request was sent, and later the server
    // disconnected.
    EXPECT_TRUE(sink.Has("Action 1 Request sent"));
    EXPECT_TRUE(sink.Has("Action 5 Disconnected from server"));
}

TEST_F(Nginx, StaticPageLoads) {
    ASSERT_TRUE(http.OpenUrl(server->Url("/page.html")));
    ASSERT_TRUE(sink.WaitForFinal());
    // 43 is the byte length of page.html, its trailing newline included.
    EXPECT_EQ(sink.events.last(),
              QStringLiteral("FileLoaded 43 <html><body>Hello from nginx</body></html>\n"));
}

TEST_F(Nginx, LargeBodyArrivesWhole) {
    ASSERT_TRUE(http.OpenUrl(server->Url("/large.bin")));
    // Allows 20 seconds for the 3 MiB body instead of the default wait.
    ASSERT_TRUE(sink.WaitForFinal(1, 20000));
    // Long content appears in the event text as "<N chars>", so the full text is compared through
    // lastContent.
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded %1 <%1 chars>").arg(large.size()));
    EXPECT_EQ(sink.lastContent, webling::FromAnsi(large));
    // Percentages only grow, and the last one is complete.
    int previous = -1;
    for (const QString& e : sink.events) {
        if (!e.startsWith(QLatin1String("Progress ")))
            continue;
        const int percent = e.section(u' ', 1, 1).toInt();
        EXPECT_GE(percent, previous);
        previous = percent;
    }
    // The last Progress event must report 100.
    EXPECT_EQ(previous, 100);
}

TEST_F(Nginx, ErrorStatusIsAnError) {
    ASSERT_TRUE(http.OpenUrl(server->Url("/missing.html")));
    ASSERT_TRUE(sink.WaitForFinal());
    // Two spaces: the event carries the status text, which keeps the space before the code, " 404
    // Not Found".
    EXPECT_EQ(sink.events.last(), QStringLiteral("Error 404  404 Not Found"));
}

struct RedirectCase {
    const char* path;
    QString finalEvent;
    friend void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.path; }
};

// Reuses the Nginx fixture's setup; the parameter supplies the path and the final event expected
// after the redirect.
class NginxRedirect : public Nginx, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(NginxRedirect, IsFollowedToTheFinalPage) {
    ASSERT_TRUE(http.OpenUrl(server->Url(GetParam().path)));
    ASSERT_TRUE(sink.WaitForFinal());
    // Each case, /spaced included, raises exactly one redirect action, since the refused target is
    // only checked once the redirect is under way.
    EXPECT_EQ(sink.CountStartingWith("Action 6 Redirecting to http://127.0.0.1:"), 1);
    EXPECT_EQ(sink.events.last(), GetParam().finalEvent);
}

// For /login, 35 is the length of "cookie=[session=abc123; theme=dark]": both cookies went out,
// joined by "; ", in the order they were set.
INSTANTIATE_TEST_SUITE_P(
    Webling, NginxRedirect,
    ::testing::Values(RedirectCase{"/moved", "FileLoaded 9 127.0.0.1"},
                      RedirectCase{"/found", "FileLoaded 43 <html><body>Hello from nginx</body></html>\n"},
                      // The cookies of the redirecting response go with the redirected request.
                      RedirectCase{"/login", "FileLoaded 35 cookie=[session=abc123; theme=dark]"},
                      // A target with a space cannot stand in a request line.
                      RedirectCase{"/spaced", "Error 30001 Invalid Url"}));

TEST_F(Nginx, RedirectCarriesTheLastLoadedPageAsReferer) {
    ASSERT_TRUE(http.OpenUrl(server->Url("/ip.asp")));
    // The first load must finish before the second OpenUrl, or the second would start while a
    // transfer is still running.
    ASSERT_TRUE(sink.WaitForFinal(1));
    ASSERT_TRUE(http.OpenUrl(server->Url("/echo-referer"), QStringLiteral("first")));
    // WaitForFinal(2) waits for the second final event, since sink still holds the events of the
    // first transfer.
    ASSERT_TRUE(sink.WaitForFinal(2));
    // 15 is the length of "referer=[first]"; the referer given to OpenUrl is what reaches the
    // server.
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 15 referer=[first]"));
}

// ------------------------------------------------------------ webling-fetch

#ifdef WEBLING_FETCH

struct ToolRun {
    // Stays -1 when the process did not exit normally, for instance after being killed.
    int exitCode = -1;
    QStringList lines;
    QString errors;
};

ToolRun Fetch(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(WEBLING_FETCH), arguments);
    ToolRun run;
    // The event loop runs meanwhile, for servers that live in this process.
    EXPECT_TRUE(WaitUntil([&] { return process.state() == QProcess::NotRunning; }, 20000));
    // A run still going after 20 seconds is killed so the test can end; its exit status is then
    // not normal, which gives -1.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(3000);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Standard output is read as Latin-1, one character per byte, so escaped output compares byte
    // for byte.
    run.lines = QString::fromLatin1(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

TEST_F(Nginx, FetchToolPrintsEveryEventAndExitsZeroAfterFileLoaded) {
    const QString url = server->Url("/ip.asp");
    const ToolRun run = Fetch({"--trace", url});
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // With --trace the trace lines go to standard error, each ending in CRLF.
    EXPECT_TRUE(run.errors.contains(QStringLiteral("Connected to host...\r\n"))) << run.errors.toStdString();
    ASSERT_GE(run.lines.size(), 9);
    // The first five lines come in a fixed order. "OpenURL(url,)" ends in a comma because no
    // referer was given.
    EXPECT_EQ(run.lines.mid(0, 5),
              QStringList({"LogAddition OpenURL(" + url + ",)",
                           "LogAddition UserAgent = Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)",
                           "LogAddition Connected to host...", "Action 1 Request sent",
                           "Action 3 Data headers received"}));
    EXPECT_EQ(run.lines.last(), QStringLiteral("FileLoaded 9 127.0.0.1"));
    EXPECT_TRUE(run.lines.contains("Action 5 Disconnected from server"));
}

TEST_F(Nginx, FetchToolEscapesLikeTheWireTool) {
    const ToolRun run = Fetch({server->Url("/escapes.bin")});
    EXPECT_EQ(run.exitCode, 0);
    // Seven bytes in: the backslash comes out doubled, the control byte, the high byte and DEL
    // come out as \x escapes, and "~" stays as it is.
    EXPECT_EQ(run.lines.value(run.lines.size() - 1), QStringLiteral("FileLoaded 7 a\\\\b\\x01\\xe9\\x7f~"));
}

TEST_F(Nginx, FetchToolPassesItsOptions) {
    const ToolRun referer =
        Fetch({"--referer", "from here", "--user-agent", "Tool/1", server->Url("/echo-referer")});
    EXPECT_EQ(referer.exitCode, 0);
    EXPECT_TRUE(referer.lines.contains("LogAddition UserAgent = Tool/1"));
    // 19 is the length of "referer=[from here]"; the space in the referer reaches the server
    // intact.
    EXPECT_EQ(referer.lines.value(referer.lines.size() - 1),
              QStringLiteral("FileLoaded 19 referer=[from here]"));

    // The URL names no port: ProxyPort carries it.
    const ToolRun proxyPort =
        Fetch({"--proxy-port", QString::number(server->Port()), "http://127.0.0.1/ip.asp"});
    EXPECT_EQ(proxyPort.exitCode, 0);
    EXPECT_EQ(proxyPort.lines.value(proxyPort.lines.size() - 1), QStringLiteral("FileLoaded 9 127.0.0.1"));
}

// Exit code 1 covers an error status, a refused URL, a request the server rejects, and an option
// the control refuses.
TEST_F(Nginx, FetchToolExitsOneAfterAnError) {
    const ToolRun missing = Fetch({server->Url("/missing.html")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.lines.value(missing.lines.size() - 1), QStringLiteral("Error 404  404 Not Found"));

    const ToolRun refused = Fetch({"ftp://127.0.0.1/"});
    EXPECT_EQ(refused.exitCode, 1);
    // A refused URL gives only these two lines: no connection is tried, so no Action follows.
    EXPECT_EQ(refused.lines,
              QStringList({"LogAddition OpenURL(ftp://127.0.0.1/,)", "Error 30001 Invalid Url"}));

    // The POST template announces both a length and chunks, which nginx refuses.
    const ToolRun post = Fetch({"--post", "a=1", server->Url("/echo-cookie")});
    // nginx answers the POST with 400, which the tool reports as an Error like any other status.
    EXPECT_EQ(post.exitCode, 1);
    EXPECT_EQ(post.lines.value(post.lines.size() - 1), QStringLiteral("Error 400  400 Bad Request"));

    // A Timeout of 33 is refused before any transfer starts. The reason goes to standard error,
    // and standard output holds no Error and no Action line.
    const ToolRun overflow = Fetch({"--timeout", "33", server->Url("/ip.asp")});
    EXPECT_EQ(overflow.exitCode, 1);
    EXPECT_TRUE(overflow.errors.contains(QStringLiteral("Timeout 33"))) << overflow.errors.toStdString();
    EXPECT_EQ(overflow.lines.filter(QRegularExpression("^(Error|Action) ")), QStringList());
}

// The scripted server never answers, so the tool's 300 ms wait runs out first. The request was
// still sent, which makes Action 1 the last line.
TEST(WeblingFetch, ExitsTwoWhenTheWaitRunsOut) {
    ScriptedServer silent;
    const ToolRun run = Fetch({"--wait", "300", silent.Url("/")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.errors.contains(QStringLiteral("300 ms")));
    EXPECT_EQ(run.lines.value(run.lines.size() - 1), QStringLiteral("Action 1 Request sent"));
}

// Exit code 3 comes before any transfer: no URL, a non-numeric timeout, an unknown option, or two
// URLs.
TEST(WeblingFetch, ExitsThreeForABadCommandLine) {
    EXPECT_EQ(Fetch({}).exitCode, 3);
    EXPECT_EQ(Fetch({"--timeout", "x", "http://127.0.0.1/"}).exitCode, 3);
    EXPECT_EQ(Fetch({"--bogus", "http://127.0.0.1/"}).exitCode, 3);
    EXPECT_EQ(Fetch({"http://127.0.0.1/a", "http://127.0.0.1/b"}).exitCode, 3);
}

#endif

} // namespace
