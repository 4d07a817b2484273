// The session engine over a stream held in memory: it reads and writes only
// through the stream, and a layer can be put under it at a message boundary
// without a byte being lost or read twice.
#include "session/memorystream.h"
#include "session/sessionengine.h"
#include "session/wire.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace {

QByteArray Q(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

class OverMemory : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* command : {"regchat", "starttls"})
            engine.Bind(command, [this, command](const QByteArray& payload) {
                handled.push_back(QByteArray(command) + ":" + payload);
            });
    }

    MemoryStream plain;
    SessionEngine engine{&plain};
    std::vector<QByteArray> handled;
};

TEST_F(OverMemory, ReadsAndWritesOnlyThroughTheStream) {
    plain.Feed(Q(wire::Frame("RegChat", "one")) + Q(wire::Frame("RegChat", "two")));
    EXPECT_EQ(handled, (std::vector<QByteArray>{"regchat:one", "regchat:two"}));
    EXPECT_EQ(plain.BytesAvailable(), 0);

    EXPECT_TRUE(engine.IsConnected());
    const QByteArray line = Q(wire::Frame("RegChat", std::string(5000, 'x')));
    engine.tmrSendNext.setInterval(3600 * 1000);
    engine.QueueSend(line);
    engine.SendNextChunk();
    EXPECT_EQ(plain.Written(), line.left(SessionEngine::kChunkSize));
    // The rest follows the stream's report that the first piece left.
    ASSERT_TRUE(QTest::qWaitFor([&] { return plain.Written().size() == line.size(); }, 5000));
    EXPECT_EQ(plain.Written(), line);

    plain.Close();
    EXPECT_FALSE(engine.IsConnected());
}

TEST_F(OverMemory, StopsReadingAfterTheNamedMessageAndKeepsWhatItFetchedBeyond) {
    QSignalSpy stopped(&engine, &SessionEngine::readingStopped);
    engine.StopReadingAfter("starttls");
    const QByteArray beyond = "\x01\x02 layer bytes " + Q(wire::Frame("RegChat", "not plain"));
    plain.Feed(Q(wire::Frame("RegChat", "before")) + Q(wire::Frame("StartTls", "go")) + beyond);
    EXPECT_EQ(handled, (std::vector<QByteArray>{"regchat:before", "starttls:go"}));
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_TRUE(engine.ReadingStopped());

    // More bytes on the old stream wait there; nothing is fetched or worked.
    plain.Feed(Q(wire::Frame("RegChat", "late")));
    QTest::qWait(20);
    EXPECT_EQ(handled.size(), 2u);
    EXPECT_GT(plain.BytesAvailable(), 0);

    // The new layer is handed what was fetched past the boundary.
    EXPECT_EQ(engine.TakeUnprocessed(), beyond);
    MemoryStream layer;
    engine.SetStream(&layer);
    EXPECT_FALSE(engine.ReadingStopped());
    layer.Feed(Q(wire::Frame("RegChat", "through the layer")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled.size() == 3; }, 5000));
    EXPECT_EQ(handled.back(), "regchat:through the layer");
    EXPECT_EQ(engine.stream(), &layer);
}

TEST_F(OverMemory, ALayerSetWithinTheEffectGetsTheRestAndBytesItLeavesAreWorkedFirst) {
    MemoryStream layer;
    engine.StopReadingAfter("starttls");
    // A transparent layer (a tape) takes nothing: what the engine fetched
    // past the boundary is worked off before what the layer brings.
    engine.Bind("starttls", [&](const QByteArray&) { engine.SetStream(&layer); });
    plain.Feed(Q(wire::Frame("StartTls", "go")) + Q(wire::Frame("RegChat", "fetched")) +
               Q(wire::Frame("RegChat", "half")).left(9));
    layer.Feed(Q(wire::Frame("RegChat", "half")).mid(9) + Q(wire::Frame("RegChat", "later")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return handled.size() == 3; }, 5000));
    EXPECT_EQ(handled, (std::vector<QByteArray>{"regchat:fetched", "regchat:half", "regchat:later"}));
    EXPECT_TRUE(engine.sRecvBuffer.isEmpty());
}

TEST_F(OverMemory, APartnerThatLeavesTakesAPendingLayerChangeWithIt) {
    engine.StopReadingAfter("starttls");
    engine.ConnectionEnded();
    plain.Feed(Q(wire::Frame("StartTls", "go")) + Q(wire::Frame("RegChat", "plain again")));
    EXPECT_EQ(handled, (std::vector<QByteArray>{"starttls:go", "regchat:plain again"}));
    EXPECT_FALSE(engine.ReadingStopped());
}

} // namespace
