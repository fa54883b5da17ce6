// SPDX-License-Identifier: GPL-3.0-or-later
// Device-layer workloads for the benchmark driver (bench/run_bench.py), on a
// disc image through the capture output:
//
//   tramelo-bench-engine play IMAGE
//       plays the whole disc as fast as the source allows, throwing the
//       samples away; the driver reads the peak memory of the process.
//   tramelo-bench-engine readings IMAGE ROUNDS [stopped|playing]
//       ROUNDS rounds of the four readings a status tick makes; prints the
//       cost of one round. The loop sits between two marker writes on
//       standard error so that a trace can show what happens inside it.

#include "cdaudio/captureoutput.h"
#include "cdaudio/digitalcddevice.h"
#include "cdaudio/packedtime.h"

#include <QCoreApplication>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace cdaudio;

namespace {

int usage()
{
    std::fputs("Usage : tramelo-bench-engine play IMAGE\n"
               "        tramelo-bench-engine readings IMAGE TOURS [stopped|playing]\n",
               stderr);
    return 2;
}

// A raw write, so the marker is exactly one system call in a trace.
void marker(const char *text)
{
    const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
}

int playAll(DigitalCdDevice &device, CaptureOutput &capture)
{
    qint64 bytes = 0;
    capture.setSink([&bytes](const char *, qint64 n) { bytes += n; });
    if (device.play() != Result::Ok) {
        std::fputs("play refused\n", stderr);
        return 1;
    }
    const qint64 frames = capture.runToEnd();
    std::printf("frames %lld bytes %lld\n", qlonglong(frames), qlonglong(bytes));
    return 0;
}

int readings(DigitalCdDevice &device, CaptureOutput &capture, long rounds, bool playing)
{
    if (playing) {
        capture.setSink([](const char *, qint64) {});
        if (device.play() != Result::Ok) {
            std::fputs("play refused\n", stderr);
            return 1;
        }
        // Some audio heard, then the output's clock holds still while the
        // drive thread tops the buffer up and goes back to sleep: the state
        // a tick finds between two periods of the real output.
        capture.advance(SampleRate / 2);
    }
    // Let the device's threads settle (start-up, buffer filled) so that a
    // trace of the loop shows only what the readings themselves cause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first readings may wait for the table of contents; keep them out.
    quint32 sink = 0;
    for (int i = 0; i < 1000; ++i)
        sink += device.length() + device.position() + device.trackLength(device.position() & 0xff)
            + device.trackCount();

    marker("bench: rounds begin\n");
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        const quint32 length = device.length();
        const quint32 position = device.position();
        const quint32 trackLength = device.trackLength(byteOf(position, 0));
        const quint32 count = device.trackCount();
        sink += length ^ position ^ trackLength ^ count;
    }
    const auto end = std::chrono::steady_clock::now();
    marker("bench: rounds end\n");

    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    std::printf("rounds %ld ns_per_round %.1f check %u\n", rounds,
                rounds > 0 ? ns / double(rounds) : 0.0, sink);
    device.stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return usage();
    const QString mode = args[0];
    if (mode != QStringLiteral("play") && mode != QStringLiteral("readings"))
        return usage();
    if (mode == QStringLiteral("readings") && args.size() < 3)
        return usage();

    auto capture = std::make_unique<CaptureOutput>();
    CaptureOutput *output = capture.get();
    DigitalCdDevice device(QFile::encodeName(args[1]), std::move(capture));
    int code = 0;
    try {
        device.open();
        device.seek(0);
        if (mode == QStringLiteral("play")) {
            code = playAll(device, *output);
        } else {
            bool ok = false;
            const long rounds = args[2].toLong(&ok);
            if (!ok || rounds < 0)
                return usage();
            const bool playing = args.size() > 3 && args[3] == QStringLiteral("playing");
            code = readings(device, *output, rounds, playing);
        }
    } catch (const Exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::fflush(stdout);
    return code;
}
