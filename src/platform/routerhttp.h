#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>

// One HTTP exchange with a device on the LAN (a router's description or SOAP
// control), bounded in bytes and in time and given up at once when the
// caller says so. A device on the LAN is not trusted: it may answer without
// end, drip its answer, or never answer at all. Blocking; runs on the port
// mapper's worker thread.
class RouterHttp {
public:
    struct Target {
        QHostAddress address;
        quint16 port = 80;
        QByteArray path;       // from the first '/' on, "/" when the URL has none
        QByteArray hostHeader; // address[:port] as the Host line wants it
    };

    struct Request {
        QByteArray url;
        QByteArray method = "GET";
        QByteArray headers; // extra header lines, each ended by CR LF
        QByteArray body;
        qsizetype maxBytes = 0;        // the whole answer, status line and header included
        int timeoutMs = 0;             // connecting, sending and the whole answer together
        std::function<bool()> abandon; // asked often; true ends the exchange at once
    };

    struct Reply {
        bool complete = false; // a whole answer arrived within the bounds
        int status = 0;
        QByteArray body;
        QString localAddress; // this computer's address toward the device
        QString error;        // why not complete, in one line
    };

    // Only "http://" with an IPv4 or bracketed IPv6 address: a router names
    // itself by address, and a name would have to be looked up, leading to
    // wherever a name server likes.
    static bool ParseUrl(const QByteArray& url, Target* target, QString* why);

    static Reply Exchange(const Request& request);
};
