// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the device with the real sound output, for the harness that records
// the server's sink meanwhile.
//
//   playcheck IMAGE [--stall LSN:MS]
//
// Commands on stdin, one a line: "play [TRACK]", "pause", "resume", "stop",
// "quit". Reports on stdout, one a line, fields split by single spaces:
//   result <command> <code> <ms>   the device's answer (Result as a number)
//                                  and how long the call took, in ms
//   notify <value>                 a notification (NotifyValue as a number)
//   failure <reason>               the French reason, to the end of the line
//   stall <ms>                     the stalled read has begun (--stall)
//   position <track> <lsn> <frames> <ms> <mode> <gap> <rawgap> <event> <blocked>
//                                  every 50 ms, and just before and after
//                                  each command
// In a position line: <track> is byte 0 of the TMSF position, <lsn> the
// sector, <frames> the output's clock, <ms> the time since start, <mode>
// stopped, playing, paused or notready; <gap> the longest the event
// loop has gone without running so far, in ms, less the time the kernel kept
// it waiting for a processor (on a loaded machine that is not ours to answer
// for), <rawgap> the same without that correction, <event> the longest any
// one event took to handle, commands included, less its run-queue waits too;
// <blocked> the longest any one event spent off the processor without
// waiting for it: on a lock, a read, a call into the server. Only that one
// is this program's to answer for on a busy machine: a poll woken late and a
// thread kept waiting for a processor are the machine's.
// This thread stands for the program's GUI thread, which must never wait on
// the sound server. --stall makes the image answer the read of sector LSN
// only after MS milliseconds, once, as a drive that has to retry would.

#include "cdaudio/digitalcddevice.h"
#include "cdaudio/packedtime.h"
#include "cdaudio/pulseoutput.h"
#include "tests/support/testsource.h"

#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

using namespace cdaudio;

namespace {

int stallLsn = -1;
int stallMs = 0;

std::unique_ptr<DiscSource> openStalling(const QByteArray &source)
{
    return std::make_unique<fixtures::TestSource>(openCdioSource(source), [](int lsn, int count) {
        if (stallLsn >= lsn && stallLsn < lsn + count) {
            stallLsn = -1;
            std::printf("stall %d\n", stallMs);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        }
        return true;
    });
}

// Nanoseconds this thread has spent running, and runnable but not running
// (opened on the main thread, so they are its own).
struct SchedTimes
{
    qint64 running = 0;
    qint64 waiting = 0;
};

SchedTimes schedTimes()
{
    static const int stats = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    char text[128];
    const ssize_t got = stats < 0 ? -1 : ::pread(stats, text, sizeof text - 1, 0);
    if (got <= 0)
        return {};
    text[got] = 0;
    long long running = 0, waiting = 0;
    if (std::sscanf(text, "%lld %lld", &running, &waiting) != 2)
        return {};
    return {running, waiting};
}

qint64 runQueueWait()
{
    return schedTimes().waiting;
}

const char *modeName(CdDevice::Mode mode)
{
    switch (mode) {
    case CdDevice::Mode::Playing:
        return "playing";
    case CdDevice::Mode::Paused:
        return "paused";
    case CdDevice::Mode::Stopped:
        return "stopped";
    default:
        return "notready";
    }
}

// Times every event this thread handles: the device's own events and the
// commands, whatever they wait on.
class TimedApplication final : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        // Events sent from inside another are counted with it.
        if (m_depth++)
            return finish(QCoreApplication::notify(receiver, event));
        QElapsedTimer took;
        took.start();
        const SchedTimes before = schedTimes();
        const bool done = QCoreApplication::notify(receiver, event);
        const SchedTimes after = schedTimes();
        const qint64 elapsed = took.nsecsElapsed();
        const qint64 waited = after.waiting - before.waiting;
        worstEvent = std::max(worstEvent, elapsed - waited);
        worstBlocked = std::max(worstBlocked, elapsed - waited - (after.running - before.running));
        return finish(done);
    }
    qint64 worstEvent = 0;
    qint64 worstBlocked = 0;

