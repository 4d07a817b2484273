/*
 * Exercises SessionEngine end to end. The Pair fixture joins two engines over loopback TCP through
 * JoinPair, with A on the hosting Winsock and B on the connecting one. Each test queues or sends
 * bytes on A's side and checks what B buffers or hands to its bound commands. A's chunkSent sizes
 * are logged so tests can see how queued bytes are cut into pieces. To keep the timing fixed, some
 * tests stretch tmrSendNext to an hour or detach the stream from the engine, and others feed B
 * from a MemoryStream, whose Feed dispatches before it returns.
 */
#include "session/memorystream.h"
#include "session/sessionengine.h"
#include "session/wire.h"
#include "support/joinpair.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Passes the explicit length so embedded NUL and other control bytes in frames survive the copy
// into QByteArray.
QByteArray Q(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// Two engines joined over real TCP on loopback: A hosts, B connects.
class Pair : public ::testing::Test {
protected:
    // Each engine gets its own Winsock. A's chunkSent is hooked before joining so no piece goes
    // unrecorded. JoinPair returns the port, or 0 with a reason in why, and the ASSERT then ends
    // the test before any body runs.
    void SetUp() override {
        hostSock = std::make_unique<Winsock>();
        clientSock = std::make_unique<Winsock>();
        A = std::make_unique<SessionEngine>(hostSock.get());
        B = std::make_unique<SessionEngine>(clientSock.get());
        QObject::connect(A.get(), &SessionEngine::chunkSent, [this](qsizetype n) { sentByA.push_back(n); });
        QString why;
        port = harlune_test::JoinPair(*hostSock, *clientSock, &why);
        ASSERT_NE(port, 0) << why.toStdString();
    }

    // Records what B's dispatcher hands to each bound command.
    void RecordOnB(const std::string& command) {
        // Prefixing the command name lets one vector check both dispatch order and which handler
        // ran, e.g. "regchat:<Bob> hi".
        B->Bind(command, [this, command](const QByteArray& payload) {
            received.push_back(QByteArray::fromStdString(command) + ":" + payload);
        });
    }

    // Members are destroyed in reverse declaration order, so both engines go before the sockets
    // they hold raw pointers to.
    std::unique_ptr<Winsock> hostSock, clientSock;
    std::unique_ptr<SessionEngine> A, B;
    quint16 port = 0;
    std::vector<qsizetype> sentByA;
    std::vector<QByteArray> received;
};

TEST_F(Pair, PiecesAreAtMost4000BytesAndFollowCompletions) {
    struct Case {
        qsizetype queued;
        std::vector<qsizetype> pieces;
    };
    // A piece is at most 4000 bytes, so 10000 queued bytes leave as 4000, 4000 and the remaining
    // 2000.
    const Case cases[] = {{4000, {4000}}, {4001, {4000, 1}}, {10000, {4000, 4000, 2000}}};
    qsizetype total = 0;
    for (const Case& c : cases) {
        sentByA.clear();
        // With the tick out of the way, only SendComplete can move the later pieces.
        A->tmrSendNext.setInterval(3600 * 1000);
        A->QueueSend(QByteArray(c.queued, 'a'));
        A->SendNextChunk();
        EXPECT_EQ(sentByA.size(), 1u) << "the first piece leaves at once, the rest only after completion";
        total += c.queued;
        // B's buffer is never drained here because no command is bound on B, so it grows by each
        // case's total and the sizes add up across cases.
        ASSERT_TRUE(QTest::qWaitFor([&] { return B->sRecvBuffer.size() == total; }, 5000)) << c.queued;
        EXPECT_EQ(sentByA, c.pieces) << c.queued;
        EXPECT_TRUE(A->sSendQueue.isEmpty());
        // The timer stays running after the queue empties; only its interval was changed.
        EXPECT_TRUE(A->tmrSendNext.isActive());
    }
    EXPECT_EQ(B->sRecvBuffer, QByteArray(total, 'a'));
}

TEST_F(Pair, LargeCardFrameArrivesWhole) {
    std::string payload = "01000010";
    // The eight digits plus the fill make the payload. PIX framing adds 3+3+3+4 = 13 bytes, so the
    // frame is 9992 bytes and needs three pieces (4000, 4000, 1992) before it can dispatch.
    payload.append(9992 - 8 - 3 - 3 - 3 - 4, '\x06');
    const QByteArray frame = Q(wire::Frame("PIX", payload));
    ASSERT_EQ(frame.size(), 10000 - 8);
    RecordOnB("pix");
    A->QueueSend(frame);
    A->SendNextChunk();
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 5000));
    EXPECT_EQ(received[0], "pix:" + Q(payload));
    // Once the whole frame is dispatched, nothing of it is left in B's buffer.
    EXPECT_TRUE(B->sRecvBuffer.isEmpty());
}

