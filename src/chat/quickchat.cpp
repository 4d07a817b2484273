/*
 * Turns a typed shortcut word or a picked quick-chat entry into a canned emote sentence.
 * ShortcutSentence trims blanks, lower-cases the input and scans the shortcut table for an exact
 * match. WithNick puts the sender's name in place of "MyNick", and SendEmote queues the result on
 * the engine and returns the text to echo. CheckShortcut chains these three steps, reading
 * gSettings.NickName at call time. The per-game lists are only handed out through Entries, indexed
 * by the Game values in the order GameNames gives.
 */
#include "chat/quickchat.h"

#include "session/messages.h"
#include "session/sessionengine.h"
#include "util/appsettings.h"

#include <array>

namespace QuickChat {
namespace {

// The typed text is lower-cased before an exact comparison, so a word with an upper-case letter
// here could never match. The array size must equal the number of entries, which the header gives
// as 32. The words are all distinct, so scan order never changes which sentence is found.
constexpr std::array<ShortcutWord, 32> kShortcutWords{{
    {"afk", "MyNick is going away from keyboard."},
    {"brb", "MyNick will be right back."},
    {"lol", "MyNick is laughing out loud."},
    {"gsyc", "MyNick asks you to send your cards."},
    {"gryt", "MyNick asks you to reset your target area."},
    {"psck", "MyNick suggests that you check."},
    {"psc", "MyNick suggests that you call."},
    {"psb", "MyNick suggests that you bet."},
    {"psr", "MyNick suggests that you raise."},
    {"psa", "MyNick suggests that you go All-In!"},
    {"psf", "MyNick suggests that you fold."},
    {"pssp", "MyNick suggests that you slow play your hand."},
    {"psbl", "MyNick suggests you try a bluff."},
    {"pic", "MyNick is going to call."},
    {"pib", "MyNick is going to bet."},
    {"pir", "MyNick is going to raise."},
    {"pia", "MyNick is going to All-In!"},
    {"pif", "MyNick is going to fold."},
    {"pibl", "MyNick is going to try a bluff."},
    {"ptbl", "MyNick thinks the bettor is bluffing!"},
    {"euou", "MyNick thinks you should order it up!"},
    {"eup", "MyNick thinks you should pass!"},
    {"euga", "MyNick thinks you should go it alone!"},
    {"ecc", "MyNick wants to call clubs!"},
    {"ecd", "MyNick wants to call diamonds!"},
    {"ech", "MyNick wants to call hearts!"},
    {"ecs", "MyNick wants to call spades!"},
    {"sgn", "MyNick thinks you should go Nil!"},
    {"sgdn", "MyNick thinks you should go Double-Nil!"},
    {"sign", "MyNick is going Nil!"},
    {"stmt", "MyNick wants your help to take more tricks!"},
    {"sds", "MyNick says to try to avoid taking any more tricks!"},
}};

// Each label ends with its shortcut word in parentheses, and each message here is the same
// sentence that word sends.
constexpr std::array<Entry, 5> kGeneral{{
    {"Away From Keyboard (afk)", "MyNick is going away from keyboard."},
    {"Be Right Back (brb)", "MyNick will be right back."},
    {"Laugh Out Loud (lol)", "MyNick is laughing out loud."},
    {"Send Your Cards (gsyc)", "MyNick asks you to send your cards."},
    {"Reset Your Target (gryt)", "MyNick asks you to reset your target area."},
}};

// Some entries are worded differently from the sentence of the shortcut word
// in their label; each keeps its own text.
constexpr std::array<Entry, 15> kPoker{{
    {"Suggest Check (psck)", "MyNick suggests that you check."},
    {"Suggest Call (psc)", "MyNick suggests that you call."},
    {"Suggest Bet (psb)", "MyNick suggests that you bet."},
    {"Suggest Raise (psr)", "MyNick suggests that you raise."},
    {"Suggest All-In (psa)", "MyNick suggests you go All-In!"},
    {"Suggest Fold (psf)", "MyNick suggests you fold."},
    {"Suggest Slow Play (pssp)", "MyNick suggests you slow play your hand."},
    {"Suggest Bluff (psbl)", "MyNick suggests you try a bluff."},
    {"I'm Calling (pic)", "MyNick is going to call."},
    {"I'm Betting (pib)", "MyNick is going to bet."},
    {"I'm Raising (pir)", "MyNick is going to raise."},
    {"I'm All-In (pia)", "MyNick is going All-In!"},
    {"I'm Folding (pif)", "MyNick is folding."},
    {"I'm Bluffing (pibl)", "MyNick is going to try a bluff."},
    {"They're Bluffing! (ptbl)", "MyNick thinks the bettor is bluffing!"},
}};

// Labels follow the same "(word)" pattern; each message equals its shortcut word's sentence.
constexpr std::array<Entry, 7> kEuchre{{
    {"You Order It Up! (euou)", "MyNick thinks you should order it up!"},
    {"You Pass! (eup)", "MyNick thinks you should pass!"},
    {"You Go Alone! (euga)", "MyNick thinks you should go it alone!"},
    {"Call Clubs! (ecc)", "MyNick wants to call clubs!"},
    {"Call Diamonds! (ecd)", "MyNick wants to call diamonds!"},
    {"Call Hearts! (ech)", "MyNick wants to call hearts!"},
    {"Call Spades! (ecs)", "MyNick wants to call spades!"},
}};

// Labels follow the same "(word)" pattern; each message equals its shortcut word's sentence.
constexpr std::array<Entry, 5> kSpades{{
    {"Go Nil! (sgn)", "MyNick thinks you should go Nil!"},
    {"Go Double-Nil! (sgdn)", "MyNick thinks you should go Double-Nil!"},
    {"I'm going Nil! (sign)", "MyNick is going Nil!"},
    {"Take More Tricks! (stmt)", "MyNick wants your help to take more tricks!"},
    {"Don't Sandbag! (sds)", "MyNick says to try to avoid taking any more tricks!"},
}};

// Only the blank counts as space here; a tab or other white space stays part
// of what was typed.
QString TrimSpaces(const QString& text) {
    // Worked example: "  afk " has first = 2 and last = 5 and gives "afk". An all-blank text
    // drives first up to last and gives the empty text.
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first) == QLatin1Char(' '))
        ++first;
    while (last > first && text.at(last - 1) == QLatin1Char(' '))
        --last;
    return text.mid(first, last - first);
}

} // namespace

