#pragma once

// Two Connections joined over real TCP on 127.0.0.1, host "Ann" and client
// "Cy", each greeting the other (so Frames are agreed), with a card receiver
// on each side that keeps the last picture it showed and a list of the
// transcript lines each side would show.
#include "session/cardreceiver.h"
#include "session/connection.h"
#include "session/messages.h"
#include "session/wiretext.h"
#include "support/freeport.h"
#include "support/waituntil.h"

#include <QImage>
#include <QStringList>

#include <memory>

namespace tapetest {

struct Side {
    explicit Side(bool greets, const QString& nick) : name(nick) {
        if (greets)
            connection.SetNickSource([nick] { return nick; });
        receiver = std::make_unique<CardReceiver>(connection.engine());
        receiver->SetWatched(true);
        QObject::connect(receiver.get(), &CardReceiver::pictureReady,
                         [this](const QImage& picture, const QSize&, const QRect&) {
                             shown = picture;
                             ++pictures;
                         });
        SessionEngine* engine = connection.engine();
        engine->Bind(messages::kBindRegChat,
                     [this](const QByteArray& p) { transcript << messages::ReadRegChat(p); });
        engine->Bind(messages::kBindEmote, [this](const QByteArray& p) {
            transcript << QLatin1Char('*') + messages::ReadEmote(p);
        });
        QObject::connect(&connection, &Connection::partnerNamed, [this](const QString& partner) {
            transcript << QStringLiteral("*Connected and chatting with: ") + partner;
        });
    }
    // A typed line as the chat pane sends and shows it.
    void Say(const QString& line) {
        connection.engine()->QueueSend(messages::RegChat(name, line));
        transcript << messages::AsSent(QLatin1Char('<') + name + QStringLiteral("> ") + line);
    }
    void Emote(const QString& sentence) {
        connection.engine()->QueueSend(messages::Emote(sentence));
        transcript << sentence;
    }

    QString name;
    Connection connection;
    std::unique_ptr<CardReceiver> receiver;
    QImage shown;
    int pictures = 0;
    QStringList transcript;
};

struct Pair {
    explicit Pair(bool clientGreets = true) : host(true, "Ann"), client(clientGreets, "Cy") {}
    bool Join() {
        const quint16 hostPort = harlune_test::FreeLoopbackPort();
        const quint16 clientPort = harlune_test::FreeLoopbackPort();
        host.connection.Host(hostPort);
        // The host's code makes the session a private one, whose records the
        // engine reads through; the tape taps above them.
        client.connection.ConnectTo("127.0.0.1", clientPort, hostPort, host.connection.SessionCode());
        return harlune_test::WaitUntil([&] {
            return host.connection.state() == Connection::State::Connected &&
                   client.connection.state() == Connection::State::Connected;
        });
    }
    Side host;
    Side client;
};

} // namespace tapetest
