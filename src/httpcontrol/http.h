#pragma once

#include "httpcontrol/typelib.h"
#include "httpcontrol/webling_global.h"

#include <QObject>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <memory>

namespace DavaDuvezi {

class HttpEvents;
class HttpPrivate;
class PropertyBag;

// The outcome of a call where a COM member would return a failure status.
enum class CallStatus {
    Ok,
    UnknownMember,   // no member with that dispatch id, or a put of a read-only property
    BadParamCount,   // too few or too many arguments
    TypeMismatch,    // an argument that cannot be converted to the parameter's type
    Overflow,        // a number out of range: an Integer argument, or Timeout x 1000 in OpenUrl,
                     // which a Timeout above 32 or below -32 (-33 and less) takes out of 16 bits
    InvalidArgument, // a Timeout of -1 to -32 in OpenUrl: the product fits, but the time-out
                     // timer refuses a negative interval
};

enum class InvokeKind { Method, PropertyGet, PropertyPut };

// The numbers that the Error event carries besides an HTTP status (the
// status itself, with the status line from its first space on; 404 "WIERD!"
// for a status line without a space). Each with its description:
enum ErrorNumber : qint16 {
    // "Invalid Header!!": the connection ended before the blank line.
    ERROR_INVALID_HEADER = 222,
    // "Time Out!": the time-out ran out (after Action 7).
    ERROR_TIME_OUT = 11111,
    // "LOOP!!!": a redirect beyond the 50th in a row, or a Location with more
    // than 50 "/" (after Action 7).
    ERROR_LOOP = 11112,
    // "Invalid Url": a URL that does not begin with "http://" or "https://",
    // holds a control character or a space, or names no host or an invalid
    // port; refused before anything was sent, and OpenUrl returns false.
    ERROR_INVALID_URL = 30001,
    // "Response header block larger than 64 KiB": past kMaxHeaderBytes.
    ERROR_HEADER_TOO_LARGE = 30002,
    // "Response body larger than 64 MiB": the body or its Content-Length
    // passed kMaxBodyBytes.
    ERROR_BODY_TOO_LARGE = 30003,
    // "Invalid Referer": a referer with a control character; refused like a URL.
    ERROR_INVALID_REFERER = 30004,
    // "Secure connection failed: " and the reason: no TLS library, a failed
    // handshake (Qt's text), or the server closing the connection before
    // encryption was established.
    ERROR_SECURE_CHANNEL = 30005,
    // A socket failure that has no Winsock number (Qt's unknown error, or one
    // of its proxy errors), with Qt's text for it.
    ERROR_SOCKET_OTHER = 30006,
    // "Connection reset by peer": the server reset the connection after it had
    // begun to answer, so what arrived is not reported as a page. Where the
    // system cannot tell a reset from an orderly close, a body shorter than
    // its Content-Length at the close carries this number too, with
    // "Connection closed before the whole body arrived".
    ERROR_CONNECTION_RESET = 10054,
    // Other socket failures carry the Winsock number of the same failure,
    // with Qt's text for it: 10061 connection refused, 11001 host not found,
    // 10060 timed out, 10050 network down, 10013 access denied, 10055 no
    // buffer space, 10048 address in use, 10049 address not available,
    // 10040 datagram too large, 10045 operation not supported, 10035 would
    // block, 10036 operation in progress, 10022 invalid operation.
};

// The Http control: fetches one URL at a time over HTTP (and, for "https://"
// URLs, over TLS) and reports every step to the attached event sinks.
//
// Everything runs on the thread that owns the instance and runs its event
// loop: the socket, the time-out timer and the events. No call blocks and no
// call throws; failures arrive as the Error event. A new OpenUrl abandons
// whatever was in progress.
//
// The public members are those of the interface _Http, declared in its slot
// order; a property's get and put are overloads of one name. Texts that the
// engine exchanges with a server are Windows-1252, one byte per character.
class WEBLING_EXPORT Http : public QObject {
    Q_OBJECT

public:
    // A response may not grow without limit: a header block or a body above
    // these ends the transfer with an Error.
    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 64 * 1024 * 1024;

