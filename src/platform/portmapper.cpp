#include "platform/portmapper.h"

#include "platform/routerhttp.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QNetworkInterface>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>
#include <natpmp.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace {
Q_LOGGING_CATEGORY(lcPortMap, "harlune.platform")

using Clock = std::chrono::steady_clock;
using Outcome = PortMapper::Outcome;
using Result = PortMapper::Result;

const QString kUpnp = QStringLiteral("UPnP");
const QString kNatPmp = QStringLiteral("NAT-PMP");
// The destructor gives the router this long to take the mapping back, so that
// closing the program never waits on a router that went silent.
constexpr std::chrono::milliseconds kRemoveWait{2000};
// One NAT-PMP removal request, all retries included.
constexpr int kNatPmpRemoveMs = 1500;
// A wait for a NAT-PMP answer looks up this often whether it is still wanted.
constexpr long kNatPmpSliceMs = 50;
// With no mapping to give back the destructor waits only for the worker to
// drop what it is doing (it looks up every few tens of milliseconds), never
// for the router.
constexpr std::chrono::milliseconds kLetGoWait{200};
// A router's description is a few KiB even with many embedded devices; a
// SOAP answer a few hundred bytes. Anything far beyond is not a router
// speaking, and is refused rather than read.
constexpr qsizetype kMaxDescriptionBytes = 64 * 1024;
constexpr qsizetype kMaxSoapAnswerBytes = 16 * 1024;
// One request to a router, from connecting to the last byte of its answer. A
// router on the LAN answers within milliseconds; the bound only stops a
// device that drips its answer from holding the worker.
constexpr int kRouterRequestMs = 3000;
// Discovery may name many devices; each costs one bounded request.
constexpr int kMaxDevicesAsked = 8;
// The lease a router reports is a 32-bit count of seconds of its choosing. A
// router may shorten the lease asked for but has no reason to lengthen it,
// so no more than that is counted on. The floor keeps a router that grants a
// second or two from driving renewals faster than one every 2 s; a mapping
// that short lapses between renewals, which only that router can change.
constexpr int kMinLeaseSeconds = 4;
// What Options may ask for at most; renewing at least twice a day costs
// nothing and keeps every interval far inside what a QTimer holds.
constexpr int kMaxLeaseSeconds = 24 * 60 * 60;
static_assert(qint64(kMaxLeaseSeconds) / 2 * 1000 < INT_MAX, "a renewal interval must fit a timer");
// The UPnP error codes the outcome depends on.
constexpr int kUpnpActionFailed = 501;
constexpr int kUpnpConflictInMappingEntry = 718;
constexpr int kUpnpOnlyPermanentLeases = 725;
// Every IGD, whatever its version, answers a search for version 1; searching
// for one type keeps the whole search within the chosen delay (the library's
// default walks four types one after another).
const char* const kIgdSearchTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr};

// An IGD:2 pinhole's lease is at most a day (WANIPv6FirewallControl's
// LeaseTime range); at least a second.
constexpr int kMaxPinholeLeaseSeconds = 24 * 60 * 60;
// The router names a pinhole by a 16-bit number; anything longer is not one.
constexpr qsizetype kMaxPinholeIdChars = 5;
// IANA protocol number of TCP, as the pinhole actions want it.
constexpr const char* kTcpProtocolNumber = "6";

// The pinhole this computer holds in the router's IPv6 firewall; only the
// worker thread touches it.
struct Pinhole {
    QByteArray controlUrl; // on the router's IPv6 address: it opens pinholes only for the asker
    QByteArray serviceType;
    QByteArray uniqueId; // empty: none
    QString address;     // this computer's address the pinhole lets partners reach
    quint16 port = 0;
};

// The mapping this computer holds at the router; only the worker thread
// touches it.
struct Mapping {
    QString method; // empty: none
    QByteArray controlUrl;
    QByteArray serviceType;
    in_addr_t gateway = 0;
    quint16 port = 0;
};

struct Task {
    enum Kind { Map, Renew, Remove };
    Kind kind = Map;
    quint64 generation = 0;
    quint16 port = 0;
    PortMapper::Options options;
};

int RankOf(Outcome o) {
    // When neither protocol mapped the port, the more telling answer wins.
    switch (o) {
    case Outcome::Mapped:
        return 6;
    case Outcome::PrivateExternal:
        return 5;
    case Outcome::Conflict:
        return 4;
    case Outcome::Refused:
        return 3;
    case Outcome::Failed:
        return 2;
    case Outcome::NoRouter:
        return 1;
    }
    return 0;
}

QString Ipv4Text(in_addr_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return QString::fromLatin1(text);
}

// A router's statement of its outer address, or empty when it gave none that
// means anything ("0.0.0.0", garbage).
QString UsableIpv4(const QString& text) {
    QHostAddress a;
    if (!a.setAddress(text.trimmed()) || a.protocol() != QAbstractSocket::IPv4Protocol ||
        a.toIPv4Address() == 0)
        return {};
    return a.toString();
}

// Owns what parserootdesc / GetUPNPUrls fill in.
struct IgdHandle {
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[64] = {};
    IgdHandle() = default;
    IgdHandle(const IgdHandle&) = delete;
    IgdHandle& operator=(const IgdHandle&) = delete;
    ~IgdHandle() { FreeUPNPUrls(&urls); }
    void Reset() {
        FreeUPNPUrls(&urls);
        std::memset(&urls, 0, sizeof urls);
        std::memset(&data, 0, sizeof data);
        std::memset(lanAddress, 0, sizeof lanAddress);
    }
};

struct NatPmpHandle {
    natpmp_t n{};
    bool open = false;
    NatPmpHandle() = default;
    NatPmpHandle(const NatPmpHandle&) = delete;
    NatPmpHandle& operator=(const NatPmpHandle&) = delete;
    ~NatPmpHandle() {
        if (open)
            closenatpmp(&n);
    }
};

