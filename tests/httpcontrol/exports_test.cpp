// The shipped libwebling: its name for the loader carries the SOVERSION, and
// it exports the control's public API, every symbol under the library's own
// version node, and nothing of the engine or of the templates it instantiates.

#include "qtprint.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// The output of a binutils tool, or why there is none.
QString RunTool(const QString& program, const QStringList& arguments, QString* why) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        *why = program + QStringLiteral(" (binutils) is not installed");
        return {};
    }
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *why = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

struct Symbol {
    QString name;
    QString version;
};

// "nm -D --defined-only -C": address, type, then the demangled name with
// "@@NODE" when it is versioned. The node itself is listed as an absolute
// symbol of its own.
std::vector<Symbol> ExportedSymbols(QString* why) {
    const QString out = RunTool(QStringLiteral("nm"),
                                {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral("-C"),
                                 QStringLiteral(WEBLING_LIBRARY_FILE)},
                                why);
    std::vector<Symbol> symbols;
    static const QRegularExpression line(QStringLiteral("^[0-9a-fA-F]+ (\\S) (.+)$"));
    for (const QString& text : out.split(u'\n', Qt::SkipEmptyParts)) {
        const auto match = line.match(text);
        if (!match.hasMatch() || match.captured(1) == QStringLiteral("A"))
            continue;
        const QString full = match.captured(2);
        const qsizetype at = full.lastIndexOf(QStringLiteral("@@"));
        symbols.push_back(at < 0 ? Symbol{full, QString()} : Symbol{full.left(at), full.mid(at + 2)});
    }
    return symbols;
}

const QStringList kPublicPrefixes = {
    QStringLiteral("DavaDuvezi::"),
    QStringLiteral("typeinfo for DavaDuvezi::"),
    QStringLiteral("typeinfo name for DavaDuvezi::"),
    QStringLiteral("vtable for DavaDuvezi::"),
    QStringLiteral("CreateHttpControl("),
    // Texts of the control are Windows-1252, one character per byte; ansi.h
    // gives a user the bytes back.
    QStringLiteral("webling::FromAnsi("),
    QStringLiteral("webling::ToAnsi("),
};

TEST(WeblingExports, OnlyThePublicApiUnderItsVersionNode) {
    QString why;
    const std::vector<Symbol> symbols = ExportedSymbols(&why);
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    ASSERT_FALSE(symbols.empty());
    QStringList names;
    for (const Symbol& symbol : symbols) {
        names.append(symbol.name);
        const bool isPublic =
            std::any_of(kPublicPrefixes.begin(), kPublicPrefixes.end(),
                        [&](const QString& prefix) { return symbol.name.startsWith(prefix); });
        EXPECT_TRUE(isPublic) << "exported but not public: " << symbol.name.toStdString();
        EXPECT_FALSE(symbol.name.contains(QStringLiteral("HttpPrivate"))) << symbol.name.toStdString();
        EXPECT_EQ(symbol.version, QStringLiteral(WEBLING_VERSION_NODE)) << symbol.name.toStdString();
    }
    // What the program and webling-fetch call.
    for (const char* needed :
         {"CreateHttpControl(QString const&)", "DavaDuvezi::DllRegisterServer()",
          "DavaDuvezi::DllUnregisterServer()", "DavaDuvezi::DllCanUnloadNow()",
          "DavaDuvezi::Http::GetIDOfName(QString const&)", "DavaDuvezi::Http::staticMetaObject",
          "DavaDuvezi::Http::Http(QObject*)", "typeinfo for DavaDuvezi::HttpEvents",
          "vtable for DavaDuvezi::HttpEvents", "DavaDuvezi::PropertyBag::Names() const"}) {
        EXPECT_TRUE(names.contains(QString::fromLatin1(needed))) << needed;
    }
    for (const char* prefix : {"DavaDuvezi::Http::OpenUrl(", "DavaDuvezi::Http::Invoke(",
                               "DavaDuvezi::DllGetClassObject(", "webling::ToAnsi("}) {
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const QString& name) {
            return name.startsWith(QLatin1String(prefix));
        })) << prefix;
    }
}

TEST(WeblingExports, LoaderNameCarriesTheSoversion) {
    QString why;
    const QString out = RunTool(QStringLiteral("readelf"),
                                {QStringLiteral("-d"), QStringLiteral(WEBLING_LIBRARY_FILE)}, &why);
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    static const QRegularExpression soname(QStringLiteral("\\(SONAME\\)\\s+Library soname: \\[([^\\]]+)\\]"));
    const auto match = soname.match(out);
    ASSERT_TRUE(match.hasMatch()) << out.toStdString();
    EXPECT_EQ(match.captured(1), QStringLiteral(WEBLING_SONAME));
    EXPECT_TRUE(match.captured(1).startsWith(QStringLiteral("libwebling.so.")));
}

} // namespace
