#include "httpcontrol/http.h"

#include "httpcontrol/ansi.h"
#include "httpcontrol/connectivity.h"
#include "httpcontrol/cookiestore.h"
#include "httpcontrol/httpevents.h"
#include "httpcontrol/peerclose.h"
#include "httpcontrol/propertybag.h"
#include "httpcontrol/request.h"
#include "httpcontrol/response.h"
#include "httpcontrol/tracelog.h"
#include "httpcontrol/urlroutines.h"

#include <QDateTime>
#include <QMetaType>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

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

// Qt reads at most this much ahead of the engine, so a flooding server
// cannot make the socket buffer grow while the engine is busy.
constexpr qint64 kSocketReadBuffer = 1024 * 1024;

std::atomic<int> gLiveInstances{0};

// The engine's socket knows while one of its signals is being handled: a
// handler may destroy the control, and a socket must not be deleted in the
// middle of its own emission (Qt touches it afterwards).
class EngineSocket : public QSslSocket {
public:
    using QSslSocket::QSslSocket;
    int busy = 0;
};

// Wraps a handler of a socket signal so that the socket counts as busy.
template <typename Handler> auto WhileBusy(EngineSocket* socket, Handler handler) {
    return [socket, handler](auto&&... args) {
        ++socket->busy;
        handler(std::forward<decltype(args)>(args)...);
        --socket->busy;
    };
}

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

qint16 SocketErrorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return 10061;
    case QAbstractSocket::RemoteHostClosedError:
        return 10054;
    case QAbstractSocket::HostNotFoundError:
        return 11001;
    case QAbstractSocket::SocketAccessError:
        return 10013;
    case QAbstractSocket::SocketResourceError:
        return 10055;
    case QAbstractSocket::SocketTimeoutError:
        return 10060;
    case QAbstractSocket::DatagramTooLargeError:
        return 10040;
    case QAbstractSocket::NetworkError:
        return 10050;
    case QAbstractSocket::AddressInUseError:
        return 10048;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return 10049;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return 10045;
    case QAbstractSocket::TemporaryError:
        return 10035;
    case QAbstractSocket::UnfinishedSocketOperationError:
        return 10036;
    case QAbstractSocket::OperationError:
        return 10022;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return ERROR_SECURE_CHANNEL;
    default:
        return ERROR_SOCKET_OTHER;
    }
}

// Conversions of late-bound arguments, as COM coerces a VARIANT.
std::optional<QString> ToText(const QVariant& value) {
    if (!value.isValid())
        return QString();
    if (value.metaType() == QMetaType::fromType<QString>())
        return value.toString();
    QVariant copy = value;
    if (copy.convert(QMetaType::fromType<QString>()))
        return copy.toString();
    return std::nullopt;
}

CallStatus ToInteger(const QVariant& value, qint16& out) {
    if (!value.isValid()) {
        out = 0;
        return CallStatus::Ok;
    }
    double number = 0;
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        number = value.toBool() ? -1 : 0;
        break;
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UInt: {
        const qulonglong u = value.toULongLong();
        if (u > 32767)
            return CallStatus::Overflow;
        number = double(u);
        break;
    }
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        number = double(value.toLongLong());
        break;
    case QMetaType::QString: {
        bool ok = false;
        number = value.toString().trimmed().toDouble(&ok);
        if (!ok)
            return CallStatus::TypeMismatch;
        break;
    }
    default: {
        bool ok = false;
        number = value.toDouble(&ok);
        if (!ok)
            return CallStatus::TypeMismatch;
        break;
    }
    }
    if (!std::isfinite(number))
        return CallStatus::Overflow;
    // Like COM, a fraction rounds half to even.
    number = std::nearbyint(number);
    if (number < -32768 || number > 32767)
        return CallStatus::Overflow;
    out = static_cast<qint16>(number);
    return CallStatus::Ok;
}

CallStatus ToBoolean(const QVariant& value, bool& out) {
    if (!value.isValid()) {
        out = false;
        return CallStatus::Ok;
    }
    if (value.metaType() == QMetaType::fromType<bool>()) {
        out = value.toBool();
        return CallStatus::Ok;
    }
    if (value.metaType() == QMetaType::fromType<QString>()) {
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
            out = true;
            return CallStatus::Ok;
        }
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
            out = false;
            return CallStatus::Ok;
        }
        bool ok = false;
        const double number = text.toDouble(&ok);
        if (!ok)
            return CallStatus::TypeMismatch;
        out = number != 0;
        return CallStatus::Ok;
    }
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok)
        return CallStatus::TypeMismatch;
    out = number != 0;
    return CallStatus::Ok;
}

struct MemberName {
    const char* name;
    qint32 dispId;
    bool property;
};

