// Host and partner behind two NATs that let nothing in, the real transit relay
// between them: relay_netns.sh builds the namespaces, runs relay_peer on both
// sides and removes everything; this test reads what each step left behind.
#include "session/relaydialer.h"
#include "session/relaytoken.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Set by CMake: the peer program the script runs inside the namespaces.
constexpr const char* kPeerPath = RELAY_PEER_PATH;
// The script bounds every step; this bounds the script.
constexpr int kScriptMs = 180000;

// The peers here are the dialer alone, with no session above it: their
// marker lines cross the relay as plain text, and finding them in the capture
// shows the capture sees what crosses. session_netns_test runs private
// sessions the same way and requires that the capture holds none of their words.

QByteArray RandomRoomHex() {
    QByteArray room(16, '\0');
    for (char& c : room)
        c = char(QRandomGenerator::global()->bounded(256));
    return room.toHex();
}

QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(RelayNetnsTest, NatToNatThroughTheRealRelay) {
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root; run ctest as root for the NAT-to-NAT relay test";
    const QString script =
        qEnvironmentVariable("HARLUNE_SOURCE_DIR") + QStringLiteral("/tests/relay/relay_netns.sh");
    ASSERT_TRUE(QFile::exists(script)) << script.toStdString();
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QByteArray room = RandomRoomHex();
    const QByteArray wrongRoom = RandomRoomHex();

    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("bash"), {script, QString::fromUtf8(kPeerPath), out.path(),
                                       QString::fromLatin1(room), QString::fromLatin1(wrongRoom)});
    ASSERT_TRUE(run.waitForFinished(kScriptMs)) << "the namespace script did not end";
    const QByteArray log = run.readAll();
    if (run.exitCode() == 77)
        GTEST_SKIP() << log.trimmed().toStdString();
    ASSERT_EQ(run.exitCode(), 0) << log.toStdString();
    std::printf("%s", log.constData());
    auto file = [&](const char* name) { return Read(QDir(out.path()).filePath(QString::fromLatin1(name))); };

    // Nobody can dial A's outer address from behind B, though A listens.
    const QByteArray direct = file("direct.out");
    EXPECT_TRUE(direct.startsWith("failed")) << direct.toStdString();
    EXPECT_TRUE(file("inside.out").startsWith("connected")) << file("inside.out").toStdString();
    EXPECT_TRUE(file("listen.out").contains("callers 1")) << file("listen.out").toStdString();

    // Both sides meet at the relay and each reads the other's line.
    const QByteArray a = file("a.out");
    const QByteArray b = file("b.out");
    EXPECT_EQ(a, "paired\nreceived: marker from B behind NAT\n");
    EXPECT_EQ(b, "paired\nreceived: marker from A behind NAT\n");

    // Two rooms never meet; each side gives up at its own wait limit.
    for (const char* name : {"wrong-a.out", "wrong-b.out"}) {
        const QByteArray wrong = file(name);
        EXPECT_TRUE(wrong.startsWith("failed WaitLimit: Nobody came to the relay 198.51.100.1:4001"))
            << name << ": " << wrong.toStdString();
    }

    // What the relay's network sees: the handshake line with a token that
    // is not the room, and the dialers' plain marker lines.
    const QByteArray capture = file("relay.pcap");
    ASSERT_FALSE(capture.isEmpty()) << "no capture";
    const QByteArray token = RelayToken(QByteArray::fromHex(room));
    EXPECT_TRUE(capture.contains("please relay " + token + " for side ")) << "handshake line not captured";
    EXPECT_FALSE(capture.contains(room)) << "the room itself crossed the relay's network";
    EXPECT_FALSE(capture.contains(QByteArray::fromHex(room)))
        << "the room itself crossed the relay's network";
    for (const char* marker : {"marker from A behind NAT", "marker from B behind NAT"})
        EXPECT_TRUE(capture.contains(marker)) << marker;

    // The relay's own record: one happy pair, and the lonely strangers.
    const QByteArray usage = file("usage.jsonl");
    EXPECT_TRUE(usage.contains("\"mood\": \"happy\"")) << usage.toStdString();
    EXPECT_EQ(usage.count("\"mood\": \"lonely\""), 2) << usage.toStdString();
}

} // namespace
