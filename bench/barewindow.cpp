// SPDX-License-Identifier: GPL-3.0-or-later
// The references for the start-up figures and the floor of the playing
// figures, Qt Widgets windows of the player window's size:
//
//   tramelo-bench-barewindow          a window that does nothing else
//   tramelo-bench-barewindow --text   the same with one line of text in the
//                                     player's font, so fontconfig, FreeType
//                                     and HarfBuzz are paid as the player
//                                     pays them
//   tramelo-bench-barewindow --clock  the text window whose line shows the
//                                     time elapsed, rewritten once a second:
//                                     what showing the time of a play costs
//                                     at the least
//
// Whatever the player takes beyond the text window is ours.

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstring>

int main(int argc, char **argv)
{
    const bool clock = argc > 1 && std::strcmp(argv[1], "--clock") == 0;
    const bool text = clock || (argc > 1 && std::strcmp(argv[1], "--text") == 0);
    QApplication app(argc, argv);
    QElapsedTimer elapsed;
    elapsed.start();
    QWidget window;
    window.resize(506, 105);
    if (text) {
        window.setWindowTitle(clock ? QStringLiteral("Fenêtre horloge")
                                    : QStringLiteral("Fenêtre texte"));
        // The face the player's 8-point "MS Sans Serif" resolves to here.
        window.setFont(QFont(QStringLiteral("Liberation Sans"), 8));
        auto *label = new QLabel(
            QStringLiteral("Tramelo, lecteur de CD audio libre - Bonne écoute !"), &window);
        label->move(2, 89);
        if (clock) {
            label->resize(300, label->sizeHint().height());
            auto *timer = new QTimer(&window);
            QObject::connect(timer, &QTimer::timeout, label, [label, &elapsed] {
                const qint64 s = elapsed.elapsed() / 1000;
                label->setText(QStringLiteral("Durée : %1:%2")
                                   .arg(s / 60, 2)
                                   .arg(s % 60, 2, 10, QLatin1Char('0')));
            });
            timer->start(1000);
        }
    } else {
        window.setWindowTitle(QStringLiteral("Fenêtre nue"));
    }
    window.show();
    return app.exec();
}
