// SPDX-License-Identifier: GPL-3.0-or-later
#include "keeponscreen.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

KeepOnScreen::KeepOnScreen(QObject *parent) : QObject(parent)
{
    qApp->installEventFilter(this);
}

QRect KeepOnScreen::fitted(const QRect &window, const QRect &screen)
{
    QRect result = window;
    const int x =
        std::max(screen.left(), std::min(window.left(), screen.right() + 1 - window.width()));
    const int y =
        std::max(screen.top(), std::min(window.top(), screen.bottom() + 1 - window.height()));
    result.moveTopLeft({x, y});
    return result;
}

bool KeepOnScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Show || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    auto *widget = static_cast<QWidget *>(watched);
    const Qt::WindowType type = widget->windowType();
    // Only the program's own windows: menus, drop-downs and tips place
    // themselves, message boxes are centred by Qt.
    if (!widget->isWindow() || (type != Qt::Window && type != Qt::Dialog && type != Qt::Tool)
        || widget->inherits("QMessageBox"))
        return QObject::eventFilter(watched, event);

    fit(widget);
    // The frame the window system adds is known only once the window is
    // mapped: look again then, once.
    QTimer::singleShot(0, widget, [widget] { fit(widget); });
    return QObject::eventFilter(watched, event);
}

void KeepOnScreen::fit(QWidget *window)
{
    const QRect frame = window->frameGeometry();
    QScreen *screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect placed = fitted(frame, screen->availableGeometry());
    if (placed.topLeft() != frame.topLeft())
        window->move(window->pos() + (placed.topLeft() - frame.topLeft()));
}
