/*
 * Checks ComputeChatLayout against the main window's design geometry. Design fills a fixed
 * ChatLayoutInput in twips for a chosen frame size, and the expected outputs are written as
 * offsets from W and H. The optional outputs carry the rules under test: a size that would come
 * out negative is left empty while the other steps still run. Panel positions are set only for a
 * visible panel, even when they are negative.
 */
#include "shell/chatlayout.h"

#include <gtest/gtest.h>

namespace {

// The main window's controls at their design places, in twips.
ChatLayoutInput Design(int W, int H, bool panel) {
    ChatLayoutInput in;
    in.W = W;
    in.H = H;
    in.panelVisible = panel;
    in.panelWidth = 6495;
    in.panelHeight = 3975;
    in.chatLeft = 120;
    in.chatTop = 1140;
    in.rtbTop = 120;
    in.rtbWidth = 9135;
    in.rtbHeight = 2775;
    in.txtHeight = 285;
    in.gameWidth = 1335;
    return in;
}

TEST(ChatLayout, DesignSizeGivesTheDesignedGeometry) {
    // At 9720 x 8550 the transcript is 9060 wide and 5505 high, the input line sits at 5625, the
    // lists at 5940 (5625 + 285 + 30), and the macro list is 7725 wide.
    const int W = 9720, H = 8550;
    const ChatLayout out = ComputeChatLayout(Design(W, H, true));
    EXPECT_EQ(out.chatWidth, W - 360);
    EXPECT_EQ(out.toolWidth, W - 360);
    EXPECT_EQ(out.chatHeight, H - 2070);
    EXPECT_EQ(out.rtbWidth, W - 660);
    EXPECT_EQ(out.txtWidth, W - 660);
    EXPECT_EQ(out.rtbHeight, H - 3045);
    EXPECT_EQ(out.txtTop, 120 + H - 3045);
    EXPECT_EQ(out.gameTop, 120 + H - 3045 + 285 + 30);
    EXPECT_EQ(out.macroTop, out.gameTop);
    EXPECT_EQ(out.macroWidth, W - 660 - 1335);
    ASSERT_TRUE(out.panelLeft);
    EXPECT_DOUBLE_EQ(*out.panelLeft, (W - 6495) / 2.0); // 1612.5: the half stays
    // Here (8550 - 3975) / 2 - 240 = 2047.5: centred, then raised by 240.
    EXPECT_DOUBLE_EQ(*out.panelTop, (H - 3975) / 2.0 - 240);
    EXPECT_EQ(out.lineX2, W + 30);
}

TEST(ChatLayout, HiddenPanelIsLeftWhereItIs) {
    // A hidden panel leaves both panel fields empty, while the sizes are still computed.
    const ChatLayout out = ComputeChatLayout(Design(12000, 9000, false));
    EXPECT_FALSE(out.panelLeft);
    EXPECT_FALSE(out.panelTop);
    EXPECT_EQ(out.chatWidth, 12000 - 360);
}

// Each flag says whether that output is expected to be set at the case's size.
struct SmallCase {
    const char* name;
    int W, H;
    bool chatWidth, rtbWidth, chatHeight, rtbHeight, macroWidth, panelLeft;
};

class ChatLayoutSmall : public ::testing::TestWithParam<SmallCase> {};

TEST_P(ChatLayoutSmall, NegativeStepsAreSkippedTheRestStillRun) {
    const SmallCase& c = GetParam();
    // chatWidth and toolWidth share one flag because both are W - 360.
    const ChatLayout out = ComputeChatLayout(Design(c.W, c.H, true));
    EXPECT_EQ(out.chatWidth.has_value(), c.chatWidth);
    EXPECT_EQ(out.toolWidth.has_value(), c.chatWidth);
    EXPECT_EQ(out.rtbWidth.has_value(), c.rtbWidth);
    EXPECT_EQ(out.chatHeight.has_value(), c.chatHeight);
    EXPECT_EQ(out.rtbHeight.has_value(), c.rtbHeight);
    EXPECT_EQ(out.macroWidth.has_value(), c.macroWidth);
    EXPECT_EQ(out.panelLeft.has_value(), c.panelLeft);
    // Every case expects the panel set, so these lines check the centred value even when it is
    // negative, e.g. (300 - 6495) / 2 = -3097.5.
    EXPECT_DOUBLE_EQ(out.panelLeft.value_or(0), (c.W - 6495) / 2.0);
    EXPECT_DOUBLE_EQ(out.panelTop.value_or(0), (c.H - 3975) / 2.0 - 240);
    // The input line always follows the transcript's width, new or kept.
    EXPECT_EQ(out.txtWidth, out.rtbWidth.value_or(9135));
    EXPECT_EQ(out.txtTop, 120 + out.rtbHeight.value_or(2775));
}

// Width 600 leaves the frame 240 but the transcript -60; width 300 makes both negative. Height
// 2500 gives 430 and -545; height 1500 gives -570 and -1545. Width 1900 leaves the macro list 1900
// - 660 - 1335 = -95.
INSTANTIATE_TEST_SUITE_P(
    ChatLayout, ChatLayoutSmall,
    // The panel is centred whatever the size: a position may be negative,
    // only sizes are refused.
    ::testing::Values(
        SmallCase{"NarrowerThanTheTranscriptMargin", 600, 8550, true, false, true, true, true, true},
        SmallCase{"NarrowerThanTheFrameMargin", 300, 8550, false, false, true, true, true, true},
        SmallCase{"LowerThanTheTranscriptMargin", 9720, 2500, true, true, true, false, true, true},
        SmallCase{"LowerThanTheFrameMargin", 9720, 1500, true, true, false, false, true, true},
        SmallCase{"ListsWiderThanTranscript", 1900, 8550, true, true, true, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
