/*
 * Keeps a second descriptor of a connected socket so that its TCP state can still be read after Qt
 * reports a close. ClosedEarly then combines that state with the header and body counts to decide
 * whether a response was cut short.
 */
#include "httpcontrol/peerclose.h"

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace webling {

PeerCloseProbe::~PeerCloseProbe() {
    Release();
}

void PeerCloseProbe::Attach(qintptr socketDescriptor) {
    Release();
#ifdef Q_OS_LINUX
    // A negative descriptor leaves the probe detached. F_DUPFD_CLOEXEC takes the lowest free
    // descriptor number and keeps the copy out of child processes. A failed fcntl returns -1,
    // which also leaves the probe detached.
    if (socketDescriptor >= 0)
        fd_ = ::fcntl(int(socketDescriptor), F_DUPFD_CLOEXEC, 0);
#else
    Q_UNUSED(socketDescriptor);
#endif
}

PeerClose PeerCloseProbe::Query() const {
#ifdef Q_OS_LINUX
    if (fd_ < 0)
        return PeerClose::Unknown;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return PeerClose::Unknown;
    // CLOSE_WAIT means the peer sent FIN while this side is still open; CLOSE means the connection
    // is gone, as after a reset. Any other state, such as ESTABLISHED, tells nothing.
    switch (info.tcpi_state) {
    case TCP_CLOSE_WAIT:
        return PeerClose::Orderly;
    case TCP_CLOSE:
        return PeerClose::Reset;
    default:
        return PeerClose::Unknown;
    }
#else
    return PeerClose::Unknown;
#endif
}

void PeerCloseProbe::Release() {
#ifdef Q_OS_LINUX
    if (fd_ >= 0)
        ::close(fd_);
#endif
    fd_ = -1;
}

bool ClosedEarly(PeerClose how, bool headersDone, qint64 contentLength, qint64 bodyBytes) {
    switch (how) {
    case PeerClose::Reset:
        return true;
    case PeerClose::Orderly:
        return false;
    case PeerClose::Unknown:
        break;
    }
    // Example: with headers done, a Content-Length of 1000 and 600 body bytes, the result is true.
    // With a Content-Length of 0, the result is false, so the body is taken as complete.
    return headersDone && contentLength > 0 && bodyBytes < contentLength;
}

} // namespace webling
