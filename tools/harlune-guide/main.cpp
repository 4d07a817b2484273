// harlune-guide: writes the user guide from its hand-written page and the
// program's own chat tables, so the tables on the page are always the ones
// the program sends.
#include "guidepage.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace {

constexpr const char* kUsage =
    "usage: harlune-guide TEMPLATE OUTPUT      write the page, placeholders filled in\n"
    "       harlune-guide --fragment NAME      print one placeholder's HTML (names: --list)\n"
    "       harlune-guide --list               print the placeholder names\n";

int Fail(const QString& text) {
    std::fprintf(stderr, "harlune-guide: %s\n", qPrintable(text));
    return 1;
}

void Print(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QMap<QString, QString> fragments = guide::Fragments(QStringLiteral(HARLUNE_VERSION_TEXT));

    if (args.size() == 1 && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        Print(QString::fromLatin1(kUsage));
        return 0;
    }
    if (args.size() == 1 && args[0] == QLatin1String("--list")) {
        for (auto it = fragments.constBegin(); it != fragments.constEnd(); ++it)
            Print(it.key() + QLatin1Char('\n'));
        return 0;
    }
    if (args.size() == 2 && args[0] == QLatin1String("--fragment")) {
        const auto it = fragments.constFind(args[1]);
        if (it == fragments.constEnd())
            return Fail(QStringLiteral("no fragment named %1 (see --list)").arg(args[1]));
        Print(*it + QLatin1Char('\n'));
        return 0;
    }
    if (args.size() != 2 || args[0].startsWith(QLatin1Char('-')) || args[1].startsWith(QLatin1Char('-'))) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    QFile in(args[0]);
    if (!in.open(QIODevice::ReadOnly))
        return Fail(QStringLiteral("cannot read %1: %2").arg(args[0], in.errorString()));
    // A page is a few dozen kilobytes; anything near this is not a template.
    constexpr qint64 kMaxTemplateBytes = 4 * 1024 * 1024;
    if (in.size() > kMaxTemplateBytes)
        return Fail(QStringLiteral("%1 is %2 bytes; a template is far smaller").arg(args[0]).arg(in.size()));
    const QByteArray bytes = in.read(kMaxTemplateBytes + 1);
    QString templ = QString::fromUtf8(bytes);
    if (templ.toUtf8() != bytes)
        return Fail(QStringLiteral("%1 is not UTF-8 text").arg(args[0]));

    const guide::MergeResult merged = guide::Merge(templ, fragments, guide::RequiredPlaceholders());
    if (!merged.error.isEmpty())
        return Fail(args[0] + QStringLiteral(": ") + merged.error);

    // Written whole or not at all, so a failed build never leaves half a page.
    QSaveFile out(args[1]);
    if (!out.open(QIODevice::WriteOnly))
        return Fail(QStringLiteral("cannot write %1: %2").arg(args[1], out.errorString()));
    out.write(merged.page.toUtf8());
    if (!out.commit())
        return Fail(QStringLiteral("cannot write %1: %2").arg(args[1], out.errorString()));
    return 0;
}
