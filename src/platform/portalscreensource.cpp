/*
 * Drives the desktop's ScreenCast portal over D-Bus as a chain of asynchronous steps: read the
 * portal's properties, create a session, select sources, start, then open the PipeWire remote and
 * hand its descriptor to a PipeWireStream. Each step the portal answers through a Request object
 * first subscribes to that Request's Response signal, and OnRequestResponse chooses the next step
 * from step_. Every Stop bumps attempt_, and each queued call, reply watcher and stream callback
 * compares the attempt it captured, so answers to an ended attempt are dropped. Frames cross from
 * the PipeWire thread through a shared FrameMailbox and a queued TakeFrame; Fail stops everything
 * and emits failed at most once per attempt.
 */
#include "platform/portalscreensource.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <utility>

using portalscreen::Brief;
using portalscreen::lcPortal;

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Values of the ScreenCast interface.
constexpr quint32 kSourceMonitor = 1;
// Source types are bit flags; only these two bits are ever masked in, both to check the portal's
// offer and to build SelectSources' "types".
constexpr quint32 kSourceWindow = 2;
constexpr quint32 kCursorHidden = 1;        // card pictures are taken without the pointer, as on X11
constexpr quint32 kPersistUntilRevoked = 2; // the user chooses once
// SelectSources sends cursor_mode only when portalVersion_ is at least 2, and persist_mode and
// restore_token only when it is at least 4.
constexpr quint32 kFirstVersionWithCursor = 2;
constexpr quint32 kFirstVersionWithRestore = 4;
// Any Response code other than these two is reported as kReasonRefused.
constexpr quint32 kResponseSuccess = 0;
constexpr quint32 kResponseCancelled = 1;

const QString kReasonNoBus =
    QStringLiteral("Screen sharing needs the desktop's session bus, and none could be reached.");
const QString kReasonNoPortal =
    QStringLiteral("The desktop offers no screen-sharing portal (xdg-desktop-portal is not running).");
const QString kReasonNoScreenCast =
    QStringLiteral("The desktop's portal cannot share the screen (no screen-cast backend for this desktop).");
const QString kReasonNoSources =
    QStringLiteral("The desktop's screen-sharing portal offers neither monitors nor windows.");
const QString kReasonCancelled = QStringLiteral("Screen sharing was cancelled in the desktop's chooser.");
const QString kReasonRefused =
    QStringLiteral("The desktop's screen-sharing portal refused to share the screen.");
const QString kReasonNoStream =
    QStringLiteral("The desktop's screen-sharing portal started no screen stream.");
const QString kReasonNoFdPassing =
    QStringLiteral("The session bus cannot pass the screen stream's connection to this program.");
const QString kReasonClosed = QStringLiteral("The desktop ended screen sharing.");
const QString kReasonPortalGone = QStringLiteral("The desktop's screen-sharing portal went away.");

bool IsErrorReply(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage;
}

// Object paths and portal results come as a path or as a string, depending on
// the portal's age.
QString PathOf(const QVariant& value) {
    // A value that is neither a path nor convertible to a string comes back empty, which every
    // caller treats as a failure.
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

QVariantMap MapOf(const QVariant& value) {
    return qdbus_cast<QVariantMap>(value);
}

// The first stream's PipeWire node of a Start result (a(ua{sv})).
bool FirstStreamNode(const QVariant& streams, quint32* node) {
    // False when the value is not a marshalled argument, is not an array, or the array is empty;
    // otherwise *node is the first entry's id.
    if (!streams.canConvert<QDBusArgument>())
        return false;
    const QDBusArgument arg = streams.value<QDBusArgument>();
    if (arg.currentType() != QDBusArgument::ArrayType)
        return false;
    bool found = false;
    arg.beginArray();
    // Every entry is read even after the first is found, so the array is consumed to its end
    // before endArray.
    while (!arg.atEnd()) {
        quint32 id = 0;
        QVariantMap properties;
        arg.beginStructure();
        arg >> id >> properties;
        arg.endStructure();
        if (!found) {
            *node = id;
            found = true;
        }
    }
    arg.endArray();
    return found;
}

} // namespace

bool PortalScreenSource::Wanted() {
    // Matches "wayland" as well as any platform name that extends it, such as "wayland-egl".
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

PortalScreenSource::PortalScreenSource(QObject* parent)
    : PortalScreenSource(QDBusConnection::sessionBus(), parent) {}

PortalScreenSource::PortalScreenSource(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
    // Without a connected bus no watcher is made; Start then fails with kReasonNoBus from its
    // queued step.
    if (bus_.isConnected()) {
        portalWatcher_ =
            new QDBusServiceWatcher(kPortalService, bus_, QDBusServiceWatcher::WatchForUnregistration, this);
        connect(portalWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            // The portal vanishing while idle matters to no one; in any other state it ends the
            // attempt.
            if (state_ != State::Idle)
                Fail(kReasonPortalGone);
        });
    }
}

