// The request/response engine: a transfer from OpenUrl to the event that ends
// it, driven by the events of the socket layer and the time-out.

#include "httpcontrol/ansi.h"
#include "httpcontrol/http_p.h"
#include "httpcontrol/logging.h"
#include "httpcontrol/request.h"
#include "httpcontrol/response.h"
#include "httpcontrol/socketlayer.h"
#include "httpcontrol/urlroutines.h"

#include <QRandomGenerator>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace DavaDuvezi {
namespace {

const QString kCrLf = QStringLiteral("\r\n");

// Pages that never become the referer of later requests: a portal's
// click-tracking redirector and a search engine's logging beacon, which
// would otherwise be announced to the next site as where the user came from.
const QStringList kExcludedReferers = {
    QStringLiteral("rd.yahoo.com/"),
    QStringLiteral("www.google.com/gen_204"),
};

bool IsExcludedReferer(const QString& url) {
    return std::any_of(kExcludedReferers.begin(), kExcludedReferers.end(),
                       [&](const QString& fragment) { return url.contains(fragment); });
}

// A text for the trace with its control characters shown as "?", so that a
// refused value cannot break the trace's lines either.
QString MaskControlCharacters(QString text) {
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u'?';
    }
    return text;
}

bool IsBlank(const QByteArray& data) {
    return std::all_of(data.begin(), data.end(), [](char c) { return c == ' '; });
}

qint32 ClampToLong(double value) {
    if (value >= double(std::numeric_limits<qint32>::max()))
        return std::numeric_limits<qint32>::max();
    if (value <= double(std::numeric_limits<qint32>::min()))
        return std::numeric_limits<qint32>::min();
    return static_cast<qint32>(value);
}

} // namespace

// ---------------------------------------------------------------- members

bool HttpPrivate::OpenUrl(const QString& sUrl, const QString& sReferer, const QString& PostData,
                          CallStatus* status) {
    if (status)
        *status = CallStatus::Ok;
    // A handler of this line may cancel or start another transfer: this call
    // replaces whatever is in progress anyway, so only the control's end stops it.
    const std::weak_ptr<int> alive = life;
    if (!AddTrace(QStringLiteral("OpenURL(") + sUrl + u',' + sReferer + u')') && alive.expired())
        return false;
    CurrentUrl = sUrl;
    PostBody = PostData;
    ResetTransfer();

    // A control character or a space would let the URL (which may come from
    // a server's Location) break the request line or the request's lines.
    if (!webling::IsHttpUrl(sUrl) || !webling::CanStandInRequestLine(sUrl))
        return RefuseUrl(ERROR_INVALID_URL, QStringLiteral("Invalid Url"));
    if (webling::HasControlCharacters(sReferer))
        return RefuseUrl(ERROR_INVALID_REFERER, QStringLiteral("Invalid Referer"));

    const bool secure = webling::IsHttpsUrl(sUrl);
    RequestHost = webling::GetUrlHost(sUrl);
    // The host text keeps its port for the Host line; the connection needs
    // them apart. An https URL always goes straight to its host over TLS,
    // since a proxy reached in plain text would see the request.
    std::optional<webling::Endpoint> endpoint;
    const quint16 plainPort = ProxyPort > 0 ? quint16(ProxyPort) : quint16(80);
    if (secure)
        endpoint = webling::SplitHostPort(RequestHost, 443);
    else if (UseProxy && !ProxyHost.isEmpty())
        endpoint = webling::SplitHostPort(ProxyHost, plainPort);
    else
        endpoint = webling::SplitHostPort(RequestHost, plainPort);
    RequestPort = endpoint ? endpoint->port : 0;
    RequestTarget = webling::GetRequestTarget(sUrl, UseProxy && !secure);

    if (UserAgent.isEmpty() && !SetUserAgent(QString::fromLatin1(webling::kDefaultUserAgent)))
        return false;
    QString request = PostData.isEmpty() ? webling::BuildGetRequest(UserAgent)
                                         : webling::BuildPostRequest(UserAgent, PostData.size());
    request = webling::FillRequestTemplate(request, RequestTarget, RequestHost);
    if (!sReferer.isEmpty())
        request += QStringLiteral("Referer: ") + sReferer + kCrLf;
    const QString cookies = Cookies.HeaderFor(webling::GetCookieDomain(sUrl));
    if (!cookies.isEmpty())
        request += QStringLiteral("Cookie: ") + cookies + kCrLf;
    request += kCrLf;
    RequestText = request;
    if (!cookies.isEmpty() && !AddTrace(QStringLiteral("Sending Back Cookie(s): ") + cookies))
        return false;

    // The interval is a 16-bit product, so a Timeout above 32 cannot be armed.
    const int interval = int(Timeout) * 1000;
    const bool overflow =
        interval > std::numeric_limits<qint16>::max() || interval < std::numeric_limits<qint16>::min();
    if (overflow || interval < 0) {
        qCWarning(webling::lcWebling).nospace()
            << "OpenUrl failed for " << sUrl.left(200) << ": Timeout " << Timeout
            << " gives no valid time-out interval (0 to 32 seconds are allowed)";
        if (status)
            *status = overflow ? CallStatus::Overflow : CallStatus::InvalidArgument;
        return false;
    }
    tmrOut->setInterval(interval);
    if (interval > 0)
        tmrOut->start();

    if (!endpoint)
        return RefuseUrl(ERROR_INVALID_URL, QStringLiteral("Invalid Url"));
    if (secure && !QSslSocket::supportsSsl()) {
        return RefuseUrl(ERROR_SECURE_CHANNEL,
                         QStringLiteral("Secure connection failed: no TLS library is available"));
    }
    Winsock1->Connect(*endpoint, secure);
    return true;
}

