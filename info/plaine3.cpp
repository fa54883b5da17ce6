#include "plaine3.h"

#include "ui_plaine3.h"

TForm3 *Form3 = nullptr;

TForm3::TForm3(QWidget *parent) : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TForm3>())
{
    ui->setupUi(this);
    move(217, 135);
}

TForm3::~TForm3() = default;
