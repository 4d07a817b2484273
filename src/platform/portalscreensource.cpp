#include "platform/portalscreensource.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

Q_LOGGING_CATEGORY(lcPortal, "harlune.platform.portal", QtWarningMsg)

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Values of the ScreenCast interface.
constexpr quint32 kSourceMonitor = 1;
constexpr quint32 kSourceWindow = 2;
constexpr quint32 kCursorHidden = 1;        // card pictures are taken without the pointer, as on X11
constexpr quint32 kPersistUntilRevoked = 2; // the user chooses once
constexpr quint32 kFirstVersionWithCursor = 2;
constexpr quint32 kFirstVersionWithRestore = 4;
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

// Texts from the portal or PipeWire go into a sentence for the user; a
// runaway one is cut short.
constexpr qsizetype kMaxForeignText = 200;

QString Brief(const QString& text) {
    return text.size() <= kMaxForeignText ? text : text.left(kMaxForeignText) + QStringLiteral("...");
}

bool IsErrorReply(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage;
}

// Object paths and portal results come as a path or as a string, depending on
// the portal's age.
QString PathOf(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

QVariantMap MapOf(const QVariant& value) {
    return qdbus_cast<QVariantMap>(value);
}

// The first stream's PipeWire node of a Start result (a(ua{sv})).
bool FirstStreamNode(const QVariant& streams, quint32* node) {
    if (!streams.canConvert<QDBusArgument>())
        return false;
    const QDBusArgument arg = streams.value<QDBusArgument>();
    if (arg.currentType() != QDBusArgument::ArrayType)
        return false;
    bool found = false;
    arg.beginArray();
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

// Where red, green and blue lie in the four bytes of a pixel of each format
// (SPA names formats by their bytes in memory).
struct ByteLayout {
    quint32 format;
    int red;
    int green;
    int blue;
};

constexpr ByteLayout kLayouts[] = {
    {SPA_VIDEO_FORMAT_BGRx, 2, 1, 0}, {SPA_VIDEO_FORMAT_BGRA, 2, 1, 0}, {SPA_VIDEO_FORMAT_RGBx, 0, 1, 2},
    {SPA_VIDEO_FORMAT_RGBA, 0, 1, 2}, {SPA_VIDEO_FORMAT_xRGB, 1, 2, 3}, {SPA_VIDEO_FORMAT_ARGB, 1, 2, 3},
    {SPA_VIDEO_FORMAT_xBGR, 3, 2, 1}, {SPA_VIDEO_FORMAT_ABGR, 3, 2, 1},
};

const ByteLayout* LayoutOf(quint32 format) {
    for (const ByteLayout& layout : kLayouts)
        if (layout.format == format)
            return &layout;
    return nullptr;
}

} // namespace

namespace portalscreen {

bool IsSupportedFormat(quint32 spaVideoFormat) {
    return LayoutOf(spaVideoFormat) != nullptr;
}

QImage CopyFrame(const void* data, int width, int height, int stride, quint32 spaVideoFormat) {
    const ByteLayout* layout = LayoutOf(spaVideoFormat);
    if (!layout || !data || width <= 0 || height <= 0 || stride < 0 ||
        static_cast<qint64>(stride) < static_cast<qint64>(width) * 4)
        return {};
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    const auto* rows = static_cast<const uchar*>(data);
    for (int y = 0; y < height; ++y) {
        const uchar* in = rows + static_cast<std::ptrdiff_t>(y) * stride;
        auto* out = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x, in += 4)
            out[x] = 0xff000000u | (quint32(in[layout->red]) << 16) | (quint32(in[layout->green]) << 8) |
                     quint32(in[layout->blue]);
    }
    return image;
}

// Hands the newest picture from the PipeWire thread to the owner's thread.
// Only the newest one waits, so a busy owner never lets pictures pile up.
class FrameMailbox {
public:
    // True when the box was empty, so the owner has to be told.
    bool Put(QImage image) {
        QMutexLocker lock(&mutex_);
        const bool wasEmpty = !full_;
        image_ = std::move(image);
        full_ = true;
        return wasEmpty;
    }
    QImage Take() {
        QMutexLocker lock(&mutex_);
        full_ = false;
        return std::exchange(image_, QImage());
    }

private:
    QMutex mutex_;
    QImage image_;
    bool full_ = false;
};

// One PipeWire video stream on its own loop thread. The callbacks run on
// that thread; the object is created and destroyed on the owner's thread.
class PipeWireStream {
public:
    using FrameFn = std::function<void(QImage)>;
    using ErrorFn = std::function<void(const QString&)>;

    // Takes ownership of fd. Null with *error set when the stream cannot be
    // set up.
    static std::unique_ptr<PipeWireStream> Open(int fd, quint32 nodeId, FrameFn onFrame, ErrorFn onError,
                                                QString* error);
    ~PipeWireStream();

    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

private:
    PipeWireStream(FrameFn onFrame, ErrorFn onError)
        : onFrame_(std::move(onFrame)), onError_(std::move(onError)) {}

    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void OnParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void OnProcess(void* data);

    void Report(const QString& reason);
    void CopyBuffer(const spa_buffer* buffer);

    FrameFn onFrame_;
    ErrorFn onError_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    pw_core_events coreEvents_{};
    pw_stream_events streamEvents_{};
    // Loop thread only.
    spa_video_info_raw format_{};
    bool haveFormat_ = false;
    bool reported_ = false;
    bool wasStreaming_ = false;
    bool warnedBadBuffer_ = false;
};

std::unique_ptr<PipeWireStream> PipeWireStream::Open(int fd, quint32 nodeId, FrameFn onFrame, ErrorFn onError,
                                                     QString* error) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    std::unique_ptr<PipeWireStream> s(new PipeWireStream(std::move(onFrame), std::move(onError)));
    s->loop_ = pw_thread_loop_new("harlune-screencast", nullptr);
    if (!s->loop_) {
        ::close(fd);
        *error = QStringLiteral("The screen stream could not be opened (no PipeWire loop).");
        return nullptr;
    }
    s->context_ = pw_context_new(pw_thread_loop_get_loop(s->loop_), nullptr, 0);
    if (!s->context_) {
        ::close(fd);
        *error = QStringLiteral("The screen stream could not be opened (no PipeWire context).");
        return nullptr;
    }
    // The core owns the descriptor from here on, also when it fails.
    s->core_ = pw_context_connect_fd(s->context_, fd, nullptr, 0);
    if (!s->core_) {
        *error = QStringLiteral("The screen stream could not be opened: %1.")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    s->coreEvents_.version = PW_VERSION_CORE_EVENTS;
    s->coreEvents_.error = &PipeWireStream::OnCoreError;
    pw_core_add_listener(s->core_, &s->coreListener_, &s->coreEvents_, s.get());

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    s->stream_ = pw_stream_new(s->core_, "harlune-screen", props);
    if (!s->stream_) {
        *error = QStringLiteral("The screen stream could not be opened (no PipeWire stream).");
        return nullptr;
    }
    s->streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    s->streamEvents_.state_changed = &PipeWireStream::OnStateChanged;
    s->streamEvents_.param_changed = &PipeWireStream::OnParamChanged;
    s->streamEvents_.process = &PipeWireStream::OnProcess;
    pw_stream_add_listener(s->stream_, &s->streamListener_, &s->streamEvents_, s.get());

    // Raw frames in any four-byte layout we can copy, in memory the stream
    // maps for us; no modifier, so no GPU buffers are offered.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle defSize = SPA_RECTANGLE(1024, 768);
    spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                               SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize)));
    const int rc = pw_stream_connect(
        s->stream_, PW_DIRECTION_INPUT, nodeId,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (rc < 0) {
        *error = QStringLiteral("The screen stream could not be opened: %1.")
                     .arg(QString::fromLocal8Bit(spa_strerror(rc)));
        return nullptr;
    }
    if (pw_thread_loop_start(s->loop_) < 0) {
        *error = QStringLiteral("The screen stream could not be opened (its thread did not start).");
        return nullptr;
    }
    return s;
}

