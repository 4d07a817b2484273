#pragma once

// A real nginx from Debian on a free port of 127.0.0.1, run as the current
// user from a temporary directory that holds its configuration, logs and web
// root. The Webling tests use it for the normal paths of the control, the
// program's tests as the product web site of the address lookup.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace harlune_test {

// nginx's own "combined" access log format.
inline constexpr char kNginxCombinedLog[] =
    "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent \"$http_referer\" "
    "\"$http_user_agent\"";

class NginxServer {
public:
    static constexpr char kBinary[] = "/usr/sbin/nginx";

    // `serverBlock` is placed inside the server block; "@PORT@" in it becomes
    // the port and "@ROOT@" the web root. `logFormat` is the format of a line
    // of the access log, as nginx's log_format takes it between single quotes.
    NginxServer(QString serverBlock, QString logFormat);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool Start(QString* why);
    void Stop();

    quint16 Port() const { return port_; }
    // "127.0.0.1:PORT".
    QString Host() const;
    QString Url(const QString& path) const;
    QString Root() const;
    bool WriteFile(const QString& relativePath, const QByteArray& content) const;

    // One entry per line of the access log.
    QStringList AccessLog() const;
    // Until the access log holds at least `count` lines.
    bool WaitForRequests(int count, int timeoutMs = 5000) const;
    QString ErrorLog() const;

private:
    QTemporaryDir dir_;
    QString serverBlock_;
    QString logFormat_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
};

} // namespace harlune_test