// Waits for the answer of the request just sent, resending on the library's
// schedule, until `deadline`. An answer of another type (a late reply to an
// earlier request) is dropped and the request sent again.
int AwaitNatPmp(natpmp_t& n, natpmpresp_t& response, uint16_t expectedType, Clock::time_point deadline,
                const std::function<int()>& resend, const std::function<bool()>& abandon) {
    for (;;) {
        if (abandon && abandon())
            return NATPMP_TRYAGAIN;
        int e = readnatpmpresponseorretry(&n, &response);
        if (e == 0 && response.type != expectedType) {
            if (Clock::now() >= deadline)
                return NATPMP_TRYAGAIN; // a gateway that only ever answers something else
            if (resend() < 0)
                return NATPMP_ERR_SENDERR;
            continue;
        }
        if (e != NATPMP_TRYAGAIN)
            return e;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return NATPMP_TRYAGAIN;
        timeval tv{};
        long untilRetry = left;
        if (getnatpmprequesttimeout(&n, &tv) == 0)
            untilRetry = std::max<long>(1, tv.tv_sec * 1000 + tv.tv_usec / 1000);
        pollfd pfd{n.s, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(std::min<long>({left, untilRetry, kNatPmpSliceMs})));
    }
}

QString NatPmpError(int e) {
    switch (e) {
    case NATPMP_TRYAGAIN:
        return QStringLiteral("no answer");
    case NATPMP_ERR_NOGATEWAYSUPPORT:
        return QStringLiteral("the gateway does not speak NAT-PMP");
    case NATPMP_ERR_NOTAUTHORIZED:
        return QStringLiteral("not authorized");
    case NATPMP_ERR_NETWORKFAILURE:
        return QStringLiteral("network failure (the router has no public address)");
    case NATPMP_ERR_OUTOFRESOURCES:
        return QStringLiteral("out of resources");
    case NATPMP_ERR_CANNOTGETGATEWAY:
        return QStringLiteral("no default gateway");
    default:
        return QStringLiteral("error %1").arg(e);
    }
}

QString UpnpError(int e) {
    const char* text = strupnperror(e);
    return text ? QStringLiteral("%1 (%2)").arg(e).arg(QString::fromLatin1(text)) : QString::number(e);
}

int ClampLease(qint64 seconds) {
    return static_cast<int>(std::clamp<qint64>(seconds, kMinLeaseSeconds, kMaxLeaseSeconds));
}

// True for every address that reaches this computer itself.
bool IsThisComputer(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    const QHostAddress a = isV4 ? QHostAddress(v4) : address;
    if (a.isLoopback() || a == QHostAddress::AnyIPv4 || a == QHostAddress::AnyIPv6)
        return true;
    for (const QHostAddress& mine : QNetworkInterface::allAddresses()) {
        bool mineV4 = false;
        const quint32 m4 = mine.toIPv4Address(&mineV4);
        if ((mineV4 && isV4 && m4 == v4) ||
            (!mineV4 && !isV4 && mine.isEqual(a, QHostAddress::StrictConversion)))
            return true;
    }
    return false;
}

// A URL a device gave for itself must lead away from this computer: one that
// leads back reaches this program's own listener, which takes the request
// for a partner, or another program that was never meant to be asked. The
// session port is refused on every address, since a router's hairpin
// forwarding of that very port leads back here too. A description URL that
// the caller named itself (`ownAllowed`) may be on this computer.
bool CheckRouterUrl(const QByteArray& url, quint16 sessionPort, bool ownAllowed, QString* why) {
    RouterHttp::Target target;
    if (!RouterHttp::ParseUrl(url, &target, why))
        return false;
    if (target.port == sessionPort) {
        *why =
            QStringLiteral("%1 points at the session port %2").arg(QString::fromLatin1(url)).arg(sessionPort);
        return false;
    }
    if (!ownAllowed && IsThisComputer(target.address)) {
        *why = QStringLiteral("%1 points at this computer itself").arg(QString::fromLatin1(url));
        return false;
    }
    return true;
}

QByteArray XmlEscaped(const QByteArray& text) {
    return QString::fromUtf8(text).toHtmlEscaped().toUtf8();
}

struct SoapAnswer {
    int code = UPNPCOMMAND_HTTP_ERROR; // UPNPCOMMAND_SUCCESS, a UPnP error code, or negative
    QByteArray body;
    QString detail; // for a negative code: what went wrong
};

// One SOAP action, read within the bounds of any router request.
SoapAnswer Soap(const QByteArray& controlUrl, const QByteArray& service, const char* action,
                const std::vector<std::pair<const char*, QByteArray>>& arguments,
                const std::function<bool()>& abandon, int timeoutMs = kRouterRequestMs) {
    SoapAnswer answer;
    QByteArray body = "<?xml version=\"1.0\"?>\r\n<s:Envelope "
                      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                      QByteArray(action) + " xmlns:u=\"" + XmlEscaped(service) + "\">";
    for (const auto& [name, value] : arguments)
        body += '<' + QByteArray(name) + '>' + XmlEscaped(value) + "</" + QByteArray(name) + '>';
    body += "</u:" + QByteArray(action) + "></s:Body></s:Envelope>\r\n";
    RouterHttp::Request request;
    request.url = controlUrl;
    request.method = "POST";
    request.headers = "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + service + '#' +
                      QByteArray(action) + "\"\r\n";
    request.body = body;
    request.maxBytes = kMaxSoapAnswerBytes;
    request.timeoutMs = timeoutMs;
    request.abandon = abandon;
    const RouterHttp::Reply reply = RouterHttp::Exchange(request);
    if (!reply.complete) {
        answer.detail = reply.error;
        return answer;
    }
    answer.body = reply.body;
    NameValueParserData data{};
    ParseNameValue(reply.body.constData(), static_cast<int>(reply.body.size()), &data);
    const char* error = GetValueFromNameValueList(&data, "errorCode");
    if (error) {
        bool ok = false;
        const int code = QByteArray(error).trimmed().toInt(&ok);
        answer.code = ok && code > 0 ? code : UPNPCOMMAND_UNKNOWN_ERROR;
    } else if (reply.status == 200) {
        answer.code = UPNPCOMMAND_SUCCESS;
    } else {
        answer.detail = QStringLiteral("HTTP status %1 without a UPnP error").arg(reply.status);
    }
    ClearNameValueList(&data);
    return answer;
}

QString SoapError(const SoapAnswer& a) {
    return a.detail.isEmpty() ? UpnpError(a.code) : QStringLiteral("%1: %2").arg(UpnpError(a.code), a.detail);
}

QByteArray SoapValue(const QByteArray& body, const char* name) {
    NameValueParserData data{};
    ParseNameValue(body.constData(), static_cast<int>(body.size()), &data);
    const char* value = GetValueFromNameValueList(&data, name);
    QByteArray out = value ? QByteArray(value) : QByteArray();
    ClearNameValueList(&data);
    return out;
}
} // namespace

