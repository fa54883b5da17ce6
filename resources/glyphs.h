// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>
#include <QString>

namespace glyphs {

// A player button's icon: the black glyph for the enabled look, the grey
// embossed one for the disabled look (never Qt's computed greying, so both
// stay crisp at any scale).
QIcon playerButton(const QString &name);

// The program's icon for its windows: the drawings made at 16 to 64 pixels,
// which the window system scales from for any other size.
QIcon programIcon();

}  // namespace glyphs
