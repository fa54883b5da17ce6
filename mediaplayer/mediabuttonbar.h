// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "playeractions.h"

#include <QIcon>
#include <QWidget>

#include <array>

class QToolButton;

// The six buttons of the media player, left to right Play, Pause, Stop, Next,
// Prev, Eject, 29 pixels wide with neighbours sharing a 1-pixel border. The
// bar only reports presses and shows the usable set it is given; it never
// takes the keyboard focus.
class MediaButtonBar : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ButtonWidth = 29;
    static constexpr int ButtonHeight = 20;

    explicit MediaButtonBar(QWidget *parent = nullptr);

    void setUsable(TButtonSet buttons);
    TButtonSet usable() const;

    QSize sizeHint() const override;

signals:
    void buttonClicked(TMPBtnType button);

protected:
    void changeEvent(QEvent *event) override;

private:
    void followDesktopColours();

    std::array<QToolButton *, TMPBtnCount> m_buttons{};
    std::array<QIcon, TMPBtnCount> m_glyphs;
    QColor m_glyphInk = Qt::black;
};