    explicit Http(QObject* parent = nullptr);
    ~Http() override;

    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // 1. The trace: time-stamped lines, at most a few thousand characters.
    QString ViewTrace() const;
    // 2. Empties the cookie store and forgets the last referer and URL.
    void ClearCookies();
    // 3. Starts a transfer; a non-empty PostData makes it a POST. Returns
    // false after raising Error 30001 when the URL is refused. With a Timeout
    // outside 0 to 32 it returns false after building the request, sending
    // nothing and raising no Error, with *status Overflow for a Timeout above
    // 32 or below -32 and InvalidArgument for -1 to -32.
    bool OpenUrl(const QString& sUrl, const QString& sReferer = QString(),
                 const QString& PostData = QString(), CallStatus* status = nullptr);
    // 4. Sets the User-Agent; an empty text picks one of ten at random.
    void SetUserAgent(const QString& NewAgent = QString());
    // 5. Abandons the transfer and raises Action 7. Always an empty variant.
    QVariant Cancel();
    // 6, 7. Send requests in the absolute form a proxy expects.
    bool UseProxy() const;
    void UseProxy(bool bNewValue);
    // 8. The header block of the last response, without the blank line.
    QString DataHeader() const;
    // 9. Everything received for the current request.
    QString TotalData() const;
    // 10. The body of the last processed response.
    QString HtmlData() const;
    // 11, 12. The proxy host: with UseProxy, plain HTTP requests go there.
    QString ProxyHost() const;
    void ProxyHost(const QString& sNewValue);
    // 13, 14. Above 0, the port of every plain HTTP connection whose URL
    // names none.
    qint16 ProxyPort() const;
    void ProxyPort(qint16 iNewValue);
    // 15, 16. Time-out in whole seconds, 0 (none) to 32; read by OpenUrl.
    void Timeout(qint16 iNewValue);
    qint16 Timeout() const;
    // 17. Whether the system has an internet connection: the flags word goes
    // to eConnectionInfo and the connecting interface's name, when one is
    // known, to sConnectionName (which otherwise keeps its text).
    bool InternetConnected();
    bool InternetConnected(qint16& eConnectionInfo);
    bool InternetConnected(qint16& eConnectionInfo, QString& sConnectionName);

    // Late binding: calls the member with this dispatch id. Arguments are
    // positional in declaration order; a missing or invalid QVariant stands
    // for a missing optional argument (the empty text, the Integer 0). Values
    // are converted as COM would (text to number and back, numbers to
    // Boolean); Integers must fit 16 bits. By-reference results
    // (InternetConnected's two) are written back into args. On failure the
    // result is an invalid QVariant and *status says why.
    QVariant Invoke(qint32 dispId, InvokeKind kind, QVariantList& args, CallStatus* status = nullptr);
    // The same for a method call or, for a property, a get without arguments
    // and a put with one.
    QVariant Invoke(qint32 dispId, const QVariantList& args = QVariantList(), CallStatus* status = nullptr);
    // The dispatch id of a member name in any letter case, DISPID_UNKNOWN if none.
    static qint32 GetIDOfName(const QString& name);

    // Attaches or detaches an event sink; several may be attached, each gets
    // every event in the order attached. The control does not own them.
    void Advise(HttpEvents* sink);
    void Unadvise(HttpEvents* sink);

    // The container's property store: reads UseProxy, ProxyHost, ProxyPort,
    // Timeout in that order (defaults false, empty, 0, 20 for missing or
    // unreadable values); writes them lower-cased, leaving out UseProxy when
    // false, ProxyHost when empty and Timeout when 20.
    void ReadProperties(const PropertyBag& bag);
    void WriteProperties(PropertyBag& bag) const;

    // The container resizes the control: it always keeps the size of its
    // face, whatever was asked (twips).
    QSize Resize(const QSize& requestedTwips) const;

    // How many instances exist in the process.
    static int LiveInstances();

private:
    // The engine and the control's state; http_p.h.
    friend class HttpPrivate;
    std::unique_ptr<HttpPrivate> d;
};

} // namespace DavaDuvezi