bool HttpPrivate::SetUserAgent(const QString& NewAgent) {
    if (NewAgent.isEmpty()) {
        const double r = QRandomGenerator::global()->generateDouble();
        const auto& table = webling::UserAgentTable();
        UserAgent = table.at(std::clamp(int(r * 10), 0, int(table.size()) - 1));
    } else {
        UserAgent = NewAgent;
    }
    return AddTrace(QStringLiteral("UserAgent = ") + UserAgent);
}

bool HttpPrivate::ClearCookies() {
    Cookies.Clear();
    LastReferer.clear();
    CurrentUrl.clear();
    return AddTrace(QStringLiteral("Cookies/Referrers Cleared..."));
}

bool HttpPrivate::CancelTransfer() {
    ResetTransfer();
    return RaiseAction(ACTION_USER_CANCEL, QStringLiteral("Action Cancelled"));
}

// ---------------------------------------------------------------- engine

void HttpPrivate::ResetTransfer() {
    tmrOut->stop();
    Winsock1->Close();
    TotalData.clear();
    HeadersDone = false;
    ContentLength = 0;
    BodyBytes = 0;
    headerEnd = -1;
    scanFrom = 0;
    ++generation;
}

bool HttpPrivate::FailTransfer(qint16 number, const QString& description) {
    ResetTransfer();
    return RaiseError(number, description, Failure::Refused);
}

// Its result is OpenUrl's: false, whatever the handlers did.
bool HttpPrivate::RefuseUrl(qint16 number, const QString& description) {
    tmrOut->stop();
    static_cast<void>(RaiseError(number, description, Failure::Refused));
    return false;
}

bool HttpPrivate::OnSocketConnect() {
    if (!AddTrace(QStringLiteral("Connected to host...")))
        return false;
    Winsock1->SendData(webling::ToAnsi(RequestText));
    return true;
}

bool HttpPrivate::OnSendComplete() {
    return RaiseAction(ACTION_REQUEST_SENT, QStringLiteral("Request sent"));
}

