// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Answers every message box that shows while it lives, as a user would:
// it finds the box among the top-level widgets and clicks its default
// button (OK for the program's boxes), keeping what each box said.

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class BoxCatcher : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;  // as a screen reader reads it
        QMessageBox::Icon icon;
        Qt::WindowModality modality;
        QPointer<QWidget> owner;  // the window the box belongs to, if any
        QString iconText;         // what a taskbar entry of its own would read
    };

    BoxCatcher();

    // Looks now, as well as every few milliseconds: a box shown without a
    // loop of its own gets no timer tick until the test returns to a loop.
    void answerShown();

    QList<Box> boxes;

private:
    QTimer m_timer;
    QList<QPointer<QMessageBox>> m_answered;
};