constexpr MemberName kMembers[] = {
    {"ViewTrace", DISPID_VIEWTRACE, false},
    {"ClearCookies", DISPID_CLEARCOOKIES, false},
    {"OpenUrl", DISPID_OPENURL, false},
    {"SetUserAgent", DISPID_SETUSERAGENT, false},
    {"Cancel", DISPID_CANCEL, false},
    {"UseProxy", DISPID_USEPROXY, true},
    {"DataHeader", DISPID_DATAHEADER, true},
    {"TotalData", DISPID_TOTALDATA, true},
    {"HtmlData", DISPID_HTMLDATA, true},
    {"ProxyHost", DISPID_PROXYHOST, true},
    {"ProxyPort", DISPID_PROXYPORT, true},
    {"Timeout", DISPID_TIMEOUT, true},
    {"InternetConnected", DISPID_INTERNETCONNECTED, false},
};

bool IsPropertyId(qint32 dispId) {
    return std::any_of(std::begin(kMembers), std::end(kMembers),
                       [&](const MemberName& m) { return m.dispId == dispId && m.property; });
}

} // namespace

class HttpPrivate {
public:
    // Public properties.
    bool UseProxy = false;
    QString ProxyHost;
    qint16 ProxyPort = 0;
    qint16 Timeout = 0;
    QString DataHeader;
    QByteArray TotalData;
    QString HtmlData;

    // The transfer.
    QString CurrentUrl;
    QString PostBody;
    QString RequestHost;
    qint32 RequestPort = 0;
    QString RequestTarget;
    QString RequestText;
    QString UserAgent;
    bool HeadersDone = false;
    qint32 ContentLength = 0;
    qint64 BodyBytes = 0;
    qint32 RedirectCount = 0;
    QString LastReferer;
    webling::TraceLog TraceLog;
    webling::CookieStore Cookies;

    // Children and bookkeeping.
    QTimer* tmrOut = nullptr;
    QSslSocket* Winsock1 = nullptr;
    quint64 socketSerial = 0;
    bool secure = false;      // the connection is to be encrypted
    bool established = false; // connected, and for a secure one encrypted
    // Tells a reset from an orderly close when the server ends the connection.
    webling::PeerCloseProbe peerClose;
    std::deque<qint64> pendingSends; // bytes of each SendData not yet written
    qsizetype headerEnd = -1;        // index of the blank line once HeadersDone
    qsizetype scanFrom = 0;          // where the search for the blank line resumes
    std::vector<HttpEvents*> sinks;
    // Expires when the control is destroyed; the generation changes with every
    // reset of the transfer. Together they tell an engine step whether an
    // event handler has ended its work.
    std::shared_ptr<int> life = std::make_shared<int>(0);
    quint64 generation = 0;
};

Http::Http(QObject* parent) : QObject(parent), d(std::make_unique<HttpPrivate>()) {
    ++gLiveInstances;
    d->tmrOut = new QTimer(this);
    d->tmrOut->setObjectName(QStringLiteral("tmrOut"));
    d->tmrOut->setInterval(20000);
    connect(d->tmrOut, &QTimer::timeout, this, &Http::OnTimeOut);
}

Http::~Http() {
    d->life.reset();
    d->tmrOut->stop();
    // Before the sockets go, so that aborting them closes their connections.
    d->peerClose.Release();
    // A socket aborts in its destructor and would report that to handlers
    // that use the state about to go away. One whose signal is being handled
    // right now (a handler destroyed the control) goes when its emission is over.
    const auto sockets = findChildren<EngineSocket*>(Qt::FindDirectChildrenOnly);
    for (EngineSocket* socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        if (socket->busy > 0) {
            socket->setParent(nullptr);
            socket->deleteLater();
        } else {
            delete socket;
        }
    }
    --gLiveInstances;
}

int Http::LiveInstances() {
    return gLiveInstances.load();
}

// ---------------------------------------------------------------- members

QString Http::ViewTrace() const {
    return d->TraceLog.Text();
}

void Http::ClearCookies() {
    d->Cookies.Clear();
    d->LastReferer.clear();
    d->CurrentUrl.clear();
    AddTrace(QStringLiteral("Cookies/Referrers Cleared..."));
}

