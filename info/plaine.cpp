// SPDX-License-Identifier: GPL-3.0-or-later
#include "plaine.h"

#include "plaine3.h"
#include "resources/glyphs.h"
#include "resources/syscolours.h"
#include "trameloversion.h"
#include "ui_plaine.h"

#include <QKeyEvent>
#include <QLabel>

TForm1 *Form1 = nullptr;

void showForm(QWidget *form)
{
    if (form->isVisible())
        return;
    form->show();
    form->raise();
    form->activateWindow();
}

TForm1::TForm1(QWidget *parent)
    : QDialog(parent,
              Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    // uic sizes a top-level window but leaves its place to the window system:
    // the place is written here only (the form says 0, 0).
    move(252, 166);
}

void TForm1::setVisible(bool visible)
{
    // The contents are made at the first show, before the window reaches the
    // screen: nobody sees them before, and most runs never open it.
    if (visible && !ui)
        build();
    QDialog::setVisible(visible);
}

void TForm1::build()
{
    ui = std::make_unique<Ui::TForm1>();
    ui->setupUi(this);
    ui->Label1->setText(QStringLiteral(TRAMELO_TITLE));
    // The pictures come drawn in advance (glyphs.h), not through the
    // definition, whose pictures would each be read by the SVG renderer.
    setWindowIcon(glyphs::icon(QStringLiteral(":/tramelo/about/about-icon.svg")));
    ui->BitBtn1->setIcon(glyphs::icon(QStringLiteral(":/tramelo/buttons/ok.svg")));
    ui->Image2->setPixmap(glyphs::picture(QStringLiteral(":/tramelo/icons/tramelo.svg")));
    ui->Image1->setPixmap(glyphs::picture(QStringLiteral(":/tramelo/about/picture.svg")));
    // The line beside the frame keeps its designed place and the window's
    // 6-pixel margin: a stand-in face wider than the designed one is drawn
    // that much closer, letter by letter.
    QLabel *line = ui->Label2;
    const int wide = line->fontMetrics().horizontalAdvance(line->text());
    if (wide > line->width() && line->text().size() > 1) {
        QFont tighter = line->font();
        tighter.setLetterSpacing(QFont::AbsoluteSpacing,
                                 -qreal(wide - line->width() + 1) / qreal(line->text().size() - 1));
        line->setFont(tighter);
    }
    m_titleColour = ui->Label1->palette().color(QPalette::WindowText);
    followDesktopColours();
    connect(ui->BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
}

TForm1::~TForm1() = default;

void TForm1::BitBtn1Click()
{
    close();
}

void TForm1::Button2Click()
{
    showForm(Form3);
}

void TForm1::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange && ui)
        followDesktopColours();
    QDialog::changeEvent(event);
}

void TForm1::followDesktopColours()
{
    // The title is black on the window's face; on a dark face, the
    // desktop's window text instead.
    QPalette title;
    title.setColor(QPalette::WindowText,
                   syscolours::readableOn(m_titleColour, palette().color(QPalette::Window),
                                          palette().color(QPalette::WindowText)));
    ui->Label1->setPalette(title);
}

void TForm1::keyPressEvent(QKeyEvent *event)
{
    // A dialog would hide on Escape; this window only closes from its buttons
    // and its close box.
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}
