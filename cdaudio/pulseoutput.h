// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiooutput.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_mainloop_api;

namespace cdaudio {

// Plays through the desktop's sound server with libpulse's asynchronous API,
// which PulseAudio and PipeWire's PulseAudio service both speak.
//
// libpulse is opened at the first play, on a thread of its own; then one
// pa_threaded_mainloop, started once; one context, made
// again at the next play after the server was lost; one stream per play, so
// that each play's clock starts at zero. The stream asks for a long buffer
// (4 s, refilled a second at a time): the process wakes a few times a
// second. Pause corks and Stop drops the stream, which the server honours at
// once whatever is buffered: PulseAudio rewinds what its sink mixed ahead,
// PipeWire plays out the cycle under way (up to some 40 ms), and the clock of
// a pause is set from the server's count once the cork has taken.
//
// Threads:
// | thread        | runs                                   | lock                     |
// |---------------|----------------------------------------|--------------------------|
// | caller (GUI)  | start, suspend, resume, stop           | mainloop lock, briefly   |
// | loader, once  | opens libpulse, then posts onLoaded    | none                     |
// | caller, any   | playedFrames                           | m_clockMutex only        |
// | mainloop      | every libpulse callback; reads source  | mainloop lock (held by   |
// |               | (PcmSource::readPcm, never waits)      | libpulse)                |
// Lock order: mainloop lock, then the source's own lock, then m_clockMutex.
// playedFrames() takes only m_clockMutex, so a device may call it under its
// own lock while the mainloop thread is inside readPcm. No call waits on the
// server: libpulse queues requests on a non-blocking socket, so a stopped
// server holds nobody up, and a watchdog on the mainloop reports it once it
// has been silent for seconds.
class PulseOutput final : public AudioOutput
{
    Q_OBJECT
public:
    explicit PulseOutput(QObject *parent = nullptr);
    ~PulseOutput() override;

    bool start(PcmSource *source) override;
    void suspend() override;
    void resume() override;
    void stop() override;
    qint64 playedFrames() const override;

    struct MainloopDeleter
    {
        void operator()(pa_threaded_mainloop *m) const;
    };
    struct ContextDeleter
    {
        void operator()(pa_context *c) const;
    };
    struct StreamDeleter
    {
        void operator()(pa_stream *s) const;
    };
    struct TimeEventDeleter
    {
        pa_mainloop_api *api;
        void operator()(pa_time_event *e) const;
    };

private:
    using Clock = std::chrono::steady_clock;

    void onLoaded();
    void startPlay(PcmSource *source, bool corked);

    // All ...Locked functions run with the mainloop lock held.
    void connectLocked();
    void createStreamLocked();
    void dropStreamLocked();
    void fillLocked(std::size_t wanted);
    void armRetryLocked();
    void failLocked(const QString &reason);
    void readClockLocked();
    void feedWatchdogLocked();

    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onWrite(pa_stream *stream, std::size_t bytes, void *self);
    static void onTiming(pa_stream *stream, void *self);
    static void onUnderflow(pa_stream *stream, void *self);
    static void onWatchdog(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                           void *self);
    static void onDrained(pa_stream *stream, int success, void *self);
    static void onCorked(pa_stream *stream, int success, void *self);
    static void onCorkedTiming(pa_stream *stream, int success, void *self);
    static void onRetry(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                        void *self);

    void setClock(qint64 frames, bool running);
    qint64 framesAtLocked(Clock::time_point when) const;  // m_clockMutex held
    void freezeClock();

    // Until libpulse is open: the play to start once it is.
    std::thread m_loader;
    PcmSource *m_waiting = nullptr;
    bool m_waitingCorked = false;
    bool m_unusable = false;  // libpulse missing, or its mainloop would not start

    std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> m_mainloop;
    std::unique_ptr<pa_context, ContextDeleter> m_context;
    std::unique_ptr<pa_stream, StreamDeleter> m_stream;
    bool m_contextReady = false;  // the current context reached READY once

    // The current play; mainloop lock.
    PcmSource *m_source = nullptr;
    bool m_corked = false;
    bool m_createdCorked = false;  // as the stream was asked to start
    bool m_draining = false;
    bool m_failed = false;  // failed() sent for this play
    bool m_connectPending = false;
    qint64 m_writtenFrames = 0;
    // Armed only while the source is late: the server asked for more than
    // there was, and will not ask again until it is given something.
    std::unique_ptr<pa_time_event, TimeEventDeleter> m_retry;
    // Armed while a play waits on the server: re-armed by every answer from
    // it, it goes off only when the server has said nothing for seconds.
    std::unique_ptr<pa_time_event, TimeEventDeleter> m_watchdog;

    // What playedFrames() reads; m_clockMutex.
    mutable std::mutex m_clockMutex;
    qint64 m_clockFrames = 0;
    Clock::time_point m_clockTime;
    bool m_clockRunning = false;
    qint64 m_clockLimit = 0;         // frames given to the server: nothing beyond is heard
    Clock::time_point m_answerTime;  // the server's last sign of life
    mutable qint64 m_reported = 0;
};

}  // namespace cdaudio