// What the owner and its worker thread share. The worker holds its own
// reference, so it can outlive an owner that stopped waiting for it.
struct PortMapperShared {
    std::mutex m;
    std::condition_variable wake;     // a task arrived, or quit
    std::condition_variable finished; // the worker left its loop
    std::deque<Task> tasks;
    std::atomic<bool> quit{false};
    bool done = false;
    std::thread thread;
    PortMapper* owner = nullptr;        // null once the owner is gone
    std::atomic<quint64> generation{0}; // tasks of older generations are skipped
    std::atomic<bool> holding{false};   // the router holds a mapping of this computer's

    // Worker-thread only.
    Mapping mapping;
    Pinhole pinhole;
    bool igdOffersPinholes = false; // the IGD found over IPv4 has WANIPv6FirewallControl
    QByteArray knownRootUrl;        // the IGD found last time, tried before a new search
    std::function<bool()> abandon;  // the task under way is no longer wanted

    static void Run(std::shared_ptr<PortMapperShared> s);
    static void Deliver(const std::shared_ptr<PortMapperShared>& s, quint64 generation, const Result& r,
                        bool renewal);

    Result MapPort(const Task& t);
    Result MapIpv4(const Task& t);
    void OpenPinhole(const Task& t, Result* r);
    void RemovePinhole();
    Result TryUpnp(const Task& t);
    Result TryNatPmp(const Task& t);
    enum class Load { Loaded, Refused, Unusable };
    Load LoadIgd(const QByteArray& rootUrl, quint16 sessionPort, bool named, IgdHandle* igd, QString* why);
    void RemoveMapping();
    void SetMapping(const Mapping& m) {
        mapping = m;
        holding = !mapping.method.isEmpty() || !pinhole.uniqueId.isEmpty();
    }
    void SetPinhole(const Pinhole& p) {
        pinhole = p;
        holding = !mapping.method.isEmpty() || !pinhole.uniqueId.isEmpty();
    }
};

void PortMapperShared::Run(std::shared_ptr<PortMapperShared> s) {
    for (;;) {
        Task t;
        {
            std::unique_lock lock(s->m);
            s->wake.wait(lock, [&] { return !s->tasks.empty() || s->quit; });
            if (s->tasks.empty())
                break;
            t = std::move(s->tasks.front());
            s->tasks.pop_front();
        }
        if (t.kind == Task::Remove) {
            // The give-back runs to its own bounds even while closing.
            s->abandon = {};
            s->RemoveMapping();
            s->RemovePinhole();
            continue;
        }
        if (t.generation != s->generation.load())
            continue; // a Stop or a newer Start came in meanwhile
        PortMapperShared* raw = s.get();
        s->abandon = [raw, generation = t.generation] {
            return raw->generation.load() != generation || raw->quit.load();
        };
        const Result r = s->MapPort(t);
        Deliver(s, t.generation, r, t.kind == Task::Renew);
    }
    {
        std::lock_guard lock(s->m);
        s->done = true;
    }
    s->finished.notify_all();
}

void PortMapperShared::Deliver(const std::shared_ptr<PortMapperShared>& s, quint64 generation,
                               const Result& r, bool renewal) {
    // Holding the lock keeps the owner alive while the call is posted; once
    // posted, the owner's own destruction discards it.
    std::lock_guard lock(s->m);
    PortMapper* owner = s->owner;
    if (!owner)
        return;
    QMetaObject::invokeMethod(
        owner, [owner, generation, r, renewal] { owner->onWorkerResult(generation, r, renewal); },
        Qt::QueuedConnection);
}

Result PortMapperShared::MapPort(const Task& t) {
    Result r = MapIpv4(t);
    OpenPinhole(t, &r);
    return r;
}

Result PortMapperShared::MapIpv4(const Task& t) {
    if (!mapping.method.isEmpty() && mapping.port != t.port)
        RemoveMapping(); // a rehost on another port: give the old one back first

    Result upnp;
    upnp.port = t.port;
    upnp.reason = QStringLiteral("UPnP not tried");
    if (t.options.useUpnp) {
        upnp = TryUpnp(t);
        if (upnp.outcome == Outcome::Mapped)
            return upnp;
        // A router that named a private outer address has said all there is.
        if (upnp.outcome == Outcome::PrivateExternal && !upnp.routerExternal.isEmpty())
            return upnp;
    }
    if (!t.options.useNatPmp)
        return upnp;
    Result natpmp = TryNatPmp(t);
    if (natpmp.outcome == Outcome::Mapped)
        return natpmp;
    Result best = RankOf(natpmp.outcome) > RankOf(upnp.outcome) ? natpmp : upnp;
    if (best.lanAddress.isEmpty())
        best.lanAddress = !natpmp.lanAddress.isEmpty() ? natpmp.lanAddress : upnp.lanAddress;
    if (t.options.useUpnp)
        best.reason = QStringLiteral("UPnP: %1; NAT-PMP: %2").arg(upnp.reason, natpmp.reason);
    return best;
}

PortMapperShared::Load PortMapperShared::LoadIgd(const QByteArray& rootUrl, quint16 sessionPort, bool named,
                                                 IgdHandle* igd, QString* why) {
    igd->Reset();
    if (!CheckRouterUrl(rootUrl, sessionPort, named, why)) {
        qCWarning(lcPortMap).noquote() << "UPnP: refused the device description:" << *why;
        return Load::Refused;
    }
    RouterHttp::Request request;
    request.url = rootUrl;
    request.maxBytes = kMaxDescriptionBytes;
    request.timeoutMs = kRouterRequestMs;
    request.abandon = abandon;
    const RouterHttp::Reply reply = RouterHttp::Exchange(request);
    if (!reply.complete || reply.status != 200) {
        *why = reply.complete ? QStringLiteral("%1 answered HTTP status %2")
                                    .arg(QString::fromLatin1(rootUrl))
                                    .arg(reply.status)
                              : reply.error;
        qCWarning(lcPortMap).noquote() << "UPnP: no usable device description:" << *why;
        return Load::Unusable;
    }
    parserootdesc(reply.body.constData(), static_cast<int>(reply.body.size()), &igd->data);
    if (igd->data.first.servicetype[0] == '\0') {
        *why = QStringLiteral("%1 describes no WAN connection service").arg(QString::fromLatin1(rootUrl));
        return Load::Unusable;
    }
    GetUPNPUrls(&igd->urls, &igd->data, rootUrl.constData(), 0);
    if (!igd->urls.controlURL) {
        *why = QStringLiteral("%1 names no control URL").arg(QString::fromLatin1(rootUrl));
        return Load::Unusable;
    }
    if (!CheckRouterUrl(QByteArray(igd->urls.controlURL), sessionPort, false, why)) {
        *why = QStringLiteral("the control URL of %1: %2").arg(QString::fromLatin1(rootUrl), *why);
        qCWarning(lcPortMap).noquote() << "UPnP: refused" << *why;
        return Load::Refused;
    }
    const QByteArray lan = reply.localAddress.toLatin1();
    std::strncpy(igd->lanAddress, lan.constData(), sizeof igd->lanAddress - 1);
    return Load::Loaded;
}

