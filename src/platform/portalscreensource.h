#pragma once

#include "platform/pipewirestream.h"
#include "platform/screensource.h"

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class QDBusMessage;
class QDBusPendingCall;
class QDBusServiceWatcher;

// The screen as the desktop's ScreenCast portal shows it, for Wayland, where
// a program cannot read the screen itself. The user picks a monitor or a
// window in the desktop's own chooser; its pictures then arrive through
// PipeWire. Everything here runs on the thread that owns the object and never
// waits longer than one D-Bus round trip; the PipeWire stream runs on a thread
// of its own and hands over finished pictures only.
//
// The portal returns a restore token with every successful start. Keeping it
// (settings "General"/"ScreenCastToken") and passing it to the next Start lets
// the desktop reuse the user's choice without asking again. A portal may
// hand out a new token with each start and retire the old one: store the one
// that `started` carries every time.
class PortalScreenSource : public QObject, public ScreenSource {
    Q_OBJECT
public:
    static constexpr const char* kTokenSection = "General";
    static constexpr const char* kTokenKey = "ScreenCastToken";

    enum class State { Idle, Negotiating, Streaming };

    // Wayland sessions need this source; elsewhere the screen can be grabbed.
    static bool Wanted();

    explicit PortalScreenSource(QObject* parent = nullptr);
    // Talks to the portal on `bus` instead of the session bus.
    explicit PortalScreenSource(const QDBusConnection& bus, QObject* parent = nullptr);
    ~PortalScreenSource() override;

    // Asks the portal for a screen cast. With a token from an earlier start
    // the desktop may skip its chooser. Ends with `started` or `failed`,
    // never before control has returned to the event loop. A running cast is
    // stopped first.
    void Start(const QString& restoreToken = QString());
    // Ends the cast and closes the portal session; emits nothing. The last
    // frame stays readable.
    void Stop();

    State CurrentState() const { return state_; }
    // The newest picture of the stream; it stands until the desktop sends a
    // newer one (it sends only when something changes). Null before the
    // first.
    QImage LatestFrame() const { return latest_; }
    QSize StreamSize() const { return latest_.size(); }
    // The pixels of streamRect (stream coordinates) from the newest picture,
    // as a Format_RGB32 image of exactly streamRect.size(); parts outside the
    // picture read as black. Null before the first picture or for an empty
    // rectangle.
    QImage Grab(const QRect& streamRect) const override;
    // While the stream runs.
    bool Ready() const override { return state_ == State::Streaming; }
    // The user marks the area on the stream's picture.
    AreaChoice ChoosesArea() const override { return AreaChoice::OnPicture; }

signals:
    // The stream is open; frames follow. `newRestoreToken` replaces the one
    // passed to Start (empty when the desktop keeps no choice).
    void started(const QString& newRestoreToken);
    // Why no (more) pictures come, in one sentence for the user. The source
    // is idle afterwards.
    void failed(const QString& reason);
    void frameArrived();
    // The stream's pictures changed size (also with the first picture).
    void streamSizeChanged(const QSize& size);

private slots:
    void OnRequestResponse(const QDBusMessage& message);
    void OnSessionClosed(const QDBusMessage& message);

private:
    enum class Step { None, CreateSession, SelectSources, StartCast };

    void ReadPortalProperties();
    void CreateSession();
    void SelectSources();
    void StartCast();
    void OpenPipeWireRemote(quint32 nodeId);
    void Fail(const QString& reason);
    // Runs onReply with the answer unless this attempt has ended by then.
    void Await(const QDBusPendingCall& call, std::function<void(const QDBusMessage&)> onReply);
    // Calls a ScreenCast method whose answer comes as a Request's Response.
    void CallWithRequest(Step step, const QString& method, QVariantList args, QVariantMap options);
    bool SubscribeResponse(const QString& requestPath);
    void UnsubscribeResponse();
    void ReleaseSession();
    void TakeFrame();
    void OnStreamBroken(quint64 attempt, const QString& reason);
    static QString NextToken(const char* kind);
    QString RequestPathFor(const QString& token) const;

    QDBusConnection bus_;
    State state_ = State::Idle;
    quint64 attempt_ = 0;
    QString restoreToken_;
    quint32 portalVersion_ = 0;
    quint32 sourceTypes_ = 0;
    quint32 cursorModes_ = 0;
    Step step_ = Step::None;
    QString requestPath_;
    QString sessionPath_;
    QString newToken_;
    QDBusServiceWatcher* portalWatcher_ = nullptr;
    std::shared_ptr<portalscreen::FrameMailbox> mailbox_;
    std::unique_ptr<portalscreen::PipeWireStream> stream_;
    QImage latest_;
};