TEST_F(Pair, MessagesQueuedBetweenTicksLeaveTogether) {
    RecordOnB("regchat");
    RecordOnB("emote");
    A->QueueSend(wire::Frame("RegChat", "<Bob> hi"));
    A->QueueSend(wire::Frame("Emote", "Bob suggests that you raise."));
    EXPECT_TRUE(sentByA.empty()) << "QueueSend never sends by itself";
    A->SendNextChunk();
    ASSERT_EQ(sentByA.size(), 1u);
    // A RegChat frame adds 17 bytes to its payload (the end-marker test asserts this), so "<Bob>
    // hi" makes 25 bytes. The Emote frame is 3+5+3 around its 28-byte payload plus the 4-byte
    // marker, and both leave in one 68-byte piece.
    EXPECT_EQ(sentByA[0], 25 + 3 + 5 + 3 + 28 + 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 5000));
    EXPECT_EQ(received[0], "regchat:<Bob> hi");
    EXPECT_EQ(received[1], "emote:Bob suggests that you raise.");
}

TEST_F(Pair, EndMarkerSplitAcrossArrivals) {
    RecordOnB("mynick");
    const QByteArray msg = Q(wire::Frame("MyNick", "Bob"));
    // Holding back the last two bytes splits the end marker, so B buffers the message but must not
    // dispatch it until the marker is whole.
    hostSock->SendData(msg.left(msg.size() - 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->sRecvBuffer.size() == msg.size() - 2; }, 5000));
    // The short extra wait gives a premature dispatch time to show up before asserting none
    // happened.
    QTest::qWait(50);
    EXPECT_TRUE(received.empty());
    hostSock->SendData(msg.right(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));
    EXPECT_EQ(received, std::vector<QByteArray>{"mynick:Bob"});
}

TEST_F(Pair, ThreeMessagesAndHalfAFourthInOneArrival) {
    RecordOnB("regchat");
    RecordOnB("emote");
    const QByteArray fourth = Q(wire::Frame("Emote", "four"));
    // Three whole frames and the first 10 bytes of a fourth arrive in one send. The partial tail
    // must stay in B's buffer as exactly 10 bytes until the rest comes.
    hostSock->SendData(Q(wire::Frame("RegChat", "one")) + Q(wire::Frame("Emote", "two")) +
                       Q(wire::Frame("RegChat", "three")) + fourth.left(10));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 3 && B->sRecvBuffer.size() == 10; }, 5000));
    EXPECT_EQ(received, (std::vector<QByteArray>{"regchat:one", "emote:two", "regchat:three"}));
    hostSock->SendData(fourth.mid(10));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 4; }, 5000));
    EXPECT_EQ(received[3], "emote:four");
}

TEST_F(Pair, UnknownUnboundAndSeparatorlessMessagesAreDroppedAndProcessingGoesOn) {
    RecordOnB("regchat");
    // The arrival mixes an unknown command, an Emote with no handler on B, a body with no
    // separator, two stray bytes and an unbound MyNick. Only the bound RegChat frame at the end
    // should reach a handler, which shows parsing carries on past every drop.
    hostSock->SendData(Q(wire::Frame("Bogus", "x")) + Q(wire::Frame("Emote", "unbound")) + "no separator" +
                       Q(wire::kEndMarker) + "xx" + Q(wire::Frame("MyNick", "Bob")) +
                       Q(wire::Frame("RegChat", "kept")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 5000));
    EXPECT_EQ(received, std::vector<QByteArray>{"regchat:kept"});
}

TEST_F(Pair, EveryByteValueCrossesUnchanged) {
    // No command is bound and no end marker appears, so all 256 byte values, NUL included, simply
    // accumulate in B's buffer unchanged.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(static_cast<char>(i));
    hostSock->SendData(all);
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->sRecvBuffer.size() >= 256; }, 5000));
    EXPECT_EQ(B->sRecvBuffer, all);
}

