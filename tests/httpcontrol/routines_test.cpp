// The engine's pure parts: URL routines, response header routines, request
// templates, the cookie store, the trace, Windows-1252 text, the conversion
// of late-bound arguments, and the decision behind InternetConnected.

#include "httpcontrol/ansi.h"
#include "httpcontrol/connectivity.h"
#include "httpcontrol/cookiestore.h"
#include "httpcontrol/peerclose.h"
#include "httpcontrol/request.h"
#include "httpcontrol/response.h"
#include "httpcontrol/tracelog.h"
#include "httpcontrol/urlroutines.h"
#include "httpcontrol/variantconvert.h"
#include "qtprint.h"

#include <QDeadlineTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace webling;

namespace {

// Turns a text into a gtest parameter name. Letters and digits stay, anything else becomes "_",
// and an empty text becomes "empty" because gtest refuses empty names.
std::string Name(const QString& text) {
    std::string out;
    for (QChar c : text)
        out += c.isLetterOrNumber() ? char(c.toLatin1()) : '_';
    return out.empty() ? "empty" : out;
}

// ------------------------------------------------------------ URL routines

struct UrlCase {
    QString url;
    bool isHttp;
    QString host;
    QString target;
    QString absoluteTarget;
    QString cookieDomain;
};

class UrlRoutines : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRoutines, TakeTheUrlApart) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(IsHttpUrl(c.url), c.isHttp);
    EXPECT_EQ(GetUrlHost(c.url), c.host);
    EXPECT_EQ(GetRequestTarget(c.url, false), c.target);
    EXPECT_EQ(GetRequestTarget(c.url, true), c.absoluteTarget);
    EXPECT_EQ(GetCookieDomain(c.url), c.cookieDomain);
}

INSTANTIATE_TEST_SUITE_P(
    Webling, UrlRoutines,
    ::testing::Values(
        UrlCase{"http://a.b.c/p/q?x=1#f", true, "a.b.c", "/p/q?x=1#f", "http://a.b.c/p/q?x=1#f", "b.c"},
        UrlCase{"http://b.c/p", true, "b.c", "/p", "http://b.c/p", "b.c"},
        UrlCase{"http://www.example.com", true, "www.example.com", "/", "http://www.example.com/",
                "www.example.com"},
        UrlCase{"http://localhost/x", true, "localhost", "/x", "http://localhost/x", "localhost/x"},
        UrlCase{"http://h:8080/p", true, "h:8080", "/p", "http://h:8080/p", "h:8080/p"},
        UrlCase{"http://127.0.0.1:8080/p", true, "127.0.0.1:8080", "/p", "http://127.0.0.1:8080/p",
                "0.1:8080"},
        // "https://" is not dropped for the cookie domain.
        UrlCase{"https://secure.example.com/a", true, "secure.example.com", "/a",
                "http://secure.example.com/a", "https://secure.example.com/a"},
        UrlCase{"HTTP://a.b/", false, "HTTP:", "//a.b/", "http://HTTP://a.b/", "HTTP://a.b/"},
        // The first "http://" goes wherever it stands.
        UrlCase{"http://a.com/r?u=https://b.com/", true, "a.com", "/r?u=b.com/", "http://a.com/r?u=b.com/",
                "a.com"},
        UrlCase{"http://", true, "", "/", "http:///", ""},
        UrlCase{"http://a\\b.c.d/x", true, "a\\b.c.d", "/x", "http://a\\b.c.d/x", "c.d"}),
    [](const auto& info) { return Name(info.param.url); });

struct SplitCase {
    QString text;
    quint16 defaultPort;
    // nullopt when the text gives no usable host and port.
    std::optional<Endpoint> expected;
};

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SeparatesTheConnectionPort) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(SplitHostPort(c.text, c.defaultPort), c.expected);
}

// After a trailing ":" the default port is used (443 in "h:"). The brackets of an IPv6 literal are
// removed, and a bare "::1" is taken as a host with no port. Refused are: an empty host, port 0,
// ports above 65535, ports with other characters, user info before "@", and a missing "]" or text
// after it. The name carries the index because several texts reduce to the same name.
INSTANTIATE_TEST_SUITE_P(
    Webling, SplitHostPortTest,
    ::testing::Values(SplitCase{"h", 80, Endpoint{"h", 80}}, SplitCase{"h:8080", 80, Endpoint{"h", 8080}},
                      SplitCase{"h:", 443, Endpoint{"h", 443}},
                      SplitCase{"[::1]:81", 80, Endpoint{"::1", 81}},
                      SplitCase{"[::1]", 80, Endpoint{"::1", 80}}, SplitCase{"::1", 80, Endpoint{"::1", 80}},
                      SplitCase{"", 80, std::nullopt}, SplitCase{":80", 80, std::nullopt},
                      SplitCase{"h:0", 80, std::nullopt}, SplitCase{"h:65536", 80, std::nullopt},
                      SplitCase{"h:65535", 80, Endpoint{"h", 65535}}, SplitCase{"h:8o", 80, std::nullopt},
                      SplitCase{"h:-1", 80, std::nullopt}, SplitCase{"u:p@h", 80, std::nullopt},
                      SplitCase{"[::1", 80, std::nullopt}, SplitCase{"[::1]x", 80, std::nullopt}),
    [](const auto& info) { return Name(info.param.text) + "_" + std::to_string(info.index); });

