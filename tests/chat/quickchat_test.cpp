/*
 * Tests quick-chat shortcut words through CheckShortcut, using an engine whose send timer is
 * stopped. Each sent Emote therefore stays in sSendQueue, where it is compared with WireMessage. A
 * parameterised suite runs every kWords entry in four spellings, and a catalogue test holds
 * QuickChat::ShortcutWords to the same list and order. Further tests cover input that is no
 * shortcut, empty and unusual names, Windows-1252 encoding, and how TextPayload and the messages
 * builders treat characters the code page lacks.
 */
#include "chat/quickchat.h"
#include "chatbytes.h"
#include "session/messages.h"
#include "session/sessionengine.h"
#include "session/wiretext.h"
#include "support/tempsettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Pairs a typed shortcut word with its sentence, which starts with the placeholder MyNick followed
// by a space.
struct Word {
    const char* word;
    const char* sentence;
};

// The shortcut words and their sentences, in the order they are tested.
const Word kWords[] = {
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
};

// An engine without a connection: whatever is sent stays in its queue.
class Offline : public ::testing::Test {
protected:
    void SetUp() override {
        socket = std::make_unique<Winsock>();
        engine = std::make_unique<SessionEngine>(socket.get());
        // Stopping the send timer keeps every sent message in sSendQueue.
        engine->tmrSendNext.stop();
        // Alice is the name that replaces the placeholder in the expected sentences.
        gSettings.NickName = "Alice";
    }

    // Runs CheckShortcut on `input`; answers the echoed texts.
    std::pair<bool, std::vector<QString>> Check(const QString& input) {
        std::vector<QString> echoed;
        // The callback collects every echoed line. The return value says whether the input matched
        // a shortcut.
        const bool sent = CheckShortcut(input, engine.get(), [&](const QString& s) { echoed.push_back(s); });
        return {sent, echoed};
    }

    TempSettings store;
    std::unique_ptr<Winsock> socket;
    std::unique_ptr<SessionEngine> engine;
};

class ShortcutWords : public Offline, public ::testing::WithParamInterface<Word> {};

TEST_P(ShortcutWords, SendTheSentenceAsAnEmoteWithTheName) {
    const Word& w = GetParam();
    QString expected = QString::fromLatin1(w.sentence);
    ASSERT_TRUE(expected.startsWith("MyNick "));
    // Replaces the six characters of MyNick with the name. For example, "MyNick will be right
    // back." becomes "Alice will be right back.".
    expected.replace(0, 6, "Alice");
    const QString lower = QString::fromLatin1(w.word);
    for (const QString& typed :
         {lower, lower.toUpper(), "  " + lower + " ", lower.left(1).toUpper() + lower.mid(1)}) {
        // The queue is cleared each round, so each spelling's message is compared on its own.
        engine->sSendQueue.clear();
        const auto [sent, echoed] = Check(typed);
        ASSERT_TRUE(sent) << typed.toStdString();
        EXPECT_EQ(engine->sSendQueue, WireMessage("Emote", expected.toLatin1())) << typed.toStdString();
        EXPECT_EQ(echoed, std::vector<QString>{expected}) << "the own echo carries no leading *";
    }
}

INSTANTIATE_TEST_SUITE_P(QuickChat, ShortcutWords, ::testing::ValuesIn(kWords),
                         [](const ::testing::TestParamInfo<Word>& info) {
                             // Names each instance after its word, for example
                             // QuickChat/ShortcutWords.SendTheSentenceAsAnEmoteWithTheName/psr.
                             return std::string(info.param.word);
                         });

TEST(QuickChatCatalogue, HoldsExactlyTheThirtyTwoWordsInOrder) {
    const auto words = QuickChat::ShortcutWords();
    ASSERT_EQ(words.size(), std::size(kWords));
    for (std::size_t i = 0; i < words.size(); ++i) {
        // STREQ compares the characters, not the pointers.
        EXPECT_STREQ(words[i].word, kWords[i].word);
        EXPECT_STREQ(words[i].sentence, kWords[i].sentence);
    }
}

