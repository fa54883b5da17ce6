// SPDX-License-Identifier: GPL-3.0-or-later
// The reference for the start-up figures: a Qt Widgets window of the player
// window's size that does nothing else. Whatever the player takes beyond
// this is ours.

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Fenêtre nue"));
    window.resize(506, 105);
    window.show();
    return app.exec();
}
