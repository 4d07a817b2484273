/*
 * Implements the test helpers declared in testsupport.h. RecordingSink turns each HttpEvents
 * callback into one text line in `events` and counts FileLoaded and Error as finals. It also
 * offers hooks that either observe each line or rewrite the by-reference arguments the control
 * passed. ScriptedServer listens on a random localhost port and keeps one Connection record per
 * accepted socket, indexed by arrival order. It either answers each complete request head through
 * the AnswerEach function or lets the test write, stream, close or reset a connection by that
 * index. LayerRecorder records a socket layer's signals the same way, and every wait here polls a
 * predicate over the recorded state through WaitUntil.
 */
#include "testsupport.h"

#include "httpcontrol/http_p.h"
#include "support/waituntil.h"

#include <QRandomGenerator>

#include <sys/socket.h>

namespace webling_test {

using harlune_test::WaitUntil;

// ------------------------------------------------------------ RecordingSink

void RecordingSink::Record(const QString& line) {
    // The line is appended before onEvent runs, so a hook that reads `events` already finds it
    // there.
    events.append(line);
    if (onEvent)
        onEvent(line);
}

// Content and size are stored before the rewrite hook runs, so lastContent and lastSize hold what
// the control passed, not what the hook turned it into.
void RecordingSink::FileLoaded(QString& FileContent, qint32& FileSize) {
    lastContent = FileContent;
    lastSize = FileSize;
    ++finals;
    // Only short content is shown in full: a 5-character "hello" with size 5 records "FileLoaded 5
    // hello", while 300 characters with size 300 record "FileLoaded 300 <300 chars>".
    const QString shown =
        FileContent.size() <= 200 ? FileContent : QStringLiteral("<%1 chars>").arg(FileContent.size());
    Record(QStringLiteral("FileLoaded %1 %2").arg(FileSize).arg(shown));
    // The rewrite comes after recording, so the line shows the original values while the control
    // sees whatever the hook writes through the references.
    if (rewriteFileLoaded)
        rewriteFileLoaded(FileContent, FileSize);
}

// Recorded before rewriteProgress runs, so the line holds the numbers the control sent, not the
// rewritten ones.
void RecordingSink::Progress(qint32& Percent, qint32& Total) {
    Record(QStringLiteral("Progress %1 %2").arg(Percent).arg(Total));
    if (rewriteProgress)
        rewriteProgress(Percent, Total);
}

void RecordingSink::Action(qint16& ActionNumber, QString& Description) {
    Record(QStringLiteral("Action %1 %2").arg(ActionNumber).arg(Description));
}

// Error counts as a final just like FileLoaded, so WaitForFinal ends on either outcome of a
// transfer.
void RecordingSink::Error(qint16& ErrorNumber, QString& Description) {
    ++finals;
    Record(QStringLiteral("Error %1 %2").arg(ErrorNumber).arg(Description));
}

void RecordingSink::LogAddition(QString& ads) {
    Record(QStringLiteral("LogAddition ") + ads);
}

void RecordingSink::GotCookie(QString& Content) {
    // Copied before the hook, because rewriteCookie may change Content in place; the recorded line
    // shows the cookie as it arrived.
    const QString received = Content;
    if (rewriteCookie)
        rewriteCookie(Content);
    Record(QStringLiteral("GotCookie ") + received);
}

// Matches by prefix, so "Progress " counts every progress report whatever its numbers.
int RecordingSink::CountStartingWith(const QString& prefix) const {
    return int(
        std::count_if(events.begin(), events.end(), [&](const QString& e) { return e.startsWith(prefix); }));
}

// Needs an exact whole-line match, not a prefix; returns false when the timeout runs out first.
bool RecordingSink::WaitFor(const QString& line, int timeoutMs) {
    return WaitUntil([&] { return Has(line); }, timeoutMs);
}

// True once at least `count` FileLoaded or Error events have arrived, false on timeout.
bool RecordingSink::WaitForFinal(int count, int timeoutMs) {
    return WaitUntil([&] { return finals >= count; }, timeoutMs);
}

// ----------------------------------------------------------- ScriptedServer

ScriptedServer::ScriptedServer() {
    // Connected before listening, so the first client's newConnection signal already reaches
    // OnNewConnection.
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { OnNewConnection(); });
    // The control's ProxyPort is a signed 16-bit Integer, so the port must
    // fit it: a random one of 20000 to 32767, below the system's ephemeral ports.
    for (int attempt = 0; attempt < 100 && !server_.isListening(); ++attempt)
        server_.listen(QHostAddress::LocalHost, quint16(QRandomGenerator::global()->bounded(20000, 32768)));
}

