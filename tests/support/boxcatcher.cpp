// SPDX-License-Identifier: GPL-3.0-or-later
#include "boxcatcher.h"

#include <QAccessible>
#include <QApplication>
#include <QPushButton>

namespace {

// What a screen reader reads of the box's text: the names of its text
// labels, which need not be the text the box is given (rich text).
QString readText(QMessageBox *box)
{
    QStringList texts;
    if (QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(box)) {
        for (int i = 0; i < shown->childCount(); ++i) {
            QAccessibleInterface *child = shown->child(i);
            if (child && child->role() == QAccessible::StaticText)
                texts.append(child->text(QAccessible::Name));
        }
    }
    return texts.join(u' ');
}

}  // namespace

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
        boxes.append({box->windowTitle(), readText(box), box->icon(), box->windowModality(),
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