TEST_F(Pair, OneSendCompleteForEachSendData) {
    // Two SendData calls, one a full 4000-byte piece, must raise SendComplete exactly twice. The
    // extra 50 ms catches any late duplicate.
    QSignalSpy complete(hostSock.get(), &Winsock::SendComplete);
    hostSock->SendData(QByteArray(4000, 'x'));
    hostSock->SendData(QByteArray(10, 'y'));
    ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() == 2; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(complete.count(), 2);
}

TEST_F(Pair, StreamWithoutEndMarkerIsCutOffAtTheLimit) {
    // With a 100000-byte limit, 300000 bytes that never form a message must trip protocolViolation
    // once. B then closes its socket, keeps at most the limit buffered, and the host sees the
    // close.
    B->setMaxMessageSize(100 * 1000);
    QSignalSpy violation(B.get(), &SessionEngine::protocolViolation);
    QSignalSpy hostSawClose(hostSock.get(), &Winsock::Closed);
    hostSock->SendData(QByteArray(300 * 1000, 'z'));
    ASSERT_TRUE(QTest::qWaitFor([&] { return violation.count() == 1; }, 5000));
    EXPECT_TRUE(violation.at(0).at(0).toString().contains("without ending a message"));
    EXPECT_EQ(clientSock->State(), Winsock::sckClosed);
    EXPECT_LE(B->sRecvBuffer.size(), 100 * 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostSawClose.count() == 1; }, 5000));
}

TEST_F(Pair, EndOfConnectionDropsHalfSentMessageButKeepsWholeOnes) {
    // The PIX payload is 9008 bytes, so the frame is 9021 bytes and the first piece leaves only
    // 4000 of them.
    const QByteArray frame = Q(wire::Frame("PIX", "00010001" + std::string(9000, '\x06')));
    const QByteArray line = Q(wire::Frame("RegChat", "<Ann> still here"));
    A->QueueSend(frame);
    A->QueueSend(line);
    A->SendNextChunk(); // 4000 bytes of the frame leave; the rest waits for SendComplete
    ASSERT_EQ(sentByA, std::vector<qsizetype>{4000});
    // Planting a partial message in B's buffer shows that ConnectionEnded discards received
    // fragments too.
    B->sRecvBuffer = "half a message";
    A->ConnectionEnded();
    B->ConnectionEnded();
    EXPECT_EQ(A->sSendQueue, line) << "the frame's unsent rest goes, the whole line stays";
    EXPECT_TRUE(B->sRecvBuffer.isEmpty());
}

TEST_F(Pair, EndInsideAnEndMarkerDropsOnlyTheHalfSentMessage) {
    // A first piece that stops inside the message's end marker: the rest of
    // the half-sent message is one to three marker bytes, and the line queued
    // behind it must survive whole.
    const QByteArray line = Q(wire::Frame("RegChat", "<Ann> still here"));
    // RegChat framing is 17 bytes, so each size picks where the 4000-byte first piece stops. At
    // 3999 the piece ends one byte into the line, and the queue must end up empty. At 4000 it
    // stops on the boundary. At 4002 two marker bytes remain unsent. In every case from 4000 up,
    // exactly the line must be left.
    for (qsizetype size = 3999; size <= 4005; ++size) {
        const QByteArray first = Q(wire::Frame("RegChat", std::string(static_cast<size_t>(size - 17), 'x')));
        ASSERT_EQ(first.size(), size);
        A->tmrSendNext.setInterval(3600 * 1000);
        A->QueueSend(first);
        A->QueueSend(line);
        A->SendNextChunk();
        A->ConnectionEnded();
        if (size < 4000)
            EXPECT_TRUE(A->sSendQueue.isEmpty()) << size << ": a message sent whole with part of the line";
        else
            EXPECT_EQ(A->sSendQueue, line) << size;
        // Clearing the queue and ending again gives each size a fresh start.
        A->sSendQueue.clear();
        A->ConnectionEnded();
    }
}

TEST_F(Pair, EndDropsQueuedCardFramesButKeepsLinesInOrder) {
    const QByteArray frame = Q(wire::Frame("PIX", "00010001" + std::string(30, '\x06')));
    const QByteArray one = Q(wire::Frame("RegChat", "<Ann> one"));
    const QByteArray two = Q(wire::Frame("Emote", "Ann waves."));
    // Two PIX frames are interleaved between lines. ConnectionEnded must remove both and keep the
    // two lines in their original order.
    for (const QByteArray& message : {one, frame, two, frame})
        A->QueueSend(message);
    A->ConnectionEnded();
    EXPECT_EQ(A->sSendQueue, one + two) << "pictures were meant for the partner that left";
}

