// "https://" URLs go over TLS with certificate verification. The server is a
// TLS server in the test with a certificate made for the run by openssl.

#include "httpcontrol/http.h"
#include "support/waituntil.h"
#include "testsupport.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using DavaDuvezi::Http;
using harlune_test::Pump;
using harlune_test::WaitUntil;
using webling_test::RecordingSink;
using webling_test::ScriptedServer;

namespace {

// Answers one request per connection over TLS, then closes.
class TlsServer : public QTcpServer {
public:
    // Port 0 lets the system pick a free port, which the tests read back through serverPort().
    TlsServer(const QSslCertificate& certificate, const QSslKey& key) : certificate_(certificate), key_(key) {
        listen(QHostAddress::LocalHost, 0);
    }
    QByteArray answer = "HTTP/1.0 200 OK\r\n\r\nsecret";
    QList<QByteArray> requests; // what arrived, decrypted, per connection

protected:
    // Overriding this takes over the descriptor as a QSslSocket. The socket is never queued as a
    // pending connection, so it lives only as this server's child.
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(certificate_);
        socket->setPrivateKey(key_);
        // The slot for this connection's bytes is reserved now and captured by value, so later
        // connections append their own slots without disturbing it.
        const qsizetype index = requests.size();
        requests.append(QByteArray());
        connect(socket, &QSslSocket::readyRead, this, [this, socket, index] {
            requests[index] += socket->readAll();
            // Replies only after the decrypted head's blank line, then closes.
            if (requests[index].contains("\r\n\r\n")) {
                socket->write(answer);
                socket->disconnectFromHost();
            }
        });
        // The empty handler only consumes the signal; it does not call ignoreSslErrors.
        connect(socket, &QSslSocket::sslErrors, this, [] {});
        // Starts the server side of the handshake with the certificate and key set above.
        socket->startServerEncryption();
    }

private:
    QSslCertificate certificate_;
    QSslKey key_;
};

// Makes one certificate for the whole suite. Any failure stores a skipReason, and SetUp then skips
// every test with it.
class Tls : public ::testing::Test {
protected:
    static inline QTemporaryDir* dir = nullptr;
    static inline QByteArray certificatePem;
    static inline QByteArray keyPem;
    static QSslCertificate Certificate() { return QSslCertificate(certificatePem, QSsl::Pem); }
    // The key type is Ec because openssl is asked for an EC key below.
    static QSslKey Key() { return QSslKey(keyPem, QSsl::Ec, QSsl::Pem); }
    static inline QString skipReason;