bool Http::OpenUrl(const QString& sUrl, const QString& sReferer, const QString& PostData,
                   CallStatus* status) {
    if (status)
        *status = CallStatus::Ok;
    const std::weak_ptr<int> life = d->life;
    AddTrace(QStringLiteral("OpenURL(") + sUrl + u',' + sReferer + u')');
    if (life.expired())
        return false;
    d->CurrentUrl = sUrl;
    d->PostBody = PostData;
    ResetTransfer();
    // A handler of a trace line below may cancel or start another transfer;
    // this one then ends quietly.
    const Guard guard = Watch();

    // A control character or a space would let the URL (which may come from
    // a server's Location) break the request line or the request's lines.
    if (!webling::IsHttpUrl(sUrl) || !webling::CanStandInRequestLine(sUrl))
        return RefuseUrl(ERROR_INVALID_URL, QStringLiteral("Invalid Url"));
    if (webling::HasControlCharacters(sReferer))
        return RefuseUrl(ERROR_INVALID_REFERER, QStringLiteral("Invalid Referer"));

    const bool secure = webling::IsHttpsUrl(sUrl);
    d->RequestHost = webling::GetUrlHost(sUrl);
    // The host text keeps its port for the Host line; the connection needs
    // them apart. An https URL always goes straight to its host over TLS,
    // since a proxy reached in plain text would see the request.
    std::optional<webling::Endpoint> endpoint;
    const quint16 plainPort = d->ProxyPort > 0 ? quint16(d->ProxyPort) : quint16(80);
    if (secure)
        endpoint = webling::SplitHostPort(d->RequestHost, 443);
    else if (d->UseProxy && !d->ProxyHost.isEmpty())
        endpoint = webling::SplitHostPort(d->ProxyHost, plainPort);
    else
        endpoint = webling::SplitHostPort(d->RequestHost, plainPort);
    d->RequestPort = endpoint ? endpoint->port : 0;
    d->RequestTarget = webling::GetRequestTarget(sUrl, d->UseProxy && !secure);

    if (d->UserAgent.isEmpty()) {
        SetUserAgent(QString::fromLatin1(webling::kDefaultUserAgent));
        if (!Intact(this, guard))
            return false;
    }
    QString request = PostData.isEmpty() ? webling::BuildGetRequest(d->UserAgent)
                                         : webling::BuildPostRequest(d->UserAgent, PostData.size());
    request = webling::FillRequestTemplate(request, d->RequestTarget, d->RequestHost);
    if (!sReferer.isEmpty())
        request += QStringLiteral("Referer: ") + sReferer + kCrLf;
    const QString cookies = d->Cookies.HeaderFor(webling::GetCookieDomain(sUrl));
    if (!cookies.isEmpty())
        request += QStringLiteral("Cookie: ") + cookies + kCrLf;
    request += kCrLf;
    d->RequestText = request;
    if (!cookies.isEmpty()) {
        AddTrace(QStringLiteral("Sending Back Cookie(s): ") + cookies);
        if (!Intact(this, guard))
            return false;
    }

    // The interval is a 16-bit product, so a Timeout above 32 cannot be armed.
    const int interval = int(d->Timeout) * 1000;
    if (interval > std::numeric_limits<qint16>::max() || interval < std::numeric_limits<qint16>::min()) {
        if (status)
            *status = CallStatus::Overflow;
        return false;
    }
    if (interval < 0) {
        if (status)
            *status = CallStatus::InvalidArgument;
        return false;
    }
    d->tmrOut->setInterval(interval);
    if (interval > 0)
        d->tmrOut->start();

    if (!endpoint)
        return RefuseUrl(ERROR_INVALID_URL, QStringLiteral("Invalid Url"));
    if (secure && !QSslSocket::supportsSsl()) {
        return RefuseUrl(ERROR_SECURE_CHANNEL,
                         QStringLiteral("Secure connection failed: no TLS library is available"));
    }
    StartConnect(*endpoint, secure);
    return true;
}

void Http::SetUserAgent(const QString& NewAgent) {
    if (NewAgent.isEmpty()) {
        const double r = QRandomGenerator::global()->generateDouble();
        const auto& table = webling::UserAgentTable();
        d->UserAgent = table.at(std::clamp(int(r * 10), 0, int(table.size()) - 1));
    } else {
        d->UserAgent = NewAgent;
    }
    AddTrace(QStringLiteral("UserAgent = ") + d->UserAgent);
}

QVariant Http::Cancel() {
    CancelTransfer();
    return QVariant();
}

bool Http::UseProxy() const {
    return d->UseProxy;
}
void Http::UseProxy(bool bNewValue) {
    d->UseProxy = bNewValue;
}
QString Http::DataHeader() const {
    return d->DataHeader;
}
QString Http::TotalData() const {
    return webling::FromAnsi(d->TotalData);
}
QString Http::HtmlData() const {
    return d->HtmlData;
}
QString Http::PendingRequest() const {
    return d->RequestText;
}
QString Http::ProxyHost() const {
    return d->ProxyHost;
}
void Http::ProxyHost(const QString& sNewValue) {
    d->ProxyHost = sNewValue;
}
qint16 Http::ProxyPort() const {
    return d->ProxyPort;
}
void Http::ProxyPort(qint16 iNewValue) {
    d->ProxyPort = iNewValue;
}
void Http::Timeout(qint16 iNewValue) {
    d->Timeout = iNewValue;
}
qint16 Http::Timeout() const {
    return d->Timeout;
}

bool Http::InternetConnected() {
    qint16 flags = 0;
    QString name;
    return InternetConnected(flags, name);
}

bool Http::InternetConnected(qint16& eConnectionInfo) {
    QString name;
    return InternetConnected(eConnectionInfo, name);
}

