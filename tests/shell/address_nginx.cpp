/*
 * Runs a private nginx for tests. Start writes a configuration into the temporary directory. Its
 * server block listens on a probed free loopback port and embeds the caller's location text, with
 * @IPCONF@ replaced by the shipped page path. Start then launches nginx in the foreground and
 * returns true once a TCP connection succeeds, trying up to three ports. Tests then read the
 * access log through AccessLog or WaitForRequests, and ErrorLog for diagnostics. Stop, which the
 * destructor also runs, ends the process; Host gives the text that SetWebSiteHost stores.
 */
#include "address_nginx.h"

#include "util/appsettings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

namespace {

// Port 0 lets the system pick a free loopback port, which is released again when probe goes out of
// scope, so another process may take it before nginx binds; Start's retry covers that. Returns 0
// if listening fails.
quint16 FreeLoopbackPort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

AddressPageServer::AddressPageServer(QString locations) : locations_(std::move(locations)) {}

// Ends nginx before the members are destroyed, so no process is left running out of the temporary
// directory once it is removed.
AddressPageServer::~AddressPageServer() {
    Stop();
}

QString AddressPageServer::Host() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

// When the environment variable is empty, the path goes two levels up from tests/shell to the tree
// root; cleanPath folds away the ".." parts.
QString AddressPageServer::ShippedPageConf() {
    // ctest names the source tree; a direct run finds it from this file.
    QString root = qEnvironmentVariable("HARLUNE_SOURCE_DIR");
    if (root.isEmpty())
        root = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/../..");
    return QDir::cleanPath(root + QStringLiteral("/src/httpcontrol/nginx/ip-lookup.conf"));
}

// Gives an empty list while the log does not exist yet, before the first request. Empty pieces,
// such as the one after the final newline, are dropped, so size() counts requests.
QStringList AddressPageServer::AccessLog() const {
    QFile log(dir_.filePath(QStringLiteral("access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// qWaitFor keeps processing events between polls, so Qt sockets owned by the test keep working
// while it waits.
bool AddressPageServer::WaitForRequests(int count, int timeoutMs) const {
    // nginx writes the line when it finishes the request, which can be just
    // after the client has seen the reply.
    return QTest::qWaitFor([&] { return AccessLog().size() >= count; }, timeoutMs);
}

// Gives an empty string when error.log cannot be opened; Start appends this text to its failure
// reason.
QString AddressPageServer::ErrorLog() const {
    QFile log(dir_.filePath(QStringLiteral("error.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// Each failure writes *why and returns false, so why must point to a string. The binary, the
// temporary directory and, only when the location text uses @IPCONF@, the shipped page are all
// checked before any process starts.
bool AddressPageServer::Start(QString* why) {
    if (!QFile::exists(QString::fromLatin1(kBinary))) {
        *why = QStringLiteral("nginx is not installed at ") + QString::fromLatin1(kBinary);
        return false;
    }
    if (!dir_.isValid()) {
        *why = QStringLiteral("no temporary directory");
        return false;
    }
    const QString conf = ShippedPageConf();
    if (locations_.contains(QStringLiteral("@IPCONF@")) && !QFile::exists(conf)) {
        *why = QStringLiteral("the shipped address page is missing: ") + conf;
        return false;
    }
    const QString d = dir_.path();
    // The configuration points root at this directory, so it has to exist first.
    QDir(d).mkpath(QStringLiteral("www"));
    // A port taken between the probe and nginx's bind is retried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A fresh probe on each attempt, so a retry does not reuse a port that was just taken.
        port_ = FreeLoopbackPort();
        QString locations = locations_;
        // Replaces the marker in a copy, so locations_ keeps it for later attempts.
        locations.replace(QStringLiteral("@IPCONF@"), conf);
        // Keeps nginx in the foreground with one process, so QProcess owns it and terminate
        // reaches it. The pid file, logs, temp paths and web root all sit in the temporary
        // directory. %1 is that directory, %2 the port and %3 the location text.
        const QString text = QStringLiteral("daemon off;\n"
                                            "master_process off;\n"
                                            "worker_processes 1;\n"
                                            "pid %1/nginx.pid;\n"
                                            "error_log %1/error.log warn;\n"
                                            "events { worker_connections 64; }\n"
                                            "http {\n"
                                            "  log_format lookup '$request|$http_referer|$http_cookie';\n"
                                            "  access_log %1/access.log lookup;\n"
                                            "  client_body_temp_path %1/body;\n"
                                            "  proxy_temp_path %1/proxy;\n"
                                            "  fastcgi_temp_path %1/fastcgi;\n"
                                            "  uwsgi_temp_path %1/uwsgi;\n"
                                            "  scgi_temp_path %1/scgi;\n"
                                            "  default_type application/octet-stream;\n"
                                            "  server {\n"
                                            "    listen 127.0.0.1:%2;\n"
                                            "    server_name localhost;\n"
                                            "    root \"%1/www\";\n"
                                            "%3\n"
                                            "  }\n"
                                            "}\n")
                                 .arg(d)
                                 .arg(port_)
                                 .arg(locations);
        QFile file(dir_.filePath(QStringLiteral("nginx.conf")));
        // WriteOnly truncates, so each attempt fully rewrites the file with its new port.
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0) {
            *why = QStringLiteral("cannot write nginx.conf");
            return false;
        }
        file.close();

        // Any QProcess from a failed attempt was already reset by Stop.
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::MergedChannels);
        // -p makes the temporary directory the prefix, -c names the written configuration, and -e
        // sends errors logged before the configuration is read to the same error.log.
        process_->start(QString::fromLatin1(kBinary),
                        {QStringLiteral("-p"), d + u'/', QStringLiteral("-c"), file.fileName(),
                         QStringLiteral("-e"), dir_.filePath(QStringLiteral("error.log"))});
        if (!process_->waitForStarted(5000)) {
            *why = QStringLiteral("nginx did not start: ") + process_->errorString();
            return false;
        }
        // Ready once it accepts a connection; gone if the bind failed. A
        // connection that sends nothing leaves no line in the access log.
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired() && process_->state() == QProcess::Running) {
            QTcpSocket probe;
            // Each probe waits at most 200 ms, with a 20 ms pause between tries.
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(200))
                return true;
            QThread::msleep(20);
        }
        *why = QStringLiteral("nginx did not listen: ") + QString::fromUtf8(process_->readAll()) + ErrorLog();
        Stop();
    }
    return false;
}

// Does nothing when no process exists, so the destructor can follow an explicit Stop. terminate
// asks nginx to quit, and kill follows if it has not ended within 3 s.
void AddressPageServer::Stop() {
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
    }
    process_.reset();
}

void SetWebSiteHost(const QString& host) {
    SetSettingValue(QStringLiteral("General"), QStringLiteral("WebSite"), host);
}
