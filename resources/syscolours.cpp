#include "syscolours.h"

#include <QtMath>

#include <algorithm>

namespace syscolours {

namespace {

double luminance(const QColor &colour)
{
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : qPow((value + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF())
        + 0.0722 * channel(rgb.blueF());
}

// Below this, text is hard to make out even large; black on the classic
// light greys is above 10.
constexpr double MinimumContrast = 3.0;

}  // namespace

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor &designed, const QColor &background, const QColor &fallback)
{
    return contrast(designed, background) >= MinimumContrast ? designed : fallback;
}

}  // namespace syscolours
