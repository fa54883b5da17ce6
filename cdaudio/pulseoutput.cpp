// SPDX-License-Identifier: GPL-3.0-or-later
#include "pulseoutput.h"

#include "dynamiclibrary.h"
#include "packedtime.h"

#include <pulse/pulseaudio.h>

#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace cdaudio {

namespace {

using namespace std::chrono_literals;

// libpulse is opened at the first play rather than linked: on Debian it
// brings libsndfile and five codec libraries with it, which a window that
// only shows a disc has no use for. A program without libpulse says so at
// Play, as a machine without a sound server does.
#define TRAMELO_PULSE_FUNCTIONS(X) \
    X(pa_context_connect) \
    X(pa_context_disconnect) \
    X(pa_context_errno) \
    X(pa_context_get_state) \
    X(pa_context_new_with_proplist) \
    X(pa_context_rttime_new) \
    X(pa_context_rttime_restart) \
    X(pa_context_set_state_callback) \
    X(pa_context_unref) \
    X(pa_mainloop_api_once) \
    X(pa_operation_unref) \
    X(pa_proplist_free) \
    X(pa_proplist_new) \
    X(pa_proplist_sets) \
    X(pa_rtclock_now) \
    X(pa_stream_begin_write) \
    X(pa_stream_cancel_write) \
    X(pa_stream_connect_playback) \
    X(pa_stream_cork) \
    X(pa_stream_disconnect) \
    X(pa_stream_drain) \
    X(pa_stream_get_state) \
    X(pa_stream_get_time) \
    X(pa_stream_get_timing_info) \
    X(pa_stream_new) \
    X(pa_stream_set_latency_update_callback) \
    X(pa_stream_set_started_callback) \
    X(pa_stream_set_state_callback) \
    X(pa_stream_set_underflow_callback) \
    X(pa_stream_set_write_callback) \
    X(pa_stream_unref) \
    X(pa_stream_update_timing_info) \
    X(pa_stream_writable_size) \
    X(pa_stream_write) \
    X(pa_threaded_mainloop_free) \
    X(pa_threaded_mainloop_get_api) \
    X(pa_threaded_mainloop_lock) \
    X(pa_threaded_mainloop_new) \
    X(pa_threaded_mainloop_set_name) \
    X(pa_threaded_mainloop_start) \
    X(pa_threaded_mainloop_stop) \
    X(pa_threaded_mainloop_unlock)

struct Libpulse
{
    TRAMELO_DL_MEMBERS(TRAMELO_PULSE_FUNCTIONS)
    bool loaded = false;
};

Libpulse loadLibpulse()
{
    Libpulse lib;
    lib.loaded = lib.load("libpulse.so.0");
    return lib;
}

// Loaded once, on the first call; only called once a play has begun.
const Libpulse &lib()
{
    static const Libpulse loaded = loadLibpulse();
    return loaded;
}

constexpr pa_sample_spec CdSpec{PA_SAMPLE_S16LE, SampleRate, 2};
// A long buffer asked for in large refills: the server asks for a second at
// a time, so this process wakes about once a second to refill while playing.
// Cork and flush act on the server's side at once, so the length costs
// nothing in responsiveness. The buffer is four times the refill because
// PulseAudio gives the sink itself (buffer - 2 refills) / 2 when the latency
// is adjusted: a second here. With a buffer of only twice the refill the
// sink would run at its shortest latency, and wake everybody far more often.
constexpr std::uint32_t TargetBytes = 4 * SampleRate * BytesPerSampleFrame;
constexpr std::uint32_t RefillBytes = SampleRate * BytesPerSampleFrame;
// The server starts a play, and starts again after the source fell behind,
// once it holds a second and a half: an image gives that at once, and a slow
// drive, which hands over its sectors in bursts, then has the time of a
// burst in hand instead of a single sector. A source that finishes sooner
// (a short play) is drained, which plays out whatever it gave.
constexpr std::uint32_t StartBytes = SampleRate * 3 / 2 * BytesPerSampleFrame;
// How soon a late source is tried again. Only while it is late.
constexpr pa_usec_t RetryUsec = 50 * PA_USEC_PER_MSEC;
// libpulse refreshes the stream's timing at least every 1.5 s. The clock runs
// on past the last refresh only this far: a server that stops answering
// holds the position instead of letting it run away.
constexpr auto ExtrapolationLimit = 1750ms;
// A server that neither asks for sound nor answers the clock's queries for
// this long (it is stopped, or hung) is given up, as one that went away:
// libpulse refreshes the timing every second and a half, whether sound
// flows or not.
constexpr pa_usec_t SilentServerUsec = 5 * PA_USEC_PER_SEC;

QString noServerText()
{
    return QStringLiteral("Aucun serveur de son n'a répondu : la lecture est impossible. "
                          "Démarrez le serveur de son du bureau (PulseAudio ou PipeWire), puis "
                          "appuyez de nouveau sur Lecture");
}

QString noLibraryText()
{
    return QStringLiteral("La bibliothèque du serveur de son (libpulse) manque : la lecture est "
                          "impossible");
}

QString lostText()
{
    return QStringLiteral("Le son a été perdu : le serveur de son s'est arrêté. Redémarrez-le, "
                          "puis appuyez de nouveau sur Lecture");
}

QString silentText()
{
    return QStringLiteral("Le son a été perdu : le serveur de son ne répond plus. Vérifiez qu'il "
                          "fonctionne, puis appuyez de nouveau sur Lecture");
}

// Why a context never became ready.
QString connectFailureText(int error)
{
    switch (error) {
    case PA_ERR_ACCESS:
        return QStringLiteral(
            "Le serveur de son refuse la connexion : Tramelo n'a pas le droit de s'y joindre");
    case PA_ERR_AUTHKEY:
        return QStringLiteral("Le serveur de son refuse la connexion : clé d'accès refusée");
    case PA_ERR_VERSION:
    case PA_ERR_PROTOCOL:
        return QStringLiteral(
            "Le serveur de son refuse la connexion : version du protocole incompatible");
    default:
        return noServerText();
    }
}

// Why a stream failed while its context is still up.
QString streamFailureText(int error)
{
    switch (error) {
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
    case PA_ERR_TOOLARGE:
        return QStringLiteral(
            "Le serveur de son ne peut pas jouer le son d'un CD (44,1 kHz, stéréo)");
    case PA_ERR_NOENTITY:
        return QStringLiteral("Le serveur de son n'a aucune sortie où jouer le son");
    case PA_ERR_KILLED:
        return QStringLiteral("Le son a été perdu : le serveur de son a coupé la lecture. "
                              "Appuyez de nouveau sur Lecture");
    default:
        return lostText();
    }
}

// The threaded mainloop's lock, held for a scope.
class MainloopLock
{
public:
    explicit MainloopLock(pa_threaded_mainloop *mainloop) : m_mainloop(mainloop)
    {
        lib().pa_threaded_mainloop_lock(m_mainloop);
    }
    ~MainloopLock() { lib().pa_threaded_mainloop_unlock(m_mainloop); }
    MainloopLock(const MainloopLock &) = delete;
    MainloopLock &operator=(const MainloopLock &) = delete;

private:
    pa_threaded_mainloop *m_mainloop;
};

void dropOperation(pa_operation *operation)
{
    if (operation)
        lib().pa_operation_unref(operation);
}

// A stream dropped while the server was still creating it: it is
// disconnected as soon as it exists. The context holds it until then.
void disconnectOrphan(pa_stream *stream, void *)
{
    if (lib().pa_stream_get_state(stream) == PA_STREAM_READY)
        lib().pa_stream_disconnect(stream);
}

}  // namespace

