// harlune-wire tape, run as a program on tapes written by the tape writer:
// a whole one, one cut short, a damaged one, a file that is no tape.
#include "session/messages.h"
#include "session/tapewriter.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Exit code and the two output streams of one finished run of the tool, compared byte for byte by
// the tests below.
struct ToolRun {
    int exitCode;
    QByteArray out, err;
};

// A failure to start within 10 s or to finish within 30 s is only an EXPECT, so the test goes on
// and compares whatever the process left; unlike the tool tests elsewhere, nothing is written to
// stdin here.
ToolRun Tool(const QStringList& args) {
    QProcess p;
    p.start(HARLUNE_WIRE_EXE, args);
    EXPECT_TRUE(p.waitForStarted(10000));
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

class TapeTool : public ::testing::Test {
protected:
    // Builds the shared tape: four messages at 0, 12, 2500 and 4000 ms with one seek point between
    // the second and third message, then reads the finished file into bytes for the cut and damage
    // tests.
    void SetUp() override {
        path = dir.filePath("t.harlunetape");
        TapeWriter w;
        ASSERT_TRUE(w.Create(path, {QDateTime::currentDateTimeUtc(), "Ann", "Cy"}));
        ASSERT_TRUE(w.Write(tape::RecordType::In, 0, messages::MyNick("Cy")));
        ASSERT_TRUE(w.Write(tape::RecordType::Out, 12, messages::RegChat("Ann", "hi")));
        ASSERT_TRUE(w.WriteSeekPoint('I', 12, "K-not-decoded-here"));
        // A message with no separator; the tape listing counts its whole record, 12 letters plus
        // the four trailing bytes, which gives the 16 in kListing.
        ASSERT_TRUE(w.Write(tape::RecordType::In, 2500, QByteArray("no separator\xAE\xAE\xAE\x13")));
        // Read after the third message and before the fourth, so thirdAt is the file offset where
        // the 4000 ms refresh record starts; both the cut and the damage reports must name that
        // offset.
        thirdAt = w.BytesWritten();
        ASSERT_TRUE(w.Write(tape::RecordType::In, 4000, messages::Refresh()));
        w.Close();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The file is read back only after Close, and these bytes are what the other tests shorten
        // or alter.
        bytes = f.readAll();
    }
    // Every call writes the same x.harlunetape with truncation, so a later call replaces the
    // earlier file; the path is returned even if the open failed.
    QString Write(const QByteArray& content) {
        const QString p = dir.filePath("x.harlunetape");
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return p;
    }
    QTemporaryDir dir;
    QString path;
    QByteArray bytes;
    qint64 thirdAt = 0;
};

// The first three listing lines: time, direction, lowercased command and byte count. The refresh
// line is left out because the cut and damaged tapes lose that record.
const QByteArray kListing = "0 in mynick " + QByteArray::number(messages::MyNick("Cy").size()) + "\n" +
                            "12 out regchat " + QByteArray::number(messages::RegChat("Ann", "hi").size()) +
                            "\n" + "2500 in (no-separator) 16\n";

TEST_F(TapeTool, ListsEveryMessageWithItsTimeDirectionCommandAndBytes) {
    const ToolRun r = Tool({"tape", path});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, kListing + "4000 in refresh " + QByteArray::number(messages::Refresh().size()) + "\n" +
                         "seekpoints 1\n");
    // Errors are prefixed with the tool's name (see the last test), so this checks that a whole
    // tape gives no error lines.
    EXPECT_FALSE(r.err.contains("harlune-wire")) << r.err.toStdString();
}

TEST_F(TapeTool, ACutTapePrintsWhatItHoldsAndWhereItWasCut) {
    // Dropping the last 3 bytes leaves the refresh record incomplete: the three earlier messages
    // and the seek point count are still printed, with exit code 2 and the offset where the cut
    // record began.
    const ToolRun r = Tool({"tape", Write(bytes.left(bytes.size() - 3))});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, kListing + "seekpoints 1\ncut at byte " + QByteArray::number(thirdAt) + "\n");
}

TEST_F(TapeTool, ADamagedTapePrintsWhatItHoldsAndSaysWhere) {
    QByteArray damaged = bytes;
    // XOR with 1 flips the lowest bit of the byte ten bytes into the refresh record; the report
    // gives the record's start, not the flipped byte.
    damaged[thirdAt + 10] = static_cast<char>(damaged[thirdAt + 10] ^ 1);
    const ToolRun r = Tool({"tape", Write(damaged)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kListing + "seekpoints 1\n");
    EXPECT_TRUE(r.err.contains("damaged at byte " + QByteArray::number(thirdAt))) << r.err.toStdString();
}

TEST_F(TapeTool, AFileThatIsNoTapeOrIsMissingIsNamed) {
    // Content that is not a tape and a path that does not exist are handled alike: exit 1, empty
    // stdout, and stderr holds the tool name, the file name in local 8-bit encoding and a colon
    // before the reason.
    for (const QString& p : {Write("PNG and more"), dir.filePath("missing.harlunetape")}) {
        const ToolRun r = Tool({"tape", p});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.contains("harlune-wire: " + QFile::encodeName(p) + ": ")) << r.err.toStdString();
    }
}

} // namespace