// The server's own slots are disconnected before the abort, so signals raised by aborting cannot
// re-enter OnReadyRead or FeedStream during destruction.
ScriptedServer::~ScriptedServer() {
    for (Connection& c : connections_) {
        if (c.socket) {
            c.socket->disconnect(this);
            c.socket->abort();
        }
    }
}

QString ScriptedServer::Url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(path);
}

// Drains every pending socket in one signal. The lambdas capture the index, not a reference,
// because push_back may move the vector's elements.
void ScriptedServer::OnNewConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Parenting to the server deletes the socket along with it.
        socket->setParent(this);
        const int index = int(connections_.size());
        connections_.push_back(Connection{socket, {}, false, 0});
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, index] { OnReadyRead(index); });
        // Each time the client takes written bytes, FeedStream tops up an unfinished Stream.
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this, index] { FeedStream(index); });
        // Bytes may already be buffered before readyRead was connected, so they are read at once.
        OnReadyRead(index);
    }
}

// Bytes accumulate across reads. A reply is made at most once per connection, and only when an
// answer function is set and the head's blank line has arrived.
void ScriptedServer::OnReadyRead(int index) {
    Connection& c = connections_[size_t(index)];
    c.received += c.socket->readAll();
    if (answer_ && !c.answered && c.received.contains("\r\n\r\n")) {
        // Set before calling answer_, so further reads on this connection never answer a second
        // time.
        c.answered = true;
        const QByteArray reply = answer_(index, c.received);
        // An empty reply writes nothing and only closes.
        if (!reply.isEmpty())
            c.socket->write(reply);
        // disconnectFromHost lets written data go out before the connection closes.
        c.socket->disconnectFromHost();
    }
}

// An index not accepted yet gives an empty array, so waits can poll before the connection exists.
QByteArray ScriptedServer::Received(int index) const {
    return index < ConnectionCount() ? connections_[size_t(index)].received : QByteArray();
}

// Indexes count from zero: waiting for index 0 means at least one accepted connection.
bool ScriptedServer::WaitForConnection(int index, int timeoutMs) {
    return WaitUntil([&] { return ConnectionCount() > index; }, timeoutMs);
}

// Uses the same blank-line test that OnReadyRead uses before answering.
bool ScriptedServer::WaitForRequest(int index, int timeoutMs) {
    return WaitUntil([&] { return Received(index).contains("\r\n\r\n"); }, timeoutMs);
}

bool ScriptedServer::WaitForBytes(int index, qsizetype count, int timeoutMs) {
    return WaitUntil([&] { return Received(index).size() >= count; }, timeoutMs);
}

// False both for an index not accepted yet and for a socket that is closing or closed.
bool ScriptedServer::IsOpen(int index) const {
    return index < ConnectionCount() &&
           connections_[size_t(index)].socket->state() == QAbstractSocket::ConnectedState;
}

// An unknown index is ignored. flush hands the bytes to the system now instead of on the next
// event-loop pass.
void ScriptedServer::Send(int index, const QByteArray& bytes) {
    if (index >= ConnectionCount())
        return;
    QTcpSocket* socket = connections_[size_t(index)].socket;
    socket->write(bytes);
    socket->flush();
}