void PulseOutput::MainloopDeleter::operator()(pa_threaded_mainloop *m) const
{
    lib().pa_threaded_mainloop_free(m);
}

void PulseOutput::ContextDeleter::operator()(pa_context *c) const
{
    lib().pa_context_set_state_callback(c, nullptr, nullptr);
    lib().pa_context_disconnect(c);
    lib().pa_context_unref(c);
}

void PulseOutput::StreamDeleter::operator()(pa_stream *s) const
{
    lib().pa_stream_unref(s);
}

void PulseOutput::TimeEventDeleter::operator()(pa_time_event *e) const
{
    api->time_free(e);
}

PulseOutput::PulseOutput(QObject *parent) : AudioOutput(parent) {}

PulseOutput::~PulseOutput()
{
    // Its message, if still queued, goes with this object.
    if (m_loader.joinable())
        m_loader.join();
    if (!m_mainloop)
        return;
    {
        const MainloopLock lock(m_mainloop.get());
        m_source = nullptr;
        dropStreamLocked();
        m_retry.reset();
        m_watchdog.reset();
        m_context.reset();
    }
    lib().pa_threaded_mainloop_stop(m_mainloop.get());
}

bool PulseOutput::start(PcmSource *source)
{
    {
        std::lock_guard lock(m_clockMutex);
        m_clockFrames = 0;
        m_clockRunning = false;
        m_clockLimit = 0;
        m_reported = 0;
    }
    if (!m_mainloop && m_unusable) {
        QMetaObject::invokeMethod(
            this, [this] { emit failed(noLibraryText()); }, Qt::QueuedConnection);
        return true;
    }
    if (!m_mainloop) {
        // Opening libpulse maps some twenty libraries, tens of milliseconds:
        // a thread of its own does it, and the play goes on from there.
        m_waiting = source;
        m_waitingCorked = false;
        if (!m_loader.joinable()) {
            m_loader = std::thread([this] {
                lib();
                QMetaObject::invokeMethod(this, &PulseOutput::onLoaded, Qt::QueuedConnection);
            });
        }
        return true;
    }
    startPlay(source, false);
    return true;
}

