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

}  // namespace fonts
