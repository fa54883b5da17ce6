// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The windows open at fixed places. On a small screen, or with a large scale
// factor, such a place can leave part of a window off the screen: as each
// top-level window shows, this moves it just enough to be fully on the
// screen it opens on (the one under its centre, else the primary screen),
// and leaves it where it is when it already fits.

#include <QObject>
#include <QRect>

class QWidget;

class KeepOnScreen : public QObject
{
    Q_OBJECT
public:
    explicit KeepOnScreen(QObject *parent = nullptr);

    // The smallest move that brings `window` into `screen`; a window larger
    // than the screen keeps its top left corner on it.
    static QRect fitted(const QRect &window, const QRect &screen);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static void fit(QWidget *window);
};
