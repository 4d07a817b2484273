/*
 * Shared fixture for the card-sharing tests. Each Side builds a socket and a session engine on it,
 * plus a hidden widget holding the two labels and the always-on-top action, and wires a
 * CardSharing to all of them. Every chat line, queued frame size and received frame is recorded
 * for tests to inspect. CardPair resets the target rectangle and settings, makes two Sides and
 * joins their sockets before each test. It tears them down B first. Reduced and ReducedImage redo
 * the codec's channel reduction so tests can predict decoded pictures.
 */
#pragma once

#include "cardwindows/cardsharing.h"
#include "cardwindows/targetrect.h"
#include "platform/screensource.h"
#include "platform/winsock.h"
#include "session/sessionengine.h"
#include "session/wire.h"
#include "support/joinpair.h"
#include "util/appsettings.h"

#include <QAction>
#include <QLabel>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

// A chat line as CardSharing writes it. The defaulted equality lets one expectation check text,
// colour and boldness together.
struct ChatLine {
    QString text;
    quint32 colour;
    bool bold;
    friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

// Uses the view's data and size, so embedded zero bytes are kept instead of ending the array.
inline QByteArray Q(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// One program's share of a session: socket, engine, the main window's labels
// and always-on-top command, and card sharing wired to them.
struct Side {
    Side() {
        sock = std::make_unique<Winsock>();
        engine = std::make_unique<SessionEngine>(sock.get());
        // Pacing is the engine's concern; here it only slows the tests down.
        engine->tmrSendNext.setInterval(20);
        chat = std::make_unique<QWidget>();
        lblSending = new QLabel(chat.get());
        lblReceiving = new QLabel(chat.get());
        mnuAOT = new QAction(QStringLiteral("Card Window Always on &Top"), chat.get());
        mnuAOT->setCheckable(true);
        // The chat callback captures this, so cards must not outlive the Side. The destructor
        // resets cards first for that reason.
        cards = std::make_unique<CardSharing>(
            chat.get(), engine.get(),
            CardSharing::Ui{lblSending, lblReceiving, mnuAOT,
                            [this](const QString& text, quint32 colour, bool bold) {
                                lines.push_back({text, colour, bold});
                            }});
        QObject::connect(cards.get(), &CardSharing::frameQueued,
                         [this](qsizetype n) { queued.push_back(n); });
        QObject::connect(cards.get(), &CardSharing::frameReceived, [this] { ++received; });
    }
    // Reverse dependency order: cards uses chat's widgets and the engine, and the engine holds the
    // raw socket pointer.
    ~Side() {
        cards.reset();
        chat.reset();
        engine.reset();
        sock.reset();
    }

    std::unique_ptr<Winsock> sock;
    std::unique_ptr<SessionEngine> engine;
    std::unique_ptr<QWidget> chat;
    // Children of chat, so they are deleted when chat is reset.
    QLabel* lblSending;
    QLabel* lblReceiving;
    QAction* mnuAOT;
    std::unique_ptr<CardSharing> cards;
    std::vector<ChatLine> lines;
    std::vector<qsizetype> queued;
    int received = 0;
};

// Two sides joined over TCP on 127.0.0.1: A hosts, B connects.
class CardPair : public ::testing::Test {
protected:
    // Clears the target rectangle and global settings before the Sides exist, so no values from an
    // earlier test reach them.
    void SetUp() override {
        rcTarget = {};
        gSettings = AppSettings();
        A = std::make_unique<Side>();
        B = std::make_unique<Side>();
        QString why;
        // A zero from JoinPair fails the setup and prints its reason.
        ASSERT_NE(harlune_test::JoinPair(*A->sock, *B->sock, &why), 0) << why.toStdString();
    }
    void TearDown() override {
        B.reset();
        A.reset();
        UseScreenPictureForTesting(QImage());
        rcTarget = {};
    }

    std::unique_ptr<Side> A, B;
};

inline QColor TextColour(const QLabel* label) {
    return label->palette().color(QPalette::WindowText);
}

// A channel value as the card codec reduces it, written out independently.
inline int Reduced(int v) {
    // Example: 40 becomes 9, 230 becomes 255, and 128 stays 128. The bounds 60 and 215 themselves
    // are kept.
    return v < 60 ? 9 : (v > 215 ? 255 : v);
}

inline QImage ReducedImage(const QImage& in) {
    // Converting to RGB32 lets each scan line be read as QRgb words. qRgb writes the result fully
    // opaque.
    QImage out = in.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            line[x] = qRgb(Reduced(qRed(line[x])), Reduced(qGreen(line[x])), Reduced(qBlue(line[x])));
    }
    return out;
}
