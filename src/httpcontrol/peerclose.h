#pragma once

#include <QtGlobal>

namespace webling {

// How the server ended a connection.
enum class PeerClose {
    Orderly, // it closed its side (FIN): what it sent is all it meant to send
    Reset,   // it reset the connection (RST): what was under way is lost
    Unknown, // the system cannot say
};

// Qt reads a reset as the end of the stream and reports both as the same
// close, after it has already given up its descriptor. The probe keeps a
// second descriptor of the connected socket, so that when the close is
// reported the connection's state can still be read: an orderly close leaves
// it half open, a reset leaves it closed. While the probe holds the
// descriptor the connection stays open, so it must be released no later
// than the socket is closed. Only Linux tells; elsewhere the answer is Unknown.
class PeerCloseProbe {
public:
    PeerCloseProbe() = default;
    ~PeerCloseProbe();
    PeerCloseProbe(const PeerCloseProbe&) = delete;
    PeerCloseProbe& operator=(const PeerCloseProbe&) = delete;

    // Takes a second descriptor of the socket (and releases any earlier one).
    void Attach(qintptr socketDescriptor);
    PeerClose Query() const;
    void Release();
    bool Attached() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether a close that ends a response with something received is a failure
// rather than the end of the page: always after a reset; when the kind of
// close is unknown, when the body is shorter than its Content-Length.
bool ClosedEarly(PeerClose how, bool headersDone, qint64 contentLength, qint64 bodyBytes);

} // namespace webling
