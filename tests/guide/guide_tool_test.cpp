// harlune-guide, the generator of the user guide's tables: escaping, the
// merge, and how the tool refuses bad input.
#include "guidepage.h"

#include "chat/quickchat.h"
#include "httpcontrol/qtprint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// exitCode is -1 when the tool crashed, so it can never equal 0, 1 or 2.
struct ToolRun {
    int exitCode;
    QString out, err;
};

// EXPECT is used instead of ASSERT because gtest's fatal assertions only work in functions
// returning void.
ToolRun Tool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(HARLUNE_GUIDE_EXE), args);
    EXPECT_TRUE(p.waitForStarted(10000));
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// A failed ASSERT here returns only from this helper. The calling test goes on and fails on what
// is missing.
void Write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(GuideEscape, MarkupCharactersBecomeEntities) {
    // "&amp;" is escaped again to "&amp;amp;": existing entities are not recognised. Apostrophes
    // become &#39;.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"I'm Calling (pic)", "I&#39;m Calling (pic)"},
        {"<b>&amp;\"", "&lt;b&gt;&amp;amp;&quot;"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guide::EscapeHtml(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(GuideEscape, SentencesMarkTheChatNameAndEscapeTheRest) {
    // Each "MyNick" is wrapped in <var>, and the text around it is escaped.
    EXPECT_EQ(guide::SentenceHtml(u"MyNick says <hi> & MyNick"),
              "<var>MyNick</var> says &lt;hi&gt; &amp; <var>MyNick</var>");
}

TEST(GuideMerge, PlaceholdersAreFilledAndUnknownOrMissingOnesRefused) {
    const QMap<QString, QString> values{{"A", "<i>1</i>"}, {"B", "2"}};
    const struct {
        const char* name;
        QString templ;
        QString page;  // when merged
        QString error; // when refused
    } cases[] = {
        {"both", "x @A@ y\n@B@@A@", "x <i>1</i> y\n2<i>1</i>", ""},
        {"unknown, named with its line", "one\ntwo @C@\n@A@", "", "line 2: unknown placeholder @C@"},
        {"required one missing", "only @B@", "", "the template never uses @A@"},
        {"lower case and lone @ are text", "mail@example.org @a@ @A@", "mail@example.org @a@ <i>1</i>", ""},
    };
    for (const auto& c : cases) {
        // Only "A" is required, so B may be left out of a template.
        const guide::MergeResult r = guide::Merge(c.templ, values, {"A"});
        // On success the error is empty; on refusal the page is empty.
        EXPECT_EQ(r.page, c.page) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

TEST(GuideFragments, EveryCatalogueTextAppearsEscapedInItsTable) {
    // Every catalogue word and sentence must appear in its table as EscapeHtml and SentenceHtml
    // render it.
    const QString words = guide::ShortcutWordsTable();
    for (const QuickChat::ShortcutWord& w : QuickChat::ShortcutWords()) {
        EXPECT_TRUE(words.contains("<kbd>" + guide::EscapeHtml(QString::fromLatin1(w.word)) + "</kbd>"))
            << w.word;
        EXPECT_TRUE(words.contains(guide::SentenceHtml(QString::fromLatin1(w.sentence)))) << w.word;
    }
    const QString lists = guide::QuickChatLists();
    for (int g = 0; g < QuickChat::GameNames().size(); ++g) {
        for (const QuickChat::Entry& e : QuickChat::Entries(g)) {
            EXPECT_TRUE(lists.contains("<td>" + guide::EscapeHtml(QString::fromLatin1(e.label)) + "</td>"))
                << e.label;
            EXPECT_TRUE(lists.contains(guide::SentenceHtml(QString::fromLatin1(e.message)))) << e.label;
        }
    }
    EXPECT_FALSE(lists.contains("I'm")) << "apostrophes are escaped";
}

TEST(GuideTool, WritesThePageFromATemplate) {
    QTemporaryDir dir;
    const QString templ = dir.filePath("page.html.in");
    const QString out = dir.filePath("page.html");
    // The template holds é as UTF-8 bytes. The expected page keeps it and puts the shortcut table
    // right after the first line.
    Write(templ, "<p>v@HARLUNE_VERSION@ \xC3\xA9</p>\n@SHORTCUT_WORDS@\n@QUICK_CHAT_LISTS@\n");
    const ToolRun r = Tool({templ, out});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString page = QString::fromUtf8(Read(out));
    EXPECT_TRUE(page.startsWith(QStringLiteral("<p>v1.0 \u00E9</p>\n<table"))) << page.left(80).toStdString();
    EXPECT_TRUE(page.contains(guide::ShortcutWordsTable()));
    EXPECT_TRUE(page.contains(guide::QuickChatLists()));
}

TEST(GuideTool, PrintsOneFragment) {
    // The fragment is printed on standard output with a trailing newline. An unknown name exits
    // with 1 and explains itself on standard error.
    const ToolRun r = Tool({"--fragment", "QUICK_CHAT_GAMES"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "General, Poker, Euchre and Spades\n");
    const ToolRun bad = Tool({"--fragment", "NOPE"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(bad.err.contains("no fragment named NOPE")) << bad.err.toStdString();
}

TEST(GuideTool, RefusesBadInputAndLeavesNoPage) {
    QTemporaryDir dir;
    const QString out = dir.filePath("page.html");
    Write(dir.filePath("unknown.in"), "@SHORTCUT_WORDS@ @QUICK_CHAT_LISTS@\n\n@NO_SUCH_TABLE@\n");
    Write(dir.filePath("missing.in"), "<p>no tables</p>\n");
    Write(dir.filePath("latin1.in"), "@SHORTCUT_WORDS@ @QUICK_CHAT_LISTS@ caf\xE9\n");
    Write(dir.filePath("good.in"), "@SHORTCUT_WORDS@ @QUICK_CHAT_LISTS@\n");
    // Bad input exits with 1 and a usage error exits with 2. Each error is matched as a substring
    // of standard error.
    const struct {
        const char* name;
        QStringList args;
        int exitCode;
        QString error;
    } cases[] = {
        {"template missing", {dir.filePath("none.in"), out}, 1, dir.filePath("none.in")},
        {"unknown placeholder",
         {dir.filePath("unknown.in"), out},
         1,
         "line 3: unknown placeholder @NO_SUCH_TABLE@"},
        {"tables missing",
         {dir.filePath("missing.in"), out},
         1,
         "never uses @SHORTCUT_WORDS@, @QUICK_CHAT_LISTS@"},
        {"not UTF-8", {dir.filePath("latin1.in"), out}, 1, "is not UTF-8 text"},
        {"template is a folder", {dir.path(), out}, 1, "cannot read"},
        {"output folder missing",
         {dir.filePath("good.in"), dir.filePath("no/such/page.html")},
         1,
         "cannot write"},
        {"no arguments", {}, 2, "usage:"},
        {"an unknown option", {"--frobnicate", out}, 2, "usage:"},
    };
    for (const auto& c : cases) {
        const ToolRun r = Tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        EXPECT_TRUE(r.err.contains(c.error)) << c.name << ": " << r.err.toStdString();
        // Every case writes to the same output path, so a page left behind by one case would also
        // fail the cases after it.
        EXPECT_FALSE(QFileInfo::exists(out)) << c.name;
    }
}

} // namespace
