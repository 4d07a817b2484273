/*
 * Sends one HTTP/1.1 request to a router named by a URL with a literal address, over a
 * non-blocking POSIX socket, and reads the whole answer within one deadline. ParseUrl turns the
 * URL into address, port, path and Host header. Exchange then connects, writes the request and
 * reads until the body ends by Content-Length, by the last chunk or by the connection closing.
 * Every wait goes through Wait in 50 ms slices, so the caller's abandon() can cut any step short.
 * Each failure leaves a message in reply.error, and only a full answer sets reply.complete.
 */
#include "platform/routerhttp.h"

#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
using Clock = std::chrono::steady_clock;

// How long one wait on the socket lasts before the caller's abandon() is
// asked again; short enough that closing the program never notices it.
constexpr int kSliceMs = 50;
// Longest header line block a device may send before its body.
constexpr qsizetype kMaxHeaderBytes = 8 * 1024;

// Owns one descriptor and closes it when it goes out of scope, so every early return in Exchange
// releases the socket; copying is deleted so no descriptor is closed twice, and a negative
// descriptor from a failed socket() is never closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` on `fd` until the deadline, asking abandon() between
// short slices. 1: ready, 0: time is up, -1: abandoned or poll failed.
int Wait(int fd, short events, Clock::time_point deadline, const std::function<bool()>& abandon) {
    // The deadline and abandon() are checked before every poll, and an interrupted poll (EINTR)
    // simply loops. With 120 ms left the polls last 50, 50 and 20 ms before 0 comes back; poll
    // returning POLLERR or POLLHUP also counts as ready, and the caller learns the error from the
    // socket itself.
    for (;;) {
        if (abandon && abandon())
            return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

enum class Chunked { Complete, NeedMore, Malformed };

// Decodes a whole chunked body from `raw`, when all of it has arrived.
Chunked Dechunk(const QByteArray& raw, QByteArray* body) {
    // Starts again from offset 0 on each call, so the body is rebuilt from everything received so
    // far. Example: "5\r\nhello\r\n0\r\n\r\n" gives size 5 and appends "hello", moving to offset
    // 10. The next size is 0, and the CRLF found after it yields Complete.
    body->clear();
    qsizetype at = 0;
    for (;;) {
        const qsizetype lineEnd = raw.indexOf("\r\n", at);
        if (lineEnd < 0)
            return Chunked::NeedMore;
        QByteArray sizeText = raw.mid(at, lineEnd - at);
        // Chunk extensions after ';' are dropped before the size is read as hex.
        const qsizetype semicolon = sizeText.indexOf(';');
        if (semicolon >= 0)
            sizeText.truncate(semicolon);
        bool ok = false;
        const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return Chunked::Malformed;
        at = lineEnd + 2;
        if (size == 0)
            return raw.indexOf("\r\n", at) >= 0 ? Chunked::Complete : Chunked::NeedMore;
        // The reader's byte limit ends a chunk that claims more than can come.
        if (size > raw.size() - at - 2)
            return Chunked::NeedMore;
        // A chunk is taken only once its data and the two bytes after it have arrived.
        body->append(raw.constData() + at, size);
        at += size + 2;
    }
}

// Keeps error messages short by cutting the URL to 200 characters.
QString Text(const QByteArray& url) {
    return QString::fromLatin1(url.left(200));
}
} // namespace

bool RouterHttp::ParseUrl(const QByteArray& url, Target* target, QString* why) {
    const QUrl u(QString::fromLatin1(url), QUrl::StrictMode);
    if (!u.isValid() || u.scheme() != QLatin1String("http")) {
        *why = QStringLiteral("\"%1\" is not an http URL").arg(Text(url));
        return false;
    }
    QHostAddress address;
    if (!address.setAddress(u.host()) || (address.protocol() != QAbstractSocket::IPv4Protocol &&
                                          address.protocol() != QAbstractSocket::IPv6Protocol)) {
        *why = QStringLiteral("\"%1\" names no address").arg(Text(url));
        return false;
    }
    // A URL without a port gets 80, which is then left out of the Host header.
    const int port = u.port(80);
    if (port <= 0 || port > 65535) {
        *why = QStringLiteral("\"%1\" names no usable port").arg(Text(url));
        return false;
    }
    target->address = address;
    target->port = static_cast<quint16>(port);
    QByteArray path = u.path(QUrl::FullyEncoded).toLatin1();
    if (u.hasQuery())
        path += '?' + u.query(QUrl::FullyEncoded).toLatin1();
    // An empty path becomes "/"; a query is kept in its encoded form after '?'.
    target->path = path.isEmpty() ? QByteArray("/") : path;
    const QByteArray host = address.protocol() == QAbstractSocket::IPv6Protocol
                                ? '[' + address.toString().toLatin1() + ']'
                                : address.toString().toLatin1();
    target->hostHeader = port == 80 ? host : host + ':' + QByteArray::number(port);
    return true;
}

// One deadline covers connecting, sending and receiving together. A timeoutMs below 1 is treated
// as 1 ms. The lambdas fill in reply.error and hand back the reply for an immediate return.
RouterHttp::Reply RouterHttp::Exchange(const Request& request) {
    Reply reply;
    Target target;
    if (!ParseUrl(request.url, &target, &reply.error))
        return reply;
    const QString where = Text(request.url);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(1, request.timeoutMs));
    auto timedOut = [&] {
        reply.error =
            QStringLiteral("%1 did not answer in full within %2 ms").arg(where).arg(request.timeoutMs);
        return reply;
    };
    auto abandoned = [&] {
        reply.error = QStringLiteral("gave up on %1").arg(where);
        return reply;
    };

    // The socket address is built by hand from the parsed target; for IPv6 the numeric scope id of
    // the address is carried over, which link-local router addresses need.
    sockaddr_storage to{};
    socklen_t toLength = 0;
    const bool v6 = target.address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(target.port);
        const Q_IPV6ADDR raw = target.address.toIPv6Address();
        std::memcpy(&a->sin6_addr, raw.c, sizeof raw.c);
        a->sin6_scope_id = target.address.scopeId().toUInt();
        toLength = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(target.port);
        a->sin_addr.s_addr = htonl(target.address.toIPv4Address());
        toLength = sizeof *a;
    }
    Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) {
        reply.error = QStringLiteral("no socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return reply;
    }
    // A non-blocking connect normally reports EINPROGRESS. Completion is found by waiting until
    // the socket is writable and then reading SO_ERROR.
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&to), toLength) != 0 && errno != EINPROGRESS) {
        reply.error =
            QStringLiteral("cannot reach %1: %2").arg(where, QString::fromLocal8Bit(std::strerror(errno)));
        return reply;
    }
    int ready = Wait(s.fd(), POLLOUT, deadline, request.abandon);
    if (ready < 0)
        return abandoned();
    if (ready == 0)
        return timedOut();
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        reply.error =
            QStringLiteral("cannot reach %1: %2").arg(where, QString::fromLocal8Bit(std::strerror(error)));
        return reply;
    }
    // Records which local address the kernel used to reach the router; an IPv4 address reported in
    // IPv4-mapped IPv6 form is turned back into dotted form.
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        QHostAddress mine(reinterpret_cast<sockaddr*>(&local));
        bool mapped = false;
        const quint32 v4 = mine.toIPv4Address(&mapped);
        reply.localAddress = mapped ? QHostAddress(v4).toString() : mine.toString();
    }

    // "Connection: close" makes the router end the connection after its answer, which is what lets
    // a body without length or chunking end at close. request.headers goes in as given, so each of
    // its lines must already end in CRLF.
    QByteArray out = request.method + ' ' + target.path + " HTTP/1.1\r\nHost: " + target.hostHeader +
                     "\r\nConnection: close\r\n" + request.headers;
    // A POST always carries Content-Length, set to 0 when its body is empty.
    if (!request.body.isEmpty() || request.method == "POST")
        out += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    out += "\r\n" + request.body;
    qsizetype sent = 0;
    // Loops over partial sends and EAGAIN until every byte is out; MSG_NOSIGNAL keeps a router
    // that closed early from raising SIGPIPE.
    while (sent < out.size()) {
        ready = Wait(s.fd(), POLLOUT, deadline, request.abandon);
        if (ready < 0)
            return abandoned();
        if (ready == 0)
            return timedOut();
        const ssize_t n = ::send(s.fd(), out.constData() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            reply.error = QStringLiteral("%1 stopped taking the request: %2")
                              .arg(where, QString::fromLocal8Bit(std::strerror(errno)));
            return reply;
        }
        if (n > 0)
            sent += n;
    }

    // The byte limit counts header and body together and is at least 1.
    const qsizetype maxBytes = std::max<qsizetype>(1, request.maxBytes);
    auto tooLarge = [&] {
        reply.error = QStringLiteral("%1 answered more than %2 bytes").arg(where).arg(maxBytes);
        return reply;
    };
    QByteArray in;
    qsizetype bodyStart = -1;
    qlonglong contentLength = -1;
    bool chunked = false;
    char buffer[4096];
    // Completion is checked before each wait, so bytes already received can end the answer without
    // another read. When both are present, chunked encoding wins over Content-Length.
    for (;;) {
        if (bodyStart >= 0) {
            const QByteArray raw = in.mid(bodyStart);
            if (chunked) {
                const Chunked c = Dechunk(raw, &reply.body);
                if (c == Chunked::Malformed) {
                    reply.error = QStringLiteral("%1 sent a malformed chunked answer").arg(where);
                    return reply;
                }
                if (c == Chunked::Complete)
                    break;
            } else if (contentLength >= 0 && raw.size() >= contentLength) {
                reply.body = raw.left(contentLength);
                break;
            }
        }
        ready = Wait(s.fd(), POLLIN, deadline, request.abandon);
        if (ready < 0)
            return abandoned();
        if (ready == 0)
            return timedOut();
        const qsizetype room = maxBytes - in.size();
        if (room <= 0)
            return tooLarge();
        // Reads at most one byte past the limit so that going over it shows up at once. Example:
        // with maxBytes 100 and 90 bytes held, up to 11 are read; if all arrive, 101 > 100 reports
        // too large.
        const ssize_t n =
            ::recv(s.fd(), buffer, static_cast<size_t>(std::min<qsizetype>(room + 1, sizeof buffer)), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            reply.error = QStringLiteral("reading from %1 failed: %2")
                              .arg(where, QString::fromLocal8Bit(std::strerror(errno)));
            return reply;
        }
        // End of stream completes the answer only when the body has neither a length nor chunking;
        // otherwise the answer is cut short.
        if (n == 0) {
            if (bodyStart >= 0 && !chunked && contentLength < 0) {
                reply.body = in.mid(bodyStart);
                break;
            }
            reply.error =
                QStringLiteral("%1 closed the connection before its answer was complete").arg(where);
            return reply;
        }
        in.append(buffer, n);
        if (in.size() > maxBytes)
            return tooLarge();
        // The header is parsed once, when the blank line first appears. Lines are split on '\n'
        // and trimmed to drop '\r'. "HTTP/1.1 200 OK" gives status 200, and status is stored even
        // when the check below fails.
        if (bodyStart < 0) {
            const qsizetype end = in.indexOf("\r\n\r\n");
            if (end < 0) {
                // The 8 KiB header limit applies only while the end of the header is still
                // missing.
                if (in.size() > kMaxHeaderBytes) {
                    reply.error = QStringLiteral("%1 sent a header of more than %2 bytes")
                                      .arg(where)
                                      .arg(kMaxHeaderBytes);
                    return reply;
                }
                continue;
            }
            bodyStart = end + 4;
            const QList<QByteArray> lines = in.left(end).split('\n');
            const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
            bool ok = false;
            reply.status = status.value(1).toInt(&ok);
            if (!status.value(0).startsWith("HTTP/") || !ok) {
                reply.error = QStringLiteral("%1 did not answer in HTTP").arg(where);
                return reply;
            }
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                // Header names are matched without regard to case; a second Content-Length
                // overwrites the first.
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "content-length") {
                    contentLength = value.toLongLong(&ok);
                    if (!ok || contentLength < 0) {
                        reply.error = QStringLiteral("%1 sent a malformed Content-Length").arg(where);
                        return reply;
                    }
                } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
                    chunked = true;
                }
            }
            // Said up front: no need to wait for the bytes to refuse them.
            if (!chunked && contentLength > maxBytes - bodyStart)
                return tooLarge();
        }
    }
    // Reached only by the breaks above, once the body is whole.
    reply.complete = true;
    return reply;
}
