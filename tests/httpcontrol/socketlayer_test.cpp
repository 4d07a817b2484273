// The socket layer on its own against a scripted server on 127.0.0.1, and the
// engine driven through the layer's events where a real connection cannot
// produce the case: a close whose kind the system cannot tell, which is how
// every close looks outside Linux.

#include "httpcontrol/http.h"
#include "httpcontrol/socketlayer.h"
#include "support/freeport.h"
#include "support/waituntil.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <memory>

using DavaDuvezi::Http;
using harlune_test::Pump;
using harlune_test::WaitUntil;
using webling::PeerClose;
using webling::SocketLayer;
using webling_test::LayerOf;
using webling_test::LayerRecorder;
using webling_test::RecordingSink;
using webling_test::ScriptedServer;

namespace {

webling::Endpoint LoopbackAt(quint16 port) {
    return webling::Endpoint{QStringLiteral("127.0.0.1"), port};
}

// ------------------------------------------------- the layer on a network

struct LayerFixture : ::testing::Test {
    // The fixture is built in declaration order, so the server listens before the layer exists,
    // and the recorder, built from the layer, is destroyed before it. A port of 0 stops every test
    // in SetUp before anything connects.
    ScriptedServer server;
    SocketLayer layer;
    LayerRecorder recorder{layer};
    void SetUp() override { ASSERT_NE(server.Port(), 0); }
};

TEST_F(LayerFixture, ConnectsSendsAndReceives) {
    layer.Connect(LoopbackAt(server.Port()), false);
    // IsOpen is already true straight after Connect, before the Connected event has come through
    // the event loop.
    EXPECT_TRUE(layer.IsOpen());
    ASSERT_TRUE(recorder.WaitFor(QStringLiteral("Connected")));
    layer.SendData("GET / HTTP/1.0\r\n");
    layer.SendData("\r\n");
    // Each SendData call reports its own SendComplete, so two calls mean waiting for a count of 2.
    // The server still sees them as one byte stream.
    ASSERT_TRUE(WaitUntil([&] { return recorder.events.count(QStringLiteral("SendComplete")) == 2; }));
    ASSERT_TRUE(server.WaitForRequest(0));
    EXPECT_EQ(server.Received(0), QByteArray("GET / HTTP/1.0\r\n\r\n"));
    server.Send(0, "hello");
    ASSERT_TRUE(WaitUntil([&] { return recorder.data.size() == 5; }));
    // The short pump after the wait lets any late or extra event arrive, so the exact comparisons
    // below would catch it.
    Pump(50);
    EXPECT_EQ(recorder.data, QByteArray("hello"));
    EXPECT_EQ(recorder.events, QStringList({"Connected", "SendComplete", "SendComplete", "DataArrival"}));
    EXPECT_TRUE(layer.IsOpen());
}

// One way for the server to end the connection. `expected` is the full event list the recorder
// must hold. PrintTo makes gtest show the case name instead of the raw bytes.
struct CloseCase {
    const char* name;
    QByteArray before; // what the server sends first
    bool reset;
    QStringList expected;
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class LayerClose : public LayerFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(LayerClose, ReportsHowTheServerEndedAfterWhatItSent) {
#ifndef Q_OS_LINUX
    GTEST_SKIP() << "only Linux tells a reset from an orderly close";
#endif
    // The events list must match `expected` exactly, while the data check expects every byte sent
    // in `before` to reach the recorder, for resets too.
    const CloseCase& c = GetParam();
    layer.Connect(LoopbackAt(server.Port()), false);
    ASSERT_TRUE(recorder.WaitFor(QStringLiteral("Connected")));
    ASSERT_TRUE(server.WaitForConnection(0));
    if (!c.before.isEmpty()) {
        server.Send(0, c.before);
        // A reset drops what the client has not read yet.
        if (c.reset) {
            ASSERT_TRUE(WaitUntil([&] { return recorder.data == c.before; }));
        }
    }
    if (c.reset)
        server.Reset(0);
    else
        server.Close(0);
    // This waits for at least as many events as expected, then pumps, so a surplus event would
    // still fail the exact match.
    ASSERT_TRUE(WaitUntil([&] { return recorder.events.size() >= c.expected.size(); }));
    Pump(50);
    EXPECT_EQ(recorder.events, c.expected);
    EXPECT_EQ(recorder.data, c.before);
}

// Each instance is named by its `name` field, for example Webling/LayerClose.ResetAfterData.
INSTANTIATE_TEST_SUITE_P(
    Webling, LayerClose,
    ::testing::Values(
        CloseCase{"OrderlyAfterData", "bye", false, {"Connected", "DataArrival", "Closed Orderly"}},
        CloseCase{"OrderlyWithoutData", "", false, {"Connected", "Closed Orderly"}},
        CloseCase{"ResetAfterData", "bye", true, {"Connected", "DataArrival", "Closed Reset"}},
        CloseCase{"ResetWithoutData", "", true, {"Connected", "Closed Reset"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The test depends on nothing listening on the free port. The refusal is reported as Winsock
// number 10061 with its text, on every platform the test runs on, and leaves the layer closed.
TEST_F(LayerFixture, RefusedConnectionIsAnErrorWithItsWinsockNumber) {
    const quint16 closedPort = harlune_test::FreeLoopbackPort();
    ASSERT_NE(closedPort, 0);
    layer.Connect(LoopbackAt(closedPort), false);
    ASSERT_TRUE(WaitUntil([&] { return !recorder.events.isEmpty(); }));
    Pump(50);
    EXPECT_EQ(recorder.events, QStringList({"Error 10061 Connection refused"}));
    EXPECT_FALSE(layer.IsOpen());
}

// Close raises no event of its own. Bytes the server sends afterwards never reach the recorder,
// and the server sees its side end. Only the earlier Connected stays in the list.
TEST_F(LayerFixture, CloseRaisesNothingAndDropsTheConnection) {
    layer.Connect(LoopbackAt(server.Port()), false);
    ASSERT_TRUE(recorder.WaitFor(QStringLiteral("Connected")));
    ASSERT_TRUE(server.WaitForConnection(0));
    layer.Close();
    EXPECT_FALSE(layer.IsOpen());
    server.Send(0, "too late");
    EXPECT_TRUE(WaitUntil([&] { return !server.IsOpen(0); }));
    Pump(50);
    EXPECT_EQ(recorder.events, QStringList({"Connected"}));
    EXPECT_TRUE(recorder.data.isEmpty());
}

// Close is called before the event loop runs the pending connect, so the server never counts a
// connection and no event is raised, not even an error.
TEST_F(LayerFixture, ConnectionClosedBeforeTheEventLoopRunsNeverStarts) {
    layer.Connect(LoopbackAt(server.Port()), false);
    layer.Close();
    Pump(200);
    EXPECT_EQ(server.ConnectionCount(), 0);
    EXPECT_TRUE(recorder.events.isEmpty());
}

// Data given to SendData before Connected is dropped, not queued. The server receives only the
// later request, and only one SendComplete is reported.
TEST_F(LayerFixture, NothingIsSentBeforeTheConnectionIsMade) {
    layer.SendData("without a connection");
    layer.Connect(LoopbackAt(server.Port()), false);
    layer.SendData("before the connection is made");
    ASSERT_TRUE(recorder.WaitFor(QStringLiteral("Connected")));
    ASSERT_TRUE(server.WaitForConnection(0));
    layer.SendData("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(server.WaitForRequest(0));
    Pump(50);
    EXPECT_EQ(server.Received(0), QByteArray("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(recorder.events, QStringList({"Connected", "SendComplete"}));
}

// The handler destroys the layer while it is delivering DataArrival. The server's close after the
// data must then produce no Closed event, and nothing may touch the destroyed layer.
TEST(WeblingSocketLayer, HandlerThatDestroysTheLayerEndsItsWork) {
    ScriptedServer server;
    auto layer = std::make_unique<SocketLayer>();
    LayerRecorder recorder(*layer);
    recorder.onEvent = [&](const QString& line) {
        if (line == QStringLiteral("DataArrival"))
            layer.reset();
    };
    layer->Connect(LoopbackAt(server.Port()), false);
    ASSERT_TRUE(recorder.WaitFor(QStringLiteral("Connected")));
    ASSERT_TRUE(server.WaitForConnection(0));
    server.Send(0, "last words");
    server.Close(0);
    ASSERT_TRUE(WaitUntil([&] { return layer == nullptr; }));
    Pump(50);
    EXPECT_EQ(recorder.events, QStringList({"Connected", "DataArrival"}));
}

// --------------------------------------- the engine through the layer's events

struct Step {
    // A Step defaults to Data, so the Data helper only has to fill in the bytes. `how` is used
    // only by Close, and `number` and `text` only by Fail.
    enum Kind { Data, Close, Fail } kind = Data;
    QByteArray bytes;
    PeerClose how = PeerClose::Unknown;
    qint16 number = 0;
    QString text;
};
Step Data(const QByteArray& bytes) {
    Step step;
    step.bytes = bytes;
    return step;
}
Step CloseWith(PeerClose how) {
    Step step;
    step.kind = Step::Close;
    step.how = how;
    return step;
}
Step Fail(qint16 number, const QString& text) {
    Step step;
    step.kind = Step::Fail;
    step.number = number;
    step.text = text;
    return step;
}

// `openAfter` is compared with layer.IsOpen() once every step has run.
struct DrivenCase {
    const char* name;
    std::vector<Step> steps;
    // The events after "Action 1 Request sent".
    QStringList expected;
    bool openAfter; // the engine left the connection open
    friend void PrintTo(const DrivenCase& c, std::ostream* os) { *os << c.name; }
};

// These are the sink lines that the engine's handling of a finished or closed transfer produces in
// the cases below.
const QString A3 = QStringLiteral("Action 3 Data headers received");
const QString A4 = QStringLiteral("Action 4 Download complete");
const QString A5 = QStringLiteral("Action 5 Disconnected from server");
const QString Closed = QStringLiteral("LogAddition Connection to host closed...");

// The number in FileLoaded follows the Content-Length header, not the bytes received. The orderly
// close of a short body gives "FileLoaded 10 abc" with 3 bytes, and the case without the header
// gives 0. An unknown close of the same short body is an error 10054 instead, while an unknown
// close inside the header block ends in error 222. A header end split as "\r\n\r" plus "\nbody" is
// still found. A body that reaches its length, 2 + 2 = 4 bytes, completes without any close. A 404
// ends with no close log line.
std::vector<DrivenCase> DrivenCases() {
    return {
        // Without a way to tell, a body short of its Content-Length is lost.
        {"UnknownCloseOfAShortBody",
         {Data("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"), CloseWith(PeerClose::Unknown)},
         {A3, "Error 10054 Connection closed before the whole body arrived"},
         false},
        {"UnknownCloseWithoutContentLength",
         {Data("HTTP/1.0 200 OK\r\n\r\nabc"), CloseWith(PeerClose::Unknown)},
         {A3, Closed, A4, A5, "FileLoaded 0 abc"},
         false},
        {"UnknownCloseInsideTheHeaderBlock",
         {Data("HTTP/1.0 200 OK\r\nContent-Le"), CloseWith(PeerClose::Unknown)},
         {Closed, A4, A5, "Error 222 Invalid Header!!"},
         false},
        {"OrderlyCloseOfAShortBody",
         {Data("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"), CloseWith(PeerClose::Orderly)},
         {A3, Closed, A4, A5, "FileLoaded 10 abc"},
         false},
        {"ResetAfterTheHeaderBlock",
         {Data("HTTP/1.0 200 OK\r\n\r\nabc"), CloseWith(PeerClose::Reset)},
         {A3, "Error 10054 Connection reset by peer"},
         false},
        {"ResetOfABlankAnswer", {Data("   "), CloseWith(PeerClose::Reset)}, {Closed}, false},
        {"BlankLineAcrossTwoPieces",
         {Data("HTTP/1.0 200 OK\r\n\r"), Data("\nbody"), CloseWith(PeerClose::Orderly)},
         {A3, Closed, A4, A5, "FileLoaded 0 body"},
         false},
        {"BodyCompleteByItsLength",
         {Data("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab"), Data("cd")},
         {A3, "Progress 100 4", A4, A5, "FileLoaded 4 abcd"},
         false},
        {"ErrorStatusEndsWithoutAClose",
         {Data("HTTP/1.0 404 Not Found\r\n\r\n")},
         {A3, A5, "Error 404  404 Not Found"},
         false},
        // The socket stays as its layer left it until the next transfer.
        {"SocketError", {Fail(10061, "Connection refused")}, {"Error 10061 Connection refused"}, true},
    };
}

class DrivenEngine : public ::testing::TestWithParam<DrivenCase> {};

// OpenUrl starts the transfer. The test then raises Connected and SendComplete by hand, and
// `prologue` marks where the case's own events begin. Only the two lines just before that mark are
// checked.
TEST_P(DrivenEngine, FollowsTheLayersEvents) {
    const DrivenCase& c = GetParam();
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    SocketLayer& layer = LayerOf(http);
    // Nothing listens there, and the event loop does not run while the test
    // raises the layer's events in its place.
    const QString url = QStringLiteral("http://127.0.0.1:%1/page").arg(harlune_test::FreeLoopbackPort());
    ASSERT_TRUE(http.OpenUrl(url));
    emit layer.Connected();
    emit layer.SendComplete();
    const int prologue = int(sink.events.size());
    ASSERT_EQ(sink.events.mid(prologue - 2),
              QStringList({"LogAddition Connected to host...", "Action 1 Request sent"}));
    // Before each step the layer must still be open, so a case whose engine closes the connection
    // too early fails at the next step and prints the whole log.
    for (const Step& step : c.steps) {
        ASSERT_TRUE(layer.IsOpen()) << sink.events.join(u'\n').toStdString();
        switch (step.kind) {
        case Step::Data:
            emit layer.DataArrival(step.bytes);
            break;
        case Step::Close:
            emit layer.Closed(step.how);
            break;
        case Step::Fail:
            emit layer.Error(step.number, step.text);
            break;
        }
    }
    // Everything after the prologue must match exactly, so extra or missing events after the last
    // step also fail.
    EXPECT_EQ(sink.events.mid(prologue), c.expected) << sink.events.join(u'\n').toStdString();
    EXPECT_EQ(layer.IsOpen(), c.openAfter);
}

INSTANTIATE_TEST_SUITE_P(Webling, DrivenEngine, ::testing::ValuesIn(DrivenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The sink's handler destroys the Http control when the close line is logged. After Closed
// returns, nothing further is logged: the close line stays last and the pointer is null.
TEST(WeblingDrivenEngine, HandlerMayDestroyTheControlOnTheCloseEvent) {
    auto http = std::make_unique<Http>();
    RecordingSink sink;
    http->Advise(&sink);
    sink.onEvent = [&](const QString& line) {
        if (line == Closed)
            http.reset();
    };
    // The layer is fetched before any event, while the control still exists, and is used only up
    // to the Closed emit.
    SocketLayer& layer = LayerOf(*http);
    ASSERT_TRUE(http->OpenUrl(QStringLiteral("http://127.0.0.1:%1/").arg(harlune_test::FreeLoopbackPort())));
    emit layer.Connected();
    emit layer.DataArrival("HTTP/1.0 200 OK\r\n\r\nbody");
    emit layer.Closed(PeerClose::Orderly);
    EXPECT_EQ(http, nullptr);
    EXPECT_EQ(sink.events.last(), Closed);
}

} // namespace