// Space and "~" are ordinary; CR, LF, DEL (0x7F) and NUL count as control characters.
TEST(WeblingUrl, ControlCharactersAreFound) {
    EXPECT_FALSE(HasControlCharacters("http://h/a?b=c d~"));
    EXPECT_TRUE(HasControlCharacters("http://h/\r\n"));
    EXPECT_TRUE(HasControlCharacters(QStringLiteral("x") + QChar(0x7F)));
    EXPECT_TRUE(HasControlCharacters(QStringLiteral("x") + QChar(0)));
}

struct RequestLineCase {
    QString url;
    bool fits;
};

class RequestLineUrl : public ::testing::TestWithParam<RequestLineCase> {};

TEST_P(RequestLineUrl, HoldsNoSpaceAndNoControlCharacter) {
    EXPECT_EQ(CanStandInRequestLine(GetParam().url), GetParam().fits);
}

// Percent escapes, a fragment and a non-ASCII letter fit. A space, a tab, CR, LF or DEL do not, as
// any of them could end or split the request line.
INSTANTIATE_TEST_SUITE_P(
    Webling, RequestLineUrl,
    ::testing::Values(RequestLineCase{"http://h/a?b=c&d=%20~", true},
                      RequestLineCase{"http://h:8080/p#f", true},
                      RequestLineCase{QString::fromUtf8("http://h/caf\u00E9"), true},
                      RequestLineCase{"http://h/ok HTTP/1.1", false}, RequestLineCase{"http://h /", false},
                      RequestLineCase{"http://h/a\tb", false}, RequestLineCase{"http://h/a\nb", false},
                      RequestLineCase{"http://h/a\rb", false},
                      RequestLineCase{QStringLiteral("http://h/") + QChar(0x7F), false}),
    [](const auto& info) { return (info.param.fits ? "Fits_" : "Refused_") + std::to_string(info.index); });

// -------------------------------------------------------- header routines

struct StatusCase {
    QString header;
    int status;
    QString text;
};

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, GivesCodeAndText) {
    EXPECT_EQ(GetStatusCode(GetParam().header), GetParam().status);
    EXPECT_EQ(GetStatusText(GetParam().header), GetParam().text);
}

// The code is the number after the first space, and the text runs from that space to the line end,
// leading spaces kept. Without a space both become 404 and "WIERD!". A number above 32000, or one
// that overflows, gives 404 and keeps the text. "abc" gives 0, and "200OK" reads 200 because only
// leading digits count.
INSTANTIATE_TEST_SUITE_P(
    Webling, StatusLine,
    ::testing::Values(StatusCase{"HTTP/1.1 200 OK\r\nX: 1", 200, " 200 OK"},
                      StatusCase{"HTTP/1.1 404 Not Found", 404, " 404 Not Found"},
                      StatusCase{"HTTP/1.0    302 Found", 302, "    302 Found"},
                      StatusCase{"NOSPACE\r\nX: y z", 404, "WIERD!"}, StatusCase{"HTTP/1.0 abc", 0, " abc"},
                      StatusCase{"HTTP/1.0 32000 Big", 32000, " 32000 Big"},
                      StatusCase{"HTTP/1.0 32001 Bigger", 404, " 32001 Bigger"},
                      StatusCase{"HTTP/1.0 99999999999999999999 x", 404, " 99999999999999999999 x"},
                      StatusCase{"HTTP/1.0 200OK", 200, " 200OK"}, StatusCase{"", 404, "WIERD!"}));

TEST(WeblingResponse, StatusesThatAwaitABody) {
    // Checks every status from 0 to 999: only 100, 200, 202, 300, 301, 302, 303 and 307 wait for a
    // body, so 201, 204 and 304 do not.
    for (int status = 0; status < 1000; ++status) {
        const bool expected = status == 100 || status == 200 || status == 202 || status == 300 ||
                              status == 301 || status == 302 || status == 303 || status == 307;
        EXPECT_EQ(StatusAwaitsBody(status), expected) << status;
    }
}

struct HeaderValueCase {
    QString name;
    QString expected;
};

class HeaderValue : public ::testing::TestWithParam<HeaderValueCase> {};

