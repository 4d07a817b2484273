// webling-fetch: fetches one URL with the Http control and prints every event
// on its own line as it is raised.
//
//   webling-fetch [--referer TEXT] [--post DATA] [--timeout N] [--proxy-port N]
//                 [--user-agent TEXT] [--wait MS] [--trace] URL
//
// Lines: "Action N DESCRIPTION", "Progress PERCENT TOTAL", "LogAddition TEXT",
// "GotCookie TEXT", "FileLoaded SIZE CONTENT", "Error N DESCRIPTION". Texts
// are written as their Windows-1252 bytes: 0x20 to 0x7E as they are except
// the backslash ("\\"), every other byte as "\xhh".
//
// Exit status: 0 after FileLoaded, 1 after an Error (or a call the control
// refuses), 2 when --wait runs out first, 3 for a bad command line.

#include "httpcontrol/ansi.h"
#include "httpcontrol/webling.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <limits>
#include <optional>

namespace {

// These values become the process exit status, either returned directly or passed to
// QCoreApplication::exit.
enum ExitCode { kLoaded = 0, kFailed = 1, kWaitedOut = 2, kUsage = 3 };

QByteArray Escape(const QString& text) {
    static const char kHex[] = "0123456789abcdef";
    const QByteArray bytes = webling::ToAnsi(text);
    QByteArray out;
    out.reserve(bytes.size());
    // Example: "Tab\é" gives the bytes T, a, b, 0x5C and 0xE9, which are written as "Tab\\\xe9".
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c <= 0x7E) {
            out += char(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

void PrintLine(const QByteArray& line) {
    // Writes by size, so a zero byte cannot cut the line short.
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    // Each event is visible as soon as it is raised, also through a pipe.
    std::fflush(stdout);
}

void Complain(const QString& text) {
    std::fprintf(stderr, "webling-fetch: %s\n", text.toLocal8Bit().constData());
}

class Printer : public HttpEvents {
public:
    // -1 means no final event yet; End sets the code only once.
    int exitCode = -1;

    void FileLoaded(QString& FileContent, qint32& FileSize) override {
        PrintLine("FileLoaded " + QByteArray::number(FileSize) + ' ' + Escape(FileContent));
        End(kLoaded);
    }
    void Progress(qint32& Percent, qint32& Total) override {
        PrintLine("Progress " + QByteArray::number(Percent) + ' ' + QByteArray::number(Total));
    }
    void Action(qint16& ActionNumber, QString& Description) override {
        PrintLine("Action " + QByteArray::number(ActionNumber) + ' ' + Escape(Description));
    }
    void Error(qint16& ErrorNumber, QString& Description) override {
        PrintLine("Error " + QByteArray::number(ErrorNumber) + ' ' + Escape(Description));
        End(kFailed);
    }
    void LogAddition(QString& ads) override { PrintLine("LogAddition " + Escape(ads)); }
    void GotCookie(QString& Content) override { PrintLine("GotCookie " + Escape(Content)); }

    void End(int code) {
        // Only the first final event counts: a later Error, or the --wait timer firing after
        // FileLoaded, changes neither the exit code nor the loop.
        if (exitCode >= 0)
            return;
        exitCode = code;
        QCoreApplication::exit(code);
    }
};

std::optional<int> ParseNumber(const QString& text, int low, int high) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // Text that is not a number and numbers outside low..high both give nullopt.
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("webling-fetch"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Fetches URL with the Webling Http control and prints every event on its own line.\n"
                       "Exit status: 0 after FileLoaded, 1 after an Error, 2 when --wait runs out, 3 for a "
                       "bad command line."));
    parser.addHelpOption();
    const QCommandLineOption referer(QStringLiteral("referer"), QStringLiteral("Referer line to send."),
                                     QStringLiteral("TEXT"));
    const QCommandLineOption post(QStringLiteral("post"), QStringLiteral("Send a POST with this body."),
                                  QStringLiteral("DATA"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("The control's Timeout in seconds (0 = none; above 32 the "
                       "control refuses the call)."),
        QStringLiteral("N"));
    const QCommandLineOption proxyPort(
        QStringLiteral("proxy-port"),
        QStringLiteral("The control's ProxyPort: above 0, the port of a URL that "
                       "names none."),
        QStringLiteral("N"));
    const QCommandLineOption userAgent(QStringLiteral("user-agent"), QStringLiteral("User-Agent to send."),
                                       QStringLiteral("TEXT"));
    const QCommandLineOption wait(QStringLiteral("wait"),
                                  QStringLiteral("Give up after this many milliseconds (default 30000)."),
                                  QStringLiteral("MS"), QStringLiteral("30000"));
    const QCommandLineOption trace(QStringLiteral("trace"),
                                   QStringLiteral("Print the control's trace to standard error at the end."));
    parser.addOptions({referer, post, timeout, proxyPort, userAgent, wait, trace});
    parser.addPositionalArgument(QStringLiteral("URL"),
                                 QStringLiteral("The http:// or https:// URL to fetch."));

    if (!parser.parse(QCoreApplication::arguments())) {
        Complain(parser.errorText());
        return kUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.positionalArguments().size() != 1) {
        Complain(QStringLiteral("exactly one URL is needed (see --help)"));
        return kUsage;
    }
    const auto waitMs = ParseNumber(parser.value(wait), 1, std::numeric_limits<int>::max());
    // When the option is absent, the result is an optional that holds 0, so the test below checks
    // presence, not value, and 0 passes.
    const auto timeoutSeconds = parser.isSet(timeout) ? ParseNumber(parser.value(timeout), -32768, 32767) : 0;
    const auto port = parser.isSet(proxyPort) ? ParseNumber(parser.value(proxyPort), -32768, 32767) : 0;
    // Example: --timeout 40000 fails here with status 3, while --timeout 40 passes here and is
    // refused later by the control's status.
    if (!waitMs || !timeoutSeconds || !port) {
        Complain(
            QStringLiteral("--wait takes a positive number of milliseconds; --timeout and --proxy-port take "
                           "a number from -32768 to 32767"));
        return kUsage;
    }

    std::unique_ptr<Http> http = CreateHttpControl(QString::fromLatin1(DavaDuvezi::kProgId));
    // No control could be created, so nothing can be fetched and the result is status 1.
    if (!http) {
        Complain(QStringLiteral("the Http control is not registered"));
        return kFailed;
    }
    Printer printer;
    // Events can fire inside OpenUrl itself, so the printer must be attached before it.
    http->Advise(&printer);
    // The cast cannot truncate, because both values were checked against the qint16 range above.
    http->Timeout(qint16(*timeoutSeconds));
    http->ProxyPort(qint16(*port));
    if (parser.isSet(userAgent))
        http->SetUserAgent(parser.value(userAgent));

    // The timer can fire only inside app.exec; if a final event came first, End ignores this call
    // and the message is skipped.
    QTimer::singleShot(*waitMs, &app, [&] {
        if (printer.exitCode < 0)
            Complain(QStringLiteral("no final event within %1 ms").arg(*waitMs));
        printer.End(kWaitedOut);
    });

    DavaDuvezi::CallStatus status = DavaDuvezi::CallStatus::Ok;
    http->OpenUrl(parser.positionalArguments().constFirst(), parser.value(referer), parser.value(post),
                  &status);
    // Any status other than Ok is reported as a bad Timeout, and End stores status 1 so that the
    // event loop is never entered.
    if (status != DavaDuvezi::CallStatus::Ok) {
        Complain(QStringLiteral("the control refused the call: Timeout %1 gives no valid time-out interval "
                                "(0 to 32 seconds are allowed)")
                     .arg(*timeoutSeconds));
        printer.End(kFailed);
    }
    // The transfer may have ended inside OpenUrl (a refused URL).
    const int code = printer.exitCode >= 0 ? printer.exitCode : app.exec();
    // Printed after the loop, so the trace covers the whole transfer.
    if (parser.isSet(trace))
        std::fprintf(stderr, "%s\n", http->ViewTrace().toLocal8Bit().constData());
    // The printer is destroyed before the control, because it was declared after it, so the
    // control must not keep pointing at it.
    http->Unadvise(&printer);
    return code;
}
