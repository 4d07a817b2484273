// The developer's hook that moves the session ports: what it accepts, what it
// refuses, and that the environment reaches Ports() only when valid.
#include "shell/appinfo.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace {

struct PortsCase {
    const char* text;
    bool valid;
    quint16 host;
    quint16 client;
};

class ParseSessionPortsTest : public ::testing::TestWithParam<PortsCase> {};

TEST_P(ParseSessionPortsTest, AcceptsTwoDifferentPortsOnly) {
    const PortsCase& c = GetParam();
    QString why;
    const std::optional<SessionPorts> ports = ParseSessionPorts(QString::fromLatin1(c.text), &why);
    ASSERT_EQ(ports.has_value(), c.valid) << c.text;
    if (c.valid) {
        EXPECT_EQ(ports->host, c.host);
        EXPECT_EQ(ports->client, c.client);
        EXPECT_TRUE(why.isEmpty());
    } else {
        EXPECT_FALSE(why.isEmpty()) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseSessionPortsTest,
    ::testing::Values(PortsCase{"4600,4599", true, 4600, 4599}, PortsCase{" 1 , 65535 ", true, 1, 65535},
                      PortsCase{"4555,4554", true, 4555, 4554}, PortsCase{"", false, 0, 0},
                      PortsCase{"4600", false, 0, 0}, PortsCase{"4600,", false, 0, 0},
                      PortsCase{",4599", false, 0, 0}, PortsCase{"4600,4599,4598", false, 0, 0},
                      PortsCase{"0,4599", false, 0, 0}, PortsCase{"4600,65536", false, 0, 0},
                      PortsCase{"-4600,4599", false, 0, 0}, PortsCase{"+4600,4599", false, 0, 0},
                      PortsCase{"0x11f8,4599", false, 0, 0}, PortsCase{"4600;4599", false, 0, 0},
                      PortsCase{"46 00,4599", false, 0, 0}, PortsCase{"000004600,4599", false, 0, 0},
                      PortsCase{"4600,4600", false, 0, 0}));

class SessionPortsEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = Ports(); }
    void TearDown() override {
        Ports() = saved_;
        qunsetenv(kSessionPortsVariable);
    }
    SessionPorts saved_;
};

TEST_F(SessionPortsEnvironmentTest, ValidValueMovesBothPorts) {
    Ports() = SessionPorts{};
    qputenv(kSessionPortsVariable, "4711,4710");
    ApplySessionPortsFromEnvironment();
    EXPECT_EQ(Ports().host, 4711);
    EXPECT_EQ(Ports().client, 4710);
}

TEST_F(SessionPortsEnvironmentTest, InvalidOrEmptyValueKeepsTheDefaults) {
    for (const QByteArray& value : {QByteArray("4711"), QByteArray("abc,def"), QByteArray("")}) {
        Ports() = SessionPorts{};
        qputenv(kSessionPortsVariable, value);
        ApplySessionPortsFromEnvironment();
        EXPECT_EQ(Ports().host, 4555) << value.constData();
        EXPECT_EQ(Ports().client, 4554) << value.constData();
    }
}

} // namespace