Result PortMapperShared::TryUpnp(const Task& t) {
    Result r;
    r.port = t.port;
    igdOffersPinholes = false;
    IgdHandle igd;
    QString why;
    const QByteArray namedRoot = t.options.upnpRootUrl.toUtf8();
    bool found = false;
    // A device that leads the request back to this computer is no router to
    // ask; when nothing else is found, that is the outcome to tell.
    if (!namedRoot.isEmpty()) {
        const Load load = LoadIgd(namedRoot, t.port, true, &igd, &why);
        if (load != Load::Loaded) {
            r.reason = QStringLiteral("no Internet gateway description at %1: %2")
                           .arg(QString::fromUtf8(namedRoot), why);
            if (load == Load::Refused)
                r.outcome = Outcome::Failed;
            return r;
        }
        found = true;
    }
    if (!found && !knownRootUrl.isEmpty())
        found = LoadIgd(knownRootUrl, t.port, false, &igd, &why) == Load::Loaded;
    if (!found) {
        int error = 0;
        UPNPDev* devices = upnpDiscoverDevices(kIgdSearchTypes, t.options.discoveryMs, nullptr, nullptr,
                                               UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
        if (!devices) {
            r.reason = QStringLiteral("no UPnP gateway answered the search (error %1)").arg(error);
            return r;
        }
        int asked = 0;
        bool refusedOwn = false;
        for (UPNPDev* d = devices; d && !found && asked < kMaxDevicesAsked; d = d->pNext, ++asked) {
            if (abandon && abandon())
                break;
            const Load load = LoadIgd(QByteArray(d->descURL), t.port, false, &igd, &why);
            found = load == Load::Loaded;
            refusedOwn = refusedOwn || load == Load::Refused;
        }
        freeUPNPDevlist(devices);
        if (!found) {
            r.reason =
                QStringLiteral("UPnP devices answered, but none is a usable Internet gateway (%1)").arg(why);
            if (refusedOwn)
                r.outcome = Outcome::Failed;
            return r;
        }
    }
    r.method = kUpnp;
    igdOffersPinholes = igd.data.IPv6FC.servicetype[0] != '\0';
    const QHostAddress lan(QString::fromLatin1(igd.lanAddress));
    if (lan.protocol() != QAbstractSocket::IPv4Protocol) {
        r.outcome = Outcome::Failed;
        r.reason = QStringLiteral("no IPv4 address of this computer toward the gateway");
        return r;
    }
    r.lanAddress = lan.toString();
    const QByteArray control(igd.urls.controlURL);
    const QByteArray service(igd.data.first.servicetype);

    const SoapAnswer external = Soap(control, service, "GetExternalIPAddress", {}, abandon);
    if (external.code == UPNPCOMMAND_SUCCESS)
        r.routerExternal = UsableIpv4(QString::fromLatin1(SoapValue(external.body, "NewExternalIPAddress")));
    if (!r.routerExternal.isEmpty() && !PortMapper::IsPublicIPv4(QHostAddress(r.routerExternal))) {
        r.outcome = Outcome::PrivateExternal;
        r.reason = QStringLiteral("the router's outer address %1 is not public").arg(r.routerExternal);
        return r;
    }

    const QByteArray port = QByteArray::number(t.port);
    QByteArray lease = QByteArray::number(std::clamp(t.options.leaseSeconds, 0, kMaxLeaseSeconds));
    auto add = [&] {
        return Soap(control, service, "AddPortMapping",
                    {{"NewRemoteHost", QByteArray()},
                     {"NewExternalPort", port},
                     {"NewProtocol", "TCP"},
                     {"NewInternalPort", port},
                     {"NewInternalClient", r.lanAddress.toLatin1()},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", t.options.description.toUtf8()},
                     {"NewLeaseDuration", lease}},
                    abandon);
    };
    SoapAnswer added = add();
    if (added.code == kUpnpOnlyPermanentLeases) {
        lease = "0";
        added = add();
    }
    const int e = added.code;
    if (e == UPNPCOMMAND_SUCCESS) {
        if (mapping.method == kNatPmp)
            RemoveMapping();
        r.outcome = Outcome::Mapped;
        r.leaseSeconds = lease.toInt();
        r.reason.clear();
        SetMapping(Mapping{kUpnp, control, service, 0, t.port});
        knownRootUrl = QByteArray(igd.urls.rootdescURL);
        return r;
    }
    r.reason = QStringLiteral("the router refused the mapping: %1").arg(SoapError(added));
    if (e == kUpnpConflictInMappingEntry)
        r.outcome = Outcome::Conflict;
    else if (e == kUpnpActionFailed && r.routerExternal.isEmpty())
        r.outcome =
            Outcome::PrivateExternal; // no outer address and no forwarding: nothing public to forward from
    else if (e < 0)
        r.outcome = Outcome::NoRouter; // the gateway stopped answering
    else
        r.outcome = Outcome::Refused;
    return r;
}

Result PortMapperShared::TryNatPmp(const Task& t) {
    Result r;
    r.port = t.port;
    in_addr forced{};
    const bool force = !t.options.natPmpGateway.isEmpty();
    if (force && inet_pton(AF_INET, t.options.natPmpGateway.toLatin1().constData(), &forced) != 1) {
        r.outcome = Outcome::Failed;
        r.reason =
            QStringLiteral("NAT-PMP gateway \"%1\" is not an IPv4 address").arg(t.options.natPmpGateway);
        return r;
    }
    NatPmpHandle h;
    int e = initnatpmp(&h.n, force ? 1 : 0, forced.s_addr);
    if (e < 0) {
        r.reason = QStringLiteral("NAT-PMP: %1").arg(NatPmpError(e));
        return r;
    }
    h.open = true;
    const QString gateway = Ipv4Text(h.n.gateway);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(h.n.s, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET && local.sin_addr.s_addr != 0)
        r.lanAddress = Ipv4Text(local.sin_addr.s_addr);

    natpmpresp_t response{};
    auto askAddress = [&] { return sendpublicaddressrequest(&h.n); };
    if (askAddress() < 0) {
        r.outcome = Outcome::Failed;
        r.reason = QStringLiteral("NAT-PMP: could not send to %1").arg(gateway);
        return r;
    }
    e = AwaitNatPmp(h.n, response, NATPMP_RESPTYPE_PUBLICADDRESS,
                    Clock::now() + std::chrono::milliseconds(t.options.natPmpMs), askAddress, abandon);
    if (e == NATPMP_TRYAGAIN || e == NATPMP_ERR_NOGATEWAYSUPPORT || e == NATPMP_ERR_RECVFROM) {
        r.reason = QStringLiteral("NAT-PMP gateway %1: %2").arg(gateway, NatPmpError(e));
        return r;
    }
    r.method = kNatPmp;
    if (e == 0) {
        r.routerExternal = UsableIpv4(Ipv4Text(response.pnu.publicaddress.addr.s_addr));
        if (!r.routerExternal.isEmpty() && !PortMapper::IsPublicIPv4(QHostAddress(r.routerExternal))) {
            r.outcome = Outcome::PrivateExternal;
            r.reason = QStringLiteral("the router's outer address %1 is not public").arg(r.routerExternal);
            return r;
        }
    } else if (e != NATPMP_ERR_NETWORKFAILURE) {
        r.outcome = Outcome::Refused;
        r.reason =
            QStringLiteral("NAT-PMP gateway %1 would not tell its address: %2").arg(gateway, NatPmpError(e));
        return r;
    }
    if (r.lanAddress.isEmpty()) {
        r.outcome = Outcome::Failed;
        r.reason = QStringLiteral("no IPv4 address of this computer toward %1").arg(gateway);
        return r;
    }

    const uint32_t lease = static_cast<uint32_t>(std::clamp(t.options.leaseSeconds, 1, kMaxLeaseSeconds));
    auto askMapping = [&] {
        return sendnewportmappingrequest(&h.n, NATPMP_PROTOCOL_TCP, t.port, t.port, lease);
    };
    if (askMapping() < 0) {
        r.outcome = Outcome::Failed;
        r.reason = QStringLiteral("NAT-PMP: could not send to %1").arg(gateway);
        return r;
    }
    e = AwaitNatPmp(h.n, response, NATPMP_RESPTYPE_TCPPORTMAPPING,
                    Clock::now() + std::chrono::milliseconds(t.options.natPmpMs), askMapping, abandon);
    if (e != 0) {
        r.reason = QStringLiteral("NAT-PMP gateway %1 refused the mapping: %2").arg(gateway, NatPmpError(e));
        if (e == NATPMP_ERR_NETWORKFAILURE)
            r.outcome = Outcome::PrivateExternal;
        else if (e == NATPMP_TRYAGAIN || e == NATPMP_ERR_NOGATEWAYSUPPORT || e == NATPMP_ERR_RECVFROM)
            r.outcome = Outcome::NoRouter;
        else
            r.outcome = Outcome::Refused;
        return r;
    }
    const quint16 got = response.pnu.newportmapping.mappedpublicport;
    if (got != t.port) {
        // Partners always dial the fixed port; another one is of no use.
        auto giveBack = [&] { return sendnewportmappingrequest(&h.n, NATPMP_PROTOCOL_TCP, t.port, got, 0); };
        if (giveBack() >= 0)
            AwaitNatPmp(h.n, response, NATPMP_RESPTYPE_TCPPORTMAPPING,
                        Clock::now() + std::chrono::milliseconds(kNatPmpRemoveMs), giveBack, abandon);
        r.outcome = Outcome::Conflict;
        r.reason = QStringLiteral("NAT-PMP gateway %1 offered outer port %2 instead of %3")
                       .arg(gateway)
                       .arg(got)
                       .arg(t.port);
        return r;
    }
    const uint32_t lifetime = response.pnu.newportmapping.lifetime;
    if (lifetime == 0) {
        // A lifetime of 0 is how a gateway says a mapping is gone.
        r.outcome = Outcome::Refused;
        r.reason = QStringLiteral("NAT-PMP gateway %1 granted the mapping a lifetime of 0 s").arg(gateway);
        return r;
    }
    if (mapping.method == kUpnp)
        RemoveMapping();
    r.outcome = Outcome::Mapped;
    r.leaseSeconds = ClampLease(std::min<qint64>(lifetime, lease));
    if (r.leaseSeconds != qint64(lifetime))
        qCInfo(lcPortMap).noquote() << "NAT-PMP gateway" << gateway << "granted a lifetime of" << lifetime
                                    << "s for" << lease << "s asked; counting on" << r.leaseSeconds << "s";
    r.reason.clear();
    SetMapping(Mapping{kNatPmp, {}, {}, h.n.gateway, t.port});
    return r;
}

void PortMapperShared::OpenPinhole(const Task& t, Result* r) {
    if (!pinhole.uniqueId.isEmpty() && pinhole.port != t.port)
        RemovePinhole(); // a rehost on another port
    r->globalIpv6 = PortMapper::GlobalIPv6Address();
    if (!t.options.usePinhole) {
        r->pinholeReason = QStringLiteral("IPv6 pinhole not asked for");
        return;
    }
    if (r->globalIpv6.isEmpty()) {
        r->pinholeReason = QStringLiteral("this computer has no global IPv6 address");
        return;
    }
    const int lease = std::clamp(t.options.leaseSeconds, 1, kMaxPinholeLeaseSeconds);
    const QByteArray leaseText = QByteArray::number(lease);

    // A renewal extends the pinhole held; a router that forgot it (a restart)
    // gets asked for a new one.
    if (!pinhole.uniqueId.isEmpty()) {
        const SoapAnswer updated =
            Soap(pinhole.controlUrl, pinhole.serviceType, "UpdatePinhole",
                 {{"UniqueID", pinhole.uniqueId}, {"NewLeaseTime", leaseText}}, abandon);
        if (updated.code == UPNPCOMMAND_SUCCESS) {
            r->pinholeOpen = true;
            r->globalIpv6 = pinhole.address;
            r->pinholeLeaseSeconds = ClampLease(lease);
            return;
        }
        qCWarning(lcPortMap).noquote() << "UPnP: the router did not renew IPv6 pinhole" << pinhole.uniqueId
                                       << ":" << SoapError(updated) << "; asking for a new one";
        SetPinhole(Pinhole{});
    }

    IgdHandle igd;
    QString why;
    const QByteArray namedRoot = t.options.upnpRootUrl6.toUtf8();
    bool found = false;
    if (!namedRoot.isEmpty()) {
        found = LoadIgd(namedRoot, t.port, true, &igd, &why) == Load::Loaded;
        if (!found) {
            r->pinholeReason = QStringLiteral("no Internet gateway description at %1: %2")
                                   .arg(QString::fromUtf8(namedRoot), why);
            return;
        }
    } else if (!t.options.upnpRootUrl.isEmpty()) {
        // The caller named the router; its IPv6 address is named too or not asked.
        r->pinholeReason = QStringLiteral("no IPv6 description of the named router");
        return;
    } else if (!igdOffersPinholes) {
        r->pinholeReason = QStringLiteral("no IGD:2 router with an IPv6 firewall control was found");
        return;
    } else {
        int error = 0;
        UPNPDev* devices = upnpDiscoverDevices(kIgdSearchTypes, t.options.discoveryMs, nullptr, nullptr,
                                               UPNP_LOCAL_PORT_ANY, 1, 2, &error, 0);
        int asked = 0;
        for (UPNPDev* d = devices; d && !found && asked < kMaxDevicesAsked; d = d->pNext, ++asked) {
            if (abandon && abandon())
                break;
            found = LoadIgd(QByteArray(d->descURL), t.port, false, &igd, &why) == Load::Loaded &&
                    igd.data.IPv6FC.servicetype[0] != '\0';
        }
        freeUPNPDevlist(devices);
        if (!found) {
            r->pinholeReason =
                QStringLiteral("no IGD:2 router answered the IPv6 search (error %1) %2").arg(error).arg(why);
            return;
        }
    }
    if (igd.data.IPv6FC.servicetype[0] == '\0' || !igd.urls.controlURL_6FC) {
        r->pinholeReason = QStringLiteral("the router offers no IPv6 firewall control (not an IGD:2 router)");
        return;
    }
    const QByteArray control(igd.urls.controlURL_6FC);
    if (!CheckRouterUrl(control, t.port, false, &why)) {
        r->pinholeReason = QStringLiteral("refused the IPv6 firewall control URL: %1").arg(why);
        qCWarning(lcPortMap).noquote() << "UPnP:" << r->pinholeReason;
        return;
    }
    // The router lets a computer open pinholes for itself only, and sees it
    // by the address the request comes from.
    const QHostAddress local(QString::fromLatin1(igd.lanAddress));
    if (local.protocol() != QAbstractSocket::IPv6Protocol || !PortMapper::IsGlobalIPv6(local)) {
        r->pinholeReason =
            QStringLiteral(
                "this computer reaches the router's IPv6 address from %1, not a global IPv6 address")
                .arg(local.toString());
        return;
    }
    const QByteArray service(igd.data.IPv6FC.servicetype);
    const SoapAnswer status = Soap(control, service, "GetFirewallStatus", {}, abandon);
    if (status.code == UPNPCOMMAND_SUCCESS) {
        if (SoapValue(status.body, "FirewallEnabled").trimmed() == "0") {
            // Nothing to open: the router lets everything in.
            r->pinholeOpen = true;
            r->globalIpv6 = local.toString();
            r->pinholeLeaseSeconds = 0;
            return;
        }
        if (SoapValue(status.body, "InboundPinholeAllowed").trimmed() == "0") {
            r->pinholeReason = QStringLiteral("the router allows no inbound IPv6 pinholes");
            return;
        }
    }
    const SoapAnswer added = Soap(control, service, "AddPinhole",
                                  {{"RemoteHost", QByteArray()},
                                   {"RemotePort", "0"},
                                   {"InternalClient", local.toString().toLatin1()},
                                   {"InternalPort", QByteArray::number(t.port)},
                                   {"Protocol", kTcpProtocolNumber},
                                   {"LeaseTime", leaseText}},
                                  abandon);
    if (added.code != UPNPCOMMAND_SUCCESS) {
        r->pinholeReason = QStringLiteral("the router refused the IPv6 pinhole: %1").arg(SoapError(added));
        return;
    }
    const QByteArray id = SoapValue(added.body, "UniqueID").trimmed();
    bool numeric = false;
    id.toUShort(&numeric);
    if (!numeric || id.size() > kMaxPinholeIdChars) {
        r->pinholeReason = QStringLiteral("the router's pinhole answer holds no usable UniqueID");
        qCWarning(lcPortMap).noquote() << "UPnP: AddPinhole answered UniqueID" << id.left(32).toHex();
        return;
    }
    SetPinhole(Pinhole{control, service, id, local.toString(), t.port});
    r->pinholeOpen = true;
    r->globalIpv6 = local.toString();
    r->pinholeLeaseSeconds = ClampLease(lease);
}

void PortMapperShared::RemovePinhole() {
    const Pinhole p = pinhole;
    SetPinhole(Pinhole{});
    if (p.uniqueId.isEmpty())
        return;
    const SoapAnswer a = Soap(p.controlUrl, p.serviceType, "DeletePinhole", {{"UniqueID", p.uniqueId}},
                              abandon, static_cast<int>(kRemoveWait.count()));
    if (a.code != UPNPCOMMAND_SUCCESS)
        qCWarning(lcPortMap).noquote() << "UPnP: could not remove IPv6 pinhole" << p.uniqueId << "for port"
                                       << p.port << ":" << SoapError(a);
    else
        qCInfo(lcPortMap).noquote() << "UPnP: removed IPv6 pinhole" << p.uniqueId << "for port" << p.port;
}

void PortMapperShared::RemoveMapping() {
    const Mapping m = mapping;
    SetMapping(Mapping{});
    if (m.method == kUpnp) {
        const SoapAnswer a = Soap(m.controlUrl, m.serviceType, "DeletePortMapping",
                                  {{"NewRemoteHost", QByteArray()},
                                   {"NewExternalPort", QByteArray::number(m.port)},
                                   {"NewProtocol", "TCP"}},
                                  abandon, static_cast<int>(kRemoveWait.count()));
        if (a.code != UPNPCOMMAND_SUCCESS)
            qCWarning(lcPortMap).noquote()
                << "UPnP: could not remove the mapping of port" << m.port << ":" << SoapError(a);
        else
            qCInfo(lcPortMap) << "UPnP: removed the mapping of port" << m.port;
    } else if (m.method == kNatPmp) {
        NatPmpHandle h;
        int e = initnatpmp(&h.n, 1, m.gateway);
        if (e == 0) {
            h.open = true;
            natpmpresp_t response{};
            // A lifetime of 0 deletes; the suggested outer port must then be 0.
            auto ask = [&] { return sendnewportmappingrequest(&h.n, NATPMP_PROTOCOL_TCP, m.port, 0, 0); };
            e = ask();
            if (e >= 0)
                e = AwaitNatPmp(h.n, response, NATPMP_RESPTYPE_TCPPORTMAPPING,
                                Clock::now() + std::chrono::milliseconds(kNatPmpRemoveMs), ask, abandon);
        }
        if (e != 0)
            qCWarning(lcPortMap) << "NAT-PMP: could not remove the mapping of port" << m.port << ":"
                                 << NatPmpError(e);
        else
            qCInfo(lcPortMap) << "NAT-PMP: removed the mapping of port" << m.port;
    }
}

PortMapper::PortMapper(QObject* parent) : QObject(parent), shared_(std::make_shared<PortMapperShared>()) {
    qRegisterMetaType<PortMapper::Result>();
    shared_->owner = this;
    // Started again only when a renewal has answered, so renewals never pile
    // up behind a router that is slow to answer.
    renewTimer_.setSingleShot(true);
    answerTimer_.setSingleShot(true);
    connect(&renewTimer_, &QTimer::timeout, this, [this] {
        if (!renewalPending_)
            post(true);
    });
    connect(&answerTimer_, &QTimer::timeout, this, [this] {
        Result r;
        r.outcome = Outcome::NoRouter;
        r.port = port_;
        r.reason = QStringLiteral("no answer from a router within %1 ms").arg(options_.answerMs);
        if (!reported_)
            report(r);
    });
}

PortMapper::~PortMapper() {
    renewTimer_.stop();
    answerTimer_.stop();
    std::unique_lock lock(shared_->m);
    shared_->owner = nullptr;
    if (!shared_->thread.joinable())
        return;
    shared_->generation = ++generation_;
    shared_->tasks.push_back(Task{Task::Remove, generation_, port_, options_});
    shared_->quit = true;
    shared_->wake.notify_all();
    const auto wait = shared_->holding.load() ? kRemoveWait : kLetGoWait;
    const bool done = shared_->finished.wait_for(lock, wait, [this] { return shared_->done; });
    lock.unlock();
    if (done) {
        shared_->thread.join();
    } else {
        if (shared_->holding.load())
            qCWarning(lcPortMap) << "the router did not confirm the removal of port" << port_
                                 << "in time; leaving it to the lease";
        shared_->thread.detach();
    }
}

int PortMapper::QueuedRequests() const {
    std::lock_guard lock(shared_->m);
    return static_cast<int>(shared_->tasks.size());
}

void PortMapper::Start(quint16 port) {
    if (port != 0 && port == port_ && mapped_ && last_.outcome == Outcome::Mapped &&
        !leaseEnds_.hasExpired()) {
        // A rehost while the lease runs: the router already forwards the port,
        // and asking again on every wait would only load it.
        const quint64 generation = generation_;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == generation_ && mapped_)
                    report(last_);
            },
            Qt::QueuedConnection);
        return;
    }
    ++generation_;
    shared_->generation = generation_;
    renewTimer_.stop();
    answerTimer_.stop();
    reported_ = false;
    renewalPending_ = false;
    if (port == 0) {
        Result r;
        r.outcome = Outcome::Failed;
        r.reason = QStringLiteral("port 0 cannot be forwarded");
        const quint64 generation = generation_;
        QMetaObject::invokeMethod(
            this,
            [this, generation, r] {
                if (generation == generation_)
                    report(r);
            },
            Qt::QueuedConnection);
        return;
    }
    port_ = port;
    answerTimer_.start(std::max(1, options_.answerMs));
    post(false);
}

