// SPDX-License-Identifier: GPL-3.0-or-later
#include "boxcatcher.h"

#include <QPushButton>
#include <QApplication>

BoxCatcher::BoxCatcher()
{
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &BoxCatcher::answerShown);
    m_timer.start();
}

void BoxCatcher::answerShown()
{
    m_answered.removeAll(nullptr);
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible() || m_answered.contains(box))
            continue;
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->windowModality(),
                      box->parentWidget(), box->windowIconText()});
        m_answered.append(box);
        // From the box's own loop, never inside its show.
        QTimer::singleShot(0, box, [box] {
            QAbstractButton *button = box->defaultButton();
            if (!button && !box->buttons().isEmpty())
                button = box->buttons().first();
            if (button)
                button->click();
        });
    }
}
