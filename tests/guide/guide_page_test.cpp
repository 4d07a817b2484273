// The user guide as an installed tree holds it: the page, its pictures, every
// link resolving, and the chat tables exactly as the program has them.
#include "guide_install.h"

#include "chat/quickchat.h"
#include "httpcontrol/qtprint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <gtest/gtest.h>

#include <vector>

namespace {

// One installation for every test of this file: installing is the slow part.
class InstalledGuide : public ::testing::Test {
protected:
    // A failed installation is stored rather than asserted here. SetUp then fails every test with
    // cmake's output.
    static void SetUpTestSuite() {
        // The directory is on the heap so TearDownTestSuite can delete it, and the whole installed
        // tree with it, after the last test.
        dir_ = new QTemporaryDir();
        ASSERT_TRUE(dir_->isValid());
        prefix_ = dir_->filePath(QStringLiteral("prefix"));
        installError_ = InstallBuildTree(prefix_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Each test stops here with the install error, instead of failing later on files that are
    // missing.
    void SetUp() override { ASSERT_TRUE(installError_.isEmpty()) << installError_.toStdString(); }

    static QString Folder() { return InstalledGuideFolder(prefix_); }
    static QString PagePath() { return Folder() + QStringLiteral("user-guide.html"); }
    static QByteArray PageBytes() {
        QFile f(PagePath());
        // A missing or unreadable page gives empty bytes. Callers assert on that or fail their
        // later checks.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static inline QTemporaryDir* dir_ = nullptr;
    static inline QString prefix_;
    static inline QString installError_;
};

// The cursor selects from the cell's first position to its last. selectedText separates paragraphs
// with U+2029, so a two-paragraph cell "a", "b" comes back as "a\nb".
QString CellText(QTextTable* table, int row, int column) {
    const QTextTableCell cell = table->cellAt(row, column);
    QTextCursor c = cell.firstCursorPosition();
    c.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
    return c.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

// The nearest text before the table that is not empty: its heading.
QString TextBefore(const QTextDocument& doc, QTextTable* table) {
    // The search starts at the block before the table's first position and walks backwards past
    // blank blocks. It returns an empty string when nothing precedes the table.
    for (QTextBlock b = doc.findBlock(table->firstPosition()).previous(); b.isValid(); b = b.previous()) {
        if (!b.text().trimmed().isEmpty())
            return b.text().trimmed();
    }
    return QString();
}

std::vector<QTextTable*> Tables(const QTextDocument& doc) {
    std::vector<QTextTable*> tables;
    // Only direct children of the root frame are searched, so a table nested inside another frame
    // or table is not returned.
    for (QTextFrame* f : doc.rootFrame()->childFrames()) {
        if (auto* t = qobject_cast<QTextTable*>(f))
            tables.push_back(t);
    }
    return tables;
}

// The column count must match exactly, and row 0's trimmed cell texts must equal the names in
// order.
bool HeaderIs(QTextTable* table, const QStringList& columns) {
    if (table->columns() != columns.size())
        return false;
    for (int c = 0; c < columns.size(); ++c) {
        if (CellText(table, 0, c).trimmed() != columns[c])
            return false;
    }
    return true;
}

TEST_F(InstalledGuide, PageAndPicturesAreInstalledAndNextToTheProgram) {
    const QByteArray page = PageBytes();
    ASSERT_FALSE(page.isEmpty()) << PagePath().toStdString();
    // The copy in the build tree is what the program finds next to itself.
    QFile staged(QStringLiteral(HARLUNE_BUILD_DIR "/bin/user-guide.html"));
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly)) << "no guide next to the program in the build tree";
    EXPECT_EQ(staged.readAll(), page);

    // If HARLUNE_SOURCE_DIR is unset, the path becomes "/data/guide", nothing is found, and the
    // count check below fails.
    const QDir sources(qEnvironmentVariable("HARLUNE_SOURCE_DIR") + QStringLiteral("/data/guide"));
    const QStringList pictures = sources.entryList({QStringLiteral("*.png")}, QDir::Files);
    ASSERT_GE(pictures.size(), 4) << "connect screen, connecting panel, chat with cards, target window";
    for (const QString& name : pictures) {
        const QString installed = Folder() + QStringLiteral("guide/") + name;
        // QImage is null both for a missing file and for one that is not a decodable picture, so
        // this single check covers both.
        EXPECT_FALSE(QImage(installed).isNull())
            << "not installed or no picture: " << installed.toStdString();
        EXPECT_TRUE(QFileInfo(QStringLiteral(HARLUNE_BUILD_DIR "/bin/guide/") + name).isFile())
            << "not next to the program: " << name.toStdString();
        // The page must name each picture exactly as src="guide/<name>" in double quotes.
        EXPECT_TRUE(page.contains("src=\"guide/" + name.toUtf8() + '"'))
            << "the page never shows " << name.toStdString();
    }
    // The template is built into the page, never shipped as it is.
    EXPECT_FALSE(QFileInfo::exists(Folder() + QStringLiteral("user-guide.html.in")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral(HARLUNE_BUILD_DIR "/bin/user-guide.html.in")));
}

TEST_F(InstalledGuide, EveryLinkAndPictureResolvesAndNothingComesFromOutside) {
    const QByteArray bytes = PageBytes();
    const QString page = QString::fromUtf8(bytes);
    // fromUtf8 turns invalid sequences into U+FFFD, so re-encoding gives back the same bytes only
    // when the file was valid UTF-8.
    ASSERT_EQ(page.toUtf8(), bytes) << "the page is not UTF-8";
    EXPECT_TRUE(page.contains(QStringLiteral("<meta charset=\"utf-8\">")));
    EXPECT_FALSE(page.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
    // Upper-case names between @ signs have the shape of template placeholders. Lower-case ones do
    // not, so they are not flagged.
    EXPECT_FALSE(page.contains(QRegularExpression(QStringLiteral("@[A-Z][A-Z0-9_]*@"))))
        << "a placeholder was left in the page";
    EXPECT_FALSE(page.contains(QRegularExpression(QStringLiteral("url\\s*\\("))))
        << "style sheets load nothing";

    // Only double-quoted src and href values are captured: group 1 is the attribute, group 2 the
    // target.
    static const QRegularExpression reference(QStringLiteral("\\b(src|href)\\s*=\\s*\"([^\"]*)\""));
    int images = 0;
    int anchors = 0;
    for (const QRegularExpressionMatch& m : reference.globalMatch(page)) {
        const QString kind = m.captured(1);
        const QString target = m.captured(2);
        SCOPED_TRACE(QString(kind + QStringLiteral("=") + target).toStdString());
        ASSERT_FALSE(target.isEmpty());
        // Any colon counts as a scheme (http:, file:, data:), and a leading "//" is a
        // host-relative reference.
        EXPECT_FALSE(target.contains(QStringLiteral(":")) || target.startsWith(QStringLiteral("//")))
            << "the page reaches outside its folder";
        // A fragment link passes only if the literal text id="<name>" appears somewhere in the
        // page.
        if (target.startsWith(QLatin1Char('#'))) {
            ++anchors;
            EXPECT_TRUE(page.contains(QStringLiteral("id=\"") + target.mid(1) + QLatin1Char('"')))
                << "no element with that id";
            continue;
        }
        // cleanPath resolves "..": "guide/../../x.png" becomes ".../share/x.png", which fails the
        // prefix check below.
        const QString path = QDir::cleanPath(Folder() + target);
        EXPECT_TRUE(path.startsWith(Folder())) << "leaves the guide's folder";
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
        if (kind == QLatin1String("src")) {
            ++images;
            EXPECT_FALSE(QImage(path).isNull()) << "not a picture: " << path.toStdString();
        }
    }
    EXPECT_GE(images, 4);
    EXPECT_GE(anchors, 11) << "the contents link every section";
}

TEST_F(InstalledGuide, ShortcutTableIsTheProgramsOwnInItsOrder) {
    QTextDocument doc;
    // Qt's rich-text parser turns the HTML into a document, so the tables are compared as rendered
    // cell text rather than as markup.
    doc.setHtml(QString::fromUtf8(PageBytes()));
    QTextTable* words = nullptr;
    // If several tables carry this header, the last one is used.
    for (QTextTable* t : Tables(doc)) {
        if (HeaderIs(t,
                     {QStringLiteral("Type"), QStringLiteral("Sends"), QStringLiteral("Quick-chat entry")}))
            words = t;
    }
    ASSERT_NE(words, nullptr) << "no shortcut-word table";
    const auto table = QuickChat::ShortcutWords();
    // The header row is not counted: document row i + 1 holds catalogue entry i.
    ASSERT_EQ(words->rows() - 1, static_cast<int>(table.size()));
    for (int i = 0; i < static_cast<int>(table.size()); ++i) {
        EXPECT_EQ(CellText(words, i + 1, 0), QString::fromLatin1(table[i].word)) << "row " << i + 1;
        EXPECT_EQ(CellText(words, i + 1, 1), QString::fromLatin1(table[i].sentence)) << "row " << i + 1;
    }
    // A word whose list entry says it differently shows both texts.
    int differing = 0;
    for (int i = 0; i < words->rows() - 1; ++i) {
        // Only a row whose third cell carries this phrase counts as differing. Exactly five are
        // expected.
        if (CellText(words, i + 1, 2).contains(QStringLiteral("the list entry sends: ")))
            ++differing;
    }
    EXPECT_EQ(differing, 5) << "psa, psf, pssp, pia and pif";
}

TEST_F(InstalledGuide, QuickChatListsAreTheProgramsOwnGameByGame) {
    QTextDocument doc;
    doc.setHtml(QString::fromUtf8(PageBytes()));
    std::vector<QTextTable*> lists;
    for (QTextTable* t : Tables(doc)) {
        if (HeaderIs(t, {QStringLiteral("Entry in the list"), QStringLiteral("Sends")}))
            lists.push_back(t);
    }
    const QStringList games = QuickChat::GameNames();
    // Tables and games are paired by position, so table g must describe game g.
    ASSERT_EQ(static_cast<int>(lists.size()), games.size());
    for (int g = 0; g < games.size(); ++g) {
        SCOPED_TRACE(games[g].toStdString());
        // The nearest non-empty text before each table must be that game's name, e.g. its heading.
        EXPECT_EQ(TextBefore(doc, lists[g]), games[g]);
        const auto entries = QuickChat::Entries(g);
        ASSERT_EQ(lists[g]->rows() - 1, static_cast<int>(entries.size()));
        for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
            EXPECT_EQ(CellText(lists[g], i + 1, 0), QString::fromLatin1(entries[i].label)) << "row " << i + 1;
            EXPECT_EQ(CellText(lists[g], i + 1, 1), QString::fromLatin1(entries[i].message))
                << "row " << i + 1;
        }
    }
    const QString text = doc.toPlainText();
    // The header is trimmed because the document's plain text does not keep its surrounding
    // whitespace.
    EXPECT_TRUE(text.contains(QString::fromLatin1(QuickChat::kHeader).trimmed()))
        << "the list's header is named";
    EXPECT_TRUE(text.contains(QStringLiteral("MyNick in the sentences stands for your chat name")))
        << "the page says what MyNick means";
}

} // namespace
