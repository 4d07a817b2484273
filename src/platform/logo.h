#pragma once

#include <QPixmap>

// The program's emblem: a playing card with a spade, drawn so it stays sharp
// at any size and needs no image file.
QPixmap HarluneLogo(int size);
