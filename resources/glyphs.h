// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// The pictures of the windows. They are drawn at build time at the sizes the
// windows show them at (resources/CMakeLists.txt lists the sizes): starting
// the program then needs neither the SVG renderer nor an image decoder. Any
// other size (another scale factor, a window manager asking for one more
// icon size) is drawn from the SVG as it would have been without this.

namespace glyphs {

// The icon of one SVG file, as QIcon(path) would give it.
QIcon icon(const QString &path);

// A player button's icon: the black glyph for the enabled look, the grey
// embossed one for the disabled look (never Qt's computed greying, so both
// stay crisp at any scale).
QIcon playerButton(const QString &name);

// A picture at its own size, as QPixmap(path) would give it.
QPixmap picture(const QString &path);

// The program's icon for its windows: the drawings made at 16 to 64 pixels,
// which the window system scales from for any other size, made at the
// icon's first use.
QIcon programIcon();

}  // namespace glyphs
