#pragma once

#include <QImage>
#include <QString>

// Card-table pictures for the benchmarks, drawn from a card deck that a
// Debian package installs: five cards on felt with a few lines of text.
namespace scenes {

enum class Variant {
    Table,       // the scene itself
    CardChanged, // one of the five cards differs
    TextChanged, // one chip count differs
};

// The scene at the given size, in Format_RGB32. A null image when no deck is
// installed or none renders; `error` then says what to install.
QImage CardTable(int width, int height, Variant variant, QString* error);

} // namespace scenes