private:
    bool finish(bool done)
    {
        --m_depth;
        return done;
    }
    int m_depth = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    {
        TimedApplication app(argc, argv);
        QStringList args = app.arguments();
        const int stall = int(args.indexOf(QStringLiteral("--stall")));
        if (stall > 0 && stall + 1 < args.size()) {
            const QStringList parts = args[stall + 1].split(QLatin1Char(':'));
            stallLsn = parts.value(0).toInt();
            stallMs = parts.value(1).toInt();
            args.remove(stall, 2);
        }
        if (args.size() != 2) {
            std::fputs("Usage : playcheck IMAGE [--stall LSN:MS]\n", stderr);
            return 2;
        }
        DigitalCdDevice device(QFile::encodeName(args[1]), std::make_unique<PulseOutput>(),
                               &openStalling);
        try {
            device.open();
        } catch (const Exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        QObject::connect(&device, &CdDevice::notify, &app, [](CdDevice::NotifyValue value) {
            std::printf("notify %d\n", int(value));
            std::fflush(stdout);
        });
        QObject::connect(&device, &CdDevice::failure, &app, [](const QString &reason) {
            std::printf("failure %s\n", qPrintable(reason));
            std::fflush(stdout);
        });

        QElapsedTimer clock;
        clock.start();
        qint64 lastBeat = 0;
        qint64 lastWait = 0;
        qint64 worstGap = 0;
        qint64 worstRawGap = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        beat.setInterval(1);
        QObject::connect(&beat, &QTimer::timeout, &app, [&] {
            const qint64 now = clock.nsecsElapsed();
            const qint64 wait = runQueueWait();
            if (lastBeat) {
                worstRawGap = std::max(worstRawGap, now - lastBeat);
                worstGap = std::max(worstGap, now - lastBeat - (wait - lastWait));
            }
            lastBeat = now;
            lastWait = wait;
        });
        beat.start();

        auto report = [&] {
            const quint32 p = device.position();
            std::printf("position %d %d %lld %lld %s %.1f %.1f %.1f %.1f\n", byteOf(p, 0),
                        device.positionLsn(), qlonglong(device.output()->playedFrames()),
                        qlonglong(clock.elapsed()), modeName(device.mode()), double(worstGap) / 1e6,
                        double(worstRawGap) / 1e6, double(app.worstEvent) / 1e6,
                        double(app.worstBlocked) / 1e6);
            std::fflush(stdout);
        };
        QTimer ticker;
        ticker.setInterval(50);
        QObject::connect(&ticker, &QTimer::timeout, &app, report);
        ticker.start();

        auto perform = [&](const QByteArray &line) {
            const QList<QByteArray> words = line.simplified().split(' ');
            const QByteArray command = words.value(0);
            // The clock as the press finds it, then the answer and the clock after.
            report();
            QElapsedTimer took;
            took.start();
            Result result = Result::Ok;
            if (command == "play")
                result = words.size() > 1 ? device.play(packTmsf(words[1].toInt(), 0, 0, 0))
                                          : device.play();
            else if (command == "pause")
                result = device.pause();
            else if (command == "resume")
                result = device.resume();
            else if (command == "stop")
                result = device.stop();
            else if (command == "quit")
                app.quit();
            else
                return;
            const double ms = double(took.nsecsElapsed()) / 1e6;
            report();
            std::printf("result %s %d %.2f\n", command.constData(), int(result), ms);
            std::fflush(stdout);
        };
        QByteArray pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
            char chunk[256];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) {
                input.setEnabled(false);
                app.quit();
                return;
            }
            pending.append(chunk, got);
            for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                perform(line);
            }
        });
        app.exec();
    }
    std::fflush(stdout);
    return 0;
}
