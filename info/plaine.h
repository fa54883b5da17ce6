// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The about window and, in plaine3.h, the history window.
// Both are created hidden at start-up as windows of the player window, so
// they share its taskbar entry and follow it when it is minimised; what they
// hold is made when they are first shown. They are
// shown with showForm() and hidden by closing; none is ever modal.

#include <QColor>
#include <QDialog>

#include <memory>

namespace Ui {
class TForm1;
}

// Shows a hidden window activated on top of the program's windows, where it
// was when last hidden; a window already shown is left exactly as it is.
void showForm(QWidget *form);

class TForm1 : public QDialog
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    void BitBtn1Click();
    void Button2Click();

    void setVisible(bool visible) override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void build();
    void followDesktopColours();

    std::unique_ptr<Ui::TForm1> ui;
    // The title's colour as the definition gives it.
    QColor m_titleColour;
};

extern TForm1 *Form1;