void PulseOutput::onLoaded()
{
    PcmSource *source = std::exchange(m_waiting, nullptr);
    if (m_mainloop)
        return;
    if (!lib().loaded) {
        m_unusable = true;
        if (source)
            emit failed(noLibraryText());
        return;
    }
    // The mainloop thread sleeps in poll() between the server's requests;
    // it costs nothing while nothing plays.
    m_mainloop.reset(lib().pa_threaded_mainloop_new());
    if (m_mainloop) {
        lib().pa_threaded_mainloop_set_name(m_mainloop.get(), "audio");
        if (lib().pa_threaded_mainloop_start(m_mainloop.get()) < 0)
            m_mainloop.reset();
    }
    if (!m_mainloop) {
        m_unusable = true;
        if (source)
            emit failed(noLibraryText());
        return;
    }
    if (source)
        startPlay(source, m_waitingCorked);
}

void PulseOutput::startPlay(PcmSource *source, bool corked)
{
    const MainloopLock lock(m_mainloop.get());
    dropStreamLocked();
    m_source = source;
    m_corked = corked;
    m_draining = false;
    m_failed = false;
    m_writtenFrames = 0;
    const pa_context_state_t state =
        m_context ? lib().pa_context_get_state(m_context.get()) : PA_CONTEXT_FAILED;
    if (!PA_CONTEXT_IS_GOOD(state)) {
        // No context yet, or the server was lost: connect again, so that a
        // server that came back plays. Connecting may look up a host name:
        // it runs on the mainloop thread, not on the caller's.
        m_context.reset();
        if (!m_connectPending) {
            m_connectPending = true;
            lib().pa_mainloop_api_once(
                lib().pa_threaded_mainloop_get_api(m_mainloop.get()),
                [](pa_mainloop_api *, void *self) {
                    static_cast<PulseOutput *>(self)->connectLocked();
                },
                this);
        }
    } else if (state == PA_CONTEXT_READY) {
        createStreamLocked();
    }
    // Otherwise the context is on its way; the stream follows when it is ready.
    feedWatchdogLocked();
}

