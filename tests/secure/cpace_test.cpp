// CPace over ristretto255 against the test vectors of the IRTF CFRG draft
// "CPace" (draft-irtf-cfrg-cpace-21): appendix A.1 and A.3 for the string
// helpers, B.3 for the group, and real exchanges between two random parties.
#include "secure/cpace.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

using secure::cpace::Party;

// Parses a hex literal into raw bytes. QByteArray::fromHex skips characters that are not hex
// digits, so a mistyped constant comes out shorter or shifted instead of raising an error.
QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

// Returns the n bytes 0, 1, ..., n-1 in order, so Range(3) is 00 01 02. With n at most 128 every
// value fits in a char without wrapping.
QByteArray Range(int n) {
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(static_cast<char>(i));
    return out;
}

// B.3.1
const QByteArray kPrs = "Password";
const QByteArray kCi = Hex("0b415f696e69746961746f720b425f726573706f6e646572");
const QByteArray kSid = Hex("7e4b4791d6a8ef019b936c79fb7f2c57");
const QByteArray kGeneratorString = Hex("11435061636552697374726574746f3235350850617373776f726464"
                                        "00000000000000000000000000000000000000000000000000000000"
                                        "00000000000000000000000000000000000000000000000000000000"
                                        "00000000000000000000000000000000000000000000000000000000"
                                        "00000000000000000000000000000000180b415f696e69746961746f"
                                        "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
                                        "2c57");