bool HttpPrivate::OnDataArrival(const QByteArray& piece) {
    TotalData += piece;
    BodyBytes += piece.size();

    if (HeadersDone) {
        if (BodyBytes > Http::kMaxBodyBytes)
            return FailTransfer(ERROR_BODY_TOO_LARGE, QStringLiteral("Response body larger than 64 MiB"));
        if (ContentLength > 0) {
            const double percent = double(BodyBytes) / double(ContentLength) * 100.0;
            // nearbyint rounds a value exactly halfway to the even neighbour.
            if (!RaiseProgress(ClampToLong(std::nearbyint(percent))))
                return false;
        }
        if (BodyBytes != ContentLength)
            return true;
        if (!RaiseAction(ACTION_FILE_TRANSFER_COMPLETE, QStringLiteral("Download complete")))
            return false;
        return Finish();
    }

    const qsizetype end = webling::FindHeaderEnd(TotalData, scanFrom);
    if (end < 0) {
        // The blank line may straddle this piece and the next.
        scanFrom = std::max<qsizetype>(0, TotalData.size() - 3);
        if (TotalData.size() - 3 > Http::kMaxHeaderBytes)
            return FailTransfer(ERROR_HEADER_TOO_LARGE,
                                QStringLiteral("Response header block larger than 64 KiB"));
        return true;
    }
    if (end > Http::kMaxHeaderBytes)
        return FailTransfer(ERROR_HEADER_TOO_LARGE,
                            QStringLiteral("Response header block larger than 64 KiB"));
    HeadersDone = true;
    headerEnd = end;
    if (!RaiseAction(ACTION_HEADERS_RECEIVED, QStringLiteral("Data headers received")))
        return false;
    // 1-based, the blank line is at end + 1 and the body begins 4 later.
    BodyBytes -= (end + 1) + 3;
    DataHeader = webling::FromAnsi(QByteArrayView(TotalData).first(end));
    const int status = webling::GetStatusCode(DataHeader);
    if (status == 100 && !PostBody.isEmpty())
        Winsock1->SendData(webling::ToAnsi(PostBody + kCrLf));
    if (webling::StatusAwaitsBody(status)) {
        const qint64 announced =
            webling::LeadingNumber(webling::GetHeaderValue(DataHeader, QStringLiteral("Content-Length")));
        if (announced > Http::kMaxBodyBytes || BodyBytes > Http::kMaxBodyBytes)
            return FailTransfer(ERROR_BODY_TOO_LARGE, QStringLiteral("Response body larger than 64 MiB"));
        ContentLength = qint32(announced);
        return true;
    }
    return Finish();
}

bool HttpPrivate::Finish() {
    Winsock1->Close();
    if (!RaiseAction(ACTION_DISCONNECTED, QStringLiteral("Disconnected from server")))
        return false;
    return ProcessResponse();
}

bool HttpPrivate::OnSocketClose(webling::PeerClose how) {
    if (!IsBlank(TotalData) && webling::ClosedEarly(how, HeadersDone, ContentLength, BodyBytes)) {
        // Part of the answer is lost: a failure, not a page.
        tmrOut->stop();
        Winsock1->Close();
        return RaiseError(ERROR_CONNECTION_RESET,
                          how == webling::PeerClose::Reset
                              ? QStringLiteral("Connection reset by peer")
                              : QStringLiteral("Connection closed before the whole body arrived"),
                          Failure::Routine);
    }
    if (!AddTrace(QStringLiteral("Connection to host closed...")))
        return false;
    if (IsBlank(TotalData)) {
        // Nothing came: the time-out, if armed, still decides.
        Winsock1->Close();
        return true;
    }
    tmrOut->stop();
    if (!RaiseAction(ACTION_FILE_TRANSFER_COMPLETE, QStringLiteral("Download complete")))
        return false;
    Winsock1->Close();
    if (!RaiseAction(ACTION_DISCONNECTED, QStringLiteral("Disconnected from server")))
        return false;
    return ProcessResponse();
}

bool HttpPrivate::OnSocketError(qint16 number, const QString& description) {
    tmrOut->stop();
    // A secure channel that fails may be an attack on it; the rest is the
    // network's everyday trouble.
    return RaiseError(number, description,
                      number == ERROR_SECURE_CHANNEL ? Failure::Refused : Failure::Routine);
}

bool HttpPrivate::OnTimeOut() {
    if (!CancelTransfer())
        return false;
    tmrOut->stop();
    return RaiseError(ERROR_TIME_OUT, QStringLiteral("Time Out!"), Failure::Routine);
}

