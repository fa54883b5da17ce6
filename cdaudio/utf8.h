// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// UTF-8 written out, for the CD-TEXT decoder and the image helper's
// Windows-1252 sheets alike. Plain C++, no Qt.

#include <string>

namespace cdaudio {

// Appends one code point, at most U+10FFFF, in UTF-8.
inline void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

}  // namespace cdaudio