    static void SetUpTestSuite() {
        if (!QSslSocket::supportsSsl()) {
            skipReason = QStringLiteral("Qt has no TLS backend here");
            return;
        }
        dir = new QTemporaryDir;
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir->filePath("key.pem"), "-out", dir->filePath("cert.pem"), "-days", "2",
                       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
        // Skips on a 30 s timeout, a crash or a nonzero exit; the merged channels put openssl's
        // error output into readAll.
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0) {
            skipReason = QStringLiteral("openssl could not make a test certificate: ") +
                         QString::fromUtf8(openssl.readAll()) + openssl.errorString();
            return;
        }
        QFile certFile(dir->filePath("cert.pem"));
        QFile keyFile(dir->filePath("key.pem"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            skipReason = QStringLiteral("cannot read the test certificate");
            return;
        }
        certificatePem = certFile.readAll();
        keyPem = keyFile.readAll();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override {
        if (!skipReason.isEmpty())
            GTEST_SKIP() << skipReason.toStdString();
        ASSERT_FALSE(Certificate().isNull());
        ASSERT_FALSE(Key().isNull());
        // Saved so TearDown can restore it, and the trust one test adds does not carry into the
        // next.
        original_ = QSslConfiguration::defaultConfiguration();
    }
    void TearDown() override {
        // Restores only when SetUp got past the skip and saved original_.
        if (skipReason.isEmpty())
            QSslConfiguration::setDefaultConfiguration(original_);
    }
    // Makes the test certificate a trusted authority for sockets made from now on.
    void TrustTestCertificate() {
        // Starts from the saved configuration, so repeated calls add the test certificate only
        // once.
        QSslConfiguration trusting = original_;
        trusting.addCaCertificate(Certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
    }

private:
    QSslConfiguration original_;
};

TEST_F(Tls, TrustedServerGetsTheRequestEncrypted) {
    TrustTestCertificate();
    TlsServer server(Certificate(), Key());
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    const QString url = QStringLiteral("https://127.0.0.1:%1/secure").arg(server.serverPort());
    ASSERT_TRUE(http.OpenUrl(url));
    ASSERT_TRUE(sink.WaitForFinal());
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_TRUE(server.requests[0].startsWith("GET /secure HTTP/1.0\r\n"));
    EXPECT_TRUE(server.requests[0].contains(
        QStringLiteral("\r\nHost: 127.0.0.1:%1\r\n").arg(server.serverPort()).toLatin1()));
    // Lets any trailing events arrive before the full list is compared.
    Pump(20);
    // The first two lines are left out of the comparison.
    EXPECT_EQ(sink.events.mid(2),
              QStringList({"LogAddition Connected to host...", "Action 1 Request sent",
                           "Action 3 Data headers received", "LogAddition Connection to host closed...",
                           "Action 4 Download complete", "Action 5 Disconnected from server",
                           "FileLoaded 0 secret"}));
}

// Without TrustTestCertificate the self-signed certificate has no trusted issuer, so verification
// fails.
TEST_F(Tls, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
    TlsServer server(Certificate(), Key());
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    ASSERT_TRUE(http.OpenUrl(QStringLiteral("https://127.0.0.1:%1/secure").arg(server.serverPort())));
    ASSERT_TRUE(sink.WaitForFinal());
    // Only three lines: the two that come before sending, then the error.
    ASSERT_EQ(sink.events.size(), 3);
    EXPECT_TRUE(sink.events[2].startsWith(QStringLiteral("Error 30005 Secure connection failed: ")))
        << sink.events[2].toStdString();
    Pump(20);
    // Every connection the server saw must carry no decrypted request bytes.
    for (const QByteArray& request : server.requests)
        EXPECT_TRUE(request.isEmpty());
}

TEST_F(Tls, HttpsUrlNeverGoesOutInPlainText) {
    ScriptedServer plain;
    Http http;
    ASSERT_TRUE(http.OpenUrl(QStringLiteral("https://127.0.0.1:%1/").arg(plain.Port())));
    // Three bytes are enough to see the start of what the client sent.
    ASSERT_TRUE(plain.WaitForBytes(0, 3));
    // A TLS handshake record, not a request line.
    EXPECT_EQ(plain.Received(0).left(2), QByteArray("\x16\x03"));
    EXPECT_FALSE(plain.Received(0).contains("GET"));
    // The handshake can never finish against a plain server, so the transfer is ended here.
    http.Cancel();
}

// A server that drops the connection before the handshake is done must end
// the transfer: with Timeout 0 nothing else would.
struct DroppedHandshakeCase {
    const char* name;
    qsizetype bytesFirst; // wait for this much of the client's handshake first
    bool reset;           // drop with RST instead of an orderly close
    friend void PrintTo(const DroppedHandshakeCase& c, std::ostream* os) { *os << c.name; }
};

class DroppedHandshake : public Tls, public ::testing::WithParamInterface<DroppedHandshakeCase> {};

TEST_P(DroppedHandshake, EndsInASecureChannelError) {
    const DroppedHandshakeCase& c = GetParam();
    ScriptedServer plain;
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    // The default Timeout must be 0, so only the dropped connection can end the transfer.
    ASSERT_EQ(http.Timeout(), 0);
    ASSERT_TRUE(http.OpenUrl(QStringLiteral("https://127.0.0.1:%1/").arg(plain.Port())));
    ASSERT_TRUE(plain.WaitForConnection(0));
    // With bytesFirst 0 the server drops the connection right after accepting it, before reading
    // anything.
    if (c.bytesFirst > 0) {
        ASSERT_TRUE(plain.WaitForBytes(0, c.bytesFirst));
    }
    if (c.reset)
        plain.Reset(0);
    else
        plain.Close(0);
    // On failure the message lists every recorded event.
    ASSERT_TRUE(sink.WaitForFinal(1, 5000)) << sink.events.join(u'\n').toStdString();
    Pump(50);
    // After pumping, still exactly one final: the drop must not also produce a second error or a
    // FileLoaded.
    EXPECT_EQ(sink.finals, 1);
    EXPECT_TRUE(sink.events.last().startsWith(QStringLiteral("Error 30005 Secure connection failed: ")))
        << sink.events.join(u'\n').toStdString();
    // The connected log line never appears because the handshake never completes.
    EXPECT_FALSE(sink.Has("LogAddition Connected to host..."));
}

// Each case's `name` becomes its test name.
INSTANTIATE_TEST_SUITE_P(Webling, DroppedHandshake,
                         ::testing::Values(DroppedHandshakeCase{"ClosedAtOnce", 0, false},
                                           DroppedHandshakeCase{"ClosedAfterClientHello", 5, false},
                                           DroppedHandshakeCase{"ResetAfterClientHello", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tls, RedirectToHttpsStaysEncrypted) {
    TrustTestCertificate();
    TlsServer secure(Certificate(), Key());
    ScriptedServer plain;
    const QString target = QStringLiteral("https://127.0.0.1:%1/after").arg(secure.serverPort());
    // Every plain request is answered with a 302 that points at the TLS server.
    plain.AnswerEach([&](int, const QByteArray&) {
        return "HTTP/1.0 302 Found\r\nLocation: " + target.toLatin1() + "\r\n\r\n";
    });
    Http http;
    RecordingSink sink;
    http.Advise(&sink);
    ASSERT_TRUE(http.OpenUrl(plain.Url(QStringLiteral("/before"))));
    ASSERT_TRUE(sink.WaitForFinal());
    EXPECT_TRUE(sink.Has("Action 6 Redirecting to " + target));
    EXPECT_EQ(sink.events.last(), QStringLiteral("FileLoaded 0 secret"));
    // The TLS server got exactly one request, for the redirect target's path.
    ASSERT_EQ(secure.requests.size(), 1);
    EXPECT_TRUE(secure.requests[0].startsWith("GET /after HTTP/1.0\r\n"));
}

} // namespace
