// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Colours the window definitions give by value over a background that
// follows the desktop. A value stays as designed wherever it reads; on a
// desktop theme where it would not (black on a dark window face), the
// palette's own text colour for that background takes its place.

#include <QColor>

namespace syscolours {

// The WCAG contrast ratio of two colours, 1 (same) to 21 (black on white).
double contrast(const QColor &a, const QColor &b);

// The least contrast that reads (WCAG 2): text of the windows' size, and
// the glyphs and other graphics that carry meaning.
inline constexpr double TextContrast = 4.5;
inline constexpr double GlyphContrast = 3.0;

// `designed` if it stands out from `background` by `minimum`, else `fallback`.
QColor readableOn(const QColor &designed, const QColor &background, const QColor &fallback,
                  double minimum = TextContrast);

}  // namespace syscolours
