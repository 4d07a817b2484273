#pragma once

// A real nginx from Debian on a free port of 127.0.0.1 that plays the product
// web site for a waiting host's address lookup. It runs as the current user
// from a temporary directory holding its configuration, logs and web root;
// its access log keeps one line per request: the request line, the Referer
// and the Cookie header, joined by '|' ("-" for a missing header).

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class AddressPageServer {
public:
    static constexpr char kBinary[] = "/usr/sbin/nginx";

    // `locations` goes inside the server block; "@IPCONF@" in it becomes the
    // path of the address page configuration that ships with Webling.
    explicit AddressPageServer(QString locations);
    ~AddressPageServer();
    AddressPageServer(const AddressPageServer&) = delete;
    AddressPageServer& operator=(const AddressPageServer&) = delete;

    bool Start(QString* why);
    void Stop();

    quint16 Port() const { return port_; }
    // "127.0.0.1:PORT", as the web site host in the settings.
    QString Host() const;
    QStringList AccessLog() const;
    // Until the access log holds at least `count` lines.
    bool WaitForRequests(int count, int timeoutMs = 5000) const;
    QString ErrorLog() const;

    static QString ShippedPageConf();

private:
    QTemporaryDir dir_;
    QString locations_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
};

// Points the product web site at `host` in this test program's settings.
void SetWebSiteHost(const QString& host);