void PortMapper::Stop() {
    ++generation_;
    shared_->generation = generation_;
    renewTimer_.stop();
    answerTimer_.stop();
    mapped_ = false;
    reported_ = true;
    renewalPending_ = false;
    std::lock_guard lock(shared_->m);
    if (!shared_->thread.joinable())
        return; // no router was ever asked
    shared_->tasks.push_back(Task{Task::Remove, generation_, port_, options_});
    shared_->wake.notify_all();
}

void PortMapper::post(bool renewal) {
    std::lock_guard lock(shared_->m);
    if (!shared_->thread.joinable()) {
        try {
            shared_->thread = std::thread(&PortMapperShared::Run, shared_);
        } catch (const std::system_error& e) {
            Result r;
            r.outcome = Outcome::Failed;
            r.port = port_;
            r.reason = QStringLiteral("no worker thread: %1").arg(QString::fromLocal8Bit(e.what()));
            const quint64 generation = generation_;
            QMetaObject::invokeMethod(
                this, [this, generation, r, renewal] { onWorkerResult(generation, r, renewal); },
                Qt::QueuedConnection);
            return;
        }
    }
    renewalPending_ = renewalPending_ || renewal;
    shared_->tasks.push_back(Task{renewal ? Task::Renew : Task::Map, generation_, port_, options_});
    shared_->wake.notify_all();
}

