// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktopstyle.h"

#include <QMainWindow>
#include <QWidget>

DesktopStyle::DesktopStyle(QStyle *base) : QProxyStyle(base) {}

int DesktopStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                            QStyleHintReturn *returnData) const
{
    if (hint == SH_ToolTip_WakeUpDelay)
        return ToolTipWakeUpMs;
    // A main window moves its central widget and status bar into place
    // through an animation whenever the style animates at all, one of no
    // length where no dock is dragged; the player's window has no docks.
    if (hint == SH_Widget_Animation_Duration && widget
        && qobject_cast<const QMainWindow *>(widget->parentWidget()))
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void DesktopStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    // A widget shows its tooltip for its own duration; Qt's default (-1)
    // keeps it about ten seconds. One the program set keeps its value.
    if (widget->toolTipDuration() < 0)
        widget->setToolTipDuration(ToolTipDisplayMs);
}
