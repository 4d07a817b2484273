/*
 * Runs nginx as a child process in the foreground from a temporary directory. Start writes a
 * configuration there from the caller's server block and log format on a freshly probed port,
 * launches nginx, and polls until it accepts a TCP connection. The log readers and WriteFile work
 * on files in that same directory. Stop, which the destructor also calls, ends the process.
 */
#include "nginxserver.h"

#include "freeport.h"
#include "waituntil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

namespace harlune_test {

NginxServer::NginxServer(QString serverBlock, QString logFormat)
    : serverBlock_(std::move(serverBlock)), logFormat_(std::move(logFormat)) {}

NginxServer::~NginxServer() {
    Stop();
}

// Start creates this folder; WriteFile makes any missing folders itself, so it does not depend on
// that.
QString NginxServer::Root() const {
    return dir_.filePath(QStringLiteral("www"));
}

QString NginxServer::Host() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString NginxServer::Url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

// Missing folders on the path are made first; the call succeeds only if the whole content was
// written.
bool NginxServer::WriteFile(const QString& relativePath, const QByteArray& content) const {
    const QString path = QDir(Root()).filePath(relativePath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Gives an empty list while the log does not exist yet, and blank lines are dropped, so the count
// equals the requests logged.
QStringList NginxServer::AccessLog() const {
    QFile log(dir_.filePath(QStringLiteral("access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

bool NginxServer::WaitForRequests(int count, int timeoutMs) const {
    // nginx writes the line when it finishes the request, which can be just
    // after the client has seen the reply.
    return WaitUntil([&] { return AccessLog().size() >= count; }, timeoutMs);
}

QString NginxServer::ErrorLog() const {
    QFile log(dir_.filePath(QStringLiteral("error.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// Each failure writes its reason through why, so the caller must pass a non-null pointer.
bool NginxServer::Start(QString* why) {
    if (!QFile::exists(QString::fromLatin1(kBinary))) {
        *why = QStringLiteral("nginx is not installed at ") + QString::fromLatin1(kBinary);
        return false;
    }
    if (!dir_.isValid()) {
        *why = QStringLiteral("no temporary directory");
        return false;
    }
    // The format is placed between single quotes in log_format, so a quote inside it would end the
    // string early.
    if (logFormat_.contains(u'\'')) {
        *why = QStringLiteral("the access log format holds a single quote: ") + logFormat_;
        return false;
    }
    // The web root is made before nginx starts, so the root directive points at an existing
    // folder.
    QDir(dir_.path()).mkpath(QStringLiteral("www"));
    // A port taken between the probe and nginx's bind is retried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreeLoopbackPort();
        // The block is copied fresh each time so the placeholders take the new port.
        QString block = serverBlock_;
        block.replace(QStringLiteral("@PORT@"), QString::number(port_));
        block.replace(QStringLiteral("@ROOT@"), Root());
        const QString d = dir_.path();
        // With daemon and master_process off, nginx stays a single foreground process that
        // QProcess can track and stop. The pid file, both logs and every temporary path sit in the
        // directory instead of nginx's built-in locations.
        const QString conf = QStringLiteral("daemon off;\n"
                                            "master_process off;\n"
                                            "worker_processes 1;\n"
                                            "pid %1/nginx.pid;\n"
                                            "error_log %1/error.log warn;\n"
                                            "events { worker_connections 64; }\n"
                                            "http {\n"
                                            "  log_format test '%2';\n"
                                            "  access_log %1/access.log test;\n"
                                            "  client_body_temp_path %1/body;\n"
                                            "  proxy_temp_path %1/proxy;\n"
                                            "  fastcgi_temp_path %1/fastcgi;\n"
                                            "  uwsgi_temp_path %1/uwsgi;\n"
                                            "  scgi_temp_path %1/scgi;\n"
                                            "  default_type application/octet-stream;\n"
                                            "  server {\n"
                                            "    listen 127.0.0.1:%3;\n"
                                            "    server_name localhost;\n"
                                            "    root \"%4\";\n"
                                            "%5\n"
                                            "  }\n"
                                            "}\n")
                                 .arg(d, logFormat_, QString::number(port_), Root(), block);
        QFile file(dir_.filePath(QStringLiteral("nginx.conf")));
        if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0) {
            *why = QStringLiteral("cannot write nginx.conf");
            return false;
        }
        // Closed before nginx starts, so the whole configuration is on disk when nginx reads it.
        file.close();

        process_ = std::make_unique<QProcess>();
        // Both channels are merged so the readAll below collects everything nginx printed.
        process_->setProcessChannelMode(QProcess::MergedChannels);
        // -p makes the temporary directory nginx's prefix, and -e sends early errors to the same
        // error log before the configuration is read.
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
        // The loop also ends as soon as nginx exits, so a failed bind shows at once instead of
        // after 5 s.
        while (!deadline.hasExpired() && process_->state() == QProcess::Running) {
            QTcpSocket probe;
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

// Does nothing when nginx was never started or is already stopped, so the destructor can run after
// an explicit Stop. Otherwise it asks nginx to end and waits 3 s before killing it.
void NginxServer::Stop() {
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

} // namespace harlune_test