bool Http::InternetConnected(qint16& eConnectionInfo, QString& sConnectionName) {
    const webling::ConnectionReport report = webling::QueryConnection();
    eConnectionInfo = report.flags;
    if (!report.name.isEmpty())
        sConnectionName = report.name;
    return report.connected;
}

// ---------------------------------------------------------- late binding

qint32 Http::GetIDOfName(const QString& name) {
    for (const MemberName& member : kMembers) {
        if (name.compare(QLatin1String(member.name), Qt::CaseInsensitive) == 0)
            return member.dispId;
    }
    return DISPID_UNKNOWN;
}

QVariant Http::Invoke(qint32 dispId, const QVariantList& args, CallStatus* status) {
    QVariantList copy = args;
    InvokeKind kind = InvokeKind::Method;
    if (IsPropertyId(dispId))
        kind = args.isEmpty() ? InvokeKind::PropertyGet : InvokeKind::PropertyPut;
    return Invoke(dispId, kind, copy, status);
}

QVariant Http::Invoke(qint32 dispId, InvokeKind kind, QVariantList& args, CallStatus* status) {
    CallStatus ignored = CallStatus::Ok;
    CallStatus& result = status ? *status : ignored;
    result = CallStatus::Ok;
    const auto fail = [&](CallStatus why) {
        result = why;
        return QVariant();
    };
    const qsizetype argc = args.size();
    const auto arg = [&](qsizetype i) { return i < argc ? args.at(i) : QVariant(); };
    const bool put = kind == InvokeKind::PropertyPut;

    // A property get without arguments, or a put with exactly one.
    const auto checkProperty = [&](bool writable) -> std::optional<CallStatus> {
        if (put && !writable)
            return CallStatus::UnknownMember;
        if (put ? argc != 1 : argc != 0)
            return CallStatus::BadParamCount;
        return std::nullopt;
    };
    const auto putText = [&](auto setter) {
        const auto text = ToText(arg(0));
        if (!text)
            return fail(CallStatus::TypeMismatch);
        setter(*text);
        return QVariant();
    };
    const auto putInteger = [&](auto setter) {
        qint16 value = 0;
        const CallStatus converted = ToInteger(arg(0), value);
        if (converted != CallStatus::Ok)
            return fail(converted);
        setter(value);
        return QVariant();
    };

    switch (dispId) {
    case DISPID_VIEWTRACE:
    case DISPID_CLEARCOOKIES:
    case DISPID_CANCEL:
        if (put)
            return fail(CallStatus::UnknownMember);
        if (argc != 0)
            return fail(CallStatus::BadParamCount);
        if (dispId == DISPID_VIEWTRACE)
            return ViewTrace();
        if (dispId == DISPID_CLEARCOOKIES) {
            ClearCookies();
            return QVariant();
        }
        return Cancel();
    case DISPID_OPENURL: {
        if (put)
            return fail(CallStatus::UnknownMember);
        if (argc < 1 || argc > 3 || !args.at(0).isValid())
            return fail(CallStatus::BadParamCount);
        const auto url = ToText(arg(0));
        const auto referer = ToText(arg(1));
        const auto post = ToText(arg(2));
        if (!url || !referer || !post)
            return fail(CallStatus::TypeMismatch);
        CallStatus call = CallStatus::Ok;
        const bool opened = OpenUrl(*url, *referer, *post, &call);
        if (call != CallStatus::Ok)
            return fail(call);
        return opened;
    }
    case DISPID_SETUSERAGENT: {
        if (put)
            return fail(CallStatus::UnknownMember);
        if (argc > 1)
            return fail(CallStatus::BadParamCount);
        const auto agent = ToText(arg(0));
        if (!agent)
            return fail(CallStatus::TypeMismatch);
        SetUserAgent(*agent);
        return QVariant();
    }
    case DISPID_USEPROXY: {
        if (const auto bad = checkProperty(true))
            return fail(*bad);
        if (!put)
            return UseProxy();
        bool value = false;
        const CallStatus converted = ToBoolean(arg(0), value);
        if (converted != CallStatus::Ok)
            return fail(converted);
        UseProxy(value);
        return QVariant();
    }
    case DISPID_DATAHEADER:
    case DISPID_TOTALDATA:
    case DISPID_HTMLDATA:
        if (const auto bad = checkProperty(false))
            return fail(*bad);
        if (dispId == DISPID_DATAHEADER)
            return DataHeader();
        return dispId == DISPID_TOTALDATA ? TotalData() : HtmlData();
    case DISPID_PROXYHOST:
        if (const auto bad = checkProperty(true))
            return fail(*bad);
        if (!put)
            return ProxyHost();
        return putText([this](const QString& v) { ProxyHost(v); });
    case DISPID_PROXYPORT:
        if (const auto bad = checkProperty(true))
            return fail(*bad);
        if (!put)
            return QVariant::fromValue<qint16>(ProxyPort());
        return putInteger([this](qint16 v) { ProxyPort(v); });
    case DISPID_TIMEOUT:
        if (const auto bad = checkProperty(true))
            return fail(*bad);
        if (!put)
            return QVariant::fromValue<qint16>(Timeout());
        return putInteger([this](qint16 v) { Timeout(v); });
    case DISPID_INTERNETCONNECTED: {
        if (put)
            return fail(CallStatus::UnknownMember);
        if (argc > 2)
            return fail(CallStatus::BadParamCount);
        qint16 flags = 0;
        const CallStatus converted = ToInteger(arg(0), flags);
        if (converted != CallStatus::Ok)
            return fail(converted);
        const auto name = ToText(arg(1));
        if (!name)
            return fail(CallStatus::TypeMismatch);
        QString connectionName = *name;
        const bool connected = InternetConnected(flags, connectionName);
        if (argc > 0)
            args[0] = QVariant::fromValue<qint16>(flags);
        if (argc > 1)
            args[1] = connectionName;
        return connected;
    }
    default:
        return fail(CallStatus::UnknownMember);
    }
}

