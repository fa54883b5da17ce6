// SPDX-License-Identifier: GPL-3.0-or-later
// The player window's own costs, under the offscreen platform on the real
// device layer (disc images, capture output):
//
//   tramelo-bench-gui tick IMAGE TICKS
//       a loaded player playing IMAGE; before each tick the output's clock
//       moves one second, as between two real ticks, so every label gets a
//       new text. Prints the CPU time of the GUI thread per tick: the
//       handler, then the repaint of what it changed.
//   tramelo-bench-gui refresh IMAGE RUNS
//       Refresh (SpeedButton2Click) on a loaded player, RUNS times; prints
//       its wall time, alone and with the repaint that follows.

#include "cdaudio/captureoutput.h"
#include "cdaudio/digitalcddevice.h"
#include "cdaudio/packedtime.h"
#include "mediaplayer/mediaplayer.h"
#include "player/main.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

using namespace cdaudio;

namespace {

CaptureOutput *lastCapture = nullptr;

double threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double wallNs()
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mean(const std::vector<double> &values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

// The window as the program has it after Load, with the once-a-second timer
// stopped: the bench calls the tick itself.
void load(TTramelo &window)
{
    window.show();
    QCoreApplication::processEvents();
    window.SpeedButton5Click();
    if (auto *timer = window.findChild<QTimer *>(QStringLiteral("Timer1")))
        timer->stop();
    QCoreApplication::processEvents();
}

// Devices on the image, sounding into a capture output the bench drives.
DeviceSetup onImage(const QString &image)
{
    return {QFile::encodeName(image), [](const QByteArray &source) {
                auto capture = std::make_unique<CaptureOutput>();
                lastCapture = capture.get();
                return std::unique_ptr<CdDevice>(
                    std::make_unique<DigitalCdDevice>(source, std::move(capture)));
            }};
}

int tick(const QString &image, int ticks)
{
    TTramelo window(onImage(image));
    load(window);
    auto *player = window.findChild<TMediaPlayer *>(QStringLiteral("MediaPlayer1"));
    if (!player || !lastCapture) {
        std::fputs("no media player\n", stderr);
        return 1;
    }
    lastCapture->setSink([](const char *, qint64) {});
    player->click(TMPBtnType::btPlay);
    if (player->mode() != CdDevice::Mode::Playing) {
        std::fputs("play refused\n", stderr);
        return 1;
    }
    std::vector<double> handler;
    std::vector<double> total;
    for (int i = 0; i < ticks + 20; ++i) {
        lastCapture->advance(SampleRate);
        const double t0 = threadCpuNs();
        window.Timer1Timer();
        const double t1 = threadCpuNs();
        QCoreApplication::processEvents();
        const double t2 = threadCpuNs();
        if (i >= 20) {  // the first ticks lay out and cache glyphs once
            handler.push_back(t1 - t0);
            total.push_back(t2 - t0);
        }
    }
    std::printf("ticks %d handler_us %.2f tick_us %.2f tick_mean_us %.2f\n", ticks,
                median(handler) / 1e3, median(total) / 1e3, mean(total) / 1e3);
    player->click(TMPBtnType::btStop);
    return 0;
}

int refresh(const QString &image, int runs)
{
    TTramelo window(onImage(image));
    load(window);
    std::vector<double> handler;
    std::vector<double> total;
    double first = 0;
    for (int i = 0; i < runs; ++i) {
        const double t0 = wallNs();
        window.SpeedButton2Click();
        const double t1 = wallNs();
        QCoreApplication::processEvents();
        const double t2 = wallNs();
        if (i == 0)
            first = t1 - t0;
        handler.push_back(t1 - t0);
        total.push_back(t2 - t0);
    }
    std::printf("runs %d first_ms %.3f refresh_ms %.3f with_repaint_ms %.3f\n", runs, first / 1e6,
                median(handler) / 1e6, median(total) / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int code = 2;
    {
        QApplication app(argc, argv);
        const QStringList args = app.arguments().mid(1);
        if (args.size() != 3) {
            std::fputs("Usage : tramelo-bench-gui tick|refresh IMAGE N\n", stderr);
        } else {
            try {
                if (args[0] == QStringLiteral("tick"))
                    code = tick(args[1], args[2].toInt());
                else if (args[0] == QStringLiteral("refresh"))
                    code = refresh(args[1], args[2].toInt());
            } catch (const Exception &error) {
                std::fprintf(stderr, "%s\n", error.what());
                code = 1;
            }
        }
    }
    std::fflush(stdout);
    _exit(code);
}
