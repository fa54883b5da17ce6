// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>
#include <QString>

namespace glyphs {

// A player button's icon: the black glyph for the enabled look, the grey
// embossed one for the disabled look (never Qt's computed greying, so both
// stay crisp at any scale).
QIcon playerButton(const QString &name);

// The program's icon, rendered at each size a window manager or the desktop asks for.
QIcon programIcon();

}  // namespace glyphs
