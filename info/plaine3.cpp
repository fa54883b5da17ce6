// SPDX-License-Identifier: GPL-3.0-or-later
#include "plaine3.h"

#include "resources/glyphs.h"
#include "ui_plaine3.h"

#include <QAccessibleWidget>

TForm3 *Form3 = nullptr;

namespace {

// A plain top-level QWidget reads as a panel to screen readers; this one is
// a window of its own and says so.
QAccessibleInterface *historyWindowAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("TForm3") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

}  // namespace

TForm3::TForm3(QWidget *parent) : QWidget(parent, Qt::Window)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(historyWindowAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Placed here, as the other windows: the form says 0, 0.
    move(217, 135);
}

void TForm3::setVisible(bool visible)
{
    // Made at the first show, like the about window's contents.
    if (visible && !ui)
        build();
    QWidget::setVisible(visible);
}

void TForm3::build()
{
    ui = std::make_unique<Ui::TForm3>();
    ui->setupUi(this);
    // The pictures come drawn in advance (glyphs.h), not through the
    // definition, whose icons would each be read by the SVG renderer.
    setWindowIcon(glyphs::icon(QStringLiteral(":/tramelo/icons/tramelo.svg")));
    ui->BitBtn1->setIcon(glyphs::icon(QStringLiteral(":/tramelo/buttons/close.svg")));
}

TForm3::~TForm3() = default;
