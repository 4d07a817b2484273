/*
 * Checks the two reference viewers, frmPoker and frmSNG, which share the ReferenceViewer base.
 * Each is opened with ShowOnce, which hands back the same window while one is loaded, and Instance
 * reports it. A viewer reads its document from the program's folder only when its window loads. If
 * the file is missing, not RTF, a folder or too large, it shows a short message instead. The
 * fixture deletes both documents before and after every test, and TearDown unloads the viewers and
 * delivers pending deletions, so each test starts with no viewer window and no document.
 */
#include "shell/frmreference.h"
#include "util/uistyle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace {

// The test binary lives in a folder of its own, which stands in for the
// program's folder: the viewers read their documents from there.
QString ProgramFolder() {
    // The trailing slash lets callers append a bare file name.
    return QCoreApplication::applicationDirPath() + u'/';
}

// A closed window still counts here until its deferred deletion has been delivered, so the tests
// flush DeferredDelete events before counting.
int LoadedWindowsNamed(const QString& name) {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name)
            ++n;
    return n;
}

// Takes the common base, so both frmPoker and frmSNG can be passed in.
QString Shown(const ReferenceViewer* v) {
    return v->rtbStrength->toPlainText();
}

class ReferenceViewers : public ::testing::Test {
protected:
    // A document left behind by an earlier run would otherwise be found by the tests that expect
    // it to be missing.
    void SetUp() override {
        for (const char* name : {"handstrength.rtf", "aosng.dll"})
            Remove(QLatin1String(name));
    }
    void TearDown() override {
        // Unloading first and then delivering deferred deletions leaves no top-level viewer for
        // the next test's window counts to pick up.
        UnloadReferenceViewers();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (const char* name : {"handstrength.rtf", "aosng.dll"})
            Remove(QLatin1String(name));
    }

    static void Remove(const QString& name) {
        const QString path = ProgramFolder() + name;
        // The path may be a file or, after UnreadableDocumentsShowAMessage, a folder, so both
        // removals are tried and whichever does not apply is left to fail.
        QDir(path).removeRecursively();
        QFile::remove(path);
    }
    static void Write(const QString& name, const QByteArray& data) {
        QFile file(ProgramFolder() + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // An ASSERT inside a helper returns only from the helper, so the calling test carries on
        // after a failed write.
        ASSERT_EQ(file.write(data), data.size());
    }
    static void Ship(const QString& name) {
        // HARLUNE_SOURCE_DIR must name the source tree. QFile::copy does not overwrite an existing
        // file, and that is why SetUp removes the target first.
        const QString source = qEnvironmentVariable("HARLUNE_SOURCE_DIR") + u"/data/"_qs + name;
        ASSERT_TRUE(QFile::copy(source, ProgramFolder() + name)) << source.toStdString();
    }
    // Closes the way the title bar's close button does.
    static void CloseByUser(QWidget* w) {
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(ReferenceViewers, ChartOpensOnceWithTheShippedDocument) {
    Ship(u"handstrength.rtf"_qs);
    frmPoker* first = frmPoker::ShowOnce();
    // A second ShowOnce must return the window that is already open, not build another one.
    frmPoker* second = frmPoker::ShowOnce(); // F9 twice
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(frmPoker::Instance(), first);
    EXPECT_EQ(LoadedWindowsNamed(u"frmPoker"_qs), 1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));

    EXPECT_EQ(first->windowTitle(), u"5 Card Poker Hand Strength"_qs);
    EXPECT_EQ(first->size(), QSize(TwipsToPixelsX(nullptr, 6975), TwipsToPixelsY(nullptr, 4080)));
    // A minimum equal to the maximum means the user cannot resize the chart.
    EXPECT_EQ(first->minimumSize(), first->maximumSize());
    EXPECT_FALSE(first->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(first->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(first->rtbStrength->objectName(), u"rtbStrength"_qs);
    EXPECT_TRUE(first->rtbStrength->isReadOnly());
    // The text box fills the whole client area of the window.
    EXPECT_EQ(first->rtbStrength->geometry(), first->rect());

    EXPECT_TRUE(first->DocumentLoaded());
    EXPECT_EQ(first->DocumentPath(), ProgramFolder() + u"handstrength.rtf"_qs);
    EXPECT_TRUE(Shown(first).contains(u"Royal Flush"_qs));
    EXPECT_TRUE(Shown(first).contains(u"1,302,540"_qs));
}

TEST_F(ReferenceViewers, ArticleOpensOnceWithTheShippedDocument) {
    Ship(u"aosng.dll"_qs);
    frmSNG* first = frmSNG::ShowOnce();
    EXPECT_EQ(frmSNG::ShowOnce(), first); // F11 twice
    EXPECT_EQ(LoadedWindowsNamed(u"frmSNG"_qs), 1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));

    EXPECT_EQ(first->windowTitle(), u"The Art of Sit & Go War"_qs);
    EXPECT_EQ(first->size(), QSize(TwipsToPixelsX(nullptr, 10335), TwipsToPixelsY(nullptr, 5775)));
    EXPECT_EQ(first->minimumSize(), first->maximumSize());
    EXPECT_TRUE(first->rtbStrength->isReadOnly());
    EXPECT_TRUE(first->DocumentLoaded());
    EXPECT_TRUE(Shown(first).contains(u"The bubble"_qs));
    // A scroll range above zero shows that the article is taller than the fixed window.
    EXPECT_TRUE(first->rtbStrength->verticalScrollBar()->maximum() > 0); // several pages
}

TEST_F(ReferenceViewers, ViewersCarryTheProgramsIcon) {
    Ship(u"handstrength.rtf"_qs);
    Ship(u"aosng.dll"_qs);
    // The icon is set before the viewers are created, as it is at start-up, and each new viewer
    // must pick it up.
    SetProgramIcon(); // what start-up does once for every window
    EXPECT_FALSE(frmPoker::ShowOnce()->windowIcon().isNull());
    EXPECT_FALSE(frmSNG::ShowOnce()->windowIcon().isNull());
}

TEST_F(ReferenceViewers, BothViewersOpenTogether) {
    Ship(u"handstrength.rtf"_qs);
    Ship(u"aosng.dll"_qs);
    frmPoker* chart = frmPoker::ShowOnce();
    frmSNG* article = frmSNG::ShowOnce();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chart));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(article));
    EXPECT_TRUE(chart->isVisible());
    EXPECT_TRUE(article->isVisible());
    EXPECT_NE(static_cast<QWidget*>(chart), static_cast<QWidget*>(article));
    EXPECT_TRUE(chart->DocumentLoaded());
    EXPECT_TRUE(article->DocumentLoaded());
}

