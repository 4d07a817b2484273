#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>

class SessionEngine;

// The canned sentences that go out as emotes: the shortcut words typed into
// the chat input, and the quick-chat lists of each game. Every sentence starts
// with the placeholder "MyNick", which is replaced by the sender's chat name.
namespace QuickChat {

struct ShortcutWord {
    const char* word; // lower case
    const char* sentence;
};

struct Entry {
    const char* label;   // shown in the list, ends with the shortcut word in parentheses
    const char* message; // sent, never shown
};

enum Game { General = 0, Poker = 1, Euchre = 2, Spades = 3 };

// The list's first item, which sends nothing.
inline constexpr const char* kHeader = "  --Select Text to Send--";
inline constexpr const char* kPlaceholder = "MyNick";

// The 32 shortcut words in the order they are tested.
std::span<const ShortcutWord> ShortcutWords();
// "General", "Poker", "Euchre", "Spades".
QStringList GameNames();
// The entries of one game's list; none for an index that is no game.
std::span<const Entry> Entries(int game);

// The sentence of the shortcut word that `typed` is, ignoring surrounding
// spaces and letter case; nothing when it is no shortcut word.
std::optional<QString> ShortcutSentence(const QString& typed);

// Every "MyNick" replaced by `nick`; the inserted name is not searched again.
QString WithNick(const QString& sentence, const QString& nick);

// Queues `sentence` (its "MyNick" already replaced) as an emote and returns
// the text to echo in the own transcript.
QString SendEmote(SessionEngine* engine, const QString& sentence);

} // namespace QuickChat

// When `input` is a shortcut word: queues its sentence with the chat name of
// gSettings as an emote, hands the echo text to `echo` and answers true. The
// caller then empties the input. Otherwise nothing happens and it answers false.
bool CheckShortcut(const QString& input, SessionEngine* engine,
                   const std::function<void(const QString&)>& echo);
