// Every part of the program that turns Windows-1252 bytes into characters or
// back, held to one expectation for each of the 256 bytes.
#include "httpcontrol/ansi.h"
#include "rtf/rtfreader.h"
#include "session/wire.h"
#include "session/wiretext.h"

#include <QGuiApplication>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Written out here rather than taken from the program, so that a slip in the
// program's table cannot agree with itself. The five bytes the code page leaves
// unassigned are the C1 controls of the same value, as on Windows.
constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QChar CharOf(int b) {
    return QChar(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t(b));
}

QString Hex(int v) {
    return u"0x"_qs + QString::number(v, 16).toUpper();
}

QString AllBytes() {
    QString s;
    for (int b = 0; b < 256; ++b)
        s += CharOf(b);
    return s;
}

QByteArray Byte(int b) {
    return QByteArray(1, static_cast<char>(b));
}

// The text of the document's paragraphs, joined by "\n".
QString Text(const QTextDocument& doc) {
    QStringList blocks;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        blocks << b.text();
    return blocks.join(u'\n');
}

QString RtfText(const QByteArray& rtf) {
    QTextDocument doc;
    EXPECT_TRUE(ReadRtf(rtf, &doc)) << rtf.toStdString();
    return Text(doc);
}

QString RtfEscape(int b) {
    return u"\\'"_qs + QString::number(b, 16).rightJustified(2, u'0');
}

// The reader keeps tabs and drops every other control character of C0.
QString RtfShown(int b) {
    return b < 0x20 && b != '\t' ? QString() : QString(CharOf(b));
}

struct Decoder {
    const char* name;
    std::function<QString(int)> decode;
    std::function<QString(int)> expected;
};

void PrintTo(const Decoder& d, std::ostream* os) {
    *os << d.name;
}

const Decoder kDecoders[] = {
    {"WeblingFromAnsi", [](int b) { return webling::FromAnsi(Byte(b)); },
     [](int b) { return QString(CharOf(b)); }},
    {"SessionFromWire", [](int b) { return FromWire(Byte(b)); }, [](int b) { return QString(CharOf(b)); }},
    {"RtfHexEscape",
     [](int b) { return RtfText("{\\rtf1\\ansi\\ansicpg1252 [" + RtfEscape(b).toLatin1() + "]}"); },
     [](int b) { return u'[' + RtfShown(b) + u']'; }},
    {"RtfHexEscapeWithoutCodePage",
     [](int b) { return RtfText("{\\rtf1 [" + RtfEscape(b).toLatin1() + "]}"); },
     [](int b) { return u'[' + RtfShown(b) + u']'; }},
    {"RtfWesternFontCharset",
     [](int b) {
         return RtfText("{\\rtf1{\\fonttbl{\\f0\\fcharset0 Arial;}}\\f0 [" + RtfEscape(b).toLatin1() + "]}");
     },
     [](int b) { return u'[' + RtfShown(b) + u']'; }},
    {"RtfFontName",
     [](int b) {
         QTextDocument doc;
         EXPECT_TRUE(ReadRtf("{\\rtf1{\\fonttbl{\\f0 A" + RtfEscape(b).toLatin1() + "Z;}}\\f0 x}", &doc));
         QTextCursor c(&doc);
         c.setPosition(1);
         const QStringList families = c.charFormat().fontFamilies().toStringList();
         return families.size() == 1 ? families.front() : u"(no single family)"_qs;
     },
     // Font names keep no control characters at all.
     [](int b) { return u'A' + (b < 0x20 ? QString() : QString(CharOf(b))) + u'Z'; }},
};

class DecodesEveryByte : public ::testing::TestWithParam<Decoder> {};

TEST_P(DecodesEveryByte, AsWindows1252) {
    const Decoder& d = GetParam();
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(d.decode(b), d.expected(b)) << d.name << " byte " << Hex(b).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cp1252, DecodesEveryByte, ::testing::ValuesIn(kDecoders),
                         [](const ::testing::TestParamInfo<Decoder>& info) {
                             return std::string(info.param.name);
                         });