// ------------------------------------------------------------- container

void Http::Advise(HttpEvents* sink) {
    if (sink && std::find(d->sinks.begin(), d->sinks.end(), sink) == d->sinks.end())
        d->sinks.push_back(sink);
}

void Http::Unadvise(HttpEvents* sink) {
    d->sinks.erase(std::remove(d->sinks.begin(), d->sinks.end(), sink), d->sinks.end());
}

void Http::ReadProperties(const PropertyBag& bag) {
    bool useProxy = false;
    if (const auto value = bag.Read(QStringLiteral("UseProxy"));
        !value || ToBoolean(*value, useProxy) != CallStatus::Ok)
        useProxy = false;
    UseProxy(useProxy);

    QString proxyHost;
    if (const auto value = bag.Read(QStringLiteral("ProxyHost"))) {
        if (const auto text = ToText(*value))
            proxyHost = *text;
    }
    ProxyHost(proxyHost);

    qint16 proxyPort = 0;
    if (const auto value = bag.Read(QStringLiteral("ProxyPort"));
        !value || ToInteger(*value, proxyPort) != CallStatus::Ok)
        proxyPort = 0;
    ProxyPort(proxyPort);

    qint16 timeout = 20;
    if (const auto value = bag.Read(QStringLiteral("Timeout"));
        !value || ToInteger(*value, timeout) != CallStatus::Ok)
        timeout = 20;
    Timeout(timeout);
}

void Http::WriteProperties(PropertyBag& bag) const {
    if (d->UseProxy)
        bag.Write(QStringLiteral("useproxy"), true);
    if (!d->ProxyHost.isEmpty())
        bag.Write(QStringLiteral("proxyhost"), d->ProxyHost);
    // Left out only when equal to the empty text, which an Integer never is.
    bag.Write(QStringLiteral("proxyport"), QVariant::fromValue<qint16>(d->ProxyPort));
    if (d->Timeout != 20)
        bag.Write(QStringLiteral("timeout"), QVariant::fromValue<qint16>(d->Timeout));
}

QSize Http::Resize(const QSize&) const {
    return QSize(ControlFace::kWidthTwips, ControlFace::kHeightTwips);
}

// ---------------------------------------------------------------- events

Http::Guard Http::Watch() const {
    return Guard{d->life, d->generation};
}

bool Http::Intact(const Http* self, const Guard& guard) {
    return !guard.life.expired() && self->d->generation == guard.generation;
}

void Http::ForEachSink(const std::function<void(HttpEvents&)>& call) {
    const std::weak_ptr<int> life = d->life;
    const std::vector<HttpEvents*> sinks = d->sinks;
    for (HttpEvents* sink : sinks) {
        if (life.expired())
            return;
        // A handler may have detached a later sink.
        if (std::find(d->sinks.begin(), d->sinks.end(), sink) == d->sinks.end())
            continue;
        call(*sink);
    }
}

void Http::RaiseAction(qint16 number, const QString& description) {
    QString text = description;
    ForEachSink([&](HttpEvents& sink) { sink.Action(number, text); });
}

void Http::RaiseError(qint16 number, const QString& description) {
    QString text = description;
    ForEachSink([&](HttpEvents& sink) { sink.Error(number, text); });
}

void Http::RaiseProgress(qint32 percent) {
    ForEachSink([&](HttpEvents& sink) { sink.Progress(percent, d->ContentLength); });
}

void Http::RaiseFileLoaded() {
    ForEachSink([&](HttpEvents& sink) { sink.FileLoaded(d->HtmlData, d->ContentLength); });
}

void Http::AddTrace(const QString& text) {
    d->TraceLog.Append(text, QDateTime::currentDateTime());
    QString ads = text;
    ForEachSink([&](HttpEvents& sink) { sink.LogAddition(ads); });
}