PipeWireStream::~PipeWireStream() {
    // With the loop thread joined, nothing else touches these objects.
    if (loop_)
        pw_thread_loop_stop(loop_);
    if (stream_) {
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_);
    }
    if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
    }
    if (context_)
        pw_context_destroy(context_);
    if (loop_)
        pw_thread_loop_destroy(loop_);
}

void PipeWireStream::Report(const QString& reason) {
    if (reported_)
        return;
    reported_ = true;
    onError_(reason);
}

void PipeWireStream::OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<PipeWireStream*>(data);
    qCWarning(lcPortal) << "PipeWire error on object" << id << ":" << message;
    if (id == PW_ID_CORE)
        self->Report(QStringLiteral("The screen stream broke off: %1.")
                         .arg(message && *message ? Brief(QString::fromUtf8(message))
                                                  : QString::fromLocal8Bit(spa_strerror(res))));
}

void PipeWireStream::OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_PAUSED)
        self->wasStreaming_ = true;
    if (state == PW_STREAM_STATE_ERROR)
        self->Report(QStringLiteral("The screen stream broke off: %1.")
                         .arg(error ? Brief(QString::fromUtf8(error)) : QStringLiteral("unknown error")));
    else if (state == PW_STREAM_STATE_UNCONNECTED && self->wasStreaming_)
        self->Report(QStringLiteral("The desktop stopped the screen stream."));
}