bool HttpPrivate::ProcessResponse() {
    const qsizetype end = HeadersDone ? headerEnd : webling::FindHeaderEnd(TotalData, scanFrom);
    if (end < 0) {
        tmrOut->stop();
        return RaiseError(ERROR_INVALID_HEADER, QStringLiteral("Invalid Header!!"), Failure::Refused);
    }
    const QString header = webling::FromAnsi(QByteArrayView(TotalData).first(end));
    HtmlData = webling::FromAnsi(QByteArrayView(TotalData).sliced(end + 4));

    const QStringList cookies = webling::GetSetCookieTexts(header);
    for (const QString& cookie : cookies) {
        if (!StoreCookie(webling::GetCookieDomain(CurrentUrl), cookie))
            return false;
    }

    const int status = webling::GetStatusCode(header);
    switch (status) {
    case 200:
    case 202:
        RedirectCount = 0;
        if (!IsExcludedReferer(CurrentUrl))
            LastReferer = CurrentUrl;
        tmrOut->stop();
        return RaiseFileLoaded();
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
        if (!AddTrace(QStringLiteral("Redirect Request!")))
            return false;
        return FollowRedirect(header);
    case 100:
        return true;
    default: {
        RedirectCount = 0;
        tmrOut->stop();
        const QString text = webling::GetStatusText(header);
        // A status line without a space is no answer of HTTP at all.
        const bool malformed = !header.left(header.indexOf(kCrLf)).contains(u' ');
        return RaiseError(qint16(status), text, malformed ? Failure::Refused : Failure::Routine);
    }
    }
}

bool HttpPrivate::StoreCookie(const QString& domain, const QString& text) {
    if (!AddTrace(QStringLiteral("Got New Cookie for Domain (") + domain + QStringLiteral(") = ") + text))
        return false;
    QString content = text;
    if (!RaiseGotCookie(content))
        return false;
    switch (Cookies.Store(domain, content)) {
    case webling::CookieStore::Outcome::ControlCharacters: {
        // Sent back, a CR or LF would start a header line of the server's choosing.
        const QString shown = MaskControlCharacters(content.left(64));
        qCWarning(webling::lcWebling).nospace() << "Cookie not stored, control characters: " << shown;
        return AddTrace(QStringLiteral("Cookie Not Stored, Control Characters: ") + shown);
    }
    case webling::CookieStore::Outcome::StoreFull:
        qCInfo(webling::lcWebling).nospace() << "Cookie not stored, too many cookies: " << content.left(64);
        return AddTrace(QStringLiteral("Cookie Not Stored, Too Many Cookies: ") + content);
    case webling::CookieStore::Outcome::TooLong:
        qCInfo(webling::lcWebling).nospace() << "Cookie not stored, too long: " << content.left(64);
        return AddTrace(QStringLiteral("Cookie Not Stored, Too Long: ") + content.left(64));
    default:
        return true;
    }
}

bool HttpPrivate::FollowRedirect(const QString& header) {
    RedirectCount += 1;
    const QString location = webling::GetHeaderValue(header, QStringLiteral("Location"));
    if (location.count(u'/') > 50 || RedirectCount > 50) {
        tmrOut->stop();
        if (!CancelTransfer())
            return false;
        return RaiseError(ERROR_LOOP, QStringLiteral("LOOP!!!"), Failure::Refused);
    }
    // An https Location stays https; glued behind "http://" it would be
    // fetched in plain text.
    const bool absolute =
        location.contains(QLatin1String("http://")) || location.startsWith(QLatin1String("https://"));
    const QString target = absolute ? location : QStringLiteral("http://") + location;
    if (!RaiseAction(ACTION_REDIRECT, QStringLiteral("Redirecting to ") + target))
        return false;
    const QString referer = LastReferer;
    if (!AddTrace(QStringLiteral("Redirecting to: ") + target + QStringLiteral("-Ref: ") + referer))
        return false;
    // A refused target reports itself with its own Error.
    OpenUrl(target, referer, QString(), nullptr);
    return true;
}

} // namespace DavaDuvezi
