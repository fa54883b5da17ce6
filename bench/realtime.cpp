// SPDX-License-Identifier: GPL-3.0-or-later
// Plays a track through the real audio output for the benchmark driver,
// which reads this process's CPU time meanwhile. Prints "playing" once the
// output's clock has started, then plays until SECONDS of audio have been
// heard (or the driver kills it) and leaves.

#include "cdaudio/digitalcddevice.h"
#include "cdaudio/packedtime.h"
#include "cdaudio/pulseoutput.h"

#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace cdaudio;

int main(int argc, char **argv)
{
    int code = 0;
    {
        QCoreApplication app(argc, argv);
        const QStringList args = app.arguments();
        if (args.size() != 4) {
            std::fputs("Usage : tramelo-bench-realtime IMAGE PISTE SECONDES\n", stderr);
            std::fflush(stderr);
            _exit(2);
        }
        DigitalCdDevice device(QFile::encodeName(args[1]), std::make_unique<PulseOutput>());
        try {
            device.open();
        } catch (const Exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
            std::fflush(stderr);
            _exit(1);
        }
        if (device.play(packTmsf(args[2].toInt(), 0, 0, 0)) != Result::Ok) {
            std::fputs("play refused\n", stderr);
            std::fflush(stderr);
            _exit(3);
        }
        const qint64 frames = qint64(args[3].toDouble() * SampleRate);
        QElapsedTimer clock;
        clock.start();
        bool announced = false;
        // A coarse watch: the bench measures the player, not its own timer.
        QTimer watch;
        watch.setInterval(100);
        QObject::connect(&watch, &QTimer::timeout, &app, [&] {
            const qint64 played = device.output()->playedFrames();
            if (!announced && played > 0) {
                announced = true;
                std::printf("playing\n");
                std::fflush(stdout);
            }
            if (played >= frames || clock.elapsed() > frames * 1000 / SampleRate + 10000) {
                std::printf("played %lld\n", qlonglong(played));
                code = played >= frames ? 0 : 4;
                device.stop();
                app.quit();
            }
        });
        watch.start();
        app.exec();
    }
    std::fflush(stdout);
    // The bench kills this process or waits for its code; nothing is left
    // to tidy.
    _exit(code);
}