PortalScreenSource::~PortalScreenSource() {
    // Stop destroys the stream, so no loop-thread callback capturing this can run afterwards.
    Stop();
}

void PortalScreenSource::Start(const QString& restoreToken) {
    // Stop bumps attempt_ first, so the value captured below belongs to this attempt only.
    Stop();
    restoreToken_ = restoreToken;
    state_ = State::Negotiating;
    // Answers always come from the event loop, so a caller may connect to
    // the signals after calling.
    const quint64 attempt = attempt_;
    QMetaObject::invokeMethod(
        this,
        [this, attempt] {
            // A Stop or a second Start before the event loop runs this turns it into a no-op.
            if (attempt != attempt_ || state_ != State::Negotiating)
                return;
            if (!bus_.isConnected()) {
                Fail(kReasonNoBus);
                return;
            }
            ReadPortalProperties();
        },
        Qt::QueuedConnection);
}

void PortalScreenSource::Stop() {
    // Answers still on their way belong to an attempt that is over.
    ++attempt_;
    // A non-empty requestPath_ means a Request is still outstanding.
    if (!requestPath_.isEmpty()) {
        // Takes the desktop's chooser away if it is still open.
        bus_.send(
            QDBusMessage::createMethodCall(kPortalService, requestPath_, kRequest, QStringLiteral("Close")));
        UnsubscribeResponse();
    }
    ReleaseSession();
    // The stream goes before the mailbox; latest_ is left untouched, so the last frame stays
    // readable.
    stream_.reset();
    mailbox_.reset();
    step_ = Step::None;
    newToken_.clear();
    state_ = State::Idle;
}

void PortalScreenSource::Fail(const QString& reason) {
    // After the first Fail the state is Idle, so a second failure, say a vanished portal and a
    // closed session together, emits failed only once.
    if (state_ == State::Idle)
        return;
    qCWarning(lcPortal).noquote() << "screen cast failed:" << reason;
    // Stopping before the emit lets a failed handler call Start again right away.
    Stop();
    emit failed(reason);
}

void PortalScreenSource::Await(const QDBusPendingCall& call,
                               std::function<void(const QDBusMessage&)> onReply) {
    // Parented to this, so it dies with the object if the call never finishes; otherwise it is
    // deleted after its answer.
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    const quint64 attempt = attempt_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, attempt, onReply = std::move(onReply)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (attempt != attempt_ || state_ == State::Idle)
                    return;
                onReply(w->reply());
            });
}

void PortalScreenSource::ReadPortalProperties() {
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    // GetAll takes the interface name whose properties are wanted.
    call << kScreenCast;
    Await(bus_.asyncCall(call), [this](const QDBusMessage& reply) {
        if (IsErrorReply(reply)) {
            const QString name = reply.errorName();
            // A missing service means no portal at all; a missing interface, object, method or bad
            // argument means a portal without a screen-cast backend.
            if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
                Fail(kReasonNoPortal);
            else if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
                     name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
                     name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
                     name == QLatin1String("org.freedesktop.DBus.Error.InvalidArgs"))
                Fail(kReasonNoScreenCast);
            else
                Fail(QStringLiteral("The desktop's screen-sharing portal did not answer (%1).")
                         .arg(Brief(reply.errorMessage())));
            return;
        }
        const QVariantMap properties = MapOf(reply.arguments().value(0));
        // An empty map means the interface exposes no properties, treated like a missing backend.
        if (properties.isEmpty()) {
            Fail(kReasonNoScreenCast);
            return;
        }
        // Missing keys read as 0, so a portal naming no source types fails at the mask check
        // below; with AvailableSourceTypes 3 both bits pass, with 4 none does.
        portalVersion_ = properties.value(QStringLiteral("version")).toUInt();
        sourceTypes_ = properties.value(QStringLiteral("AvailableSourceTypes")).toUInt();
        cursorModes_ = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();
        if ((sourceTypes_ & (kSourceMonitor | kSourceWindow)) == 0) {
            Fail(kReasonNoSources);
            return;
        }
        CreateSession();
    });
}

QString PortalScreenSource::NextToken(const char* kind) {
    // Unique in the process: a session the portal has not yet torn down
    // still holds its path when the next source starts.
    static std::atomic<quint64> counter{0};
    // For kind "request", pid 1234 and a counter reaching 5 this gives "harlune_request_1234_5";
    // the counter is shared by all instances.
    return QStringLiteral("harlune_%1_%2_%3")
        .arg(QLatin1String(kind))
        .arg(QCoreApplication::applicationPid())
        .arg(++counter);
}

