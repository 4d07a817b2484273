/*
 * Builds the header text of the control's requests: a GET or a POST template that carries
 * placeholders, which FillRequestTemplate then replaces with the real target and host. Each header
 * line ends in CR LF. The blank line that closes a header block is part of neither template.
 */
#include "httpcontrol/request.h"

namespace webling {
namespace {

constexpr char kAccept[] = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
                           "application/vnd.ms-powerpoint, application/vnd.ms-excel, application/msword, "
                           "application/x-comet, */*\r\n";

} // namespace

const QStringList& UserAgentTable() {
    // A function-local static: it is built once on the first call, with initialisation that C++11
    // makes thread-safe, and the same list is returned by reference every time.
    static const QStringList table = {
        QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.0; Windows 98; DigExt)"),
        QStringLiteral("Mozilla/4.76 [en] (Win98; U)"),
        QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 4.0)"),
        QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)"),
        QStringLiteral("Mozilla/4.7 [en] (Win98; U)"),
        QStringLiteral("Mozilla/4.0 (compatible; MSIE 4.01; Windows 98)"),
        QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"),
        QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)"),
        QStringLiteral("Mozilla/4.7 [en] (WinNT; I)"),
        QStringLiteral("Mozilla/4.0 (compatible; MSIE 5.0; Windows NT)"),
    };
    return table;
}

QString BuildGetRequest(const QString& userAgent) {
    // The GET uses HTTP/1.0 with Proxy-Connection: Close. The user agent is inserted as given,
    // between "User-Agent: " and CR LF.
    return QStringLiteral("GET ") + QLatin1String(kTargetPlaceholder) + QStringLiteral(" HTTP/1.0\r\n") +
           QLatin1String(kAccept) + QStringLiteral("Accept-Language: en\r\n") +
           QStringLiteral("Cache-Control: no-cache\r\n") + QStringLiteral("Proxy-Connection: Close\r\n") +
           QStringLiteral("User-Agent: ") + userAgent + QStringLiteral("\r\n") + QStringLiteral("Host: ") +
           QLatin1String(kHostPlaceholder) + QStringLiteral("\r\n");
}

QString BuildPostRequest(const QString& userAgent, qsizetype postLength) {
    // The POST uses HTTP/1.1 and asks for Keep-Alive. It declares a Content-Length of postLength
    // together with chunked transfer encoding.
    return QStringLiteral("POST ") + QLatin1String(kTargetPlaceholder) + QStringLiteral(" HTTP/1.1\r\n") +
           QLatin1String(kAccept) + QStringLiteral("Accept-Language: en-us\r\n") +
           QStringLiteral("Cache-Control: no-cache\r\n") +
           QStringLiteral("Content-Type: application/x-www-form-urlencoded\r\n") +
           QStringLiteral("Content-Length: ") + QString::number(postLength) + QStringLiteral("\r\n") +
           QStringLiteral("Connection: Keep-Alive\r\n") + QStringLiteral("Transfer-Encoding: chunked\r\n") +
           QStringLiteral("User-Agent: ") + userAgent + QStringLiteral("\r\n") + QStringLiteral("Host: ") +
           QLatin1String(kHostPlaceholder) + QStringLiteral("\r\n");
}

// The request is taken by value, so the caller's template is left unchanged. The target is
// replaced first, so any host placeholder text inside the target is then replaced with the host as
// well.
QString FillRequestTemplate(QString request, const QString& target, const QString& host) {
    request.replace(QLatin1String(kTargetPlaceholder), target);
    request.replace(QLatin1String(kHostPlaceholder), host);
    return request;
}

} // namespace webling