void PipeWireStream::OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (id != SPA_PARAM_Format || !param)
        return;
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0 ||
        !IsSupportedFormat(info.format) || info.size.width == 0 || info.size.height == 0) {
        self->haveFormat_ = false;
        pw_stream_set_error(self->stream_, -EINVAL, "unusable video format");
        return;
    }
    self->format_ = info;
    self->haveFormat_ = true;
    qCDebug(lcPortal) << "stream format" << info.format << info.size.width << "x" << info.size.height;

    // Shared-memory buffers the stream maps for us, in whatever count, size
    // and stride the sender chooses; a header to learn of damaged frames, and
    // the crop a desktop may put around a window.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_region))));
    pw_stream_update_params(self->stream_, params, 3);
}

void PipeWireStream::OnProcess(void* data) {
    auto* self = static_cast<PipeWireStream*>(data);
    // Only the newest queued buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream_)) {
        if (newest)
            pw_stream_queue_buffer(self->stream_, newest);
        newest = next;
    }
    if (!newest)
        return;
    if (self->haveFormat_)
        self->CopyBuffer(newest->buffer);
    pw_stream_queue_buffer(self->stream_, newest);
}

void PipeWireStream::CopyBuffer(const spa_buffer* buffer) {
    if (!buffer || buffer->n_datas < 1)
        return;
    // A frame the sender marks as damaged, or one without data (the sender
    // had nothing new), leaves the last picture standing.
    if (const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
        return;
    const spa_data& d = buffer->datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
        return;

    int x = 0;
    int y = 0;
    int width = static_cast<int>(format_.size.width);
    int height = static_cast<int>(format_.size.height);
    if (const auto* crop = static_cast<const spa_meta_region*>(
            spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop && spa_meta_region_is_valid(crop)) {
        const QRect inside =
            QRect(crop->region.position.x, crop->region.position.y, static_cast<int>(crop->region.size.width),
                  static_cast<int>(crop->region.size.height))
                .intersected(QRect(0, 0, width, height));
        if (!inside.isEmpty()) {
            x = inside.x();
            y = inside.y();
            width = inside.width();
            height = inside.height();
        }
    }

    const qint64 stride = d.chunk->stride > 0 ? d.chunk->stride : static_cast<qint64>(format_.size.width) * 4;
    const qint64 offset = d.chunk->offset;
    // Never read past the mapped memory, whatever the sender claims.
    const qint64 last = offset + (y + height - 1) * stride + static_cast<qint64>(x + width) * 4;
    if (stride < static_cast<qint64>(format_.size.width) * 4 || last > static_cast<qint64>(d.maxsize)) {
        if (!warnedBadBuffer_) {
            warnedBadBuffer_ = true;
            qCWarning(lcPortal) << "frame dropped: buffer of" << d.maxsize << "bytes with stride" << stride
                                << "cannot hold" << width << "x" << height;
        }
        return;
    }
    const auto* start = static_cast<const uchar*>(d.data) + offset + y * stride + static_cast<qint64>(x) * 4;
    QImage image = CopyFrame(start, width, height, static_cast<int>(stride), format_.format);
    if (!image.isNull())
        onFrame_(std::move(image));
}

} // namespace portalscreen

bool PortalScreenSource::Wanted() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

PortalScreenSource::PortalScreenSource(QObject* parent)
    : PortalScreenSource(QDBusConnection::sessionBus(), parent) {}

PortalScreenSource::PortalScreenSource(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
    if (bus_.isConnected()) {
        portalWatcher_ =
            new QDBusServiceWatcher(kPortalService, bus_, QDBusServiceWatcher::WatchForUnregistration, this);
        connect(portalWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            if (state_ != State::Idle)
                Fail(kReasonPortalGone);
        });
    }
}

PortalScreenSource::~PortalScreenSource() {
    Stop();
}

