/*
 * Draws card-table pictures from an installed SVG card deck and keeps each one for reuse. LoadDeck
 * searches once for the first deck file that loads and uses one of the two known naming schemes,
 * and remembers which scheme it uses. Compose lays out five cards above two lines of text for a
 * given size and variant. CardTable joins the two: it returns the deck's error and a null image
 * when no deck was found, and otherwise a picture drawn once per width, height and variant.
 */
#include "scenes.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QMap>
#include <QPainter>
#include <QRadialGradient>
#include <QSvgRenderer>

#include <memory>
#include <tuple>

namespace scenes {

namespace {

// How a deck names its cards: KDE's decks "1_club", "king_heart"; GNOME's
// (aisleriot) decks "club_1", "heart_king".
enum class Naming { RankFirst, SuitFirst };

// A null renderer means no deck was found; error then holds the message that CardTable passes on.
struct Deck {
    std::unique_ptr<QSvgRenderer> renderer;
    Naming naming = Naming::RankFirst;
    QString error;
};

const Deck& LoadDeck() {
    // A function-local static: the search runs only on the first call, and every later call gets
    // the same result.
    static const Deck deck = [] {
        Deck d;
        // HARLUNE_BENCH_DECK picks a deck file to compare decks; by default the plain
        // classic faces that card-game clients mostly show, then any installed deck.
        QStringList candidates;
        // Candidates are tried in order: the environment variable, then two known defaults, then
        // every SVG file in the three folders and in their direct subfolders.
        if (!qEnvironmentVariableIsEmpty("HARLUNE_BENCH_DECK"))
            candidates << qEnvironmentVariable("HARLUNE_BENCH_DECK");
        candidates << QStringLiteral("/usr/share/carddecks/svg-standard/standard.svgz")
                   << QStringLiteral("/usr/share/aisleriot/cards/anglo.svgz");
        for (const QString& dir :
             {QStringLiteral("/usr/share/carddecks"), QStringLiteral("/usr/share/aisleriot/cards"),
              QStringLiteral("/usr/share/gnome-games-common/cards")}) {
            QDir root(dir);
            for (const QFileInfo& f : root.entryInfoList({QStringLiteral("*.svg*")}, QDir::Files))
                candidates << f.absoluteFilePath();
            for (const QFileInfo& sub : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
                for (const QFileInfo& f :
                     QDir(sub.absoluteFilePath()).entryInfoList({QStringLiteral("*.svg*")}))
                    candidates << f.absoluteFilePath();
        }
        // A path may appear more than once; the first one that loads and names its cards in a
        // known way wins.
        for (const QString& path : candidates) {
            if (!QFileInfo::exists(path))
                continue;
            auto r = std::make_unique<QSvgRenderer>(path); // reads .svgz itself
            if (!r->isValid())
                continue;
            // The ace of clubs is looked up under both names to tell the scheme apart; a file with
            // neither is passed over.
            if (r->elementExists(QStringLiteral("1_club"))) {
                d.naming = Naming::RankFirst;
            } else if (r->elementExists(QStringLiteral("club_1"))) {
                d.naming = Naming::SuitFirst;
            } else {
                continue;
            }
            d.renderer = std::move(r);
            return d;
        }
        d.error = QStringLiteral("no SVG card deck installed: apt-get install kdegames-card-data-kf5 "
                                 "(or gnome-cards-data)");
        return d;
    }();
    return deck;
}

struct Card {
    const char* rank; // "1".."10", "jack", "queen", "king"
    const char* suit; // "club", "diamond", "heart", "spade"
};

// The king of hearts becomes "king_heart" when the rank comes first and "heart_king" when the suit
// comes first.
QString ElementId(Naming naming, const Card& c) {
    return naming == Naming::RankFirst
               ? QStringLiteral("%1_%2").arg(QLatin1String(c.rank), QLatin1String(c.suit))
               : QStringLiteral("%1_%2").arg(QLatin1String(c.suit), QLatin1String(c.rank));
}

QImage Compose(int w, int h, Variant variant, const Deck& deck) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QRadialGradient felt(w / 2.0, h / 2.0, std::max(w, h) * 0.7);
    felt.setColorAt(0, QColor(28, 122, 58));
    felt.setColorAt(1, QColor(8, 62, 30));
    p.fillRect(image.rect(), felt);

    Card cards[5] = {{"1", "spade"}, {"king", "heart"}, {"10", "diamond"}, {"7", "club"}, {"queen", "spade"}};
    // Only the fourth card differs, so a delta covers a single card's area.
    if (variant == Variant::CardChanged)
        cards[3] = {"2", "heart"};
    // Cards take the upper part, text the lines below them.
    const double lineHeight = std::max(9.0, h * 0.09);
    const double textBlock = 2 * lineHeight + 4;
    const double cardHeight = std::min((h - textBlock) * 0.85, (w * 0.9 / 5 - 4) / 0.69);
    const double cardWidth = cardHeight * 0.69;
    const double gap = (w - 5 * cardWidth) / 6;
    const double top = (h - textBlock - cardHeight) / 2;
    for (int i = 0; i < 5; ++i) {
        const QRectF rect(gap + i * (cardWidth + gap), top, cardWidth, cardHeight);
        deck.renderer->render(&p, ElementId(deck.naming, cards[i]), rect);
    }

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(static_cast<int>(lineHeight * 0.8));
    font.setBold(true);
    p.setFont(font);
    const double y0 = h - textBlock;
    p.setPen(QColor(250, 220, 90));
    p.drawText(QRectF(0, y0, w, lineHeight), Qt::AlignCenter, QStringLiteral("Pot: 1,250"));
    p.setPen(Qt::white);
    // Only Bob's chip count differs between the variants.
    const QString bob = variant == Variant::TextChanged ? QStringLiteral("Bob: 3,450 chips")
                                                        : QStringLiteral("Bob: 3,400 chips");
    p.drawText(QRectF(0, y0 + lineHeight, w / 2.0, lineHeight), Qt::AlignCenter, bob);
    p.drawText(QRectF(w / 2.0, y0 + lineHeight, w / 2.0, lineHeight), Qt::AlignCenter,
               QStringLiteral("Alice: 2,100 chips"));
    return image;
}

} // namespace

QImage CardTable(int width, int height, Variant variant, QString* error) {
    const Deck& deck = LoadDeck();
    // Callers must check isNull; the error pointer may be null.
    if (!deck.renderer) {
        if (error)
            *error = deck.error;
        return {};
    }
    // Rendering SVG is slow; every benchmark asks for the same few scenes.
    static QMap<std::tuple<int, int, int>, QImage> cache;
    const auto key = std::make_tuple(width, height, static_cast<int>(variant));
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.insert(key, Compose(width, height, variant, deck));
    return *it;
}

} // namespace scenes
