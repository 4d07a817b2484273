#pragma once

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

struct PortMapperShared;

// Asks the home router to forward an external TCP port to this computer, first
// over UPnP IGD, then over NAT-PMP, keeps the lease alive and gives the port
// back when hosting ends. Every call to the router runs on a worker thread of
// its own; results come back to the owner's thread as values.
class PortMapper : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Mapped,          // the router forwards the port to this computer
        NoRouter,        // nothing answered in time (or no gateway at all)
        Refused,         // a router answered but would not forward the port
        Conflict,        // the router forwards that port to another computer already
        PrivateExternal, // the router has no public address: a second NAT lies beyond it
        Failed,          // this computer could not ask (bad port, no IPv4 address)
    };
    Q_ENUM(Outcome)

    struct Result {
        Outcome outcome = Outcome::NoRouter;
        QString method;         // "UPnP" or "NAT-PMP"; empty when no router answered
        QString routerExternal; // the router's own address on its outer side, when it said
        QString lanAddress;     // this computer's address that the port goes to, when known
        quint16 port = 0;
        int leaseSeconds = 0; // granted lease; 0 for a permanent UPnP mapping
        QString reason;       // technical detail for the log, not for the user
        // IPv6 needs no forwarding, only a way in: an IGD:2 router opens a
        // pinhole in its firewall for the port to this computer's address.
        QString globalIpv6;          // a global IPv6 address of this computer (the pinhole's), or empty
        bool pinholeOpen = false;    // the router lets partners reach globalIpv6 on the port
        int pinholeLeaseSeconds = 0; // granted lease of the pinhole
        QString pinholeReason;       // why no pinhole, for the log; empty when open
    };

    // Tunables. The defaults discover the router; tests name it instead.
    struct Options {
        int leaseSeconds = 3600;
        int discoveryMs = 2000; // UPnP multicast search
        int natPmpMs = 2000;    // all retries of one NAT-PMP request together
        // The caller hears "no answer" after this long even if a router call
        // is still stuck; a late answer is reported when it changes the outcome.
        int answerMs = 9000;
        bool useUpnp = true;
        bool useNatPmp = true;
        QString upnpRootUrl;    // e.g. "http://192.168.1.1:5000/rootDesc.xml"; skips discovery
        QString natPmpGateway;  // dotted IPv4; empty takes the default gateway
        bool usePinhole = true; // ask an IGD:2 router for an IPv6 pinhole
        // e.g. "http://[2001:db8::1]:5000/rootDesc.xml"; skips the IPv6 search.
        // The router opens a pinhole only for the address a request comes
        // from, so the request goes to the router's IPv6 address.
        QString upnpRootUrl6;
        QString description = QStringLiteral("Harlune");
    };

    explicit PortMapper(QObject* parent = nullptr);
    // Gives the mapping back, waiting at most about two seconds for the
    // router, and only when the router holds one; a request under way is
    // dropped at once.
    ~PortMapper() override;

    void SetOptions(const Options& options) { options_ = options; }
    const Options& GetOptions() const { return options_; }

    // Maps external TCP `port` to the same port on this computer. Returns at
    // once; finished() follows. Calling it again (a rehost) for the port
    // whose lease still runs reports that mapping again without asking the
    // router; for another port it moves the mapping. On success the lease is
    // renewed at half its length, one renewal at a time.
    void Start(quint16 port);
    // Gives the mapping back and forgets any attempt under way; returns at
    // once and emits nothing more for the attempts before it.
    void Stop();

    bool IsMapped() const { return mapped_; }
    Result LastResult() const { return last_; }
    // Milliseconds until the next renewal is due to be asked for; -1 when
    // none is planned.
    int RenewalIntervalMs() const { return renewTimer_.isActive() ? renewTimer_.interval() : -1; }
    // Requests waiting for the worker (the one under way not counted).
    int QueuedRequests() const;

    // The one line the user reads about the attempt.
    static QString Describe(const Result& result);
    // A line when the router's outer address and the looked-up public address
    // differ (another NAT between the router and the internet); empty when they
    // agree or either is not an IPv4 address.
    static QString DescribeMismatch(const QString& routerExternal, const QString& lookedUpPublic);
    // False for addresses that cannot be reached from the internet: private,
    // shared (carrier NAT), loopback, link-local, documentation, reserved.
    static bool IsPublicIPv4(const QHostAddress& address);
    // An IPv6 address of global scope: not unspecified, loopback, link-local,
    // site-local, unique local (fc00::/7), multicast or an IPv4 in IPv6 form.
    static bool IsGlobalIPv6(const QHostAddress& address);
    // A global IPv6 address of this computer, preferring a stable one to a
    // temporary one; empty when it has none.
    static QString GlobalIPv6Address();
    // The line about IPv6 for the panel: where partners with IPv6 reach this
    // computer, or empty when it has no global IPv6 address.
    static QString DescribeIpv6(const Result& result);

signals:
    // Emitted once per Start with its outcome, and later again only when the
    // outcome changes (a late answer, a renewal that failed or recovered).
    void finished(const PortMapper::Result& result);

private:
    friend struct PortMapperShared;
    void post(bool renewal);
    void onWorkerResult(quint64 generation, const Result& result, bool renewal);
    void report(const Result& result);

    Options options_;
    std::shared_ptr<PortMapperShared> shared_;
    quint64 generation_ = 0;
    quint16 port_ = 0;
    bool mapped_ = false;
    bool reported_ = false;
    bool renewalPending_ = false;
    QDeadlineTimer leaseEnds_;
    Result last_;
    QTimer renewTimer_;
    QTimer answerTimer_;
};

Q_DECLARE_METATYPE(PortMapper::Result)
