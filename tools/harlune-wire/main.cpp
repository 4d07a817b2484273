// harlune-wire: looks inside captured session streams and card payloads.
#include "tapecommand.h"
#include "wirecommands.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>

#include <cstdio>

namespace {

// Prints to stderr and returns 2, the status main returns for any command line it does not accept.
int Usage() {
    std::fputs("usage:\n"
               "  harlune-wire split [STREAM]          list the messages of a captured byte stream\n"
               "  harlune-wire topng PAYLOAD OUT.png   draw a card payload or PIX message as a PNG\n"
               "  harlune-wire frompng IN.png OUT [--frame]\n"
               "                                       encode a picture as a card payload (or PIX message)\n"
               "  harlune-wire tape FILE               list a session tape: TIME_MS DIR COMMAND BYTES\n"
               "STREAM and PAYLOAD may be '-' for standard input.\n",
               stderr);
    return 2;
}

// Fills *out with the whole of a file, or of standard input when the name is "-". On failure it
// prints the reason and leaves *out unchanged.
bool ReadAll(const QString& name, QByteArray* out) {
    QFile f;
    // The comma operator sets the file name first, then opens the file.
    const bool ok =
        name == "-" ? f.open(stdin, QIODevice::ReadOnly) : (f.setFileName(name), f.open(QIODevice::ReadOnly));
    if (!ok) {
        std::fprintf(stderr, "harlune-wire: cannot read %s: %s\n", qPrintable(name),
                     qPrintable(f.errorString()));
        return false;
    }
    *out = f.readAll();
    return true;
}

} // namespace

// Dispatches on the first argument. Each command checks its exact argument count, and any other
// shape falls through to Usage. Failures to read, decode or write return 1.
int main(int argc, char** argv) {
    // Image plugins need an application object, but no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return Usage();
    const QString command = args[1];

    // With no STREAM argument, split reads standard input.
    if (command == "split" && args.size() <= 3) {
        QByteArray stream;
        if (!ReadAll(args.size() == 3 ? args[2] : "-", &stream))
            return 1;
        const QByteArray text = wirecmd::DescribeStream(stream);
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        return 0;
    }
    if (command == "tape" && args.size() == 3) {
        // The tool says itself where a tape ends; the reader's log lines would repeat it.
        QLoggingCategory::setFilterRules(QStringLiteral("harlune.session.info=false"));
        const wirecmd::TapeListing listing = wirecmd::DescribeTape(args[2]);
        std::fwrite(listing.out.constData(), 1, static_cast<size_t>(listing.out.size()), stdout);
        // The listing is written even when an error ends it, so the messages before the error
        // still appear.
        if (!listing.error.isEmpty())
            std::fprintf(stderr, "harlune-wire: %s: %s\n", qPrintable(args[2]), qPrintable(listing.error));
        // The exit status comes from the listing itself rather than being fixed here.
        return listing.status;
    }
    if (command == "topng" && args.size() == 4) {
        QByteArray payload;
        if (!ReadAll(args[2], &payload))
            return 1;
        QString error;
        const auto image = wirecmd::PayloadToImage(payload, &error);
        // No value at all means decoding failed and the error text says why. A value holding a
        // null picture is a separate case.
        if (!image) {
            std::fprintf(stderr, "harlune-wire: %s\n", qPrintable(error));
            return 1;
        }
        if (image->isNull()) {
            std::fprintf(stderr, "harlune-wire: the payload holds an empty picture; nothing written\n");
            return 1;
        }
        if (!image->save(args[3], "PNG")) {
            std::fprintf(stderr, "harlune-wire: cannot write %s\n", qPrintable(args[3]));
            return 1;
        }
        return 0;
    }
    if (command == "frompng" && (args.size() == 4 || (args.size() == 5 && args[4] == "--frame"))) {
        QImage image;
        if (!image.load(args[2])) {
            std::fprintf(stderr, "harlune-wire: cannot read a picture from %s\n", qPrintable(args[2]));
            return 1;
        }
        QString error;
        // The flag is true only with --frame, since the condition above admits five arguments only
        // then. An empty result counts as failure.
        const QByteArray payload = wirecmd::ImageToPayload(image, args.size() == 5, &error);
        if (payload.isEmpty()) {
            std::fprintf(stderr, "harlune-wire: %s\n", qPrintable(error));
            return 1;
        }
        QFile out(args[3]);
        // A short write counts as a failure, as does a failed open.
        if (!out.open(QIODevice::WriteOnly) || out.write(payload) != payload.size()) {
            std::fprintf(stderr, "harlune-wire: cannot write %s\n", qPrintable(args[3]));
            return 1;
        }
        return 0;
    }
    return Usage();
}
