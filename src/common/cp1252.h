#pragma once

// Windows-1252, the one table every part of the program (and Webling) uses to
// turn bytes into UTF-16 and back. Plain C++ and header-only, so that the Qt-free
// code and Webling, which links nothing of Harlune, can share it.
//
// The code page leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D unassigned. They map to the
// C1 control of the same value, as Windows itself and Qt's "windows-1252" codec
// do: decoding never loses a byte, and every byte comes back from its character.

#include <array>

namespace cp1252 {

// Characters of 0x80..0x9F; every other byte is its own Latin-1 character.
inline constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// What callers write for a character the code page lacks.
inline constexpr char kSubstitute = '?';

constexpr char16_t ToUnicode(unsigned char b) {
    return b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t(b);
}

// The byte of one UTF-16 unit, or -1 when the code page has none (including
// each half of a surrogate pair).
constexpr int FromUnicode(char16_t u) {
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
        return u;
    for (int i = 0; i < int(kHigh.size()); ++i) {
        if (kHigh[i] == u)
            return 0x80 + i;
    }
    return -1;
}

} // namespace cp1252
