/*
 * Receives a screen-cast video stream from PipeWire over a given descriptor and node, and hands
 * each usable frame to a callback as a QImage. PipeWireStream::Open builds a StreamLoop, which
 * creates the thread loop, context, core and stream, offers the four-byte raw formats and then
 * starts the loop thread. OnParamChanged accepts the negotiated format and asks for mapped buffers
 * with header and crop metadata. OnProcess takes the newest buffer, and CopyBuffer checks its
 * bounds before CopyFrame converts the pixels. Core and stream failures reach the error callback
 * once, and destruction stops the thread before tearing the objects down.
 */
#include "platform/pipewirestream.h"

#include <cstring>
#include <mutex>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

namespace portalscreen {

// Messages below warning level, such as the format line logged with qCDebug, stay hidden unless
// the category is enabled.
Q_LOGGING_CATEGORY(lcPortal, "harlune.platform.portal", QtWarningMsg)

namespace {

// Texts from the portal or PipeWire go into a sentence for the user.
constexpr qsizetype kMaxForeignText = 200;

// Where red, green and blue lie in the four bytes of a pixel of each format
// (SPA names formats by their bytes in memory).
struct ByteLayout {
    quint32 format;
    // red, green and blue are byte offsets from 0 to 3 within one four-byte pixel.
    int red;
    int green;
    int blue;
};

// Holds the eight formats that Open offers. In BGRx, for example, the bytes in memory are B, G, R,
// x, so red is at offset 2.
constexpr ByteLayout kLayouts[] = {
    {SPA_VIDEO_FORMAT_BGRx, 2, 1, 0}, {SPA_VIDEO_FORMAT_BGRA, 2, 1, 0}, {SPA_VIDEO_FORMAT_RGBx, 0, 1, 2},
    {SPA_VIDEO_FORMAT_RGBA, 0, 1, 2}, {SPA_VIDEO_FORMAT_xRGB, 1, 2, 3}, {SPA_VIDEO_FORMAT_ARGB, 1, 2, 3},
    {SPA_VIDEO_FORMAT_xBGR, 3, 2, 1}, {SPA_VIDEO_FORMAT_ABGR, 3, 2, 1},
};

// Returns null for any format not in the table, which is how IsSupportedFormat and CopyFrame
// reject it.
const ByteLayout* LayoutOf(quint32 format) {
    for (const ByteLayout& layout : kLayouts)
        if (layout.format == format)
            return &layout;
    return nullptr;
}

} // namespace

QString Brief(const QString& text) {
    // A 250-character text becomes its first 200 characters plus "...", 203 characters in all.
    return text.size() <= kMaxForeignText ? text : text.left(kMaxForeignText) + QStringLiteral("...");
}

bool IsSupportedFormat(quint32 spaVideoFormat) {
    return LayoutOf(spaVideoFormat) != nullptr;
}

// Every output pixel has its alpha forced to 0xff, so the alpha byte of BGRA or ARGB is ignored.
// BGRx bytes 10, 20, 30, x become 0xff1e140a.
QImage CopyFrame(const void* data, int width, int height, int stride, quint32 spaVideoFormat) {
    const ByteLayout* layout = LayoutOf(spaVideoFormat);
    // The stride is compared with width * 4 in 64 bits, so a large width cannot wrap around and
    // pass.
    if (!layout || !data || width <= 0 || height <= 0 || stride < 0 ||
        static_cast<qint64>(stride) < static_cast<qint64>(width) * 4)
        return {};
    QImage image(width, height, QImage::Format_RGB32);
    // A null image means the pixel buffer could not be allocated.
    if (image.isNull())
        return {};
    const auto* rows = static_cast<const uchar*>(data);
    for (int y = 0; y < height; ++y) {
        // The row offset is computed in ptrdiff_t, so y * stride cannot overflow int on tall
        // frames.
        const uchar* in = rows + static_cast<std::ptrdiff_t>(y) * stride;
        auto* out = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x, in += 4)
            out[x] = 0xff000000u | (quint32(in[layout->red]) << 16) | (quint32(in[layout->green]) << 8) |
                     quint32(in[layout->blue]);
    }
    return image;
}

// The PipeWire objects of one stream and their callbacks, which run on the
// loop thread.
class StreamLoop {
public:
    using FrameFn = std::function<void(QImage)>;
    using ErrorFn = std::function<void(const QString&)>;

    // Takes ownership of fd. Null with *error set when the stream cannot be
    // set up.
    static std::unique_ptr<StreamLoop> Open(int fd, quint32 nodeId, FrameFn onFrame, ErrorFn onError,
                                            QString* error);
    ~StreamLoop();

    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

private:
    StreamLoop(FrameFn onFrame, ErrorFn onError)
        : onFrame_(std::move(onFrame)), onError_(std::move(onError)) {}