QString PortalScreenSource::RequestPathFor(const QString& token) const {
    // The portal derives the request path from the caller's unique name: ":1.42" becomes "1_42",
    // giving .../request/1_42/<token>.
    QString sender = bus_.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

bool PortalScreenSource::SubscribeResponse(const QString& requestPath) {
    // Stored even when the connect fails, so Stop still sends Close to that path.
    requestPath_ = requestPath;
    return bus_.connect(kPortalService, requestPath_, kRequest, QStringLiteral("Response"), this,
                        SLOT(OnRequestResponse(QDBusMessage)));
}

void PortalScreenSource::UnsubscribeResponse() {
    if (requestPath_.isEmpty())
        return;
    bus_.disconnect(kPortalService, requestPath_, kRequest, QStringLiteral("Response"), this,
                    SLOT(OnRequestResponse(QDBusMessage)));
    requestPath_.clear();
}

void PortalScreenSource::ReleaseSession() {
    if (sessionPath_.isEmpty())
        return;
    // Closed is dropped before Close is sent; send does not wait for an answer.
    bus_.disconnect(kPortalService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                    SLOT(OnSessionClosed(QDBusMessage)));
    bus_.send(
        QDBusMessage::createMethodCall(kPortalService, sessionPath_, kSession, QStringLiteral("Close")));
    sessionPath_.clear();
}

void PortalScreenSource::CallWithRequest(Step step, const QString& method, QVariantList args,
                                         QVariantMap options) {
    const QString token = NextToken("request");
    // With handle_token the request path is known before the call, which RequestPathFor relies on.
    options.insert(QStringLiteral("handle_token"), token);
    // The answer may come before the call returns, so listen first.
    if (!SubscribeResponse(RequestPathFor(token))) {
        Fail(QStringLiteral("The desktop's screen-sharing portal could not be listened to (%1).")
                 .arg(bus_.lastError().message()));
        return;
    }
    // Set only once the subscription exists, so a Response always finds the step it answers.
    step_ = step;
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kScreenCast, method);
    args.append(options);
    call.setArguments(args);
    Await(bus_.asyncCall(call), [this, method](const QDBusMessage& reply) {
        if (IsErrorReply(reply)) {
            Fail(QStringLiteral("The desktop's screen-sharing portal refused %1 (%2).")
                     .arg(method, Brief(reply.errorMessage())));
            return;
        }
        // Portals older than the handle_token convention choose their own
        // path; follow it unless the answer has already come.
        const QString handle = PathOf(reply.arguments().value(0));
        // step_ is None once OnRequestResponse has handled the answer, so a late handle no longer
        // moves the subscription.
        if (step_ != Step::None && !handle.isEmpty() && handle != requestPath_) {
            UnsubscribeResponse();
            if (!SubscribeResponse(handle))
                Fail(QStringLiteral("The desktop's screen-sharing portal could not be listened to (%1).")
                         .arg(bus_.lastError().message()));
        }
    });
}

void PortalScreenSource::CreateSession() {
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), NextToken("session"));
    CallWithRequest(Step::CreateSession, QStringLiteral("CreateSession"), {}, options);
}

void PortalScreenSource::SelectSources() {
    QVariantMap options;
    options.insert(QStringLiteral("types"),
                   QVariant::fromValue<quint32>(sourceTypes_ & (kSourceMonitor | kSourceWindow)));
    options.insert(QStringLiteral("multiple"), false);
    if (portalVersion_ >= kFirstVersionWithCursor && (cursorModes_ & kCursorHidden))
        options.insert(QStringLiteral("cursor_mode"), QVariant::fromValue<quint32>(kCursorHidden));
    if (portalVersion_ >= kFirstVersionWithRestore) {
        options.insert(QStringLiteral("persist_mode"), QVariant::fromValue<quint32>(kPersistUntilRevoked));
        if (!restoreToken_.isEmpty())
            options.insert(QStringLiteral("restore_token"), restoreToken_);
    }
    CallWithRequest(Step::SelectSources, QStringLiteral("SelectSources"),
                    {QVariant::fromValue(QDBusObjectPath(sessionPath_))}, options);
}

void PortalScreenSource::StartCast() {
    // Start's arguments are the session and an empty parent-window identifier.
    CallWithRequest(Step::StartCast, QStringLiteral("Start"),
                    {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QString()}, {});
}

