// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The glyphs, icons and pictures drawn at build time (tramelo-rasterise), as
// the SVG icon engine or the image readers would draw them at run time.

#include <QStringView>

namespace glyphs::raster {

struct Entry
{
    const char16_t *name;  // the file's resource path
    int askedWidth;        // the size asked of the icon; 0 x 0 for a whole image
    int askedHeight;
    int width;
    int height;
    int bytesPerLine;
    int format;  // QImage::Format
    const unsigned char *pixels;
};

extern const Entry entries[];
extern const int entryCount;

}  // namespace glyphs::raster
