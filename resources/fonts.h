// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The faces the windows were designed with, and the free faces of close
// width that stand in for them where a machine lacks them.

#include <QFont>

namespace fonts {

// Registers the stand-ins with Qt, for every font the program asks for.
void installSubstitutions();

// The font in the face it will be drawn with: its own family where it is
// installed, else its first installed stand-in, else unchanged. Qt reaches
// the same face by itself, but only after asking fontconfig for a sorted
// list of fallbacks for the missing family, a few milliseconds each.
QFont resolved(const QFont &font);

// Makes `font` the application's font while it lives. A line edit lays its
// (empty) text out as it is made, in the application's font, before it takes
// its parent's: made in the scope of a face the window loaded already, it
// loads no face that nothing shows (Qt's default face would cost a sorted
// fallback list from fontconfig, a font file and its glyph cache).
// Qt counts an application font set by the program as the program's choice:
// it no longer takes the desktop's anew when the desktop's theme changes.
class ApplicationFontScope
{
public:
    explicit ApplicationFontScope(const QFont &font);
    ~ApplicationFontScope();
    ApplicationFontScope(const ApplicationFontScope &) = delete;
    ApplicationFontScope &operator=(const ApplicationFontScope &) = delete;

private:
    QFont m_saved;
};

}  // namespace fonts