void PulseOutput::connectLocked()
{
    m_connectPending = false;
    if (!m_source || m_context)
        return;
    pa_proplist *props = lib().pa_proplist_new();
    lib().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tramelo");
    lib().pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tramelo");
    lib().pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "media-optical-audio");
    pa_mainloop_api *api = lib().pa_threaded_mainloop_get_api(m_mainloop.get());
    m_context.reset(lib().pa_context_new_with_proplist(api, "Tramelo", props));
    lib().pa_proplist_free(props);
    m_contextReady = false;
    if (!m_context) {
        failLocked(noServerText());
        return;
    }
    lib().pa_context_set_state_callback(m_context.get(), &PulseOutput::onContextState, this);
    // A server that accepts the connection and then never answers.
    feedWatchdogLocked();
    // No autospawn: starting a server forks and waits, and desktops start
    // theirs on demand through their own socket.
    if (lib().pa_context_connect(m_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        failLocked(connectFailureText(lib().pa_context_errno(m_context.get())));
}

void PulseOutput::onContextState(pa_context *context, void *self)
{
    auto *out = static_cast<PulseOutput *>(self);
    if (context != out->m_context.get())
        return;
    out->feedWatchdogLocked();
    switch (lib().pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        out->m_contextReady = true;
        if (out->m_source && !out->m_stream)
            out->createStreamLocked();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // The one sure sign of a lost server: its socket closed. A server
        // that is merely slow, or stopped, keeps the context up.
        out->failLocked(out->m_contextReady ? lostText()
                                            : connectFailureText(lib().pa_context_errno(context)));
        break;
    default:
        break;
    }
}

void PulseOutput::createStreamLocked()
{
    pa_stream *stream = lib().pa_stream_new(m_context.get(), "CD audio", &CdSpec, nullptr);
    if (!stream) {
        failLocked(streamFailureText(lib().pa_context_errno(m_context.get())));
        return;
    }
    m_stream.reset(stream);
    lib().pa_stream_set_state_callback(stream, &PulseOutput::onStreamState, this);
    lib().pa_stream_set_write_callback(stream, &PulseOutput::onWrite, this);
    lib().pa_stream_set_latency_update_callback(stream, &PulseOutput::onTiming, this);
    lib().pa_stream_set_underflow_callback(stream, &PulseOutput::onUnderflow, this);
    lib().pa_stream_set_started_callback(stream, &PulseOutput::onTiming, this);

    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = TargetBytes;
    attr.prebuf = StartBytes;
    attr.minreq = RefillBytes;
    attr.fragsize = std::uint32_t(-1);
    // ADJUST_LATENCY: the 4 s are the whole latency, the sink's included, so
    // the sink itself runs with large blocks when nothing else asks for less.
    auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE
                                   | PA_STREAM_ADJUST_LATENCY);
    if (m_corked)
        flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
    m_createdCorked = m_corked;
    if (lib().pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        failLocked(streamFailureText(lib().pa_context_errno(m_context.get())));
}

void PulseOutput::dropStreamLocked()
{
    if (m_retry)
        lib().pa_threaded_mainloop_get_api(m_mainloop.get())->time_restart(m_retry.get(), nullptr);
    if (m_watchdog)
        lib()
            .pa_threaded_mainloop_get_api(m_mainloop.get())
            ->time_restart(m_watchdog.get(), nullptr);
    if (!m_stream)
        return;
    pa_stream *stream = m_stream.get();
    lib().pa_stream_set_write_callback(stream, nullptr, nullptr);
    lib().pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    lib().pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    lib().pa_stream_set_started_callback(stream, nullptr, nullptr);
    switch (lib().pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        lib().pa_stream_set_state_callback(stream, nullptr, nullptr);
        // The server drops the stream's buffer and rewinds its sink: the
        // sound stops now, not after the buffered four seconds.
        lib().pa_stream_disconnect(stream);
        break;
    case PA_STREAM_CREATING:
        lib().pa_stream_set_state_callback(stream, &disconnectOrphan, nullptr);
        break;
    default:
        lib().pa_stream_set_state_callback(stream, nullptr, nullptr);
        break;
    }
    m_stream.reset();
    m_draining = false;
}

void PulseOutput::onStreamState(pa_stream *stream, void *self)
{
    auto *out = static_cast<PulseOutput *>(self);
    if (stream != out->m_stream.get())
        return;
    out->feedWatchdogLocked();
    const pa_stream_state_t state = lib().pa_stream_get_state(stream);
    if (state == PA_STREAM_READY && out->m_corked != out->m_createdCorked) {
        // Paused or resumed while the server was still creating the stream.
        dropOperation(lib().pa_stream_cork(stream, out->m_corked, &PulseOutput::onCorked, out));
        return;
    }
    if (state != PA_STREAM_FAILED)
        return;
    pa_context *context = out->m_context.get();
    if (lib().pa_context_get_state(context) != PA_CONTEXT_READY)
        out->failLocked(out->m_contextReady ? lostText()
                                            : connectFailureText(lib().pa_context_errno(context)));
    else
        out->failLocked(streamFailureText(lib().pa_context_errno(context)));
}

void PulseOutput::onWrite(pa_stream *stream, std::size_t bytes, void *self)
{
    auto *out = static_cast<PulseOutput *>(self);
    if (stream != out->m_stream.get())
        return;
    out->feedWatchdogLocked();
    out->fillLocked(bytes);
}

void PulseOutput::fillLocked(std::size_t wanted)
{
    if (!m_source || !m_stream || m_draining)
        return;
    pa_stream *stream = m_stream.get();
    std::size_t left = wanted & ~std::size_t(BytesPerSampleFrame - 1);
    while (left > 0) {
        void *data = nullptr;
        std::size_t size = left;
        if (lib().pa_stream_begin_write(stream, &data, &size) < 0 || !data)
            break;
        size = std::min(size, left) & ~std::size_t(BytesPerSampleFrame - 1);
        const qint64 got = m_source->readPcm(static_cast<char *>(data), qint64(size));
        if (got <= 0) {
            lib().pa_stream_cancel_write(stream);
            break;
        }
        lib().pa_stream_write(stream, data, std::size_t(got), nullptr, 0, PA_SEEK_RELATIVE);
        m_writtenFrames += got / BytesPerSampleFrame;
        left -= std::size_t(got);
    }
    {
        std::lock_guard lock(m_clockMutex);
        m_clockLimit = m_writtenFrames;
    }
    if (left == 0)
        return;
    if (m_source->finished()) {
        // Draining also plays out a tail shorter than the start threshold.
        m_draining = true;
        dropOperation(lib().pa_stream_drain(stream, &PulseOutput::onDrained, this));
    } else {
        // The drive is late. The server is not: it plays what it has, then
        // waits, and the clock waits with it. Try again shortly rather than
        // wait here for the drive.
        armRetryLocked();
    }
}

void PulseOutput::armRetryLocked()
{
    const pa_usec_t when = lib().pa_rtclock_now() + RetryUsec;
    if (m_retry)
        lib().pa_context_rttime_restart(m_context.get(), m_retry.get(), when);
    else
        m_retry = {lib().pa_context_rttime_new(m_context.get(), when, &PulseOutput::onRetry, this),
                   TimeEventDeleter{lib().pa_threaded_mainloop_get_api(m_mainloop.get())}};
}

void PulseOutput::onRetry(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                          void *self)
{
    api->time_restart(event, nullptr);
    auto *out = static_cast<PulseOutput *>(self);
    if (out->m_stream && lib().pa_stream_get_state(out->m_stream.get()) == PA_STREAM_READY) {
        const std::size_t room = lib().pa_stream_writable_size(out->m_stream.get());
        if (room != std::size_t(-1) && room > 0)
            out->fillLocked(room);
    }
}

void PulseOutput::onTiming(pa_stream *stream, void *self)
{
    auto *out = static_cast<PulseOutput *>(self);
    if (stream != out->m_stream.get())
        return;
    out->feedWatchdogLocked();
    out->readClockLocked();
}

void PulseOutput::onUnderflow(pa_stream *stream, void *self)
{
    onTiming(stream, self);
    auto *out = static_cast<PulseOutput *>(self);
    if (stream != out->m_stream.get())
        return;
    // A server that was itself held up (stopped, or starved of processor
    // time) runs dry with the source's buffer full; only a source with
    // nothing to give is behind.
    if (out->m_source && !out->m_draining && out->m_source->starved())
        emit out->underrun();
}

void PulseOutput::feedWatchdogLocked()
{
    if (!m_context || !m_source)
        return;
    {
        std::lock_guard lock(m_clockMutex);
        m_answerTime = Clock::now();
    }
    const pa_usec_t when = lib().pa_rtclock_now() + SilentServerUsec;
    if (m_watchdog)
        lib().pa_context_rttime_restart(m_context.get(), m_watchdog.get(), when);
    else
        m_watchdog = {
            lib().pa_context_rttime_new(m_context.get(), when, &PulseOutput::onWatchdog, this),
            TimeEventDeleter{lib().pa_threaded_mainloop_get_api(m_mainloop.get())}};
}

void PulseOutput::onWatchdog(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                             void *self)
{
    api->time_restart(event, nullptr);
    auto *out = static_cast<PulseOutput *>(self);
    if (!out->m_source)
        return;
    if (out->m_corked && out->m_stream) {
        // A paused stream may rest; it is watched again once it plays.
        out->feedWatchdogLocked();
        return;
    }
    {
        // The server may have stopped at any time after its last answer,
        // while the clock ran on past it: the play ends where it was last
        // known to be alive, so that playing again loses nothing. What it
        // played between its answer and the stop is heard again.
        std::lock_guard lock(out->m_clockMutex);
        const qint64 answered = out->framesAtLocked(out->m_answerTime);
        out->m_clockFrames = answered;
        out->m_clockTime = Clock::now();
        out->m_clockRunning = false;
        out->m_reported = answered;
    }
    out->failLocked(out->m_contextReady ? silentText() : noServerText());
}

void PulseOutput::readClockLocked()
{
    // While corked the position is the one frozen at the cork: a reading
    // that left the server before the cork reached it would put it ahead.
    if (m_corked || !m_source)
        return;
    pa_usec_t usec = 0;
    if (lib().pa_stream_get_time(m_stream.get(), &usec) < 0)
        return;  // no timing information yet
    const pa_timing_info *timing = lib().pa_stream_get_timing_info(m_stream.get());
    const bool running = timing && timing->playing;
    setClock(qint64(usec * SampleRate / PA_USEC_PER_SEC), running);
}

void PulseOutput::onDrained(pa_stream *stream, int success, void *self)
{
    auto *out = static_cast<PulseOutput *>(self);
    if (stream != out->m_stream.get() || !success || !out->m_source)
        return;
    out->feedWatchdogLocked();
    out->setClock(out->m_writtenFrames, false);
    emit out->finished();
}

void PulseOutput::failLocked(const QString &reason)
{
    if (m_failed || !m_source)
        return;
    m_failed = true;
    m_source = nullptr;
    freezeClock();
    dropStreamLocked();
    emit failed(reason);
}

void PulseOutput::suspend()
{
    if (!m_mainloop) {
        m_waitingCorked = true;
        return;
    }
    // The position holds from the press: the cork reaches the server within
    // a millisecond, and the server rewinds whatever its sink had mixed ahead.
    const MainloopLock lock(m_mainloop.get());
    m_corked = true;
    freezeClock();
    if (m_stream && lib().pa_stream_get_state(m_stream.get()) == PA_STREAM_READY)
        dropOperation(lib().pa_stream_cork(m_stream.get(), 1, &PulseOutput::onCorked, this));
}

void PulseOutput::onCorked(pa_stream *stream, int success, void *self)
{
    // PulseAudio rewinds what its sink had mixed ahead, so what was heard
    // ends at the press. PipeWire does not: the cycle under way plays out,
    // up to a quantum (tens of milliseconds) past the press. Once the cork
    // has taken, the server's count of what it played says which.
    auto *out = static_cast<PulseOutput *>(self);
    if (stream == out->m_stream.get() && success && out->m_corked)
        dropOperation(
            lib().pa_stream_update_timing_info(stream, &PulseOutput::onCorkedTiming, self));
}

void PulseOutput::onCorkedTiming(pa_stream *stream, int success, void *self)
{
    auto *out = static_cast<PulseOutput *>(self);
    if (stream != out->m_stream.get() || !success || !out->m_corked || !out->m_source)
        return;
    // What the server took from the stream, less what its sink still holds,
    // is what will have been heard. After PulseAudio's rewind this lands at
    // or a little before the press, and the clock does not go back.
    const pa_timing_info *timing = lib().pa_stream_get_timing_info(stream);
    if (!timing || timing->read_index < 0)
        return;
    const qint64 taken = timing->read_index / BytesPerSampleFrame;
    const qint64 held = qint64(timing->sink_usec * SampleRate / PA_USEC_PER_SEC);
    out->setClock(std::max<qint64>(0, taken - held), false);
}

void PulseOutput::resume()
{
    if (!m_mainloop) {
        m_waitingCorked = false;
        return;
    }
    const MainloopLock lock(m_mainloop.get());
    m_corked = false;
    if (m_stream && lib().pa_stream_get_state(m_stream.get()) == PA_STREAM_READY)
        dropOperation(lib().pa_stream_cork(m_stream.get(), 0, nullptr, nullptr));
    // Watched from the press: a server that stopped while paused says so now.
    feedWatchdogLocked();
}

void PulseOutput::stop()
{
    if (!m_mainloop) {
        m_waiting = nullptr;
        return;
    }
    const MainloopLock lock(m_mainloop.get());
    freezeClock();
    m_source = nullptr;
    dropStreamLocked();
}

void PulseOutput::setClock(qint64 frames, bool running)
{
    std::lock_guard lock(m_clockMutex);
    m_clockFrames = frames;
    m_clockTime = Clock::now();
    m_clockRunning = running;
}

void PulseOutput::freezeClock()
{
    const qint64 now = playedFrames();
    std::lock_guard lock(m_clockMutex);
    m_clockFrames = now;
    m_clockTime = Clock::now();
    m_clockRunning = false;
}

qint64 PulseOutput::framesAtLocked(Clock::time_point when) const
{
    qint64 frames = m_clockFrames;
    if (m_clockRunning && when > m_clockTime) {
        const auto since = std::min<Clock::duration>(when - m_clockTime, ExtrapolationLimit);
        frames += std::chrono::duration_cast<std::chrono::microseconds>(since).count() * SampleRate
            / 1000000;
    }
    // Nothing the server was not given can have been heard.
    return std::min(frames, m_clockLimit);
}

qint64 PulseOutput::playedFrames() const
{
    std::lock_guard lock(m_clockMutex);
    // Each new reading of the server's clock may land a little behind the
    // estimate before it, so the position never goes back.
    m_reported = std::max(m_reported, framesAtLocked(Clock::now()));
    return m_reported;
}

}  // namespace cdaudio