void PortalScreenSource::Start(const QString& restoreToken) {
    Stop();
    restoreToken_ = restoreToken;
    state_ = State::Negotiating;
    // Answers always come from the event loop, so a caller may connect to
    // the signals after calling.
    const quint64 attempt = attempt_;
    QMetaObject::invokeMethod(
        this,
        [this, attempt] {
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
    if (!requestPath_.isEmpty()) {
        // Takes the desktop's chooser away if it is still open.
        bus_.send(
            QDBusMessage::createMethodCall(kPortalService, requestPath_, kRequest, QStringLiteral("Close")));
        UnsubscribeResponse();
    }
    ReleaseSession();
    stream_.reset();
    mailbox_.reset();
    step_ = Step::None;
    newToken_.clear();
    state_ = State::Idle;
}

void PortalScreenSource::Fail(const QString& reason) {
    if (state_ == State::Idle)
        return;
    qCWarning(lcPortal).noquote() << "screen cast failed:" << reason;
    Stop();
    emit failed(reason);
}

void PortalScreenSource::Await(const QDBusPendingCall& call,
                               std::function<void(const QDBusMessage&)> onReply) {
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
    call << kScreenCast;
    Await(bus_.asyncCall(call), [this](const QDBusMessage& reply) {
        if (IsErrorReply(reply)) {
            const QString name = reply.errorName();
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
        if (properties.isEmpty()) {
            Fail(kReasonNoScreenCast);
            return;
        }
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
    return QStringLiteral("harlune_%1_%2_%3")
        .arg(QLatin1String(kind))
        .arg(QCoreApplication::applicationPid())
        .arg(++counter);
}

QString PortalScreenSource::RequestPathFor(const QString& token) const {
    QString sender = bus_.baseService();
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

bool PortalScreenSource::SubscribeResponse(const QString& requestPath) {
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
    bus_.disconnect(kPortalService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                    SLOT(OnSessionClosed(QDBusMessage)));
    bus_.send(
        QDBusMessage::createMethodCall(kPortalService, sessionPath_, kSession, QStringLiteral("Close")));
    sessionPath_.clear();
}

void PortalScreenSource::CallWithRequest(Step step, const QString& method, QVariantList args,
                                         QVariantMap options) {
    const QString token = NextToken("request");
    options.insert(QStringLiteral("handle_token"), token);
    // The answer may come before the call returns, so listen first.
    if (!SubscribeResponse(RequestPathFor(token))) {
        Fail(QStringLiteral("The desktop's screen-sharing portal could not be listened to (%1).")
                 .arg(bus_.lastError().message()));
        return;
    }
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
    CallWithRequest(Step::StartCast, QStringLiteral("Start"),
                    {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QString()}, {});
}

void PortalScreenSource::OnRequestResponse(const QDBusMessage& message) {
    if (state_ != State::Negotiating || message.path() != requestPath_)
        return;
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
        const int fd = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
        if (fd < 0) {
            Fail(kReasonNoStream);
            return;
        }
        auto mailbox = std::make_shared<portalscreen::FrameMailbox>();
        const quint64 attempt = attempt_;
        // Both run on the PipeWire thread, which Stop joins before this
        // object can go away.
        auto onFrame = [this, mailbox](QImage image) {
            if (mailbox->Put(std::move(image)))
                QMetaObject::invokeMethod(this, &PortalScreenSource::TakeFrame, Qt::QueuedConnection);
        };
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
        state_ = State::Streaming;
        emit started(newToken_);
    });
}

void PortalScreenSource::TakeFrame() {
    if (!mailbox_)
        return;
    QImage image = mailbox_->Take();
    if (image.isNull())
        return;
    const QSize before = latest_.size();
    latest_ = std::move(image);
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
    if (latest_.isNull() || streamRect.width() <= 0 || streamRect.height() <= 0)
        return {};
    const QRect part = streamRect.intersected(latest_.rect());
    if (part == streamRect)
        return latest_.copy(streamRect);
    QImage out(streamRect.size(), QImage::Format_RGB32);
    out.fill(Qt::black);
    if (part.isEmpty())
        return out;
    const std::size_t rowBytes = static_cast<std::size_t>(part.width()) * 4;
    for (int y = 0; y < part.height(); ++y) {
        std::memcpy(out.scanLine(part.y() - streamRect.y() + y) +
                        static_cast<std::ptrdiff_t>(part.x() - streamRect.x()) * 4,
                    latest_.constScanLine(part.y() + y) + static_cast<std::ptrdiff_t>(part.x()) * 4,
                    rowBytes);
    }
    return out;
}