    // These are static because the PipeWire tables take plain functions; data is the StreamLoop
    // pointer given when the listener was added.
    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void OnParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void OnProcess(void* data);

    void Report(const QString& reason);
    void CopyBuffer(const spa_buffer* buffer);

    // Called on the loop thread, not on the thread that opened the stream.
    FrameFn onFrame_;
    ErrorFn onError_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    // The hooks refer to the event tables below, so those tables are members that live exactly as
    // long as the hooks.
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    pw_core_events coreEvents_{};
    pw_stream_events streamEvents_{};
    // Loop thread only.
    spa_video_info_raw format_{};
    // Set only by OnParamChanged; OnProcess copies frames only while it is true.
    bool haveFormat_ = false;
    // Makes Report call onError_ at most once.
    bool reported_ = false;
    // Separates an unconnected state after streaming from one seen before the stream ever ran.
    bool wasStreaming_ = false;
    // Limits the dropped-frame warning to one per stream.
    bool warnedBadBuffer_ = false;
};

std::unique_ptr<StreamLoop> StreamLoop::Open(int fd, quint32 nodeId, FrameFn onFrame, ErrorFn onError,
                                             QString* error) {
    // pw_init runs once per process, even when several streams open from different threads.
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    // Built with new because the constructor is private. On each early return below, the
    // unique_ptr's destructor releases whatever was already created.
    std::unique_ptr<StreamLoop> s(new StreamLoop(std::move(onFrame), std::move(onError)));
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
    s->coreEvents_.error = &StreamLoop::OnCoreError;
    // s.get() becomes the data argument of every callback, which casts it back to StreamLoop.
    pw_core_add_listener(s->core_, &s->coreListener_, &s->coreEvents_, s.get());

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    // pw_stream_new takes ownership of props.
    s->stream_ = pw_stream_new(s->core_, "harlune-screen", props);
    if (!s->stream_) {
        *error = QStringLiteral("The screen stream could not be opened (no PipeWire stream).");
        return nullptr;
    }
    s->streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    s->streamEvents_.state_changed = &StreamLoop::OnStateChanged;
    s->streamEvents_.param_changed = &StreamLoop::OnParamChanged;
    s->streamEvents_.process = &StreamLoop::OnProcess;
    pw_stream_add_listener(s->stream_, &s->streamListener_, &s->streamEvents_, s.get());

    // Raw frames in any four-byte layout we can copy, in memory the stream
    // maps for us; no modifier, so no GPU buffers are offered.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle defSize = SPA_RECTANGLE(1024, 768);
    spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
    const spa_pod* params[1];
    // The choice count of 9 covers the default and eight alternatives, so BGRx appears twice.
    // Sizes run from 1x1 to 16384x16384, with 1024x768 preferred.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                               SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize)));
    // MAP_BUFFERS makes d.data point at memory already mapped into this process, which CopyBuffer
    // reads directly.
    const int rc = pw_stream_connect(
        s->stream_, PW_DIRECTION_INPUT, nodeId,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (rc < 0) {
        *error = QStringLiteral("The screen stream could not be opened: %1.")
                     .arg(QString::fromLocal8Bit(spa_strerror(rc)));
        return nullptr;
    }
    // The thread starts last, so no callback runs while Open is still filling in the members.
    if (pw_thread_loop_start(s->loop_) < 0) {
        *error = QStringLiteral("The screen stream could not be opened (its thread did not start).");
        return nullptr;
    }
    return s;
}

StreamLoop::~StreamLoop() {
    // With the loop thread joined, nothing else touches these objects.
    if (loop_)
        pw_thread_loop_stop(loop_);
    // Listeners are removed before their objects are destroyed. Teardown goes stream, core,
    // context, loop, the reverse of creation.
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

void StreamLoop::Report(const QString& reason) {
    // When a core error is followed by the stream's error state, only the first produces a
    // message.
    if (reported_)
        return;
    reported_ = true;
    onError_(reason);
}

void StreamLoop::OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<StreamLoop*>(data);
    qCWarning(lcPortal) << "PipeWire error on object" << id << ":" << message;
    // Only errors on the core object itself are reported; errors on other objects are just logged.
    // The server's message is preferred to the text for res.
    if (id == PW_ID_CORE)
        self->Report(QStringLiteral("The screen stream broke off: %1.")
                         .arg(message && *message ? Brief(QString::fromUtf8(message))
                                                  : QString::fromLocal8Bit(spa_strerror(res))));
}

void StreamLoop::OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<StreamLoop*>(data);
    if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_PAUSED)
        self->wasStreaming_ = true;
    if (state == PW_STREAM_STATE_ERROR)
        self->Report(QStringLiteral("The screen stream broke off: %1.")
                         .arg(error ? Brief(QString::fromUtf8(error)) : QStringLiteral("unknown error")));
    else if (state == PW_STREAM_STATE_UNCONNECTED && self->wasStreaming_)
        self->Report(QStringLiteral("The desktop stopped the screen stream."));
}

