// One side of a whole session, headless: a Connection as the program builds
// it, driven by a test through stdin and read through stdout, one line each.
//   session_peer host --relay HOST:PORT [--allow-plain] [--address A] [--port P] [--nick N]
//   session_peer partner LINK [--address A] [--port P] [--nick N]
// A host prints "link harlune://..." whenever it waits (a new code and room
// each time); a partner connects with the link's code, relay and room, to the
// link's address or the one given. Then every event is one line:
//   state NAME | private 0/1 | path LINE | named NAME | chat TEXT | pix BYTES |
//   broken REASON | left | tries N | news LINE | failed TEXT |
//   codeneeded 0/1 TEXT | violation REASON
// Commands on stdin: "chat TEXT", "pix N" (a PIX of N bytes), "status"
// (answers "status STATE tries N"), "quit". End of input quits too.
#include "session/connection.h"
#include "session/invitation.h"
#include "session/messages.h"

#include <QCoreApplication>
#include <QMetaEnum>
#include <QSocketNotifier>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

// A command is one short line; a longer one is not the test talking.
constexpr qsizetype kMaxCommandBytes = 4096;
// Pictures far beyond a card table's; enough to see a relay's throughput.
constexpr qsizetype kMaxPixBytes = 4 * 1024 * 1024;
// Where both sides wait by default, as the program does.
constexpr quint16 kDefaultPort = 4555;

void Say(const QString& line) {
    // One event, one line: a text with line breaks keeps them as " / ".
    QString flat = line;
    flat.replace(QLatin1Char('\n'), QLatin1String(" / "));
    std::printf("%s\n", flat.toUtf8().constData());
    std::fflush(stdout);
}

void Usage() {
    std::fprintf(stderr,
                 "usage: session_peer host --relay HOST:PORT [--allow-plain] [--address A] [--port P] "
                 "[--nick N]\n       session_peer partner LINK [--address A] [--port P] [--nick N]\n");
}

