#include "desktopstyle.h"

#include <QWidget>

DesktopStyle::DesktopStyle(QStyle *base) : QProxyStyle(base) {}

int DesktopStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                            QStyleHintReturn *returnData) const
{
    if (hint == SH_ToolTip_WakeUpDelay)
        return ToolTipWakeUpMs;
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