struct Encoder {
    const char* name;
    std::function<QByteArray(const QString&)> encode;
    std::function<QByteArray(int)> expected; // of the character of byte b
};

void PrintTo(const Encoder& e, std::ostream* os) {
    *os << e.name;
}

const Encoder kEncoders[] = {
    {"WeblingToAnsi", [](const QString& s) { return webling::ToAnsi(s); }, Byte},
    {"SessionToWire", [](const QString& s) { return ToWire(s); }, Byte},
    // Text payloads drop the byte 19, which could end a message early.
    {"SessionTextPayload", [](const QString& s) { return TextPayload(s); },
     [](int b) { return b == 0x13 ? QByteArray() : Byte(b); }},
};

class EncodesEveryByte : public ::testing::TestWithParam<Encoder> {};

TEST_P(EncodesEveryByte, BackToItsByte) {
    const Encoder& e = GetParam();
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(e.encode(QString(CharOf(b))), e.expected(b)) << e.name << " byte " << Hex(b).toStdString();
}

TEST_P(EncodesEveryByte, EveryOtherUnitAsQuestionMark) {
    const Encoder& e = GetParam();
    const QString all = AllBytes();
    int substituted = 0;
    for (int u = 0; u < 0x10000; ++u) {
        if (all.contains(QChar(char16_t(u))))
            continue;
        ++substituted;
        ASSERT_EQ(e.encode(QString(QChar(char16_t(u)))), QByteArray("?"))
            << e.name << " U+" << Hex(u).toStdString();
    }
    EXPECT_EQ(substituted, 0x10000 - 256);
    // A character beyond the first plane is two units, each without a byte.
    EXPECT_EQ(e.encode(QString::fromUtf8("a\U0001F600b")), QByteArray("a??b"));
}

TEST_P(EncodesEveryByte, AllBytesInOneString) {
    const Encoder& e = GetParam();
    QByteArray expected;
    for (int b = 0; b < 256; ++b)
        expected += e.expected(b);
    EXPECT_EQ(e.encode(AllBytes()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cp1252, EncodesEveryByte, ::testing::ValuesIn(kEncoders),
                         [](const ::testing::TestParamInfo<Encoder>& info) {
                             return std::string(info.param.name);
                         });

// Qt's own "windows-1252" codec is the independent witness: the same 256
// characters, and nothing else encodable.
TEST(Cp1252, AgreesWithQtsCodec) {
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    QStringDecoder decoder("windows-1252", QStringConverter::Flag::Stateless);
    ASSERT_TRUE(decoder.isValid());
    EXPECT_EQ(decoder.decode(all), AllBytes());
    int encodable = 0;
    for (int u = 0; u < 0x10000; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        QStringEncoder encoder("windows-1252", QStringConverter::Flag::Stateless);
        const QByteArray b = encoder.encode(QString(QChar(char16_t(u))));
        if (encoder.hasError())
            continue;
        ++encodable;
        ASSERT_EQ(b.size(), 1) << Hex(u).toStdString();
        EXPECT_EQ(CharOf(static_cast<unsigned char>(b[0])), QChar(char16_t(u))) << Hex(u).toStdString();
    }
    EXPECT_EQ(encodable, 256);
}

// Commands are compared lower-cased; every byte whose character has a lower-case
// form in the code page takes that form's byte, every other byte stays.
TEST(Cp1252, CommandsLowerCaseEveryByte) {
    for (int b = 0; b < 256; ++b) {
        const QString lower = QString(CharOf(b)).toLower();
        QByteArray expected = Byte(b);
        if (lower.size() == 1 && AllBytes().contains(lower[0]))
            expected = Byte(static_cast<int>(AllBytes().indexOf(lower[0])));
        const std::string got = wire::LowerCase1252(std::string(1, static_cast<char>(b)));
        EXPECT_EQ(QByteArray::fromStdString(got), expected) << "byte " << Hex(b).toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