TEST_F(Offline, OtherInputIsNoShortcutAndChangesNothing) {
    // Only spaces are trimmed, so the tab case fails. Extra words, a prefix, an inner space, blank
    // input and the placeholder itself also fail to match.
    for (const QString& typed : {QString("psx"), QString("psr now"), QString("xpsr"), QString("p sr"),
                                 QString("\tpsr"), QString(""), QString("   "), QString("MyNick")}) {
        const auto [sent, echoed] = Check(typed);
        EXPECT_FALSE(sent) << typed.toStdString();
        EXPECT_TRUE(echoed.empty());
    }
    EXPECT_TRUE(engine->sSendQueue.isEmpty());
}

TEST_F(Offline, AnEmptyNameLeavesTheLeadingSpace) {
    gSettings.NickName = "";
    const auto [sent, echoed] = Check("psr");
    ASSERT_TRUE(sent);
    // With an empty name, the space after the placeholder remains at the front of the sentence.
    EXPECT_EQ(engine->sSendQueue, WireMessage("Emote", " suggests that you raise."));
    EXPECT_EQ(echoed, std::vector<QString>{" suggests that you raise."});
}

TEST_F(Offline, TheNameIsInsertedOnceAndNotSearchedAgain) {
    gSettings.NickName = "MyNick MyNick";
    ASSERT_TRUE(Check("brb").first);
    // Only the placeholder in the sentence is replaced. The inserted name is not scanned again, so
    // its own MyNick text survives.
    EXPECT_EQ(engine->sSendQueue, WireMessage("Emote", "MyNick MyNick will be right back."));
    // WithNick replaces every case-sensitive MyNick but leaves the lowercase mynick alone.
    EXPECT_EQ(QuickChat::WithNick("MyNick and mynick and MyNick", "Bo"), "Bo and mynick and Bo");
}

TEST_F(Offline, TheNameGoesOutInWindows1252) {
    gSettings.NickName = QString::fromUtf8("Zoë™");
    ASSERT_TRUE(Check("lol").first);
    // ë and ™ each go out as a single Windows-1252 byte, not as UTF-8.
    EXPECT_EQ(engine->sSendQueue, WireMessage("Emote", QByteArray("Zo\xEB\x99 is laughing out loud.")));
}

TEST(ChatWire, TypedTextCannotEndItsMessageEarly) {
    const QString typed = QString::fromUtf8("a®®®") + QChar(0x13) + "b";
    // The 0x13 character is dropped from the payload, while the repeated ® bytes are kept.
    EXPECT_EQ(TextPayload(typed), QByteArray("a\xAE\xAE\xAE"
                                             "b"));
    EXPECT_EQ(messages::RegChat("Bob", typed), WireMessage("RegChat", QByteArray("<Bob> a\xAE\xAE\xAE"
                                                                                 "b")));
    // The separator and start marker inside a line are carried unchanged.
    EXPECT_EQ(messages::RegChat("Bob", QString::fromUtf8("x™™™©©©y")),
              WireMessage("RegChat", QByteArray("<Bob> x\x99\x99\x99\xA9\xA9\xA9y")));
}

TEST(ChatWire, WhatTheCodePageLacksGoesOutAsAQuestionMark) {
    // Cyrillic letters have no Windows-1252 byte and each become ?, while € has one and is kept.
    // AsSent gives back the text as it reads after that round trip.
    EXPECT_EQ(TextPayload(QString::fromUtf8("Привет €")), QByteArray("?????? \x80"));
    EXPECT_EQ(messages::AsSent(QString::fromUtf8("Привет €")), QString::fromUtf8("?????? €"));
    // These expected messages are spelled out as literal hex rather than built with WireMessage.
    EXPECT_EQ(messages::MyNick("Bob"), QByteArray::fromHex("A9A9A94D794E69636B999999426F62AEAEAE13"));
    EXPECT_EQ(messages::RegChat("Bob", "hi"), QByteArray::fromHex("A9A9A952656743686174999999"
                                                                  "3C426F623E206869AEAEAE13"));
}

} // namespace