TEST_F(Pair, ANewerFrameReplacesOneThatWaitsButNotOneThatLeaves) {
    A->tmrSendNext.setInterval(3600 * 1000);
    const QByteArray big = Q(wire::Frame("PIX", "00010001" + std::string(9000, '\x06')));
    const QByteArray waiting = Q(wire::Frame("PIX", "00010001" + std::string(10, '\x06')));
    const QByteArray newer = Q(wire::Frame("PIX", "00010001" + std::string(20, '\x05')));
    const QByteArray line = Q(wire::Frame("RegChat", "<Ann> hi"));
    // FrameLeaving is false before any frame is queued and true once QueueFrame takes one.
    EXPECT_FALSE(A->FrameLeaving());
    A->QueueFrame(big);
    EXPECT_TRUE(A->FrameLeaving());
    // Hold the completions back so the big frame stays half sent.
    A->stream()->disconnect(A.get());
    A->SendNextChunk();
    ASSERT_EQ(sentByA, std::vector<qsizetype>{4000});
    A->QueueSend(line);
    A->QueueFrame(waiting);
    A->QueueFrame(newer);
    // The unsent 5021 bytes of the big frame stay at the head. The line queued between frames
    // keeps its place, and the newer frame takes the waiting one's slot at the end.
    EXPECT_EQ(A->sSendQueue, big.mid(4000) + line + newer)
        << "the half-sent frame keeps going; the waiting one is replaced; the line stays";
    EXPECT_TRUE(A->FrameLeaving());
}

TEST_F(Pair, AFloodIsWorkedOffInSlicesInOrder) {
    std::vector<QByteArray> got;
    B->Bind("regchat", [&](const QByteArray& p) { got.push_back(p); });
    // Five full slices plus seven gives a count that does not divide evenly, so the last partial
    // slice is covered too.
    constexpr int kLines = 5 * SessionEngine::kSliceMessages + 7;
    QByteArray burst;
    for (int i = 0; i < kLines; ++i)
        burst += Q(wire::Frame("RegChat", "<Bob> " + std::to_string(i)));
    MemoryStream arrivals;
    B->SetStream(&arrivals);
    arrivals.Feed(burst);
    // Feed returns after at most one slice of dispatching. The rest must follow from later
    // event-loop turns, still in sending order.
    EXPECT_LE(got.size(), static_cast<size_t>(SessionEngine::kSliceMessages)) << "one turn handles one slice";
    EXPECT_FALSE(got.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() == static_cast<size_t>(kLines); }, 5000));
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(got[static_cast<size_t>(i)], "<Bob> " + QByteArray::number(i));
    EXPECT_TRUE(B->sRecvBuffer.isEmpty());
}

TEST_F(Pair, AFasterSenderIsHeldBackByTcpAndWhatItSendsLastStillComes) {
    // A streams 24 MiB of chat faster than B's slices take it, then a name.
    // B must never hold much more than its read-ahead: the rest waits in the
    // socket and on A's side.
    qsizetype mostBuffered = 0;
    int lines = 0;
    QByteArray name;
    // The handler samples B's buffer at each dispatch, so mostBuffered records the largest backlog
    // B ever held while lines were processed.
    B->Bind("regchat", [&](const QByteArray&) {
        mostBuffered = std::max(mostBuffered, B->sRecvBuffer.size());
        ++lines;
    });
    B->Bind("mynick", [&](const QByteArray& payload) { name = payload; });
    // Each line is 1023 bytes (1006 payload plus 17 of framing). The 24576 lines go out as 96
    // blocks of 256, then the name.
    const QByteArray line = Q(wire::Frame("RegChat", "<Bob> " + std::string(1000, 'x')));
    constexpr int kLines = 24 * 1024;
    QByteArray block;
    for (int i = 0; i < 256; ++i)
        block += line;
    for (int i = 0; i < kLines / 256; ++i)
        hostSock->SendData(block);
    hostSock->SendData(Q(wire::Frame("MyNick", "Zed")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !name.isEmpty(); }, 60000));
    EXPECT_EQ(name, "Zed");
    EXPECT_EQ(lines, kLines) << "every line came, in order before the name";
    // B may read at most kReadAhead beyond the message it is handling, so its buffer never exceeds
    // that plus one line.
    EXPECT_LE(mostBuffered, SessionEngine::kReadAhead + line.size());
}

