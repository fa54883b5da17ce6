// SPDX-License-Identifier: GPL-3.0-or-later
// Plays part of a track through the real audio output, then exits: the
// harness records the audio server's sink meanwhile. SECONDS is how much
// the output's clock must have played before it stops; it also stops when
// the device does (end of the disc, audio server gone). Prints the device's
// position every 100 ms as "position <track> <lsn> <frames>".

#include "digitalcddevice.h"
#include "packedtime.h"
#include "qtaudiooutput.h"

#include <QCoreApplication>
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
            std::fputs("Usage : playcheck IMAGE PISTE SECONDES\n", stderr);
            std::fflush(stderr);
            _exit(2);
        }
        DigitalCdDevice device(args[1], std::make_unique<QtAudioOutput>());
        try {
            device.open();
        } catch (const Exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
            std::fflush(stderr);
            _exit(1);
        }
        const int track = args[2].toInt();
        const int ms = int(args[3].toDouble() * 1000);
        const Result played = device.play(packTmsf(track, 0, 0, 0));
        std::printf("play %d\n", int(played));
        if (played != Result::Ok)
            code = 3;
        QElapsedTimer clock;
        clock.start();
        QTimer ticker;
        ticker.setInterval(100);
        auto report = [&] {
            const quint32 p = device.position();
            std::printf("position %d %d %lld %lld %s\n", byteOf(p, 0), device.positionLsn(),
                        qlonglong(device.output()->playedFrames()), qlonglong(clock.elapsed()),
                        device.mode() == CdDevice::Mode::Playing ? "playing" : "stopped");
            std::fflush(stdout);
        };
        QObject::connect(&ticker, &QTimer::timeout, &app, report);
        ticker.start();
        // Plays until the output has been heard for that long, with a bound
        // in wall time in case the clock never moves.
        const qint64 frames = qint64(ms) * SampleRate / 1000;
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, &app, [&] {
            if (code || device.output()->playedFrames() >= frames || clock.elapsed() > ms + 5000
                || device.mode() != CdDevice::Mode::Playing) {
                report();
                device.stop();
                app.quit();
            }
        });
        watch.start();
        app.exec();
    }
    std::fflush(stdout);
    // Qt's PulseAudio code may abort in its static destructors once audio
    // has played, so leave before they run.
    _exit(code);
}