TEST_P(HeaderValue, IsTheFirstMatchingLineAfterItsFirstSpace) {
    const QString header = QStringLiteral("HTTP/1.1 302 Found\r\n"
                                          "content-length:   42  \r\n"
                                          "Content-Location: /first\r\n"
                                          "Location: /second\r\n"
                                          "X-NoSpace:value\r\n"
                                          "X-Tail: a b ");
    // The lookup needs no exact name: lower-case "content-length" matches, and so does "Found" in
    // the status line, giving "302 Found". The first matching line wins, so "Location" takes
    // "/first" from Content-Location. A line with no space yields "", and values are trimmed.
    EXPECT_EQ(GetHeaderValue(header, GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Webling, HeaderValue,
                         ::testing::Values(HeaderValueCase{"Content-Length", "42"},
                                           HeaderValueCase{"Location", "/first"},
                                           HeaderValueCase{"Found", "302 Found"},
                                           HeaderValueCase{"x-nospace", ""}, HeaderValueCase{"X-Tail", "a b"},
                                           HeaderValueCase{"Set-Cookie", ""}),
                         [](const auto& info) { return Name(info.param.name); });

TEST(WeblingResponse, LeadingNumberReadsDigitsOnly) {
    EXPECT_EQ(LeadingNumber("42"), 42);
    EXPECT_EQ(LeadingNumber("42abc"), 42);
    EXPECT_EQ(LeadingNumber("abc"), 0);
    EXPECT_EQ(LeadingNumber("-5"), 0);
    EXPECT_EQ(LeadingNumber(""), 0);
    // Only digits are read, so "-5" gives 0; a number too long to hold is clamped to
    // kNumberCeiling.
    EXPECT_EQ(LeadingNumber("99999999999999999999999999"), kNumberCeiling);
}

TEST(WeblingResponse, SetCookieTextsEndAtSemicolonOrLineEnd) {
    const QString header = QStringLiteral("HTTP/1.0 200 OK\r\n"
                                          "Set-Cookie: a=1; path=/\r\n"
                                          "Set-Cookie: b=2\r\n"
                                          "X-Other: y; z\r\n"
                                          "set-cookie: ignored=1\r\n"
                                          "X-Set-Cookie: c=3;x\r\n"
                                          "Set-Cookie: last=4");
    // The name must be written as "Set-Cookie", so the lower-case line is skipped, while
    // "X-Set-Cookie" is still taken. Each text ends at ";" or at the line end, and the last line
    // counts without a CRLF.
    EXPECT_EQ(GetSetCookieTexts(header), QStringList({"a=1", "b=2", "c=3", "last=4"}));
}

TEST(WeblingResponse, FindHeaderEndFromAnyPoint) {
    const QByteArray data = "HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody\r\n\r\n";
    // The result is the index where "\r\n\r\n" starts. In this data it starts at 21 (15 bytes of
    // status line, CRLF, "A: b"). Searching from 21 finds it there; searching from 22 finds the
    // next one, at 29 after "body". Three bytes with no full terminator give -1.
    EXPECT_EQ(FindHeaderEnd(data), 21);
    EXPECT_EQ(FindHeaderEnd(data, 21), 21);
    EXPECT_EQ(FindHeaderEnd(data, 22), 29);
    EXPECT_EQ(FindHeaderEnd("\r\n\r"), -1);
}

// -------------------------------------------------------- request templates

TEST(WeblingRequest, GetTemplateIsByteExact) {
    // Target and host fill the placeholders. The filled text ends after the Host line's CRLF; the
    // blank line that ends a request is not part of it.
    const QString filled = FillRequestTemplate(BuildGetRequest("UA/1"), "/t?x", "h:81");
    EXPECT_EQ(filled, QStringLiteral("GET /t?x HTTP/1.0\r\n"
                                     "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
                                     "application/vnd.ms-powerpoint, application/vnd.ms-excel, "
                                     "application/msword, application/x-comet, */*\r\n"
                                     "Accept-Language: en\r\n"
                                     "Cache-Control: no-cache\r\n"
                                     "Proxy-Connection: Close\r\n"
                                     "User-Agent: UA/1\r\n"
                                     "Host: h:81\r\n"));
}

TEST(WeblingRequest, PostTemplateIsByteExact) {
    // The POST template differs from the GET one in protocol version, language and connection
    // headers, and Content-Length carries the given 12.
    const QString filled = FillRequestTemplate(BuildPostRequest("UA/2", 12), "/form", "h");
    EXPECT_EQ(filled, QStringLiteral("POST /form HTTP/1.1\r\n"
                                     "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
                                     "application/vnd.ms-powerpoint, application/vnd.ms-excel, "
                                     "application/msword, application/x-comet, */*\r\n"
                                     "Accept-Language: en-us\r\n"
                                     "Cache-Control: no-cache\r\n"
                                     "Content-Type: application/x-www-form-urlencoded\r\n"
                                     "Content-Length: 12\r\n"
                                     "Connection: Keep-Alive\r\n"
                                     "Transfer-Encoding: chunked\r\n"
                                     "User-Agent: UA/2\r\n"
                                     "Host: h\r\n"));
}

TEST(WeblingRequest, PlaceholdersAreReplacedEverywhereTargetFirst) {
    // "_$-$_$-" stands for the target and "@$@@$@" for the host. The target goes in first, giving
    // "/@$@@$@ @$@@$@ /@$@@$@". The host then replaces every "@$@@$@", including the ones that
    // came in with the target, so the result is "/H H /H".
    EXPECT_EQ(FillRequestTemplate("_$-$_$- @$@@$@ _$-$_$-", "/@$@@$@", "H"), QStringLiteral("/H H /H"));
}

TEST(WeblingRequest, UserAgentTableHasTenRows) {
    // Exactly ten rows in a fixed order; the default user agent is not one of them.
    ASSERT_EQ(UserAgentTable().size(), 10);
    EXPECT_EQ(UserAgentTable().first(),
              QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.0; Windows 98; DigExt)"));
    EXPECT_EQ(UserAgentTable().at(6),
              QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"));
    EXPECT_EQ(UserAgentTable().last(), QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.0; Windows NT)"));
    EXPECT_FALSE(UserAgentTable().contains(QString::fromLatin1(kDefaultUserAgent)));
}

// ------------------------------------------------------------ cookie store

TEST(WeblingCookies, DomainIsCutToItsLastTwoLabels) {
    // Only the last two labels are kept. When one of those two is empty, as in "a..b", the text is
    // kept whole, and a single label stays as it is.
    EXPECT_EQ(CookieStore::ReduceDomain("a.b.c"), QStringLiteral("b.c"));
    EXPECT_EQ(CookieStore::ReduceDomain("w.x.y.z"), QStringLiteral("y.z"));
    EXPECT_EQ(CookieStore::ReduceDomain("b.c"), QStringLiteral("b.c"));
    EXPECT_EQ(CookieStore::ReduceDomain("a..b"), QStringLiteral("a..b"));
    EXPECT_EQ(CookieStore::ReduceDomain("a..b.c"), QStringLiteral("b.c"));
    EXPECT_EQ(CookieStore::ReduceDomain("localhost"), QStringLiteral("localhost"));
}

TEST(WeblingCookies, ReplaceInPlaceAndSendInStoreOrder) {
    CookieStore store;
    EXPECT_EQ(store.Store("www.Example.COM", "a=1"), CookieStore::Outcome::Added);
    EXPECT_EQ(store.Store("example.com", "b=2"), CookieStore::Outcome::Added);
    EXPECT_EQ(store.Store("other.org", "a=9"), CookieStore::Outcome::Added);
    EXPECT_EQ(store.Store("WWW.EXAMPLE.COM", "a=3=x"), CookieStore::Outcome::Replaced);
    // Names compare with their case.
    EXPECT_EQ(store.Store("example.com", "A=4"), CookieStore::Outcome::Added);
    EXPECT_EQ(store.Store("example.com", "no value"), CookieStore::Outcome::NoValue);
    EXPECT_EQ(store.Count(), 4);
    EXPECT_EQ(store.HeaderFor("EXAMPLE.com"), QStringLiteral("a=3=x; b=2; A=4"));
    EXPECT_EQ(store.HeaderFor("other.org"), QStringLiteral("a=9"));
    EXPECT_EQ(store.HeaderFor("www.example.com"), QString());
    EXPECT_EQ(store.Entries().first(), (DavaDuvezi::HTMLCookie{"a", "3=x", "example.com"}));
    store.Clear();
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(store.HeaderFor("example.com"), QString());
}

struct ControlCookieCase {
    const char* name;
    QString text;
};

class CookieWithControlCharacter : public ::testing::TestWithParam<ControlCookieCase> {};

// The refused text leaves the existing cookie of the same name alone, and it creates no entry
// under a domain the store has not seen.
TEST_P(CookieWithControlCharacter, IsNeitherAddedNorReplaced) {
    CookieStore store;
    ASSERT_EQ(store.Store("example.com", "a=1"), CookieStore::Outcome::Added);
    EXPECT_EQ(store.Store("example.com", GetParam().text), CookieStore::Outcome::ControlCharacters);
    EXPECT_EQ(store.Store("other.org", GetParam().text), CookieStore::Outcome::ControlCharacters);
    EXPECT_EQ(store.Count(), 1);
    EXPECT_EQ(store.HeaderFor("example.com"), QStringLiteral("a=1"));
    EXPECT_EQ(store.HeaderFor("other.org"), QString());
}

// "a\n" has no "=" and still gives ControlCharacters rather than NoValue, so the control-character
// check comes first.
INSTANTIATE_TEST_SUITE_P(Webling, CookieWithControlCharacter,
                         ::testing::Values(ControlCookieCase{"LineFeedInValue", "a=2\nX-Injected: yes"},
                                           ControlCookieCase{"CarriageReturnInValue", "a=2\rX-Injected: yes"},
                                           ControlCookieCase{"LineBreakInValue", "a=2\r\nX-Injected: yes"},
                                           ControlCookieCase{"LineFeedInName", "a\nX-Injected: yes=2"},
                                           ControlCookieCase{"Nul", QStringLiteral("a=2") + QChar(0)},
                                           ControlCookieCase{"Delete", QStringLiteral("a=2") + QChar(0x7F)},
                                           ControlCookieCase{"WithoutEquals", "a\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full domain refuses a new name but still lets an existing name be replaced. The length limit
// counts the whole text, since "c1=" plus kMaxCookieText characters is TooLong.
TEST(WeblingCookies, StoreHasACeiling) {
    CookieStore store;
    for (int i = 0; i < CookieStore::kMaxPerDomain; ++i)
        ASSERT_EQ(store.Store("one.test", QStringLiteral("c%1=v").arg(i)), CookieStore::Outcome::Added);
    EXPECT_EQ(store.Store("one.test", "extra=v"), CookieStore::Outcome::StoreFull);
    EXPECT_EQ(store.Store("one.test", "c0=new"), CookieStore::Outcome::Replaced);
    EXPECT_EQ(store.Store("one.test", "c1=" + QString(CookieStore::kMaxCookieText, u'x')),
              CookieStore::Outcome::TooLong);
    // Fills further domains until the store holds kMaxCookies in all; after that even a fresh
    // domain is StoreFull.
    for (int d = 1; store.Count() < CookieStore::kMaxCookies; ++d) {
        for (int i = 0; i < CookieStore::kMaxPerDomain && store.Count() < CookieStore::kMaxCookies; ++i)
            ASSERT_EQ(store.Store(QStringLiteral("d%1.test").arg(d), QStringLiteral("c%1=v").arg(i)),
                      CookieStore::Outcome::Added);
    }
    EXPECT_EQ(store.Store("fresh.test", "a=1"), CookieStore::Outcome::StoreFull);
    EXPECT_EQ(store.Count(), CookieStore::kMaxCookies);
}

// -------------------------------------------------------------- peer close

struct EarlyCase {
    const char* name;
    PeerClose how;
    bool headersDone;
    // 0 stands for a response that announced no length.
    qint64 contentLength;
    qint64 bodyBytes;
    bool early;
};

class EarlyClose : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(EarlyClose, IsAResetOrAnUnknownCloseBeforeTheAnnouncedEnd) {
    const EarlyCase& c = GetParam();
    EXPECT_EQ(ClosedEarly(c.how, c.headersDone, c.contentLength, c.bodyBytes), c.early);
}

// In these cases a reset is always early, and an orderly close never is. An unknown close is early
// only once the headers are done and a length was announced that the body has not reached: 10
// announced with 3 received is early, 10 of 10 or 6 over 2 is not.
INSTANTIATE_TEST_SUITE_P(
    Webling, EarlyClose,
    ::testing::Values(EarlyCase{"ResetMidBody", PeerClose::Reset, true, 10, 3, true},
                      EarlyCase{"ResetWithoutLength", PeerClose::Reset, true, 0, 3, true},
                      EarlyCase{"ResetInHeaders", PeerClose::Reset, false, 0, 20, true},
                      EarlyCase{"OrderlyShortBody", PeerClose::Orderly, true, 10, 3, false},
                      EarlyCase{"OrderlyWithoutLength", PeerClose::Orderly, true, 0, 3, false},
                      EarlyCase{"UnknownShortBody", PeerClose::Unknown, true, 10, 3, true},
                      EarlyCase{"UnknownWholeBody", PeerClose::Unknown, true, 10, 10, false},
                      EarlyCase{"UnknownLongerBody", PeerClose::Unknown, true, 2, 6, false},
                      EarlyCase{"UnknownWithoutLength", PeerClose::Unknown, true, 0, 3, false},
                      EarlyCase{"UnknownInHeaders", PeerClose::Unknown, false, 0, 20, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A TCP connection on 127.0.0.1, both ends in this process.
struct LoopbackPair {
    int client = -1;
    int server = -1;
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0, so bind takes any free port, and getsockname reads the chosen one back
        // into address for connect.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0)
                ::close(listener);
            // On any failure server stays -1, which the tests check before using the pair.
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // The listener is closed once the single connection is accepted; with a failed connect,
        // server also stays -1.
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~LoopbackPair() {
        for (int fd : {client, server}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    void CloseServer(bool reset) {
        if (reset) {
            // A linger time of zero makes close reset the connection instead of ending it in
            // order, which is the Reset case.
            const linger abortive{1, 0};
            ::setsockopt(server, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(std::exchange(server, -1));
    }
};

// Polls every 5 ms for up to 2 seconds and returns Unknown when no answer came by then.
PeerClose WaitForAnswer(const PeerCloseProbe& probe) {
    QDeadlineTimer deadline(2000);
    while (probe.Query() == PeerClose::Unknown && !deadline.hasExpired())
        QThread::msleep(5);
    return probe.Query();
}

struct ProbeCase {
    const char* name;
    bool reset;
    PeerClose expected;
};

class PeerCloseOnLoopback : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(PeerCloseOnLoopback, TellsAResetFromAnOrderlyClose) {
#ifndef Q_OS_LINUX
    GTEST_SKIP() << "only Linux tells a reset from an orderly close";
#endif
    LoopbackPair pair;
    ASSERT_GE(pair.server, 0);
    PeerCloseProbe probe;
    probe.Attach(pair.client);
    ASSERT_TRUE(probe.Attached());
    // Still connected: neither answer yet.
    EXPECT_EQ(probe.Query(), PeerClose::Unknown);
    ASSERT_EQ(::write(pair.server, "abc", 3), 3);
    // The three bytes stay unread in the client's buffer while the server end closes, in order or
    // by reset.
    pair.CloseServer(GetParam().reset);
    // The socket's own descriptor goes first, as Qt gives it up on a close.
    ::close(std::exchange(pair.client, -1));
    EXPECT_EQ(WaitForAnswer(probe), GetParam().expected);
    // After Release the probe holds nothing and can no longer tell.
    probe.Release();
    EXPECT_FALSE(probe.Attached());
    EXPECT_EQ(probe.Query(), PeerClose::Unknown);
}

INSTANTIATE_TEST_SUITE_P(Webling, PeerCloseOnLoopback,
                         ::testing::Values(ProbeCase{"Orderly", false, PeerClose::Orderly},
                                           ProbeCase{"Reset", true, PeerClose::Reset}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WeblingPeerClose, HoldsTheConnectionOpenUntilReleased) {
#ifndef Q_OS_LINUX
    GTEST_SKIP() << "the probe holds nothing outside Linux";
#endif
    LoopbackPair pair;
    ASSERT_GE(pair.server, 0);
    PeerCloseProbe probe;
    // The probe keeps a descriptor of its own for the connection, so closing the client's
    // descriptor does not end it.
    probe.Attach(pair.client);
    ::close(std::exchange(pair.client, -1));
    // The server sees no end while the probe holds the second descriptor...
    const timeval shortWait{0, 100 * 1000};
    ::setsockopt(pair.server, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    char byte = 0;
    // The 100 ms receive time-out makes read fail with -1 instead of waiting, which shows the
    // connection is still open.
    EXPECT_EQ(::read(pair.server, &byte, 1), -1);
    // ...and its end once the probe lets go.
    probe.Release();
    const timeval longWait{2, 0};
    ::setsockopt(pair.server, SOL_SOCKET, SO_RCVTIMEO, &longWait, sizeof longWait);
    // With the probe's descriptor released, the server reads 0: the end of the stream.
    EXPECT_EQ(::read(pair.server, &byte, 1), 0);
}

TEST(WeblingPeerClose, UnattachedProbeCannotTell) {
    PeerCloseProbe probe;
    EXPECT_FALSE(probe.Attached());
    EXPECT_EQ(probe.Query(), PeerClose::Unknown);
    // A negative descriptor leaves the probe unattached.
    probe.Attach(-1);
    EXPECT_FALSE(probe.Attached());
    EXPECT_EQ(probe.Query(), PeerClose::Unknown);
}

// -------------------------------------------------------------------- trace

TEST(WeblingTrace, LinesAreStampedAndTheLogIsCut) {
    TraceLog log;
    const QDateTime when(QDate(2024, 3, 9), QTime(14, 5, 7));
    log.Append("first", when);
    // Each line is stored as CRLF, then the stamp, then the text.
    EXPECT_EQ(log.Text(), QStringLiteral("\r\n") + TraceLog::Stamp(when) + QStringLiteral("first"));
    EXPECT_TRUE(TraceLog::Stamp(when).endsWith(QStringLiteral(" 14:05:07")));

    qsizetype longest = 0;
    bool cut = false;
    // 400 appends drive the log past kCutAbove more than once. Each cut leaves exactly kKeep
    // characters, the log never grows past kCutAbove, and the newest line stays at the end.
    for (int i = 0; i < 400; ++i) {
        const qsizetype before = log.Text().size();
        log.Append(QStringLiteral("line %1 of the trace").arg(i), when);
        longest = std::max(longest, log.Text().size());
        if (log.Text().size() < before) {
            cut = true;
            EXPECT_EQ(log.Text().size(), TraceLog::kKeep);
        }
    }
    EXPECT_TRUE(cut);
    EXPECT_LE(longest, TraceLog::kCutAbove);
    EXPECT_TRUE(log.Text().endsWith(QStringLiteral("line 399 of the trace")));
}

// ----------------------------------------------------------- Windows-1252

TEST(WeblingAnsi, EveryByteRoundTrips) {
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    const QString text = FromAnsi(all);
    ASSERT_EQ(text.size(), 256);
    // 0x80 maps to the euro sign and 0x9F to U+0178. 0x81, which Windows-1252 leaves unassigned,
    // maps to U+0081, and 0xE9 is the same as in Latin-1. This makes all 256 bytes survive the
    // round trip.
    EXPECT_EQ(text.at(0x80), QChar(0x20AC));
    EXPECT_EQ(text.at(0x9F), QChar(0x0178));
    EXPECT_EQ(text.at(0x81), QChar(0x0081));
    EXPECT_EQ(text.at(0xE9), QChar(0x00E9));
    EXPECT_EQ(ToAnsi(text), all);
}

TEST(WeblingAnsi, UnitsOutsideTheCodePageBecomeQuestionMarks) {
    // The euro sign goes back to 0x80. U+0100 has no byte and becomes "?", and the emoji is two
    // UTF-16 units, so it gives two.
    EXPECT_EQ(ToAnsi(QString::fromUtf8("a\u20ACb\u0100c\U0001F600")), QByteArray("a\x80"
                                                                                 "b?c??"));
    // U+0080 has no byte of its own, since 0x80 means the euro sign.
    EXPECT_EQ(ToAnsi(QString(QChar(0x0080))), QByteArray("?"));
}

// ----------------------------------------------------- argument conversion

using DavaDuvezi::CallStatus;

struct IntegerCase {
    const char* name;
    QVariant value;
    CallStatus status;
    qint16 result; // when Ok
    friend void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }
};

class IntegerConversion : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerConversion, FollowsCom) {
    const IntegerCase& c = GetParam();
    // A value no case expects, so a failed conversion that still wrote the target would show.
    qint16 out = 12345;
    EXPECT_EQ(ToInteger(c.value, out), c.status);
    if (c.status == CallStatus::Ok) {
        EXPECT_EQ(out, c.result);
    } else {
        EXPECT_EQ(out, 12345); // a failed conversion leaves the target alone
    }
}

// A missing argument gives 0, and the range is that of qint16. Halves round to even (2.5 gives 2,
// 3.5 gives 4), and true becomes -1 as in COM. Text is trimmed before it is read, while text that
// is no number and a list are type mismatches, and infinity overflows.
INSTANTIATE_TEST_SUITE_P(
    Webling, IntegerConversion,
    ::testing::Values(IntegerCase{"Missing", QVariant(), CallStatus::Ok, 0},
                      IntegerCase{"Int", QVariant(-32768), CallStatus::Ok, -32768},
                      IntegerCase{"IntTooLarge", QVariant(32768), CallStatus::Overflow, 0},
                      IntegerCase{"UnsignedTooLarge", QVariant(40000u), CallStatus::Overflow, 0},
                      IntegerCase{"HalfRoundsDown", QVariant(2.5), CallStatus::Ok, 2},
                      IntegerCase{"HalfRoundsUp", QVariant(3.5), CallStatus::Ok, 4},
                      IntegerCase{"TrueIsMinusOne", QVariant(true), CallStatus::Ok, -1},
                      IntegerCase{"TextWithSpaces", QVariant(QStringLiteral(" 8080 ")), CallStatus::Ok, 8080},
                      IntegerCase{"TextNotANumber", QVariant(QStringLiteral("abc")), CallStatus::TypeMismatch,
                                  0},
                      IntegerCase{"NotFinite", QVariant(qInf()), CallStatus::Overflow, 0},
                      IntegerCase{"List", QVariant(QVariantList{1}), CallStatus::TypeMismatch, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct BooleanCase {
    const char* name;
    QVariant value;
    CallStatus status;
    bool result;
    friend void PrintTo(const BooleanCase& c, std::ostream* os) { *os << c.name; }
};

class BooleanConversion : public ::testing::TestWithParam<BooleanCase> {};

TEST_P(BooleanConversion, FollowsCom) {
    const BooleanCase& c = GetParam();
    // Starts as the opposite of the expected result, so a conversion that writes nothing fails the
    // check.
    bool out = !c.result;
    EXPECT_EQ(ToBoolean(c.value, out), c.status);
    if (c.status == CallStatus::Ok) {
        EXPECT_EQ(out, c.result);
    }
}

// A missing argument is false and any non-zero number is true. "true" and "false" are read in any
// case once trimmed, and text that is a number counts as that number, so "0.5" is true; any other
// text is a type mismatch.
INSTANTIATE_TEST_SUITE_P(
    Webling, BooleanConversion,
    ::testing::Values(BooleanCase{"Missing", QVariant(), CallStatus::Ok, false},
                      BooleanCase{"MinusOne", QVariant(-1), CallStatus::Ok, true},
                      BooleanCase{"Zero", QVariant(0), CallStatus::Ok, false},
                      BooleanCase{"TrueInAnyCase", QVariant(QStringLiteral(" TRUE ")), CallStatus::Ok, true},
                      BooleanCase{"FalseText", QVariant(QStringLiteral("False")), CallStatus::Ok, false},
                      BooleanCase{"NumberText", QVariant(QStringLiteral("0.5")), CallStatus::Ok, true},
                      BooleanCase{"OtherText", QVariant(QStringLiteral("maybe")), CallStatus::TypeMismatch,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WeblingConversion, TextFromAnythingThatConverts) {
    EXPECT_EQ(ToText(QVariant()), QString());
    EXPECT_EQ(ToText(QVariant(42)), QStringLiteral("42"));
    EXPECT_EQ(ToText(QVariant(true)), QStringLiteral("true"));
    EXPECT_EQ(ToText(QVariant(QStringLiteral("as is"))), QStringLiteral("as is"));
    // A missing argument gives an empty text rather than no value; only a value that cannot become
    // text, such as a list, gives nullopt.
    EXPECT_FALSE(ToText(QVariant(QVariantList{1})).has_value());
}

// ----------------------------------------------------------- connectivity

struct ConnectionCase {
    const char* name;
    // nullopt stands for no network backend at all.
    std::optional<QNetworkInformation::Reachability> reachability;
    QNetworkInformation::TransportMedium medium;
    QList<InterfaceState> interfaces;
    bool connected;
    qint16 flags;
    QString interfaceName;
    friend void PrintTo(const ConnectionCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectionDecision : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionDecision, FollowsBackendThenInterfaces) {
    const ConnectionCase& c = GetParam();
    const ConnectionReport report = DecideConnection(c.reachability, c.medium, c.interfaces);
    EXPECT_EQ(report.connected, c.connected);
    EXPECT_EQ(report.flags, c.flags);
    EXPECT_EQ(report.name, c.interfaceName);
}

const InterfaceState kLoopback{"lo", true, true, false};
const InterfaceState kEthernet{"eth0", true, false, true};
const InterfaceState kLinkLocalOnly{"eth1", true, false, false};
const InterfaceState kDown{"wlan0", false, false, true};
using R = QNetworkInformation::Reachability;
using M = QNetworkInformation::TransportMedium;

// A backend that reports Online, Local or Disconnected decides connected on its own. Without a
// backend, or when it reports Unknown, the interfaces decide: eth0 counts, the down interface is
// passed over, and the one marked link-local only does not count. The name is the interface
// chosen, and it stays empty when only loopback is listed.
INSTANTIATE_TEST_SUITE_P(
    Webling, ConnectionDecision,
    ::testing::Values(
        ConnectionCase{"OnlineEthernet", R::Online, M::Ethernet, {kLoopback, kEthernet}, true, 0x42, "eth0"},
        ConnectionCase{"OnlineCellular", R::Online, M::Cellular, {kEthernet}, true, 0x41, "eth0"},
        ConnectionCase{"LocalOnly", R::Local, M::Ethernet, {kEthernet}, false, 0x40, "eth0"},
        ConnectionCase{"Disconnected", R::Disconnected, M::Unknown, {kLoopback}, false, 0, ""},
        ConnectionCase{"BackendOnlineWithoutNames", R::Online, M::WiFi, {kLoopback}, true, 0x02, ""},
        ConnectionCase{"NoBackendRoutableInterface",
                       std::nullopt,
                       M::Unknown,
                       {kLoopback, kDown, kEthernet},
                       true,
                       0x42,
                       "eth0"},
        ConnectionCase{
            "NoBackendLinkLocalOnly", std::nullopt, M::Unknown, {kLoopback, kLinkLocalOnly}, false, 0, ""},
        ConnectionCase{
            "UnknownReachabilityFallsBack", R::Unknown, M::Unknown, {kEthernet}, true, 0x42, "eth0"},
        ConnectionCase{"NothingAtAll", std::nullopt, M::Unknown, {}, false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