// The 32-byte point encoding that Generator must derive from kPrs, kCi and kSid.
const QByteArray kG = Hex("222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56");
// B.3.2 - B.3.5
const QByteArray kAda = "ADa";
const QByteArray kYaScalar = Hex("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
const QByteArray kYa = Hex("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157");
const QByteArray kAdb = "ADb";
const QByteArray kYbScalar = Hex("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
const QByteArray kYb = Hex("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258");
const QByteArray kK = Hex("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f");
const QByteArray kIskIr = Hex("b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
                              "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447");
// B.3.10, B.3.11
const QByteArray kS = Hex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
const QByteArray kX = Hex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
const QByteArray kSX = Hex("7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e");
const QByteArray kYi1 = Hex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
// Thirty-two zero bytes, the encoding the invalid-point cases use for the identity element.
const QByteArray kIdentity(32, '\0');

// One row of the length-value table: a label printed on failure, the bytes LvCat produced and the
// bytes expected.
struct LvCase {
    const char* name;
    QByteArray got;
    QByteArray expected;
};

// The length prefix holds seven bits per byte, with the high bit set when more bytes follow. 127
// fits in one byte, 7f, while 128 becomes 80 01: the low seven bits are zero with the continuation
// bit set, then 1. An empty field still gets its 00 prefix. The transcript rows show that two
// LvCat results join by plain concatenation. 16384 is 2^14, so its prefix is 80 80 01, followed by
// the first 'a' (61); that is why only four bytes are compared.
TEST(CpaceStrings, LengthValueEncodingMatchesTheDraft) {
    const LvCase cases[] = {
        {"prepend_len(b\"\")", secure::cpace::LvCat({QByteArrayView()}), Hex("00")},
        {"prepend_len(b\"1234\")", secure::cpace::LvCat({"1234"}), Hex("0431323334")},
        {"prepend_len(range(127))", secure::cpace::LvCat({Range(127)}), Hex("7f") + Range(127)},
        {"prepend_len(range(128))", secure::cpace::LvCat({Range(128)}), Hex("8001") + Range(128)},
        {"lv_cat(1234,5,,678)", secure::cpace::LvCat({"1234", "5", "", "678"}),
         Hex("043132333401350003363738")},
        {"transcript_ir(123,PartyA,234,PartyB)",
         secure::cpace::LvCat({"123", "PartyA"}) + secure::cpace::LvCat({"234", "PartyB"}),
         Hex("03313233065061727479410332333406506172747942")},
        {"transcript_ir(3456,PartyA,2345,PartyB)",
         secure::cpace::LvCat({"3456", "PartyA"}) + secure::cpace::LvCat({"2345", "PartyB"}),
         Hex("043334353606506172747941043233343506506172747942")},
        // Two LEB128 bytes up to 16383, three from 16384 on.
        {"length 16384", secure::cpace::LvCat({QByteArray(16384, 'a')}).left(4), Hex("80800161")},
    };
    // Comparing hex strings makes gtest print readable bytes on a mismatch instead of raw binary.
    for (const LvCase& c : cases)
        EXPECT_EQ(c.got.toHex(), c.expected.toHex()) << c.name;
}

// The string and the point are checked separately, so a change in the string's layout and a change
// in how it maps to a point fail as different expectations.
TEST(CpaceVectors, GeneratorStringAndGenerator) {
    const QByteArray text = secure::cpace::GeneratorString(kPrs, kCi, kSid);
    // The 170 bytes are the 128-byte block that the padding fills, then kCi with its one-byte
    // length (1 + 24), then kSid with its length (1 + 16).
    EXPECT_EQ(text.size(), 170);
    EXPECT_EQ(text.toHex(), kGeneratorString.toHex());
    EXPECT_EQ(secure::cpace::Generator(kPrs, kCi, kSid).toHex(), kG.toHex());
}

TEST(CpaceVectors, GeneratorStringPadsOnlyShortPasswords) {
    // The padding fills the first 128-byte block; a PRS that fills it alone
    // gets none, and the string is then exactly lv_cat of the parts.
    const QByteArray longPrs(200, 'p');
    // A 200-byte PRS overflows the block on its own. The result must then be exactly LvCat of the
    // label, the PRS, an empty padding field, kCi and kSid, and the empty field still costs its 00
    // length byte.
    EXPECT_EQ(secure::cpace::GeneratorString(longPrs, kCi, kSid),
              secure::cpace::LvCat({"CPaceRistretto255", longPrs, "", kCi, kSid}));
    // With every input empty, the padding fills the whole first block and the two empty trailing
    // fields add one length byte each: 128 + 2.
    EXPECT_EQ(secure::cpace::GeneratorString("", "", "").size(), 128 + 2);
}

// Each side passes its own associated data first and its peer's second, with A claiming the
// initiator role and B not. Both still reach the same ISK, so Isk must order the transcript by
// role, not by argument position.
TEST(CpaceVectors, MessagesSharedPointAndIskOfBothSides) {
    const Party a(kPrs, kCi, kSid, kYaScalar);
    const Party b(kPrs, kCi, kSid, kYbScalar);
    EXPECT_EQ(a.Message().toHex(), kYa.toHex());
    EXPECT_EQ(b.Message().toHex(), kYb.toHex());

    // SharedPoint returns a Secret; its bytes are copied out only to compare them as hex.
    EXPECT_EQ(a.SharedPoint(kYb).view().toByteArray().toHex(), kK.toHex());
    EXPECT_EQ(b.SharedPoint(kYa).view().toByteArray().toHex(), kK.toHex());

    const secure::Secret iskA = a.Isk(kYb, kAda, kAdb, true);
    const secure::Secret iskB = b.Isk(kYa, kAdb, kAda, false);
    EXPECT_EQ(iskA.view().toByteArray().toHex(), kIskIr.toHex());
    EXPECT_EQ(iskB.view().toByteArray().toHex(), kIskIr.toHex());
}

// Checks the multiplication on a valid point from the vectors, independent of any generator or
// message.
TEST(CpaceVectors, ScalarMultiplicationWithAValidPoint) {
    const Party p(kPrs, kCi, kSid, kS);
    EXPECT_EQ(p.SharedPoint(kX).view().toByteArray().toHex(), kSX.toHex());
}

struct BadPoint {
    const char* name;
    QByteArray y;
};

// Every malformed peer message must yield an empty Secret from both SharedPoint and Isk, never key
// material. kYi1 is kX with its first byte lowered by one. The top-bit case sets the highest bit
// of kX's last byte. Wrong lengths, empty included, must be refused the same way.
TEST(CpaceVectors, InvalidPointsAbort) {
    const BadPoint cases[] = {
        {"Y_i1: does not decode", kYi1},
        {"Y_i2: the identity", kIdentity},
        {"not canonical (all ones)", QByteArray(32, '\xff')},
        {"a valid point with the top bit set",
         QByteArray(kX).replace(31, 1, QByteArray(1, static_cast<char>(kX[31] | 0x80)))},
        {"one byte short", kX.left(31)},
        {"one byte long", kX + '\0'},
        {"empty", QByteArray()},
    };
    const Party p(kPrs, kCi, kSid, kS);
    // Without a scalar argument the party draws its own, so rejection is also checked for a random
    // scalar and in the responder role.
    const Party random(kPrs, kCi, kSid);
    for (const BadPoint& c : cases) {
        EXPECT_TRUE(p.SharedPoint(c.y).isEmpty()) << c.name;
        EXPECT_TRUE(p.Isk(c.y, kAda, kAdb, true).isEmpty()) << c.name;
        EXPECT_TRUE(random.Isk(c.y, kAdb, kAda, false).isEmpty()) << c.name;
    }
}

// A 31-byte scalar leaves the party with no message, and SharedPoint and Isk both return empty as
// well.
TEST(CpaceParty, AGivenScalarOfTheWrongSizeGivesNoMessage) {
    const Party p(kPrs, kCi, kSid, kS.left(31));
    EXPECT_TRUE(p.Message().isEmpty());
    EXPECT_TRUE(p.SharedPoint(kX).isEmpty());
    EXPECT_TRUE(p.Isk(kYb, kAda, kAdb, true).isEmpty());
}

// Only B's inputs vary between rows. A always uses the shared prs, ci and sid, the data "hello A"
// and "hello B", and the initiator role. agree says whether the two keys must match.
struct ExchangeCase {
    const char* name;
    QByteArray prsB, ciB, sidB, adaSeenByB;
    bool bIsInitiator;
    bool agree;
};

// Two random parties: they agree exactly when every input matches and each
// takes its own role.
TEST(CpaceExchange, RandomPartiesAgreeOnlyOnTheSameInputs) {
    const QByteArray prs = "7-oxygen-lantern";
    const QByteArray ci = "host:4555 client";
    const QByteArray sid = Hex("00112233445566778899aabbccddeeff");
    const ExchangeCase cases[] = {
        {"same inputs", prs, ci, sid, "hello A", false, true},
        {"another code", "7-oxygen-lanterz", ci, sid, "hello A", false, false},
        {"another channel", prs, "host:4556 client", sid, "hello A", false, false},
        {"another session id", prs, ci, Hex("00112233445566778899aabbccddeef0"), "hello A", false, false},
        {"altered associated data", prs, ci, sid, "hello a", false, false},
        {"both claim to be the initiator", prs, ci, sid, "hello A", true, false},
    };
    // Both parties are built fresh in every row, so each row draws new scalars.
    for (const ExchangeCase& c : cases) {
        const Party a(prs, ci, sid);
        const Party b(c.prsB, c.ciB, c.sidB);
        // Messages have full point size even when the inputs differ, so a mismatch cannot be seen
        // from the messages.
        ASSERT_EQ(a.Message().size(), secure::cpace::kPointBytes) << c.name;
        ASSERT_EQ(b.Message().size(), secure::cpace::kPointBytes) << c.name;
        EXPECT_NE(a.Message(), b.Message()) << c.name;
        const secure::Secret iskA = a.Isk(b.Message(), "hello A", "hello B", true);
        const secure::Secret iskB = b.Isk(a.Message(), "hello B", c.adaSeenByB, c.bIsInitiator);
        // A different password, channel, session id, associated data or role still gives a
        // full-size ISK. Disagreement shows only as two different keys, never as an error.
        ASSERT_EQ(iskA.size(), secure::cpace::kIskBytes) << c.name;
        ASSERT_EQ(iskB.size(), secure::cpace::kIskBytes) << c.name;
        EXPECT_EQ(iskA.Equals(iskB.view()), c.agree) << c.name;
    }
}

// Two parties with identical inputs and no scalar given.
TEST(CpaceExchange, EachPartyDrawsItsOwnScalar) {
    const Party first(kPrs, kCi, kSid);
    const Party second(kPrs, kCi, kSid);
    // Equal messages here would mean the two parties drew the same scalar.
    EXPECT_NE(first.Message(), second.Message());
    // Same inputs, so a shared point exists both ways and is the same.
    EXPECT_TRUE(first.SharedPoint(second.Message()).Equals(second.SharedPoint(first.Message()).view()));
}

} // namespace