TEST_F(Pair, PicturesThatANewerWholePictureReplacesAreSkipped) {
    const auto frame = [](char kind, int n) {
        return Q(wire::Frame("Frame", std::string(1, kind) + std::to_string(n)));
    };
    // The "0001000" prefix plus the number gives each PIX an eight-character header, as in the
    // other PIX payloads here.
    const auto pix = [](int n) { return Q(wire::Frame("PIX", "0001000" + std::to_string(n))); };
    const QByteArray chat = Q(wire::Frame("RegChat", "<Bob> kept"));
    struct Case {
        const char* name;
        QByteArray arrival;
        std::vector<QByteArray> handled;
        int acksOwed;
    };
    // With the recording handlers bound, handled Frames owe no answer, so acksOwed counts only
    // Frames skipped as replaced. The single 1 is D1, superseded by keyframe K2.
    const Case cases[] = {
        {"older PIX go, lines stay in order",
         pix(1) + chat + pix(2) + pix(3),
         {"regchat:<Bob> kept", "pix:00010003"},
         0},
        {"a keyframe replaces the frames before it",
         frame('D', 1) + frame('K', 2) + frame('D', 3),
         {"frame:K2", "frame:D3"},
         1},
        {"deltas behind a PIX still need their base",
         frame('K', 1) + frame('D', 2) + pix(3),
         {"frame:K1", "frame:D2", "pix:00010003"},
         0},
        {"a keyframe replaces an older PIX", pix(1) + frame('K', 2), {"frame:K2"}, 0},
        {"a picture whose successor is incomplete is shown", pix(1) + pix(2).left(6), {"pix:00010001"}, 0},
    };
    MemoryStream arrivals;
    B->SetStream(&arrivals);
    // Acks are only counted once partner features are set this way; ConnectionMade at the end of
    // each case is followed by setting them again.
    B->SetPartnerFeatures({true, false});
    for (const Case& c : cases) {
        received.clear();
        RecordOnB("pix");
        RecordOnB("frame");
        RecordOnB("regchat");
        arrivals.Feed(c.arrival);
        EXPECT_EQ(received, c.handled) << c.name;
        EXPECT_EQ(B->FrameAcksOwed(), c.acksOwed) << c.name << ": a skipped Frame is still answered";
        B->ConnectionMade();
        B->SetPartnerFeatures({true, false});
    }
}

TEST_F(Pair, FrameAcksAreOwedAsACountAndOnlyToAPartnerThatTakesFrames) {
    // With no partner features set, OweFrameAck is ignored and the count stays 0.
    B->OweFrameAck();
    EXPECT_EQ(B->FrameAcksOwed(), 0) << "no Hello offered Frames";
    B->SetPartnerFeatures({true, false});
    for (int i = 0; i < 100000; ++i)
        B->OweFrameAck();
    EXPECT_EQ(B->FrameAcksOwed(), 100000);
    EXPECT_TRUE(B->sSendQueue.isEmpty()) << "owed answers take no room";
    // They leave at a message boundary, ahead of what waits, a bounded number at a time.
    std::vector<QByteArray> got;
    A->Bind("frameack", [&](const QByteArray& p) { got.push_back(p); });
    A->Bind("regchat", [&](const QByteArray& p) { got.push_back(p); });
    B->QueueSend(wire::Frame("RegChat", "<Bob> after"));
    B->tmrSendNext.setInterval(3600 * 1000);
    // Disconnecting the stream from B stops SendComplete from sending more, so exactly one piece
    // leaves. Owed acks drop by kAcksPerPiece, and that many "-" acks reach A ahead of the chat
    // line.
    B->stream()->disconnect(B.get()); // only the test's call sends
    B->SendNextChunk();
    EXPECT_EQ(B->FrameAcksOwed(), 100000 - SessionEngine::kAcksPerPiece);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return got.size() == static_cast<size_t>(SessionEngine::kAcksPerPiece + 1); }, 5000));
    EXPECT_EQ(got.front(), "-");
    EXPECT_EQ(got.back(), "<Bob> after");
    // The partner leaves: nothing owed to it reaches the next one.
    B->ConnectionEnded();
    EXPECT_EQ(B->FrameAcksOwed(), 0);
}