void PortalScreenSource::OnRequestResponse(const QDBusMessage& message) {
    // Responses to other Requests, or arriving once negotiation is over, are ignored.
    if (state_ != State::Negotiating || message.path() != requestPath_)
        return;
    // The subscription and step are cleared before dispatch because the next step subscribes and
    // sets its own.
    UnsubscribeResponse();
    const Step step = std::exchange(step_, Step::None);
    const QVariantList args = message.arguments();
    const quint32 code = args.value(0).toUInt();
    const QVariantMap results = MapOf(args.value(1));
    if (code == kResponseCancelled) {
        Fail(kReasonCancelled);
        return;
    }
    if (code != kResponseSuccess) {
        Fail(kReasonRefused);
        return;
    }
    switch (step) {
    case Step::CreateSession:
        sessionPath_ = PathOf(results.value(QStringLiteral("session_handle")));
        if (sessionPath_.isEmpty()) {
            Fail(kReasonRefused);
            return;
        }
        // Subscribed as soon as the session exists, so the desktop closing it at any later step
        // fails the attempt.
        bus_.connect(kPortalService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                     SLOT(OnSessionClosed(QDBusMessage)));
        SelectSources();
        break;
    case Step::SelectSources:
        StartCast();
        break;
    case Step::StartCast: {
        quint32 node = 0;
        if (!FirstStreamNode(results.value(QStringLiteral("streams")), &node)) {
            Fail(kReasonNoStream);
            return;
        }
        // May be empty; held until the stream opens and then carried by started.
        newToken_ = results.value(QStringLiteral("restore_token")).toString();
        OpenPipeWireRemote(node);
        break;
    }
    case Step::None:
        break;
    }
}

void PortalScreenSource::OnSessionClosed(const QDBusMessage& message) {
    if (state_ == State::Idle || message.path() != sessionPath_)
        return;
    // Closing a session the desktop has closed already would only fail.
    bus_.disconnect(kPortalService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                    SLOT(OnSessionClosed(QDBusMessage)));
    sessionPath_.clear();
    Fail(kReasonClosed);
}

void PortalScreenSource::OpenPipeWireRemote(quint32 nodeId) {
    // OpenPipeWireRemote answers with a Unix file descriptor, which this bus must be able to
    // carry.
    if (!(bus_.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        Fail(kReasonNoFdPassing);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kScreenCast,
                                                       QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(sessionPath_)) << QVariantMap();
    Await(bus_.asyncCall(call), [this, nodeId](const QDBusMessage& reply) {
        if (IsErrorReply(reply)) {
            Fail(QStringLiteral(
                     "The desktop's screen-sharing portal gave no access to the screen stream (%1).")
                     .arg(Brief(reply.errorMessage())));
            return;
        }
        const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().value(0));
        // Duplicated close-on-exec at 3 or above; the QDBusUnixFileDescriptor closes its own copy,
        // while Open takes ownership of the duplicate.
        const int fd = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
        if (fd < 0) {
            Fail(kReasonNoStream);
            return;
        }
        // A fresh mailbox per stream, shared with the frame callback so it outlives the owner's
        // reference while the loop thread uses it.
        auto mailbox = std::make_shared<portalscreen::FrameMailbox>();
        const quint64 attempt = attempt_;
        // Both run on the PipeWire thread, which Stop joins before this
        // object can go away.
        auto onFrame = [this, mailbox](QImage image) {
            // Put is true only when the box was empty, so three frames arriving before TakeFrame
            // runs queue a single call that takes the newest.
            if (mailbox->Put(std::move(image)))
                QMetaObject::invokeMethod(this, &PortalScreenSource::TakeFrame, Qt::QueuedConnection);
        };
        // Errors are queued to the owner's thread with this attempt, and OnStreamBroken drops
        // those of a finished attempt.
        auto onError = [this, attempt](const QString& reason) {
            QMetaObject::invokeMethod(
                this, [this, attempt, reason] { OnStreamBroken(attempt, reason); }, Qt::QueuedConnection);
        };
        QString error;
        auto stream = portalscreen::PipeWireStream::Open(fd, nodeId, onFrame, onError, &error);
        if (!stream) {
            Fail(error);
            return;
        }
        mailbox_ = std::move(mailbox);
        stream_ = std::move(stream);
        // Streaming only once stream and mailbox are both stored.
        state_ = State::Streaming;
        emit started(newToken_);
    });
}

void PortalScreenSource::TakeFrame() {
    // A TakeFrame queued before Stop finds no mailbox.
    if (!mailbox_)
        return;
    QImage image = mailbox_->Take();
    // Null when an earlier TakeFrame already emptied the box.
    if (image.isNull())
        return;
    const QSize before = latest_.size();
    latest_ = std::move(image);
    // A null image's size is 0×0, so the first frame always emits streamSizeChanged.
    if (latest_.size() != before)
        emit streamSizeChanged(latest_.size());
    emit frameArrived();
}

void PortalScreenSource::OnStreamBroken(quint64 attempt, const QString& reason) {
    // attempt_ moves on with every Stop, so this is the stream still running.
    if (attempt != attempt_ || state_ != State::Streaming)
        return;
    Fail(reason);
}

QImage PortalScreenSource::Grab(const QRect& streamRect) const {
    // Reads latest_, which outlives Stop, so grabbing still works after the cast ends.
    return CopyArea(latest_, streamRect);
}
