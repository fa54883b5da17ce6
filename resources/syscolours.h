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

// `designed` if it stands out from `background` enough to read, else `fallback`.
QColor readableOn(const QColor &designed, const QColor &background, const QColor &fallback);

}  // namespace syscolours
