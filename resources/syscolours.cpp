// SPDX-License-Identifier: GPL-3.0-or-later
#include "syscolours.h"

#include <algorithm>

namespace syscolours {

namespace {

// x to the power 2.4, for x in (0, 1]. libm's pow would be the only call the
// windows make into libm's code as they start, and an idle window would hold
// a quarter of a megabyte more of libm's pages for it. y = x^0.4 is the root
// of y^5 = x^2: Newton's steps from 1, above the root, fall onto it.
double power24(double x)
{
    const double square = x * x;
    double y = 1.0;
    for (int step = 0; step < 100; ++step) {
        const double y4 = (y * y) * (y * y);
        const double next = y - (y4 * y - square) / (5.0 * y4);
        if (!(next < y))
            break;
        y = next;
    }
    return square * y;
}

double luminance(const QColor &colour)
{
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : power24((value + 0.055) / 1.055);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF())
        + 0.0722 * channel(rgb.blueF());
}

}  // namespace

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor &designed, const QColor &background, const QColor &fallback,
                  double minimum)
{
    return contrast(designed, background) >= minimum ? designed : fallback;
}

}  // namespace syscolours
