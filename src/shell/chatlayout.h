#pragma once

#include <optional>

// The main window's resize arithmetic in twips, kept apart from the widgets so
// that it can be checked number by number. A value left empty is one the
// control would refuse (negative); the control keeps what it had.
struct ChatLayoutInput {
    int W = 0, H = 0; // outer window size
    bool panelVisible = false;
    int panelWidth = 0, panelHeight = 0;
    int chatLeft = 0, chatTop = 0;
    int rtbTop = 0, rtbWidth = 0, rtbHeight = 0;
    int txtHeight = 0;
    int gameWidth = 0;
};

struct ChatLayout {
    std::optional<double> panelLeft, panelTop;
    std::optional<int> chatWidth, toolWidth, chatHeight;
    std::optional<int> rtbWidth, txtWidth, rtbHeight;
    std::optional<int> txtTop, gameTop, macroTop, macroWidth;
    int lineX2 = 0;
};

ChatLayout ComputeChatLayout(const ChatLayoutInput& in);
