#pragma once

// Servers and observers for the Webling tests: a scripted raw server on
// 127.0.0.1 for byte-level cases and a sink that records every event of a
// control as one line of text. The real nginx for the normal paths and the
// waiting on the event loop are in support/.

#include "httpcontrol/http.h"
#include "httpcontrol/httpevents.h"
#include "httpcontrol/socketlayer.h"

#include "qtprint.h"

#include <QByteArray>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <vector>

namespace webling_test {

// Records events as "Action 1 Request sent", "Progress 50 8",
// "LogAddition Connected to host...", "GotCookie a=1", "FileLoaded 5 hello"
// (long contents as "<N chars>"), "Error 404  404 Not Found".
class RecordingSink : public DavaDuvezi::HttpEvents {
public:
    QStringList events;
    QString lastContent;
    qint32 lastSize = 0;
    int finals = 0; // FileLoaded and Error events

    // Runs inside every handler after recording, with the recorded line.
    std::function<void(const QString&)> onEvent;
    // Change the by-reference arguments that are the control's own state.
    std::function<void(QString&)> rewriteCookie;
    std::function<void(QString& content, qint32& size)> rewriteFileLoaded;
    std::function<void(qint32& percent, qint32& total)> rewriteProgress;

    void FileLoaded(QString& FileContent, qint32& FileSize) override;
    void Progress(qint32& Percent, qint32& Total) override;
    void Action(qint16& ActionNumber, QString& Description) override;
    void Error(qint16& ErrorNumber, QString& Description) override;
    void LogAddition(QString& ads) override;
    void GotCookie(QString& Content) override;

    bool Has(const QString& line) const { return events.contains(line); }
    int CountStartingWith(const QString& prefix) const;
    bool WaitFor(const QString& line, int timeoutMs = 5000);
    bool WaitForFinal(int count = 1, int timeoutMs = 10000);

private:
    void Record(const QString& line);
};

// A raw HTTP server on 127.0.0.1 that the test drives byte by byte.
class ScriptedServer : public QObject {
public:
    ScriptedServer();
    ~ScriptedServer() override;

    quint16 Port() const { return server_.serverPort(); }
    QString Url(const QString& path = QStringLiteral("/")) const;

    int ConnectionCount() const { return int(connections_.size()); }
    QByteArray Received(int index) const;
    bool WaitForConnection(int index, int timeoutMs = 5000);
    // Until the connection has sent a blank line.
    bool WaitForRequest(int index, int timeoutMs = 5000);
    bool WaitForBytes(int index, qsizetype count, int timeoutMs = 5000);
    bool IsOpen(int index) const;

    void Send(int index, const QByteArray& bytes);
    // Sends what is queued, then closes.
    void Close(int index);
    // Drops the connection with a TCP reset (RST) instead of an orderly close.
    void Reset(int index);

    // Answers every request as soon as its blank line arrives with the bytes
    // the function returns, then closes; an empty answer closes at once.
    using Answer = std::function<QByteArray(int index, const QByteArray& request)>;
    void AnswerEach(Answer answer) { answer_ = std::move(answer); }

    // Sends the head, then `bodyBytes` bytes of 'x' in pieces as the client
    // takes them, then closes; stops early when the client goes.
    void Stream(int index, const QByteArray& head, qint64 bodyBytes);

private:
    struct Connection {
        QTcpSocket* socket = nullptr;
        QByteArray received;
        bool answered = false;
        qint64 streamLeft = 0;
    };
    void OnNewConnection();
    void OnReadyRead(int index);
    void FeedStream(int index);

    QTcpServer server_;
    std::vector<Connection> connections_;
    Answer answer_;
};

// The control's socket layer (its child Winsock1). A test raises the layer's
// events itself where it drives the engine without a network, for faults a
// real connection on this system cannot produce.
webling::SocketLayer& LayerOf(DavaDuvezi::Http& http);

// Records the events of a socket layer as "Connected", "SendComplete",
// "DataArrival" (pieces in a row as one line; their bytes go to `data`),
// "Closed Orderly" / "Closed Reset" / "Closed Unknown" and "Error N TEXT".
class LayerRecorder : public QObject {
public:
    explicit LayerRecorder(webling::SocketLayer& layer);
    QStringList events;
    QByteArray data;
    // Runs inside every handler after recording.
    std::function<void(const QString&)> onEvent;
    bool WaitFor(const QString& line, int timeoutMs = 5000);

private:
    void Record(const QString& line);
};

} // namespace webling_test