// ---------------------------------------------------------------- engine

void Http::ResetTransfer() {
    d->tmrOut->stop();
    CloseSocket();
    d->TotalData.clear();
    d->HeadersDone = false;
    d->ContentLength = 0;
    d->BodyBytes = 0;
    d->headerEnd = -1;
    d->scanFrom = 0;
    ++d->generation;
}

Http::Guard Http::CancelTransfer() {
    ResetTransfer();
    const Guard guard = Watch();
    RaiseAction(ACTION_USER_CANCEL, QStringLiteral("Action Cancelled"));
    return guard;
}

void Http::FailTransfer(qint16 number, const QString& description) {
    ResetTransfer();
    RaiseError(number, description);
}

bool Http::RefuseUrl(qint16 number, const QString& description) {
    d->tmrOut->stop();
    RaiseError(number, description);
    return false;
}

void Http::StartConnect(const webling::Endpoint& endpoint, bool secure) {
    CloseSocket();
    auto* socket = new EngineSocket(this);
    socket->setObjectName(QStringLiteral("Winsock1"));
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(kSocketReadBuffer);
    d->Winsock1 = socket;
    const quint64 serial = ++d->socketSerial;
    d->secure = secure;
    d->established = false;

    // The probe needs the descriptor while the connection is young, before
    // Qt can give it up on a close (for TLS: before the handshake).
    connect(socket, &QAbstractSocket::connected, this, [this, socket] {
        if (socket == d->Winsock1)
            d->peerClose.Attach(socket->socketDescriptor());
    });
    if (secure)
        connect(socket, &QSslSocket::encrypted, this,
                WhileBusy(socket, [this, socket] { OnSocketConnect(socket); }));
    else
        connect(socket, &QAbstractSocket::connected, this,
                WhileBusy(socket, [this, socket] { OnSocketConnect(socket); }));
    connect(socket, &QIODevice::bytesWritten, this,
            WhileBusy(socket, [this, socket](qint64 n) { OnSendProgress(socket, n); }));
    connect(socket, &QIODevice::readyRead, this,
            WhileBusy(socket, [this, socket] { OnDataArrival(socket); }));
    connect(socket, &QAbstractSocket::disconnected, this,
            WhileBusy(socket, [this, socket] { OnSocketClose(socket); }));
    connect(socket, &QAbstractSocket::errorOccurred, this,
            WhileBusy(socket, [this, socket](QAbstractSocket::SocketError error) {
                OnSocketError(socket, int(error));
            }));

    // Connecting starts from the event loop: a failure the system reports at
    // once then still arrives as an event after OpenUrl has returned, and a
    // transfer abandoned before that never reaches the server.
    QMetaObject::invokeMethod(
        this,
        [this, serial, endpoint, secure] {
            if (d->socketSerial != serial || !d->Winsock1)
                return;
            if (secure)
                d->Winsock1->connectToHostEncrypted(endpoint.host, endpoint.port);
            else
                d->Winsock1->connectToHost(endpoint.host, endpoint.port);
        },
        Qt::QueuedConnection);
}

void Http::CloseSocket() {
    QSslSocket* socket = std::exchange(d->Winsock1, nullptr);
    ++d->socketSerial;
    d->pendingSends.clear();
    // First, or the second descriptor would keep the connection open.
    d->peerClose.Release();
    if (!socket)
        return;
    // Closing raises no event of its own.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void Http::SendData(const QString& text) {
    if (!d->Winsock1)
        return;
    const QByteArray bytes = webling::ToAnsi(text);
    if (bytes.isEmpty())
        return;
    d->pendingSends.push_back(bytes.size());
    d->Winsock1->write(bytes);
}

void Http::OnSocketConnect(QSslSocket* socket) {
    if (socket != d->Winsock1)
        return;
    d->established = true;
    const Guard guard = Watch();
    AddTrace(QStringLiteral("Connected to host..."));
    if (!Intact(this, guard))
        return;
    SendData(d->RequestText);
}

void Http::OnSendProgress(QSslSocket* socket, qint64 written) {
    if (socket != d->Winsock1)
        return;
    const Guard guard = Watch();
    while (written > 0 && !d->pendingSends.empty()) {
        const qint64 taken = std::min(written, d->pendingSends.front());
        d->pendingSends.front() -= taken;
        written -= taken;
        if (d->pendingSends.front() == 0) {
            d->pendingSends.pop_front();
            RaiseAction(ACTION_REQUEST_SENT, QStringLiteral("Request sent"));
            if (!Intact(this, guard))
                return;
        }
    }
}

void Http::OnDataArrival(QSslSocket* socket) {
    if (socket != d->Winsock1)
        return;
    const QByteArray piece = socket->readAll();
    if (!piece.isEmpty())
        ReceivePiece(piece);
}