// A payload the card codec could have made: no end marker, no byte 19.
std::string PixPayload(qsizetype bytes) {
    std::string payload(static_cast<size_t>(bytes), '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('A' + i % 26);
    return payload;
}

class Peer : public QObject {
public:
    Peer(bool host, const QString& nick) : host_(host), nick_(nick) {
        connection_.SetNickSource([this] { return nick_; });
        SessionEngine* engine = connection_.engine();
        engine->Bind(messages::kBindRegChat, [](const QByteArray& payload) {
            Say(QStringLiteral("chat ") + messages::ReadRegChat(payload));
        });
        engine->Bind(messages::kBindPix, [](const QByteArray& payload) {
            Say(QStringLiteral("pix %1").arg(messages::ReadPix(payload).size()));
        });
        connect(&connection_, &Connection::stateChanged, this, [this](Connection::State state) {
            Say(QStringLiteral("state ") + QString::fromLatin1(StateName(state)));
            if (host_ && state == Connection::State::Waiting)
                SayLink();
        });
        connect(&connection_, &Connection::failed, this,
                [](const QString& text) { Say(QStringLiteral("failed ") + text); });
        connect(&connection_, &Connection::codeNeeded, this, [](const QString& text, bool wrong) {
            Say(QStringLiteral("codeneeded %1 %2").arg(wrong ? 1 : 0).arg(text));
        });
        connect(&connection_, &Connection::waitingNews, this,
                [](const QString& line) { Say(QStringLiteral("news ") + line); });
        connect(&connection_, &Connection::refusedTriesChanged, this, [](int tries) {
            // Every new code starts at none; only wrong tries are news.
            if (tries > 0)
                Say(QStringLiteral("tries %1").arg(tries));
        });
        connect(&connection_, &Connection::privacyKnown, this,
                [](bool isPrivate) { Say(QStringLiteral("private %1").arg(isPrivate ? 1 : 0)); });
        connect(&connection_, &Connection::pathKnown, this,
                [](const QString& line) { Say(QStringLiteral("path ") + line); });
        connect(&connection_, &Connection::brokenOff, this,
                [](const QString& reason) { Say(QStringLiteral("broken ") + reason); });
        connect(&connection_, &Connection::partnerLeft, this, [] { Say(QStringLiteral("left")); });
        connect(&connection_, &Connection::partnerNamed, this,
                [](const QString& name) { Say(QStringLiteral("named ") + name); });
        connect(&connection_, &Connection::protocolViolation, this,
                [](const QString& reason) { Say(QStringLiteral("violation ") + reason); });

        stdin_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(stdin_, &QSocketNotifier::activated, this, &Peer::ReadStdin);
    }

    Connection& connection() { return connection_; }
    void SetLinkAddress(const QString& address) { linkAddress_ = address; }

private:
    static const char* StateName(Connection::State state) {
        return QMetaEnum::fromType<Connection::State>().valueToKey(static_cast<int>(state));
    }

    void SayLink() {
        const Invitation invitation{linkAddress_, 0, connection_.SessionCode(), connection_.Relay(),
                                    connection_.RelayRoom()};
        Say(QStringLiteral("link ") + invitation.Link());
    }

    void ReadStdin() {
        char chunk[1024];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            stdin_->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending_.append(chunk, static_cast<qsizetype>(got));
        qsizetype end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 1);
            Run(QString::fromUtf8(line).trimmed());
        }
        if (pending_.size() > kMaxCommandBytes) {
            Say(QStringLiteral("error: a command longer than %1 bytes was dropped").arg(kMaxCommandBytes));
            pending_.clear();
        }
    }

    void Run(const QString& command) {
        const QString word = command.section(QLatin1Char(' '), 0, 0);
        const QString rest = command.section(QLatin1Char(' '), 1);
        if (word == QLatin1String("chat") && !rest.isEmpty()) {
            connection_.engine()->QueueSend(messages::RegChat(nick_, rest));
        } else if (word == QLatin1String("pix")) {
            bool ok = false;
            const qsizetype bytes = rest.toLongLong(&ok);
            if (!ok || bytes < 1 || bytes > kMaxPixBytes) {
                Say(QStringLiteral("error: pix takes a size from 1 to %1 bytes, not \"%2\"")
                        .arg(kMaxPixBytes)
                        .arg(rest));
                return;
            }
            connection_.engine()->QueueSend(messages::Pix(PixPayload(bytes)));
        } else if (word == QLatin1String("status")) {
            Say(QStringLiteral("status %1 tries %2")
                    .arg(QString::fromLatin1(StateName(connection_.state())))
                    .arg(connection_.RefusedTries()));
        } else if (word == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else if (!command.isEmpty()) {
            Say(QStringLiteral("error: unknown command \"%1\"").arg(command));
        }
    }

    Connection connection_;
    bool host_;
    QString nick_;
    QString linkAddress_;
    QSocketNotifier* stdin_;
    QByteArray pending_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    const bool host = mode == QLatin1String("host");
    if (!host && mode != QLatin1String("partner")) {
        Usage();
        return 2;
    }
    QString link = host ? QString() : args.value(1);
    QString relay, address, nick = host ? QStringLiteral("Alice") : QStringLiteral("Bob");
    quint16 port = kDefaultPort;
    bool allowPlain = false;
    for (int i = host ? 1 : 2; i < args.size(); ++i) {
        const QString& opt = args[i];
        const bool hasValue = i + 1 < args.size();
        if (opt == QLatin1String("--allow-plain") && host) {
            allowPlain = true;
        } else if (opt == QLatin1String("--relay") && host && hasValue) {
            relay = args[++i];
        } else if (opt == QLatin1String("--address") && hasValue) {
            address = args[++i];
        } else if (opt == QLatin1String("--nick") && hasValue) {
            nick = args[++i];
        } else if (opt == QLatin1String("--port") && hasValue) {
            bool ok = false;
            const uint value = args[++i].toUInt(&ok);
            if (!ok || value == 0 || value > 65535) {
                std::fprintf(stderr, "session_peer: --port takes 1 to 65535\n");
                return 2;
            }
            port = static_cast<quint16>(value);
        } else {
            Usage();
            return 2;
        }
    }

    Peer peer(host, nick);
    if (host) {
        if (relay.isEmpty()) {
            Usage();
            return 2;
        }
        peer.SetLinkAddress(address.isEmpty() ? QStringLiteral("127.0.0.1") : address);
        peer.connection().SetAllowPlainPartners(allowPlain);
        peer.connection().SetRelay(relay);
        peer.connection().Host(port);
    } else {
        QString why;
        const std::optional<Invitation> invitation = Invitation::Parse(link, &why);
        if (!invitation) {
            std::fprintf(stderr, "session_peer: not an invitation: %s\n", why.toUtf8().constData());
            return 2;
        }
        const quint16 hostPort = invitation->port != 0 ? invitation->port : port;
        peer.connection().ConnectTo(address.isEmpty() ? invitation->address : address, 0, hostPort,
                                    invitation->code, invitation->relay, invitation->room);
    }
    const int code = QCoreApplication::exec();
    peer.connection().Close();
    return code;
}