TEST_F(Pair, EndDropsAnswersAndGreetingsMeantForThePartnerThatLeft) {
    const QByteArray line = Q(wire::Frame("RegChat", "<Ann> one"));
    // Of the five queued messages, ConnectionEnded must drop Hello, Refresh and FrameAck. Only the
    // RegChat line and NoSending stay, in order.
    for (const QByteArray& message :
         {Q(wire::Frame("Hello", "harlune/2 frames")), Q(wire::Frame("Refresh", "-")), line,
          Q(wire::Frame("FrameAck", "-")), Q(wire::Frame("NoSending", "-"))})
        A->QueueSend(message);
    A->ConnectionEnded();
    EXPECT_EQ(A->sSendQueue, line + Q(wire::Frame("NoSending", "-")));
}

TEST_F(Pair, EndOnAMessageBoundaryKeepsTheQueue) {
    const QByteArray first = Q(wire::Frame("RegChat", "<Ann> one"));
    const QByteArray second = Q(wire::Frame("RegChat", "<Ann> two"));
    A->QueueSend(first);
    // The first message leaves whole in one piece, so the end falls on a message boundary and the
    // later message survives intact.
    A->SendNextChunk();
    A->QueueSend(second);
    A->ConnectionEnded();
    EXPECT_EQ(A->sSendQueue, second);
}

TEST_F(Pair, NewConnectionResendsThePictureButKeepsQueuedLines) {
    // ConnectionMade must clear the last sent picture but leave queued lines untouched.
    A->sLastFrame = "last picture";
    A->QueueSend(wire::Frame("RegChat", "<Ann> typed while away"));
    const QByteArray queued = A->sSendQueue;
    A->ConnectionMade();
    EXPECT_TRUE(A->sLastFrame.isEmpty());
    EXPECT_EQ(A->sSendQueue, queued);
}

TEST_F(Pair, ASecondCallerFindsNothingListening) {
    Winsock stranger;
    QSignalSpy error(&stranger, &Winsock::Error);
    QSignalSpy connected(&stranger, &Winsock::Connected);
    // The fixture's host has already accepted B, so a second connect to the same port must fail
    // with Error and never raise Connected. The host still reports its partner as loopback.
    stranger.Connect("127.0.0.1", port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return error.count() > 0; }, 5000));
    EXPECT_EQ(connected.count(), 0);
    EXPECT_EQ(hostSock->RemoteHostIP(), "127.0.0.1");
}

TEST_F(Pair, PartnerClosingRaisesClosedButOwnCloseDoesNot) {
    QSignalSpy hostClosed(hostSock.get(), &Winsock::Closed);
    QSignalSpy clientClosed(clientSock.get(), &Winsock::Closed);
    // Closing from B's side raises Closed only on the host. B reports sckClosed without signalling
    // its own Closed, and a second Close does nothing harmful.
    clientSock->Close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostClosed.count() == 1; }, 5000));
    EXPECT_EQ(clientClosed.count(), 0);
    EXPECT_EQ(clientSock->State(), Winsock::sckClosed);
    clientSock->Close(); // harmless twice
}

// Uses plain engines without the fixture so the line can be queued before any connection exists.
TEST(SessionEngine, LineQueuedWhileDisconnectedLeavesOnFirstTickAfterConnecting) {
    Winsock host, client;
    SessionEngine a(&client);
    SessionEngine b(&host);
    std::vector<QByteArray> got;
    b.Bind("regchat", [&](const QByteArray& p) { got.push_back(p); });
    QSignalSpy starting(&a, &SessionEngine::sendNextChunkStarting);
    QSignalSpy sent(&a, &SessionEngine::chunkSent);

    const QByteArray line = Q(wire::Frame("RegChat", "<Ann> waiting \xAE\xAE\xAE here"));
    a.QueueSend(line);
    // Without a connection, SendNextChunk still emits sendNextChunkStarting but sends nothing and
    // leaves the queue as it was.
    a.SendNextChunk();
    EXPECT_EQ(starting.count(), 1) << "the hook runs on every call";
    EXPECT_EQ(sent.count(), 0);
    EXPECT_EQ(a.sSendQueue, line);

    QString why;
    ASSERT_NE(harlune_test::JoinPair(host, client, &why), 0) << why.toStdString();
    // Joining alone sends nothing. The 2500 ms wait leaves room for one tick of the 1000 ms timer
    // to send the queued line.
    EXPECT_EQ(sent.count(), 0);
    // The next tick of the running 1000 ms timer, not anything else, sends it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.count() == 1; }, 2500));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() == 1; }, 5000));
    // The 13-byte RegChat prefix and the 4-byte end marker are stripped, so the handler gets the
    // payload with its non-ASCII bytes unchanged.
    EXPECT_EQ(got[0], line.mid(13, line.size() - 13 - 4));
}

} // namespace