void PortMapper::onWorkerResult(quint64 generation, const Result& result, bool renewal) {
    if (generation != generation_)
        return; // an answer to an attempt that was stopped or replaced
    if (renewal)
        renewalPending_ = false;
    else
        answerTimer_.stop();
    mapped_ = result.outcome == Outcome::Mapped;
    // Renewed at half the shorter lease of the mapping and the pinhole.
    int lease = INT_MAX;
    if (mapped_) {
        // A permanent mapping is renewed too: a router that restarts forgets it.
        lease = ClampLease(result.leaseSeconds > 0 ? result.leaseSeconds : options_.leaseSeconds);
    }
    if (result.pinholeOpen && result.pinholeLeaseSeconds > 0)
        lease = std::min(lease, ClampLease(result.pinholeLeaseSeconds));
    if (lease != INT_MAX) {
        leaseEnds_.setRemainingTime(std::chrono::seconds(lease));
        renewTimer_.start(std::chrono::milliseconds(qint64(lease / 2) * 1000));
    } else if (renewal) {
        // The old lease may still run; try again on the same schedule.
        renewTimer_.start();
    } else {
        renewTimer_.stop();
    }
    if (!reported_ || result.outcome != last_.outcome || result.pinholeOpen != last_.pinholeOpen)
        report(result);
    else
        last_ = result;
}

