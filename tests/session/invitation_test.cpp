// The invitation link a host hands its partner: formed and read back, and
// every way a pasted or clicked text can fail to be one, with its reason.
#include "session/invitation.h"

#include <gtest/gtest.h>

namespace {

// Builds a room of Invitation::kRoomBytes bytes, byte i being i*37+11 cut to a char, so i=7 gives
// 270, stored as 14; any room length the class sets is followed.
QByteArray Room() {
    QByteArray room;
    for (int i = 0; i < Invitation::kRoomBytes; ++i)
        room += static_cast<char>(i * 37 + 11);
    return room;
}

// Each invitation is turned into a link, which must pass LooksLikeLink and parse back with all
// five fields equal, so Link and Parse are held to be inverses.
TEST(Invitation, LinksReadBackAsTheyWereMade) {
    const struct {
        const char* what;
        Invitation invitation;
        QString link;
    } cases[] = {
        {"IPv4", {"203.0.113.5", 0, "7-oxygen-lantern", {}, {}}, "harlune://203.0.113.5/7-oxygen-lantern"},
        {"host name",
         {"coach.example.org", 0, "7-oxygen-lantern", {}, {}},
         "harlune://coach.example.org/7-oxygen-lantern"},
        {"IPv6 in brackets",
         {"2001:db8::1", 0, "7-oxygen-lantern", {}, {}},
         "harlune://[2001:db8::1]/7-oxygen-lantern"},
        {"a port of its own",
         {"203.0.113.5", 4600, "7-oxygen-lantern", {}, {}},
         "harlune://203.0.113.5:4600/7-oxygen-lantern"},
        {"relay and room", {"203.0.113.5", 0, "7-oxygen-lantern", "relay.example.org:4001", Room()}, {}},
    };
    for (const auto& c : cases) {
        const QString link = c.invitation.Link();
        // An empty expected link skips the exact-text check; the relay case relies on this, as its
        // room text is checked by the next test.
        if (!c.link.isEmpty())
            EXPECT_EQ(link, c.link) << c.what;
        EXPECT_TRUE(Invitation::LooksLikeLink(link)) << c.what;
        QString why;
        const std::optional<Invitation> back = Invitation::Parse(link, &why);
        ASSERT_TRUE(back) << c.what << ": " << why.toStdString();
        EXPECT_EQ(back->address, c.invitation.address) << c.what;
        EXPECT_EQ(back->port, c.invitation.port) << c.what;
        EXPECT_EQ(back->code, c.invitation.code) << c.what;
        EXPECT_EQ(back->relay, c.invitation.relay) << c.what;
        EXPECT_EQ(back->room, c.invitation.room) << c.what;
    }
}

TEST(Invitation, TheRoomTravelsAsTwentySixLettersAndDigitsOfBase32) {
    const Invitation invitation{"203.0.113.5", 0, "7-oxygen-lantern", "relay.example.org:4001", Room()};
    const QString link = invitation.Link();
    // Taking everything after "room=" to the end of the link holds only while the room is the last
    // query field, as the startsWith check below also requires.
    const QString room = link.mid(link.indexOf("room=") + 5);
    // 26 base32 characters carry 26*5=130 bits, which is the room's bytes plus two padding bits,
    // the same two bits the refusal test sets.
    EXPECT_EQ(room.size(), 26);
    for (const QChar c : room)
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << link.toStdString();
    EXPECT_TRUE(link.startsWith("harlune://203.0.113.5/7-oxygen-lantern?relay=relay.example.org:4001&room="));
}

// Parse accepts any case in scheme and code, spaces around the text and a trailing slash, and
// shortened words ("oxy-lan"), and always returns the full lower-case code.
TEST(Invitation, WhatAPersonPastesIsTakenInNormalForm) {
    const struct {
        const char* text;
        const char* code;
    } cases[] = {
        {"harlune://203.0.113.5/7-Oxygen-LANTERN", "7-oxygen-lantern"},
        {"  harlune://203.0.113.5/7-oxygen-lantern/  ", "7-oxygen-lantern"},
        {"HARLUNE://203.0.113.5/7-oxygen-lantern", "7-oxygen-lantern"},
        {"harlune://203.0.113.5/7-oxy-lan", "7-oxygen-lantern"},
    };
    for (const auto& c : cases) {
        QString why;
        const std::optional<Invitation> invitation = Invitation::Parse(c.text, &why);
        ASSERT_TRUE(invitation) << c.text << ": " << why.toStdString();
        EXPECT_EQ(invitation->code, c.code) << c.text;
        EXPECT_EQ(invitation->address, "203.0.113.5") << c.text;
    }
}

TEST(Invitation, TextsThatAreNoInvitationSayWhy) {
    // The room text is cut from a real link so that only the one change made to it can make it
    // fail.
    const QString room = Invitation{"h", 0, "7-oxygen-lantern", "r:1", Room()}.Link().section("room=", 1);
    QString badPadding = room;
    // The last character keeps three data bits and two padding bits; 'b' has value 1, so its
    // padding is never zero and it can never be the valid last character.
    badPadding[badPadding.size() - 1] = QLatin1Char('b'); // its last two bits are padding and must be zero
    // The cases go through the checks in turn: scheme, length, address part, code, relay with
    // room, relay form, then the room's length, padding and alphabet (0, 1, 8 and 9 are not
    // base32).
    const struct {
        QString text;
        const char* says;
    } cases[] = {
        {"http://203.0.113.5/7-oxygen-lantern", "starts with harlune://"},
        {"7-oxygen-lantern", "starts with harlune://"},
        {"harlune://" + QString(Invitation::kMaxLinkChars, 'a'), "too long"},
        {"harlune:///7-oxygen-lantern", "address part cannot be read"},
        {"harlune://ann@203.0.113.5/7-oxygen-lantern", "address part cannot be read"},
        {"harlune://203.0.113.5/7-oxygen-lantern#x", "address part cannot be read"},
        {"harlune://203.0.113.5/", "holds no session code"},
        {"harlune://203.0.113.5/7-orbit-lantern", "is not one"},
        {"harlune://203.0.113.5/oxygen-lantern", "is not one"},
        {"harlune://203.0.113.5/7-oxygen-lantern?relay=r.example.org:4001", "without its room"},
        {"harlune://203.0.113.5/7-oxygen-lantern?room=" + room, "without its room"},
        {"harlune://203.0.113.5/7-oxygen-lantern?relay=r.example.org&room=" + room, "not HOST:PORT"},
        {"harlune://203.0.113.5/7-oxygen-lantern?relay=r.example.org:0&room=" + room, "not HOST:PORT"},
        {"harlune://203.0.113.5/7-oxygen-lantern?relay=r.example.org:4001&room=" + room.left(20), "damaged"},
        {"harlune://203.0.113.5/7-oxygen-lantern?relay=r.example.org:4001&room=" + room + "aa", "damaged"},
        {"harlune://203.0.113.5/7-oxygen-lantern?relay=r.example.org:4001&room=" + badPadding, "damaged"},
        {"harlune://203.0.113.5/7-oxygen-lantern?relay=r.example.org:4001&room=0189abcdefghijklmnopqrstuv",
         "damaged"},
    };
    for (const auto& c : cases) {
        QString why;
        // Only a substring of the reason is checked, so the rest of its wording may change without
        // breaking this test.
        EXPECT_FALSE(Invitation::Parse(c.text, &why)) << c.text.left(120).toStdString();
        EXPECT_TRUE(why.contains(c.says)) << c.text.left(120).toStdString() << ": " << why.toStdString();
    }
}

} // namespace
