// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class TForm3;
}

// The version history. Its Close button closes it through the window
// definition alone.
class TForm3 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm3(QWidget *parent = nullptr);
    ~TForm3() override;

    void setVisible(bool visible) override;

private:
    void build();

    std::unique_ptr<Ui::TForm3> ui;
};

extern TForm3 *Form3;