void PortMapper::report(const Result& result) {
    reported_ = true;
    last_ = result;
    if (result.outcome == Outcome::Mapped)
        qCInfo(lcPortMap).noquote() << result.method << "mapped outer TCP port" << result.port << "to"
                                    << result.lanAddress << "lease" << result.leaseSeconds
                                    << "s, router address"
                                    << (result.routerExternal.isEmpty() ? QStringLiteral("unknown")
                                                                        : result.routerExternal);
    else
        qCWarning(lcPortMap).noquote()
            << "port" << result.port << "not forwarded:" << result.outcome << result.reason;
    if (result.pinholeOpen)
        qCInfo(lcPortMap).noquote() << "IPv6: partners may reach" << result.globalIpv6 << "port"
                                    << result.port << "lease" << result.pinholeLeaseSeconds << "s";
    else if (!result.globalIpv6.isEmpty())
        qCInfo(lcPortMap).noquote() << "IPv6: no pinhole for" << result.globalIpv6 << ":"
                                    << result.pinholeReason;
    emit finished(result);
}

QString PortMapper::Describe(const Result& result) {
    const QString port = QString::number(result.port);
    const QString computer = result.lanAddress.isEmpty()
                                 ? QStringLiteral("this computer")
                                 : QStringLiteral("this computer (%1)").arg(result.lanAddress);
    switch (result.outcome) {
    case Outcome::Mapped:
        return QStringLiteral("Your router now forwards port %1 to this computer.").arg(port);
    case Outcome::NoRouter:
        return QStringLiteral(
                   "Your router did not answer; if your partner cannot connect, forward TCP port %1 "
                   "to %2 in your router's settings.")
            .arg(port, computer);
    case Outcome::Refused:
        return QStringLiteral(
                   "Your router refused to forward port %1; if your partner cannot connect, forward "
                   "TCP port %1 to %2 in your router's settings.")
            .arg(port, computer);
    case Outcome::Conflict:
        return QStringLiteral("Your router already forwards port %1 to another computer; change that in your "
                              "router's settings, or let your partner host instead.")
            .arg(port);
    case Outcome::PrivateExternal:
        if (result.routerExternal.isEmpty())
            return QStringLiteral(
                "Your router has no public address (this network is behind a second router or "
                "your provider's NAT); partners outside cannot reach you here. Let your partner "
                "host instead.");
        return QStringLiteral(
            "Your router's own address is private (this network is behind a second router or "
            "your provider's NAT); partners outside cannot reach you here. Let your partner "
            "host instead.");
    case Outcome::Failed:
        return QStringLiteral(
                   "Port forwarding could not be requested; if your partner cannot connect, forward "
                   "TCP port %1 to %2 in your router's settings.")
            .arg(port, computer);
    }
    return {};
}

