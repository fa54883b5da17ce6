// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// How many times looser than the plain build's the limits on the event
// loop's pauses are in this build: more under a sanitizer.
inline constexpr int TimingSlack = TRAMELO_TIMING_SLACK;

// The longest a thread that must never wait on a drive, a file or the sound
// server may be blocked at once. A lock it shares with a thread that lost
// its processor (to the machine's load, or the host's) costs some tens of
// milliseconds; the least of the waits the limit is there to catch (a read
// on a slow drive, a server that stopped) is several times as long.
inline constexpr qint64 BlockedLimitMs = 100 * TimingSlack;

// Whether this run checks those limits: only the `timing` cases, which run
// alone, set TRAMELO_TIMING (tests/CMakeLists.txt). The same test run as a
// functional case checks what happened, never how long it took.
inline bool timingChecked()
{
    return qEnvironmentVariableIsSet("TRAMELO_TIMING");
}

// The time the calling thread spends blocked from start(): off the
// processor without waiting for one (on a lock, a read, a sleep). The
// kernel's schedstat gives the time it ran and the time it waited in the
// run queue; what is left of the elapsed time is what it waited on itself.
// A loaded machine adds run-queue waits, which are not counted.
class BlockedClock
{
public:
    BlockedClock() { start(); }
    void start()
    {
        m_elapsed.start();
        m_base = schedNs();
    }
    qint64 blockedMs() const { return (m_elapsed.nsecsElapsed() - (schedNs() - m_base)) / 1000000; }

private:
    static qint64 schedNs()
    {
        char text[128];
        const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
        if (fd >= 0)
            ::close(fd);
        if (got <= 0)
            return 0;
        text[got] = 0;
        long long running = 0, waiting = 0;
        return std::sscanf(text, "%lld %lld", &running, &waiting) == 2 ? running + waiting : 0;
    }

    QElapsedTimer m_elapsed;
    qint64 m_base = 0;
};
