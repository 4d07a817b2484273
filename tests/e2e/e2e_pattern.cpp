// A window showing a known picture for the two-program test, and the check
// that a screenshot shows that picture as the card window draws it.
//   e2e_pattern show X Y W H
//   e2e_pattern check SHOT.png X Y W H [exact]   (X, Y: the card window's corner)
// A base-protocol partner sees the pattern's channels reduced; two copies of
// the program that offered Frame messages to each other see it exactly.
#include "session/cardcodec.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <cstdio>

namespace {

QRgb PatternAt(int x, int y) {
    // Bands that cover the reduction's thresholds and the marker bytes, and a
    // diagonal so that a swapped axis shows.
    static const QRgb bands[] = {qRgb(255, 255, 255), qRgb(0, 0, 0),       qRgb(255, 0, 0),
                                 qRgb(59, 60, 215),   qRgb(216, 100, 169), qRgb(153, 174, 30),
                                 qRgb(0, 200, 255),   qRgb(120, 120, 60)};
    if (x == y)
        return qRgb(255, 255, 0);
    return bands[(x / 12 + y / 20) % 8];
}

QImage Pattern(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, PatternAt(x, y));
    return img;
}

int Reduce(int v) {
    return cardcodec::Reduce(static_cast<std::uint8_t>(v));
}

} // namespace

int main(int argc, char** argv) {
    // Checking a screenshot needs no display.
    if (argc > 1 && QByteArray(argv[1]) == "check")
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() == 6 && a[1] == "show") {
        QLabel window;
        window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        window.setWindowTitle("e2e pattern");
        window.setPixmap(QPixmap::fromImage(Pattern(a[4].toInt(), a[5].toInt())));
        window.setGeometry(a[2].toInt(), a[3].toInt(), a[4].toInt(), a[5].toInt());
        window.show();
        return app.exec();
    }
    if ((a.size() == 7 || (a.size() == 8 && a[7] == "exact")) && a[1] == "check") {
        const bool exact = a.size() == 8;
        const auto shown = [exact](int v) { return exact ? v : Reduce(v); };
        const QImage shot = QImage(a[2]).convertToFormat(QImage::Format_RGB32);
        const int X = a[3].toInt(), Y = a[4].toInt(), w = a[5].toInt(), h = a[6].toInt();
        // The picture sits inside the window's small border; find where.
        for (int dy = 0; dy <= 4; ++dy) {
            for (int dx = 0; dx <= 4; ++dx) {
                int wrong = 0;
                for (int y = 0; y < h && wrong == 0; ++y) {
                    for (int x = 0; x < w; ++x) {
                        // The close marks cover the picture's top-right corner.
                        if (x >= w - 20 && y < 20)
                            continue;
                        const QRgb want = PatternAt(x, y), got = shot.pixel(X + dx + x, Y + dy + y);
                        if (qRed(got) != shown(qRed(want)) || qGreen(got) != shown(qGreen(want)) ||
                            qBlue(got) != shown(qBlue(want))) {
                            ++wrong;
                            break;
                        }
                    }
                }
                if (wrong == 0) {
                    std::printf("card window shows the %s pattern exactly (picture at +%d,+%d)\n",
                                exact ? "exact" : "reduced", dx, dy);
                    return 0;
                }
            }
        }
        std::printf("card window at %d,%d does not show the %s %dx%d pattern\n", X, Y,
                    exact ? "exact" : "reduced", w, h);
        return 1;
    }
    std::fputs("usage: e2e_pattern show X Y W H | check SHOT.png X Y W H [exact]\n", stderr);
    return 2;
}