void StreamLoop::OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<StreamLoop*>(data);
    // A null param returns early and leaves haveFormat_ unchanged.
    if (id != SPA_PARAM_Format || !param)
        return;
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0 ||
        !IsSupportedFormat(info.format) || info.size.width == 0 || info.size.height == 0) {
        self->haveFormat_ = false;
        // Setting an error moves the stream to its error state, which OnStateChanged then reports.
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
    // The data type is given as a flags choice, so the sender may pick plain memory or a memfd.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_region))));
    // The buffer request is sent only after a usable format has been accepted above.
    pw_stream_update_params(self->stream_, params, 3);
}

void StreamLoop::OnProcess(void* data) {
    auto* self = static_cast<StreamLoop*>(data);
    // Only the newest queued buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    // With buffers A, B and C queued, A and B are requeued at once, and only C is copied before it
    // is requeued.
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream_)) {
        if (newest)
            pw_stream_queue_buffer(self->stream_, newest);
        newest = next;
    }
    if (!newest)
        return;
    if (self->haveFormat_)
        self->CopyBuffer(newest->buffer);
    // The buffer is returned right after copying; CopyFrame has already moved the pixels into a
    // new QImage.
    pw_stream_queue_buffer(self->stream_, newest);
}

void StreamLoop::CopyBuffer(const spa_buffer* buffer) {
    if (!buffer || buffer->n_datas < 1)
        return;
    // A frame the sender marks as damaged, or one without data (the sender
    // had nothing new), leaves the last picture standing.
    if (const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
        return;
    // Only the first data plane is read, since each accepted format keeps all four bytes of a
    // pixel in one plane.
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
        // The crop is clipped to the frame. Crop (100, 50, 800, 600) on a 1920x1080 frame gives
        // x=100, y=50, width 800 and height 600, while a crop lying outside the frame keeps the
        // full picture.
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

    // A stride of 0 or less means tightly packed rows, for example 1920 * 4 = 7680 bytes.
    const qint64 stride = d.chunk->stride > 0 ? d.chunk->stride : static_cast<qint64>(format_.size.width) * 4;
    const qint64 offset = d.chunk->offset;
    // Never read past the mapped memory, whatever the sender claims.
    const qint64 last = offset + (y + height - 1) * stride + static_cast<qint64>(x + width) * 4;
    // The stride must cover the full frame width, not only the cropped width.
    if (stride < static_cast<qint64>(format_.size.width) * 4 || last > static_cast<qint64>(d.maxsize)) {
        if (!warnedBadBuffer_) {
            warnedBadBuffer_ = true;
            qCWarning(lcPortal) << "frame dropped: buffer of" << d.maxsize << "bytes with stride" << stride
                                << "cannot hold" << width << "x" << height;
        }
        return;
    }
    // Points at the crop's top-left pixel; CopyFrame then reads width pixels from each row,
    // advancing by stride.
    const auto* start = static_cast<const uchar*>(d.data) + offset + y * stride + static_cast<qint64>(x) * 4;
    QImage image = CopyFrame(start, width, height, static_cast<int>(stride), format_.format);
    if (!image.isNull())
        onFrame_(std::move(image));
}

// PipeWireStream only holds the StreamLoop, so destroying it runs the StreamLoop destructor, which
// stops the thread.
PipeWireStream::PipeWireStream(std::unique_ptr<StreamLoop> loop) : loop_(std::move(loop)) {}

PipeWireStream::~PipeWireStream() = default;

std::unique_ptr<PipeWireStream> PipeWireStream::Open(int fd, quint32 nodeId, FrameFn onFrame, ErrorFn onError,
                                                     QString* error) {
    // On failure StreamLoop::Open has already set *error, so nothing more is added here.
    std::unique_ptr<StreamLoop> loop =
        StreamLoop::Open(fd, nodeId, std::move(onFrame), std::move(onError), error);
    if (!loop)
        return nullptr;
    return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(loop)));
}

} // namespace portalscreen
