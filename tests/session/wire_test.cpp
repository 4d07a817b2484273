/*
 * Tests the message framing of the session wire format. Frame wraps a command and a payload
 * between a start marker, a separator and a closing end marker. FindEndMarker finds where that end
 * marker begins. SplitMessage takes the bytes before the end marker and returns the command,
 * lowercased, and the payload. StreamSplitter gathers bytes as they arrive and hands out each
 * finished message without its end marker. Escape and Unescape let any binary payload travel
 * inside a frame.
 */
#include "session/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Despite its name it parses nothing: each int becomes one raw byte, so expected frames can be
// written as byte values.
std::string Hex(const std::vector<int>& bytes) {
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// `bytes` is the whole expected frame, end marker included; `name` becomes the test's suffix
// through the naming lambda below.
struct FrameCase {
    const char* name;
    std::string command;
    std::string payload;
    std::vector<int> bytes;
};

class FrameVectors : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameVectors, BuildsExactBytes) {
    const FrameCase& c = GetParam();
    EXPECT_EQ(wire::Frame(c.command, c.payload), Hex(c.bytes));
}

// The round trip goes from bytes back to the command, so it also checks that the command is
// lowercased on the way back.
TEST_P(FrameVectors, SplitsBackIntoLowerCaseCommandAndPayload) {
    const FrameCase& c = GetParam();
    std::string bytes = Hex(c.bytes);
    // The end marker is the last four bytes of every frame, so only the bytes before it go to
    // SplitMessage.
    ASSERT_EQ(wire::FindEndMarker(bytes), bytes.size() - 4);
    auto split = wire::SplitMessage(std::string_view(bytes).substr(0, bytes.size() - 4));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->command, wire::LowerCase1252(c.command));
    EXPECT_EQ(split->payload, c.payload);
}

// The PIX case uses a payload with non-text bytes to show that the payload passes through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Wire, FrameVectors,
    ::testing::Values(FrameCase{"MyNick",
                                "MyNick",
                                "Bob",
                                {0xA9, 0xA9, 0xA9, 0x4D, 0x79, 0x4E, 0x69, 0x63, 0x6B, 0x99, 0x99, 0x99, 0x42,
                                 0x6F, 0x62, 0xAE, 0xAE, 0xAE, 0x13}},
                      FrameCase{"Refresh",
                                "Refresh",
                                "-",
                                {0xA9, 0xA9, 0xA9, 0x52, 0x65, 0x66, 0x72, 0x65, 0x73, 0x68, 0x99, 0x99, 0x99,
                                 0x2D, 0xAE, 0xAE, 0xAE, 0x13}},
                      FrameCase{"NoSending", "NoSending", "-", {0xA9, 0xA9, 0xA9, 0x4E, 0x6F, 0x53, 0x65,
                                                                0x6E, 0x64, 0x69, 0x6E, 0x67, 0x99, 0x99,
                                                                0x99, 0x2D, 0xAE, 0xAE, 0xAE, 0x13}},
                      FrameCase{"RegChat", "RegChat", "<Bob> hi", {0xA9, 0xA9, 0xA9, 0x52, 0x65, 0x67, 0x43,
                                                                   0x68, 0x61, 0x74, 0x99, 0x99, 0x99, 0x3C,
                                                                   0x42, 0x6F, 0x62, 0x3E, 0x20, 0x68, 0x69,
                                                                   0xAE, 0xAE, 0xAE, 0x13}},
                      FrameCase{"PIX",
                                "PIX",
                                Hex({0x30, 0x30, 0x30, 0x32, 0x30, 0x30, 0x30, 0x31, 0x01, 0x02}),
                                {0xA9, 0xA9, 0xA9, 0x50, 0x49, 0x58, 0x99, 0x99, 0x99, 0x30, 0x30, 0x30,
                                 0x32, 0x30, 0x30, 0x30, 0x31, 0x01, 0x02, 0xAE, 0xAE, 0xAE, 0x13}}),
    [](const auto& info) { return std::string(info.param.name); });

// When `hasCommand` is false, SplitMessage must return no value, and `command` and `payload` are
// ignored.
struct SplitCase {
    const char* name;
    std::string message; // without end marker
    bool hasCommand;
    std::string command;
    std::string payload;
};

class SplitRules : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRules, CommandAndPayload) {
    const SplitCase& c = GetParam();
    auto split = wire::SplitMessage(c.message);
    ASSERT_EQ(split.has_value(), c.hasCommand);
    if (!split)
        return;
    EXPECT_EQ(split->command, c.command);
    EXPECT_EQ(split->payload, c.payload);
}

// S is the start marker and T the separator. R is the end marker's first three bytes without the
// final 13, so R alone does not end a message.
const std::string S = "\xA9\xA9\xA9";
const std::string T = "\x99\x99\x99";
const std::string R = "\xAE\xAE\xAE";