TEST_F(ReferenceViewers, DocumentIsReadOnlyWhenTheWindowLoads) {
    Write(u"handstrength.rtf"_qs, "{\\rtf1 first version}");
    frmPoker* chart = frmPoker::ShowOnce();
    EXPECT_EQ(Shown(chart), u"first version"_qs);

    Write(u"handstrength.rtf"_qs, "{\\rtf1 second version}");
    // Rewriting the file while the chart is open changes nothing, because the document was read
    // only once, when the window loaded.
    EXPECT_EQ(frmPoker::ShowOnce(), chart);
    EXPECT_EQ(Shown(chart), u"first version"_qs);

    chart->close();
    // close clears the instance at once, even though Qt deletes the widget later.
    EXPECT_EQ(frmPoker::Instance(), nullptr); // gone at once, before Qt deletes it
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(LoadedWindowsNamed(u"frmPoker"_qs), 0);

    frmPoker* reopened = frmPoker::ShowOnce();
    EXPECT_EQ(Shown(reopened), u"second version"_qs);
    EXPECT_EQ(LoadedWindowsNamed(u"frmPoker"_qs), 1);
}

TEST_F(ReferenceViewers, ShowingAgainRightAfterCloseLoadsANewWindow) {
    Write(u"aosng.dll"_qs, "{\\rtf1 one}");
    frmSNG* article = frmSNG::ShowOnce();
    // The old window still exists here, and ShowOnce must not hand it back.
    article->close(); // deletion still pending
    Write(u"aosng.dll"_qs, "{\\rtf1 two}");
    frmSNG* again = frmSNG::ShowOnce();
    EXPECT_EQ(Shown(again), u"two"_qs);
    EXPECT_TRUE(again->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(LoadedWindowsNamed(u"frmSNG"_qs), 1);
    EXPECT_EQ(frmSNG::Instance(), again);
}

TEST_F(ReferenceViewers, MissingDocumentShowsAShortMessage) {
    frmPoker* chart = frmPoker::ShowOnce();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chart));
    EXPECT_FALSE(chart->DocumentLoaded());
    EXPECT_TRUE(Shown(chart).contains(u"\"handstrength.rtf\" was not found"_qs))
        << Shown(chart).toStdString();
    // The message stays short instead of showing the file's content or a long report.
    EXPECT_LT(Shown(chart).size(), 300);

    frmSNG* article = frmSNG::ShowOnce();
    EXPECT_FALSE(article->DocumentLoaded());
    EXPECT_TRUE(Shown(article).contains(u"\"aosng.dll\" was not found"_qs));
}

TEST_F(ReferenceViewers, UnreadableDocumentsShowAMessage) {
    Write(u"handstrength.rtf"_qs, "plain words, not RTF");
    frmPoker* chart = frmPoker::ShowOnce();
    EXPECT_FALSE(chart->DocumentLoaded());
    EXPECT_TRUE(Shown(chart).contains(u"not in RTF format"_qs)) << Shown(chart).toStdString();

    // A folder in the document's place must neither block nor be shown as text.
    ASSERT_TRUE(QDir(ProgramFolder()).mkdir(u"aosng.dll"_qs));
    frmSNG* article = frmSNG::ShowOnce();
    EXPECT_FALSE(article->DocumentLoaded());
    EXPECT_TRUE(Shown(article).contains(u"is not a document"_qs)) << Shown(article).toStdString();
}

TEST_F(ReferenceViewers, OversizedDocumentIsNotLaidOut) {
    QByteArray huge = "{\\rtf1 ";
    // About 3 MiB of plain text inside a valid RTF group, so the refusal comes from the size alone
    // and not from the format.
    huge += QByteArray(3 * 1024 * 1024, 'x');
    huge += '}';
    Write(u"aosng.dll"_qs, huge);
    frmSNG* article = frmSNG::ShowOnce();
    EXPECT_FALSE(article->DocumentLoaded());
    EXPECT_TRUE(Shown(article).contains(u"too large"_qs)) << Shown(article).left(200).toStdString();
}

TEST_F(ReferenceViewers, UnloadDiscardsBoth) {
    frmPoker::ShowOnce();
    frmSNG::ShowOnce();
    // The windows go away without a DeferredDelete flush, so unloading deletes them at once.
    UnloadReferenceViewers();
    EXPECT_EQ(frmPoker::Instance(), nullptr);
    EXPECT_EQ(frmSNG::Instance(), nullptr);
    EXPECT_EQ(LoadedWindowsNamed(u"frmPoker"_qs), 0);
    EXPECT_EQ(LoadedWindowsNamed(u"frmSNG"_qs), 0);
}

} // namespace