QString PortMapper::DescribeMismatch(const QString& routerExternal, const QString& lookedUpPublic) {
    const QString router = UsableIpv4(routerExternal);
    const QString looked = UsableIpv4(lookedUpPublic);
    if (router.isEmpty() || looked.isEmpty() || router == looked)
        return {};
    return QStringLiteral(
               "Your router's address (%1) differs from your public address (%2), so a second router "
               "or your provider's NAT lies beyond it; if your partner cannot connect, let your "
               "partner host instead.")
        .arg(router, looked);
}

bool PortMapper::IsPublicIPv4(const QHostAddress& address) {
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    // Ranges that are never an address on the internet (IANA special-purpose
    // registry): "this network", private, shared carrier NAT, loopback,
    // link-local, protocol assignments, documentation, benchmarking,
    // multicast, reserved and broadcast.
    static const std::pair<const char*, int> kNotPublic[] = {
        {"0.0.0.0", 8},      {"10.0.0.0", 8},    {"100.64.0.0", 10},   {"127.0.0.0", 8},
        {"169.254.0.0", 16}, {"172.16.0.0", 12}, {"192.0.0.0", 24},    {"192.0.2.0", 24},
        {"192.168.0.0", 16}, {"198.18.0.0", 15}, {"198.51.100.0", 24}, {"203.0.113.0", 24},
        {"224.0.0.0", 4},    {"240.0.0.0", 4},
    };
    for (const auto& [net, bits] : kNotPublic)
        if (address.isInSubnet(QHostAddress(QString::fromLatin1(net)), bits))
            return false;
    return true;
}

bool PortMapper::IsGlobalIPv6(const QHostAddress& address) {
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    bool mappedV4 = false;
    address.toIPv4Address(&mappedV4);
    return !mappedV4 && !address.isNull() && address != QHostAddress::AnyIPv6 && !address.isLoopback() &&
           !address.isLinkLocal() && !address.isSiteLocal() && !address.isUniqueLocalUnicast() &&
           !address.isMulticast();
}

QString PortMapper::GlobalIPv6Address() {
    QString temporary;
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        const auto flags = nic.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) ||
            (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            // A deprecated address is on its way out; partners should not be sent to it.
            if (!IsGlobalIPv6(entry.ip()) ||
                (entry.isLifetimeKnown() && entry.preferredLifetime().hasExpired()))
                continue;
            QHostAddress bare = entry.ip();
            bare.setScopeId(QString());
            if (!entry.isTemporary())
                return bare.toString();
            if (temporary.isEmpty())
                temporary = bare.toString();
        }
    }
    return temporary;
}

QString PortMapper::DescribeIpv6(const Result& result) {
    if (result.globalIpv6.isEmpty())
        return {};
    const QString where = QStringLiteral("[%1]:%2").arg(result.globalIpv6).arg(result.port);
    if (result.pinholeOpen && result.pinholeLeaseSeconds > 0)
        return QStringLiteral("Partners with IPv6 can reach this computer at %1; your router opened its "
                              "firewall for it.")
            .arg(where);
    if (result.pinholeOpen)
        return QStringLiteral("Partners with IPv6 can reach this computer at %1.").arg(where);
    return QStringLiteral("This computer's IPv6 address is %1; your router's firewall may keep partners "
                          "from reaching it there.")
        .arg(where);
}
