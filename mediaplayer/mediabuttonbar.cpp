// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediabuttonbar.h"

#include "resources/glyphs.h"
#include "resources/syscolours.h"

#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QToolButton>

namespace {

// Lays out a row of tool buttons from a table, reports their clicks by type and keeps their
// enabled state and glyph colour. A button's index is its TMPBtnType value, so the table, the
// button array and the glyph array must keep one order. The constructor fills both arrays before
// it first looks at the desktop's colours; later palette changes arrive through changeEvent. Each
// recolouring starts from the kept original glyphs, so tints never build up.
struct ButtonInfo
{
    const char *objectName;
    const char *glyph;
    const char *accessibleName;
};

// Indexed by TMPBtnType.
constexpr ButtonInfo buttonInfo[TMPBtnCount] = {
    {"btPlay", "play", "Lecture"},
    {"btPause", "pause", "Pause"},
    {"btStop", "stop", "Arrêt"},
    {"btNext", "next", "Piste suivante"},
    {"btPrev", "prev", "Piste précédente"},
    {"btEject", "eject", "Éjecter"},
};

// The icon with its enabled glyph drawn in `colour` (its shape, in the
// alpha, as drawn), the disabled one as it is.
QIcon tinted(const QIcon &icon, const QColor &colour, const QSize &size)
{
    QIcon result;
    // One pixmap is made for each scale, so the glyph need not be stretched on a denser screen: a
    // 16 by 12 icon at 1.5 is asked for at 24 by 18 pixels.
    for (const qreal scale : {1.0, 1.25, 1.5, 2.0, 3.0}) {
        // This format does not premultiply colour by alpha, so the loop can write the full colour
        // beside the old alpha and soft edges stay right.
        QImage image = icon.pixmap(size, scale, QIcon::Normal)
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = qRgba(colour.red(), colour.green(), colour.blue(), qAlpha(line[x]));
        }
        result.addPixmap(QPixmap::fromImage(image), QIcon::Normal);
        result.addPixmap(QPixmap::fromImage(image), QIcon::Active);
        result.addPixmap(icon.pixmap(size, scale, QIcon::Disabled), QIcon::Disabled);
    }
    return result;
}

}  // namespace

MediaButtonBar::MediaButtonBar(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    for (int i = 0; i < TMPBtnCount; ++i) {
        const ButtonInfo &info = buttonInfo[i];
        auto *button = new QToolButton(this);
        button->setObjectName(QLatin1String(info.objectName));
        m_glyphs[i] = glyphs::playerButton(QLatin1String(info.glyph));
        button->setIcon(m_glyphs[i]);
        button->setIconSize(QSize(16, 12));
        button->setAccessibleName(QString::fromUtf8(info.accessibleName));
        button->setFocusPolicy(Qt::NoFocus);
        // Neighbours overlap by one pixel so that they share a border.
        button->setGeometry(i * (ButtonWidth - 1), 0, ButtonWidth, ButtonHeight);
        const auto type = TMPBtnType(i);
        connect(button, &QToolButton::clicked, this, [this, type] { emit buttonClicked(type); });
        m_buttons[i] = button;
    }
    setFixedSize(sizeHint());
    followDesktopColours();
}

void MediaButtonBar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        followDesktopColours();
    QWidget::changeEvent(event);
}

void MediaButtonBar::followDesktopColours()
{
    // The glyphs are black as designed wherever black reads on the
    // desktop's button face; on a dark face, in the face's own text colour.
    const QColor face = palette().color(QPalette::Button);
    const QColor ink = syscolours::readableOn(
        Qt::black, face, palette().color(QPalette::ButtonText), syscolours::GlyphContrast);
    // The ink starts as black, which matches the icons the constructor has just set, so nothing is
    // redrawn while black stays readable.
    if (ink == m_glyphInk)
        return;
    m_glyphInk = ink;
    const bool designed = ink == QColor(Qt::black);
    for (int i = 0; i < TMPBtnCount; ++i)
        m_buttons[i]->setIcon(designed ? m_glyphs[i] : tinted(m_glyphs[i], ink, QSize(16, 12)));
}

void MediaButtonBar::setUsable(TButtonSet buttons)
{
    for (int i = 0; i < TMPBtnCount; ++i)
        m_buttons[i]->setEnabled(buttons.contains(TMPBtnType(i)));
}

TButtonSet MediaButtonBar::usable() const
{
    TButtonSet buttons;
    for (int i = 0; i < TMPBtnCount; ++i) {
        // Asks about the button relative to the bar: when a parent is disabled, isEnabled() would
        // be false for each button, while this still gives the set last passed to setUsable().
        if (m_buttons[i]->isEnabledTo(this))
            buttons.insert(TMPBtnType(i));
    }
    return buttons;
}

QSize MediaButtonBar::sizeHint() const
{
    // Each button adds its width less the shared pixel, and the last one keeps its right border: 6
    // * 28 + 1 = 169 pixels.
    return {TMPBtnCount * (ButtonWidth - 1) + 1, ButtonHeight};
}
