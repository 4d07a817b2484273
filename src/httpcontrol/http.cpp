// The control's face: its members, its children, the container's calls, and
// the raising of its events. The transfer itself is in httpengine.cpp, late
// binding in latebinding.cpp.

#include "httpcontrol/http.h"

#include "httpcontrol/ansi.h"
#include "httpcontrol/connectivity.h"
#include "httpcontrol/http_p.h"
#include "httpcontrol/httpevents.h"
#include "httpcontrol/logging.h"
#include "httpcontrol/propertybag.h"
#include "httpcontrol/socketlayer.h"
#include "httpcontrol/variantconvert.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace DavaDuvezi {
namespace {

// Atomic so that LiveInstances can be read from any thread.
std::atomic<int> gLiveInstances{0};

// A log line shows this much of a text that may come from a server.
constexpr qsizetype kLoggedText = 200;

} // namespace

Http::Http(QObject* parent) : QObject(parent), d(std::make_unique<HttpPrivate>()) {
    ++gLiveInstances;
    d->tmrOut = new QTimer(this);
    d->tmrOut->setObjectName(QStringLiteral("tmrOut"));
    // 20000 ms, the same 20 seconds as the Timeout property's default.
    d->tmrOut->setInterval(20000);
    // The lambdas use this as context, so they disconnect when the control is destroyed.
    connect(d->tmrOut, &QTimer::timeout, this, [this] { d->OnTimeOut(); });

    // Parented to the control, but the destructor deletes it explicitly and earlier.
    auto* winsock = new webling::SocketLayer(this);
    d->Winsock1 = winsock;
    connect(winsock, &webling::SocketLayer::Connected, this, [this] { d->OnSocketConnect(); });
    connect(winsock, &webling::SocketLayer::SendComplete, this, [this] { d->OnSendComplete(); });
    connect(winsock, &webling::SocketLayer::DataArrival, this,
            [this](const QByteArray& piece) { d->OnDataArrival(piece); });
    connect(winsock, &webling::SocketLayer::Closed, this,
            [this](webling::PeerClose how) { d->OnSocketClose(how); });
    connect(winsock, &webling::SocketLayer::Error, this,
            [this](qint16 number, const QString& description) { d->OnSocketError(number, description); });
}

Http::~Http() {
    // Expires every weak_ptr taken from life, so a Raise still on the stack sees the control as
    // gone and ForEachSink stops calling sinks.
    d->life.reset();
    d->tmrOut->stop();
    // The connection goes while the state its events would reach still
    // exists; it raises nothing as it goes.
    d->Winsock1->disconnect(this);
    delete d->Winsock1;
    d->Winsock1 = nullptr;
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
    d->ClearCookies();
}

bool Http::OpenUrl(const QString& sUrl, const QString& sReferer, const QString& PostData,
                   CallStatus* status) {
    return d->OpenUrl(sUrl, sReferer, PostData, status);
}

void Http::SetUserAgent(const QString& NewAgent) {
    d->SetUserAgent(NewAgent);
}

QVariant Http::Cancel() {
    d->CancelTransfer();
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
    // The raw bytes are decoded on every read.
    return webling::FromAnsi(d->TotalData);
}
QString Http::HtmlData() const {
    return d->HtmlData;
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

// The flags and name are fetched and discarded; only the yes or no is returned.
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
    // An empty name leaves the caller's text as it was.
    if (!report.name.isEmpty())
        sConnectionName = report.name;
    return report.connected;
}

// ------------------------------------------------------------- container

void Http::Advise(HttpEvents* sink) {
    // Null and an already attached sink are ignored, so each sink gets each event once, in the
    // order attached.
    if (sink && std::find(d->sinks.begin(), d->sinks.end(), sink) == d->sinks.end())
        d->sinks.push_back(sink);
}

void Http::Unadvise(HttpEvents* sink) {
    // A sink that is not attached is a no-op. This may be called from inside a handler, and
    // ForEachSink allows for that.
    d->sinks.erase(std::remove(d->sinks.begin(), d->sinks.end(), sink), d->sinks.end());
}

