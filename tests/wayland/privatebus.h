/*
 * Runs a dbus-daemon of the test's own from a config written into a temporary directory, and reads
 * the bus address it prints. It then hands out named Qt connections to that bus. The constructor
 * does all of the startup. Callers tell a missing binary (HaveDaemon) apart from a failed start
 * (IsUp). The destructor closes every named connection, then stops the daemon, first with
 * terminate and then by force.
 */
#pragma once

#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

// A D-Bus daemon of the test's own that starts no service on demand, so no
// desktop portal can be there unless the test puts one there.
class PrivateBus {
public:
    static constexpr int kStartMs = 5000;

    PrivateBus() {
        daemon_ = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        // Each early return leaves the address empty, so IsUp reports false.
        if (daemon_.isEmpty() || !dir_.isValid())
            return;
        const QString config = dir_.filePath(QStringLiteral("bus.conf"));
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly))
            return;
        // The policy lets any connection own any name and send to any destination, so a test can
        // claim the portal's name. The config lists no service directory.
        f.write(QStringLiteral(
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig>\n"
                    "  <type>session</type>\n"
                    "  <listen>unix:dir=%1</listen>\n"
                    "  <auth>EXTERNAL</auth>\n"
                    "  <policy context=\"default\">\n"
                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                    "    <allow eavesdrop=\"true\"/>\n"
                    "    <allow own=\"*\"/>\n"
                    "  </policy>\n"
                    "</busconfig>\n")
                    .arg(dir_.path())
                    .toUtf8());
        f.close();
        process_.setProgram(daemon_);
        // --print-address=1 writes the address as a line to standard output. --nofork keeps the
        // daemon as the child process, so terminate reaches it.
        process_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                               QStringLiteral("--print-address=1")});
        process_.start();
        if (!process_.waitForStarted(kStartMs))
            return;
        QByteArray line;
        // Output may arrive in pieces, so reading goes on until a newline, or until no data
        // arrives within kStartMs.
        while (!line.contains('\n') && process_.waitForReadyRead(kStartMs))
            line += process_.readAllStandardOutput();
        address_ = QString::fromUtf8(line).trimmed();
    }

    ~PrivateBus() {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(kStartMs)) {
                process_.kill();
                process_.waitForFinished(kStartMs);
            }
        }
    }

    bool HaveDaemon() const { return !daemon_.isEmpty(); }
    bool IsUp() const { return !address_.isEmpty(); }
    QString Address() const { return address_; }

    // A new connection to this bus under its own name.
    QDBusConnection Connect(const QString& name) {
        // Names are kept for the destructor. In Qt, connecting again under a name already in use
        // returns that existing connection.
        names_.append(name);
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QString daemon_;
    QTemporaryDir dir_;
    QProcess process_;
    QString address_;
    QStringList names_;
};
