// SPDX-License-Identifier: GPL-3.0-or-later
// The references for the start-up figures, two Qt Widgets windows of the
// player window's size:
//
//   tramelo-bench-barewindow          a window that does nothing else
//   tramelo-bench-barewindow --text   the same with one line of text in the
//                                     player's font, so fontconfig, FreeType
//                                     and HarfBuzz are paid as the player
//                                     pays them
//
// Whatever the player takes beyond the text window is ours.

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char **argv)
{
    const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
    QApplication app(argc, argv);
    QWidget window;
    window.resize(506, 105);
    if (text) {
        window.setWindowTitle(QStringLiteral("Fenêtre texte"));
        // The face the player's 8-point "MS Sans Serif" resolves to here.
        window.setFont(QFont(QStringLiteral("Liberation Sans"), 8));
        auto *label = new QLabel(
            QStringLiteral("Tramelo, lecteur de CD audio libre - Bonne écoute !"), &window);
        label->move(2, 89);
    } else {
        window.setWindowTitle(QStringLiteral("Fenêtre nue"));
    }
    window.show();
    return app.exec();
}
