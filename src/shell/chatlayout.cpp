/*
 * Turns the window's size in twips into the chat controls' new sizes and places, leaving empty
 * each value that would come out negative.
 */
#include "shell/chatlayout.h"

namespace {
template <typename T> std::optional<T> IfValid(T v) {
    return v >= 0 ? std::optional<T>(v) : std::nullopt;
}
} // namespace

ChatLayout ComputeChatLayout(const ChatLayoutInput& in) {
    ChatLayout out;
    if (in.panelVisible) {
        // A position may be negative (the panel then overhangs a small
        // window evenly); only sizes are refused below zero.
        out.panelLeft = (in.W - in.panelWidth) / 2.0;
        out.panelTop = (in.H - in.panelHeight) / 2.0 - 240;
    }
    out.chatWidth = IfValid(in.W - 2 * in.chatLeft - 120);
    out.toolWidth = IfValid(in.W - 2 * in.chatLeft - 120);
    out.chatHeight = IfValid(in.H - in.chatTop - 930);
    out.rtbWidth = IfValid(in.W - 660);
    // Derived values use the old width or height where the new one is empty. With W 9720 the
    // transcript gets 9060 twips.
    const int rtbWidth = out.rtbWidth.value_or(in.rtbWidth);
    out.txtWidth = IfValid(rtbWidth);
    out.rtbHeight = IfValid(in.H - 3045);
    const int rtbHeight = out.rtbHeight.value_or(in.rtbHeight);
    out.txtTop = IfValid(in.rtbTop + rtbHeight);
    // An empty txtTop counts as 0 for gameTop.
    const int txtTop = out.txtTop.value_or(0);
    out.gameTop = IfValid(txtTop + in.txtHeight + 30);
    out.macroTop = out.gameTop;
    out.macroWidth = IfValid(rtbWidth - in.gameWidth);
    out.lineX2 = in.W + 30;
    return out;
}
