#pragma once

// The private state of the Http control and the steps of its engine. Only the
// library's own sources, its tests, benchmark and fuzzer include this header;
// nothing in it is exported.

#include "httpcontrol/cookiestore.h"
#include "httpcontrol/http.h"
#include "httpcontrol/peerclose.h"
#include "httpcontrol/tracelog.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace webling {
class SocketLayer;
}

namespace DavaDuvezi {

class HttpPrivate {
public:
    HttpPrivate() = default;
    HttpPrivate(const HttpPrivate&) = delete;
    HttpPrivate& operator=(const HttpPrivate&) = delete;

    static HttpPrivate* Get(Http& control) { return control.d.get(); }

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

    // The children: the time-out and the connection. Owned by the control.
    QTimer* tmrOut = nullptr;
    webling::SocketLayer* Winsock1 = nullptr;

    qsizetype headerEnd = -1; // index of the blank line once HeadersDone
    qsizetype scanFrom = 0;   // where the search for the blank line resumes
    std::vector<HttpEvents*> sinks;
    // Expires when the control is destroyed; the generation changes with every
    // reset of the transfer. Together they tell an engine step whether an
    // event handler has ended its work.
    std::shared_ptr<int> life = std::make_shared<int>(0);
    quint64 generation = 0;

    // Events (http.cpp). Handlers run synchronously and may destroy the
    // control, cancel, or start another transfer. Each of these returns
    // whether the step that raised the event may go on: false when a handler
    // destroyed the control or ended the transfer in progress. A step that
    // does not look must not compile quietly, hence [[nodiscard]].
    enum class Failure {
        Routine, // what a working network produces now and then: logged as info
        Refused, // a malformed or hostile answer or argument: logged as a warning
    };
    [[nodiscard]] bool RaiseAction(qint16 number, const QString& description);
    [[nodiscard]] bool RaiseError(qint16 number, const QString& description, Failure failure);
    [[nodiscard]] bool RaiseProgress(qint32 percent);
    [[nodiscard]] bool RaiseFileLoaded();
    [[nodiscard]] bool RaiseGotCookie(QString& content);
    [[nodiscard]] bool AddTrace(const QString& text);

    // The request/response engine (httpengine.cpp). The steps return whether
    // the transfer they belong to goes on, as the events do.
    bool OpenUrl(const QString& sUrl, const QString& sReferer, const QString& PostData, CallStatus* status);
    bool SetUserAgent(const QString& NewAgent);
    bool ClearCookies();
    bool CancelTransfer();

    // The events of Winsock1 and tmrOut.
    bool OnSocketConnect();
    bool OnSendComplete();
    bool OnDataArrival(const QByteArray& piece);
    bool OnSocketClose(webling::PeerClose how);
    bool OnSocketError(qint16 number, const QString& description);
    bool OnTimeOut();

private:
    struct Guard {
        std::weak_ptr<int> life;
        quint64 generation = 0;
    };
    Guard Watch() const;
    // Takes the instance apart from the guard: it may be gone.
    static bool Intact(const HttpPrivate* self, const Guard& guard);
    void ForEachSink(const std::function<void(HttpEvents&)>& call);

    void ResetTransfer();
    bool FailTransfer(qint16 number, const QString& description);
    bool RefuseUrl(qint16 number, const QString& description);
    bool Finish();
    bool ProcessResponse();
    bool StoreCookie(const QString& domain, const QString& text);
    bool FollowRedirect(const QString& header);
};

} // namespace DavaDuvezi
