/*
 * Parses HTTP URL text with plain string searches instead of a URL parser. The scheme tests look
 * only at the start of the text. Host and request target come from the text with its schemes
 * removed, cut at its first slash. SplitHostPort turns host text into an Endpoint with a checked
 * port. The control-character checks decide whether a URL may be written into a request unchanged.
 */
#include "httpcontrol/urlroutines.h"

namespace webling {
namespace {

const QString kHttp = QStringLiteral("http://");
const QString kHttps = QStringLiteral("https://");

QString StripSchemes(QString rest) {
    qsizetype at = rest.indexOf(kHttp);
    if (at >= 0)
        rest.remove(at, kHttp.size());
    at = rest.indexOf(kHttps);
    if (at >= 0)
        rest.remove(at, kHttps.size());
    return rest;
}

} // namespace

bool IsHttpUrl(const QString& url) {
    return url.startsWith(kHttp) || url.startsWith(kHttps);
}

bool IsHttpsUrl(const QString& url) {
    return url.startsWith(kHttps);
}

QString GetUrlHost(const QString& url) {
    const QString rest = StripSchemes(url);
    const qsizetype slash = rest.indexOf(u'/');
    return slash < 0 ? rest : rest.left(slash);
}

QString GetRequestTarget(const QString& url, bool absoluteForm) {
    const QString rest = StripSchemes(url);
    const qsizetype slash = rest.indexOf(u'/');
    const QString target = slash < 0 ? QStringLiteral("/") : rest.mid(slash);
    if (absoluteForm)
        return kHttp + GetUrlHost(url) + target;
    return target;
}

QString GetCookieDomain(const QString& url) {
    QString rest = url.startsWith(kHttp) ? url.mid(kHttp.size()) : url;
    const qsizetype slash = rest.indexOf(u'/');
    if (slash < 0)
        return rest;
    const qsizetype dot = slash > 0 ? rest.lastIndexOf(u'.', slash - 1) : -1;
    if (dot < 0)
        return rest;
    qsizetype start = 0;
    for (qsizetype i = dot - 1; i >= 0; --i) {
        const QChar c = rest.at(i);
        if (c == u'.' || c == u'/' || c == u'\\') {
            start = i + 1;
            break;
        }
    }
    return rest.mid(start, slash - start);
}

std::optional<Endpoint> SplitHostPort(const QString& hostText, quint16 defaultPort) {
    QString host;
    QString portText;
    // "[::1]:8080" gives host "::1" and port 8080, while text after "]" that does not start with
    // ":" is refused.
    if (hostText.startsWith(u'[')) {
        const qsizetype close = hostText.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        host = hostText.mid(1, close - 1);
        const QString after = hostText.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(u':'))
                return std::nullopt;
            portText = after.mid(1);
        }
    } else if (hostText.count(u':') == 1) {
        const qsizetype colon = hostText.indexOf(u':');
        host = hostText.left(colon);
        portText = hostText.mid(colon + 1);
    } else {
        // No port, or a bare IPv6 address that cannot carry one.
        host = hostText;
    }
    if (host.isEmpty())
        return std::nullopt;
    quint16 port = defaultPort;
    if (!portText.isEmpty()) {
        // Allowing at most five digits keeps value well inside int before the range check; "99999"
        // still fails that check, and "example.com:" keeps the default port.
        if (portText.size() > 5)
            return std::nullopt;
        int value = 0;
        for (QChar c : portText) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            value = value * 10 + (c.unicode() - u'0');
        }
        if (value < 1 || value > 65535)
            return std::nullopt;
        port = static_cast<quint16>(value);
    }
    return Endpoint{host, port};
}

bool HasControlCharacters(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    }
    return false;
}

bool CanStandInRequestLine(const QString& url) {
    return !HasControlCharacters(url) && !url.contains(u' ');
}

} // namespace webling