void Http::ReceivePiece(const QByteArray& piece) {
    const Guard guard = Watch();
    d->TotalData += piece;
    d->BodyBytes += piece.size();

    if (d->HeadersDone) {
        if (d->BodyBytes > kMaxBodyBytes) {
            FailTransfer(ERROR_BODY_TOO_LARGE, QStringLiteral("Response body larger than 64 MiB"));
            return;
        }
        if (d->ContentLength > 0) {
            const double percent = double(d->BodyBytes) / double(d->ContentLength) * 100.0;
            // nearbyint rounds a value exactly halfway to the even neighbour.
            RaiseProgress(ClampToLong(std::nearbyint(percent)));
            if (!Intact(this, guard))
                return;
        }
        if (d->BodyBytes != d->ContentLength)
            return;
        RaiseAction(ACTION_FILE_TRANSFER_COMPLETE, QStringLiteral("Download complete"));
        if (!Intact(this, guard))
            return;
        Finish(guard);
        return;
    }

    const qsizetype end = webling::FindHeaderEnd(d->TotalData, d->scanFrom);
    if (end < 0) {
        // The blank line may straddle this piece and the next.
        d->scanFrom = std::max<qsizetype>(0, d->TotalData.size() - 3);
        if (d->TotalData.size() - 3 > kMaxHeaderBytes)
            FailTransfer(ERROR_HEADER_TOO_LARGE, QStringLiteral("Response header block larger than 64 KiB"));
        return;
    }
    if (end > kMaxHeaderBytes) {
        FailTransfer(ERROR_HEADER_TOO_LARGE, QStringLiteral("Response header block larger than 64 KiB"));
        return;
    }
    d->HeadersDone = true;
    d->headerEnd = end;
    RaiseAction(ACTION_HEADERS_RECEIVED, QStringLiteral("Data headers received"));
    if (!Intact(this, guard))
        return;
    // 1-based, the blank line is at end + 1 and the body begins 4 later.
    d->BodyBytes -= (end + 1) + 3;
    d->DataHeader = webling::FromAnsi(QByteArrayView(d->TotalData).first(end));
    const int status = webling::GetStatusCode(d->DataHeader);
    if (status == 100 && !d->PostBody.isEmpty())
        SendData(d->PostBody + kCrLf);
    if (webling::StatusAwaitsBody(status)) {
        const qint64 announced =
            webling::LeadingNumber(webling::GetHeaderValue(d->DataHeader, QStringLiteral("Content-Length")));
        if (announced > kMaxBodyBytes || d->BodyBytes > kMaxBodyBytes) {
            FailTransfer(ERROR_BODY_TOO_LARGE, QStringLiteral("Response body larger than 64 MiB"));
            return;
        }
        d->ContentLength = qint32(announced);
        return;
    }
    Finish(guard);
}

void Http::Finish(const Guard& guard) {
    CloseSocket();
    RaiseAction(ACTION_DISCONNECTED, QStringLiteral("Disconnected from server"));
    if (!Intact(this, guard))
        return;
    ProcessResponse();
}

void Http::OnSocketClose(QSslSocket* socket) {
    if (socket != d->Winsock1)
        return;
    const Guard guard = Watch();
    // Read before anything below can release the probe with the socket.
    const webling::PeerClose how = d->peerClose.Query();
    // Bytes can still wait in the socket's buffer when the close is reported.
    if (socket->bytesAvailable() > 0) {
        ReceivePiece(socket->readAll());
        if (!Intact(this, guard) || socket != d->Winsock1)
            return;
    }
    if (d->secure && !d->established) {
        // The server gave up during the handshake. Nothing else would end the
        // transfer when it has no time-out.
        d->tmrOut->stop();
        CloseSocket();
        RaiseError(ERROR_SECURE_CHANNEL, QStringLiteral("Secure connection failed: the server closed the "
                                                        "connection before encryption was established"));
        return;
    }
    if (!IsBlank(d->TotalData) && webling::ClosedEarly(how, d->HeadersDone, d->ContentLength, d->BodyBytes)) {
        // Part of the answer is lost: a failure, not a page.
        d->tmrOut->stop();
        CloseSocket();
        RaiseError(ERROR_CONNECTION_RESET,
                   how == webling::PeerClose::Reset
                       ? QStringLiteral("Connection reset by peer")
                       : QStringLiteral("Connection closed before the whole body arrived"));
        return;
    }
    AddTrace(QStringLiteral("Connection to host closed..."));
    if (!Intact(this, guard))
        return;
    if (IsBlank(d->TotalData)) {
        // Nothing came: the time-out, if armed, still decides.
        CloseSocket();
        return;
    }
    d->tmrOut->stop();
    RaiseAction(ACTION_FILE_TRANSFER_COMPLETE, QStringLiteral("Download complete"));
    if (!Intact(this, guard))
        return;
    CloseSocket();
    RaiseAction(ACTION_DISCONNECTED, QStringLiteral("Disconnected from server"));
    if (!Intact(this, guard))
        return;
    ProcessResponse();
}

