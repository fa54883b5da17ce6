// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The look and feel the windows were drawn for, over whatever style the
// desktop picked: tooltips come 500 ms after the pointer rests on a control
// and go after 2500 ms (Qt's own are 700 ms and about ten seconds), and a
// main window places its parts without an animation. The drawing itself
// stays the desktop style's.

#include <QProxyStyle>

class DesktopStyle : public QProxyStyle
{
    Q_OBJECT
public:
    static constexpr int ToolTipWakeUpMs = 500;
    static constexpr int ToolTipDisplayMs = 2500;

    explicit DesktopStyle(QStyle *base);

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr,
                  const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    void polish(QWidget *widget) override;
    using QProxyStyle::polish;
};