// The span views static storage, so it stays valid for the whole program.
std::span<const ShortcutWord> ShortcutWords() {
    return kShortcutWords;
}

// The positions 0 to 3 equal the Game values, so the index of a chosen name can be passed straight
// to Entries.
QStringList GameNames() {
    return {QStringLiteral("General"), QStringLiteral("Poker"), QStringLiteral("Euchre"),
            QStringLiteral("Spades")};
}

// Any other index, such as -1 or 4, gives an empty span and so an empty list.
std::span<const Entry> Entries(int game) {
    switch (game) {
    case General:
        return kGeneral;
    case Poker:
        return kPoker;
    case Euchre:
        return kEuchre;
    case Spades:
        return kSpades;
    default:
        return {};
    }
}

// Example: " BRB " trims to "BRB", lower-cases to "brb" and yields "MyNick will be right back.".
// Empty or all-blank input matches no word and yields nothing.
std::optional<QString> ShortcutSentence(const QString& typed) {
    const QString word = TrimSpaces(typed).toLower();
    for (const ShortcutWord& entry : kShortcutWords) {
        if (word == QLatin1String(entry.word))
            return QString::fromLatin1(entry.sentence);
    }
    return std::nullopt;
}

// The text is copied because replace changes its object in place. The match is case-sensitive, so
// "mynick" stays. With nick "Ann", "MyNick is going Nil!" becomes "Ann is going Nil!"; an empty
// nick leaves " is going Nil!".
QString WithNick(const QString& sentence, const QString& nick) {
    QString text = sentence;
    return text.replace(QLatin1String(kPlaceholder), nick, Qt::CaseSensitive);
}

// With a null engine nothing is queued, but the echo text is still returned.
QString SendEmote(SessionEngine* engine, const QString& sentence) {
    if (engine)
        engine->QueueSend(messages::Emote(sentence));
    return messages::AsSent(sentence);
}

} // namespace QuickChat

bool CheckShortcut(const QString& input, SessionEngine* engine,
                   const std::function<void(const QString&)>& echo) {
    const std::optional<QString> sentence = QuickChat::ShortcutSentence(input);
    if (!sentence)
        return false;
    // The name is inserted before sending, so the partner receives the finished sentence.
    const QString echoed = QuickChat::SendEmote(engine, QuickChat::WithNick(*sentence, gSettings.NickName));
    // An empty echo function is allowed; the emote is still sent.
    if (echo)
        echo(echoed);
    return true;
}
