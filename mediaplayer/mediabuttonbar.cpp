// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediabuttonbar.h"

#include "resources/glyphs.h"

#include <QToolButton>

namespace {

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

}  // namespace

MediaButtonBar::MediaButtonBar(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    for (int i = 0; i < TMPBtnCount; ++i) {
        const ButtonInfo &info = buttonInfo[i];
        auto *button = new QToolButton(this);
        button->setObjectName(QLatin1String(info.objectName));
        button->setIcon(glyphs::playerButton(QLatin1String(info.glyph)));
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
        if (m_buttons[i]->isEnabledTo(this))
            buttons.insert(TMPBtnType(i));
    }
    return buttons;
}

QSize MediaButtonBar::sizeHint() const
{
    return {TMPBtnCount * (ButtonWidth - 1) + 1, ButtonHeight};
}