void ScriptedServer::Close(int index) {
    if (index < ConnectionCount())
        connections_[size_t(index)].socket->disconnectFromHost();
}

void ScriptedServer::Reset(int index) {
    if (index >= ConnectionCount())
        return;
    QTcpSocket* socket = connections_[size_t(index)].socket;
    // Queued bytes are flushed first so they reach the system before the reset discards anything
    // unsent.
    socket->flush();
    // A zero linger time makes close() send RST and drop what is unsent.
    const linger abortive{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    socket->abort();
}

// Needs an accepted connection at `index`; unlike Send, it does not check the range.
void ScriptedServer::Stream(int index, const QByteArray& head, qint64 bodyBytes) {
    Connection& c = connections_[size_t(index)];
    c.streamLeft = bodyBytes;
    c.socket->write(head);
    FeedStream(index);
}

// Does nothing once the body is done or the socket has left the connected state.
void ScriptedServer::FeedStream(int index) {
    Connection& c = connections_[size_t(index)];
    if (c.streamLeft <= 0 || c.socket->state() != QAbstractSocket::ConnectedState)
        return;
    constexpr qint64 kPiece = 256 * 1024;
    static const QByteArray piece(kPiece, 'x');
    // Keeps at most four pieces queued: with 600 KiB left and an empty buffer, it writes 256, 256
    // and 88 KiB and ends the body in one pass.
    while (c.streamLeft > 0 && c.socket->bytesToWrite() < 4 * kPiece) {
        const qint64 n = std::min(c.streamLeft, kPiece);
        c.socket->write(piece.constData(), n);
        c.streamLeft -= n;
    }
    // After the last piece it closes, and the queued bytes still drain first.
    if (c.streamLeft == 0)
        c.socket->disconnectFromHost();
}

// ------------------------------------------------------------ socket layer

webling::SocketLayer& LayerOf(DavaDuvezi::Http& http) {
    return *DavaDuvezi::HttpPrivate::Get(http)->Winsock1;
}

LayerRecorder::LayerRecorder(webling::SocketLayer& layer) {
    using webling::SocketLayer;
    QObject::connect(&layer, &SocketLayer::Connected, this, [this] { Record(QStringLiteral("Connected")); });
    QObject::connect(&layer, &SocketLayer::SendComplete, this,
                     [this] { Record(QStringLiteral("SendComplete")); });
    // Each piece's bytes go to `data`, but a run of pieces adds one line. A repeat still calls
    // onEvent, so pieces A, B and then a close give "DataArrival" and "Closed Orderly", with data
    // "AB".
    QObject::connect(&layer, &SocketLayer::DataArrival, this, [this](const QByteArray& piece) {
        data += piece;
        if (events.isEmpty() || events.last() != QStringLiteral("DataArrival"))
            Record(QStringLiteral("DataArrival"));
        else if (onEvent)
            onEvent(events.last());
    });
    // Each of the three PeerClose values records its own line.
    QObject::connect(&layer, &SocketLayer::Closed, this, [this](webling::PeerClose how) {
        switch (how) {
        case webling::PeerClose::Orderly:
            Record(QStringLiteral("Closed Orderly"));
            break;
        case webling::PeerClose::Reset:
            Record(QStringLiteral("Closed Reset"));
            break;
        case webling::PeerClose::Unknown:
            Record(QStringLiteral("Closed Unknown"));
            break;
        }
    });
    QObject::connect(&layer, &SocketLayer::Error, this, [this](qint16 number, const QString& description) {
        Record(QStringLiteral("Error %1 %2").arg(number).arg(description));
    });
}

void LayerRecorder::Record(const QString& line) {
    events.append(line);
    if (onEvent)
        onEvent(line);
}

// Needs an exact whole-line match, as in RecordingSink::WaitFor.
bool LayerRecorder::WaitFor(const QString& line, int timeoutMs) {
    return WaitUntil([&] { return events.contains(line); }, timeoutMs);
}

} // namespace webling_test