void Http::OnSocketError(QSslSocket* socket, int error) {
    if (socket != d->Winsock1)
        return;
    const auto code = QAbstractSocket::SocketError(error);
    // A close by the server is the Close event, which follows.
    if (code == QAbstractSocket::RemoteHostClosedError)
        return;
    // The socket stays as it is until the next transfer closes it, and what
    // it reports from now on is not the engine's business.
    socket->disconnect(this);
    d->peerClose.Release();
    d->tmrOut->stop();
    QString description = socket->errorString();
    if (SocketErrorNumber(code) == ERROR_SECURE_CHANNEL)
        description = QStringLiteral("Secure connection failed: ") + description;
    RaiseError(SocketErrorNumber(code), description);
}

void Http::OnTimeOut() {
    const Guard guard = CancelTransfer();
    if (!Intact(this, guard))
        return;
    d->tmrOut->stop();
    RaiseError(ERROR_TIME_OUT, QStringLiteral("Time Out!"));
}

void Http::ProcessResponse() {
    const Guard guard = Watch();
    const qsizetype end = d->HeadersDone ? d->headerEnd : webling::FindHeaderEnd(d->TotalData, d->scanFrom);
    if (end < 0) {
        d->tmrOut->stop();
        RaiseError(ERROR_INVALID_HEADER, QStringLiteral("Invalid Header!!"));
        return;
    }
    const QString header = webling::FromAnsi(QByteArrayView(d->TotalData).first(end));
    d->HtmlData = webling::FromAnsi(QByteArrayView(d->TotalData).sliced(end + 4));

    const QStringList cookies = webling::GetSetCookieTexts(header);
    for (const QString& cookie : cookies) {
        StoreCookie(webling::GetCookieDomain(d->CurrentUrl), cookie);
        if (!Intact(this, guard))
            return;
    }

    const int status = webling::GetStatusCode(header);
    switch (status) {
    case 200:
    case 202:
        d->RedirectCount = 0;
        if (!IsExcludedReferer(d->CurrentUrl))
            d->LastReferer = d->CurrentUrl;
        d->tmrOut->stop();
        RaiseFileLoaded();
        return;
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
        AddTrace(QStringLiteral("Redirect Request!"));
        if (!Intact(this, guard))
            return;
        FollowRedirect(header);
        return;
    case 100:
        return;
    default:
        d->RedirectCount = 0;
        d->tmrOut->stop();
        RaiseError(qint16(status), webling::GetStatusText(header));
        return;
    }
}

void Http::StoreCookie(const QString& domain, const QString& text) {
    const Guard guard = Watch();
    AddTrace(QStringLiteral("Got New Cookie for Domain (") + domain + QStringLiteral(") = ") + text);
    if (!Intact(this, guard))
        return;
    QString content = text;
    ForEachSink([&](HttpEvents& sink) { sink.GotCookie(content); });
    if (!Intact(this, guard))
        return;
    switch (d->Cookies.Store(domain, content)) {
    case webling::CookieStore::Outcome::ControlCharacters:
        // Sent back, a CR or LF would start a header line of the server's choosing.
        AddTrace(QStringLiteral("Cookie Not Stored, Control Characters: ") +
                 MaskControlCharacters(content.left(64)));
        break;
    case webling::CookieStore::Outcome::StoreFull:
        AddTrace(QStringLiteral("Cookie Not Stored, Too Many Cookies: ") + content);
        break;
    case webling::CookieStore::Outcome::TooLong:
        AddTrace(QStringLiteral("Cookie Not Stored, Too Long: ") + content.left(64));
        break;
    default:
        break;
    }
}

void Http::FollowRedirect(const QString& header) {
    const Guard guard = Watch();
    d->RedirectCount += 1;
    const QString location = webling::GetHeaderValue(header, QStringLiteral("Location"));
    if (location.count(u'/') > 50 || d->RedirectCount > 50) {
        d->tmrOut->stop();
        const Guard cancelled = CancelTransfer();
        if (!Intact(this, cancelled))
            return;
        RaiseError(ERROR_LOOP, QStringLiteral("LOOP!!!"));
        return;
    }
    // An https Location stays https; glued behind "http://" it would be
    // fetched in plain text.
    const bool absolute =
        location.contains(QLatin1String("http://")) || location.startsWith(QLatin1String("https://"));
    const QString target = absolute ? location : QStringLiteral("http://") + location;
    RaiseAction(ACTION_REDIRECT, QStringLiteral("Redirecting to ") + target);
    if (!Intact(this, guard))
        return;
    const QString referer = d->LastReferer;
    AddTrace(QStringLiteral("Redirecting to: ") + target + QStringLiteral("-Ref: ") + referer);
    if (!Intact(this, guard))
        return;
    OpenUrl(target, referer, QString());
}

} // namespace DavaDuvezi