// Only the first separator splits; later ones stay in the payload. Every full start marker before
// it is dropped, so four marker bytes leave one. Other bytes before it stay in the command, blanks
// included. Lowercasing follows Windows-1252, which also lowers letters above ASCII.
INSTANTIATE_TEST_SUITE_P(
    Wire, SplitRules,
    ::testing::Values(SplitCase{"WithoutStartMarker", "MyNick" + T + "Bob", true, "mynick", "Bob"},
                      SplitCase{"UpperCase", S + "MYNICK" + T + "Bob", true, "mynick", "Bob"},
                      SplitCase{"MixedCase", S + "mYnIcK" + T + "Bob", true, "mynick", "Bob"},
                      SplitCase{"StrayBytesStay", "xx" + S + "MyNick" + T + "Bob", true, "xxmynick", "Bob"},
                      SplitCase{"TrailingBlankStays", S + "MyNick " + T + "Bob", true, "mynick ", "Bob"},
                      SplitCase{"LaterSeparatorIsPayload", S + "RegChat" + T + "<Bob> a" + T + "b", true,
                                "regchat", "<Bob> a" + T + "b"},
                      SplitCase{"EndMarkerCharsWithout13", S + "RegChat" + T + "<Bob> " + R + "x", true,
                                "regchat", "<Bob> " + R + "x"},
                      SplitCase{"StartMarkerInPayloadStays", S + "RegChat" + T + S, true, "regchat", S},
                      SplitCase{"EmptyPayload", S + "RegChat" + T, true, "regchat", ""},
                      SplitCase{"StartMarkersAnywhereInHead", S + "My" + S + "Nick" + S + T + "x", true,
                                "mynick", "x"},
                      SplitCase{"FourMarkerBytesLeaveOne", "\xA9\xA9\xA9\xA9" + std::string("pix") + T, true,
                                "\xA9pix", ""},
                      SplitCase{"Windows1252Letters", "\xC0\x8A\x9F" + T, true, "\xE0\x9A\xFF", ""},
                      SplitCase{"NoSeparator", S + "MyNick", false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The end marker arrives in three pieces, and Next yields nothing until the final 13 completes it.
TEST(StreamSplitter, EndMarkerSplitAcrossArrivals) {
    wire::StreamSplitter s;
    s.Append(S + "Emote" + T + "x" + "\xAE\xAE");
    EXPECT_FALSE(s.Next());
    s.Append("\xAE");
    EXPECT_FALSE(s.Next());
    s.Append("\x13");
    auto m = s.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, S + "Emote" + T + "x");
    EXPECT_TRUE(s.Pending().empty());
}

// Each frame here is 18 bytes, so the first 9 bytes of the fourth stop partway through its command
// and stay pending until the rest is appended.
TEST(StreamSplitter, ThreeMessagesAndHalfAFourth) {
    wire::StreamSplitter s;
    const std::string a = wire::Frame("RegChat", "1"), b = wire::Frame("RegChat", "2"),
                      c = wire::Frame("RegChat", "3"), d = wire::Frame("RegChat", "4");
    s.Append(a + b + c + d.substr(0, 9));
    std::vector<std::string> got;
    while (auto m = s.Next())
        got.push_back(*m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], c.substr(0, c.size() - 4));
    s.Append(d.substr(9));
    auto m = s.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, d.substr(0, d.size() - 4));
}

// A 13 ends a message only right after all three end-marker bytes; here it follows two of them,
// then one.
TEST(StreamSplitter, ThirteenAfterOtherBytesDoesNotEnd) {
    wire::StreamSplitter s;
    s.Append("RegChat" + T + "\xAE\xAE\x13\xAE\x13");
    EXPECT_FALSE(s.Next());
}

// `raw` holds every byte value three times, then the end marker itself and one more byte, so
// escaping must hide every byte that could form a marker.
TEST(Escape, ABinaryPayloadNeverHoldsTheEndMarkerAndComesBackWhole) {
    std::string raw;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 256; ++i)
            raw.push_back(static_cast<char>(i));
    raw += std::string(wire::kEndMarker) + "\xAE";
    const std::string message = wire::Frame("Frame", wire::Escape(raw));
    // The only end marker found is the one Frame added at the end.
    EXPECT_EQ(wire::FindEndMarker(message), message.size() - wire::kEndMarker.size());
    const std::string body = message.substr(0, message.size() - wire::kEndMarker.size());
    const auto split = wire::SplitMessage(body);
    ASSERT_TRUE(split);
    EXPECT_EQ(wire::Unescape(split->payload), raw);
    // Unescape rejects this malformed two-byte sequence and returns no value instead of guessing.
    EXPECT_FALSE(wire::Unescape("\xAE\x01").has_value());
}

} // namespace
