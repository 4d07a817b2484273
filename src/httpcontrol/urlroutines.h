#pragma once

#include <QString>
#include <optional>

namespace webling {

// True when the URL begins with "http://" or "https://" (letter case counts).
bool IsHttpUrl(const QString& url);

// True when the URL begins with "https://"; such a URL is fetched over TLS.
bool IsHttpsUrl(const QString& url);

// The host text of the URL as the Host line carries it, port suffix included.
// The first "http://" is removed wherever it stands, then the first "https://".
QString GetUrlHost(const QString& url);

// The request target: the path from the first "/" after the host (query and
// fragment as written), or "/" when there is none. With absoluteForm the
// target is "http://" + host + path, the form a proxy expects.
QString GetRequestTarget(const QString& url, bool absoluteForm);

// The simplified domain under which the cookies of a URL are kept: the last
// two dot-separated labels of the host in the usual case.
QString GetCookieDomain(const QString& url);

// Where a connection goes.
struct Endpoint {
    QString host;
    quint16 port = 0;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". An empty port text means
// the default. Returns nothing for an empty host or a port that is not a
// number from 1 to 65535, so that the caller can refuse the URL at once.
std::optional<Endpoint> SplitHostPort(const QString& hostText, quint16 defaultPort);

// True when the text holds a character below 0x20 or DEL: such a text would
// break the request's lines apart if it went into one.
bool HasControlCharacters(const QString& text);

// True when the URL can go into a request line and a Host line as it is: no
// control character and no space (a space would end the target early and
// leave the rest to be read as the protocol version). Nothing is escaped.
bool CanStandInRequestLine(const QString& url);

} // namespace webling