void Http::ReadProperties(const PropertyBag& bag) {
    using webling::ToBoolean;
    using webling::ToInteger;
    using webling::ToText;

    bool useProxy = false;
    // The explicit reset covers a conversion that fails after having written to useProxy, so a bad
    // value always yields false.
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

    // The same pattern applies here: a missing or unconvertible value yields the default, 20.
    qint16 timeout = 20;
    if (const auto value = bag.Read(QStringLiteral("Timeout"));
        !value || ToInteger(*value, timeout) != CallStatus::Ok)
        timeout = 20;
    Timeout(timeout);
}

void Http::WriteProperties(PropertyBag& bag) const {
    // Keys are written lower-case and only when they differ from the defaults ReadProperties uses,
    // so a round trip restores the same values.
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
    // The requested size is ignored.
    return QSize(ControlFace::kWidthTwips, ControlFace::kHeightTwips);
}

// ---------------------------------------------------------------- events

HttpPrivate::Guard HttpPrivate::Watch() const {
    // Captures the lifetime token and the current generation, so that Intact can later tell
    // whether the control or its transfer changed meanwhile.
    return Guard{life, generation};
}

bool HttpPrivate::Intact(const HttpPrivate* self, const Guard& guard) {
    // True only when the control still exists and generation still holds the value captured by
    // Watch.
    return !guard.life.expired() && self->generation == guard.generation;
}

void HttpPrivate::ForEachSink(const std::function<void(HttpEvents&)>& call) {
    // Both are copied locally: a handler may destroy the control, and then only the local weak_ptr
    // is read. Iterating a copy of sinks means a sink attached during the loop gets no call this
    // round.
    const std::weak_ptr<int> alive = life;
    const std::vector<HttpEvents*> attached = sinks;
    for (HttpEvents* sink : attached) {
        if (alive.expired())
            return;
        // A handler may have detached a later sink.
        if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end())
            continue;
        call(*sink);
    }
}

bool HttpPrivate::RaiseAction(qint16 number, const QString& description) {
    const Guard guard = Watch();
    // A copy is passed so that handlers can change it without touching the caller's description.
    QString text = description;
    // The return value tells the caller whether it may go on using the control's state after the
    // handlers ran.
    ForEachSink([&](HttpEvents& sink) { sink.Action(number, text); });
    return Intact(this, guard);
}

bool HttpPrivate::RaiseError(qint16 number, const QString& description, Failure failure) {
    // Before the handlers run: one of them may destroy the control.
    const QString shown = description.left(kLoggedText);
    const QString url = CurrentUrl.left(kLoggedText);
    // A Refused failure logs as a warning; the others log as info, which stays quiet unless
    // enabled.
    if (failure == Failure::Refused)
        qCWarning(webling::lcWebling).nospace() << "Error " << number << ' ' << shown << " for " << url;
    else
        qCInfo(webling::lcWebling).nospace() << "Error " << number << ' ' << shown << " for " << url;

    const Guard guard = Watch();
    QString text = description;
    ForEachSink([&](HttpEvents& sink) { sink.Error(number, text); });
    return Intact(this, guard);
}

bool HttpPrivate::RaiseProgress(qint32 percent) {
    const Guard guard = Watch();
    // Total is the Content-Length itself: a handler may change it.
    ForEachSink([&](HttpEvents& sink) { sink.Progress(percent, ContentLength); });
    return Intact(this, guard);
}

bool HttpPrivate::RaiseFileLoaded() {
    const Guard guard = Watch();
    // HtmlData and ContentLength are read again for each sink, so a change by an earlier handler
    // reaches later ones.
    ForEachSink([&](HttpEvents& sink) { sink.FileLoaded(HtmlData, ContentLength); });
    return Intact(this, guard);
}

bool HttpPrivate::RaiseGotCookie(QString& content) {
    const Guard guard = Watch();
    // content is passed by reference, so changes made by handlers reach the caller.
    ForEachSink([&](HttpEvents& sink) { sink.GotCookie(content); });
    return Intact(this, guard);
}

bool HttpPrivate::AddTrace(const QString& text) {
    // The line is appended before the handlers run, so ViewTrace inside a LogAddition handler
    // already shows it.
    TraceLog.Append(text, QDateTime::currentDateTime());
    const Guard guard = Watch();
    QString ads = text;
    ForEachSink([&](HttpEvents& sink) { sink.LogAddition(ads); });
    return Intact(this, guard);
}

} // namespace DavaDuvezi
