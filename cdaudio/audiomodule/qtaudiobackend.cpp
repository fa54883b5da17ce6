#include "audiobackend.h"

#include "packedtime.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace cdaudio {

namespace {

// How often the sink is topped up and its clock read. Between two reads the
// position runs on the monotonic clock, so it stays within a CD frame of the
// sink's own clock while waking the thread only twenty times a second.
constexpr int ClockIntervalMs = 50;
constexpr int SinkBufferMs = 500;
constexpr int PrefillMs = 500;
constexpr int PrefillTimeoutMs = 1000;
// Longer than any server's start-up latency (a lone null sink takes about two seconds).
constexpr int StallLimitMs = 4000;

QAudioFormat cdFormat()
{
    QAudioFormat format;
    format.setSampleRate(SampleRate);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

}  // namespace

class SinkEngine;

// Plays through the system's audio server (PulseAudio or PipeWire) with a
// QAudioSink in push mode. The sink lives on a thread of its own, so neither
// a slow drive nor a busy GUI thread starves it.
class QtAudioBackend final : public AudioBackend
{
public:
    explicit QtAudioBackend(Events events);
    ~QtAudioBackend() override;

    bool open() override;
    bool isOpen() const override { return m_open.load(); }
    bool start(PcmSource *source) override;
    void suspend() override;
    void resume() override;
    void stop() override;
    qint64 playedFrames() const override;

private:
    friend class SinkEngine;

    // Called from the audio thread at each read of the sink's clock.
    void setClock(qint64 frames, bool running);
    void freezeClock();

    const Events m_events;
    QThread m_thread;
    SinkEngine *m_engine = nullptr;  // lives on m_thread
    std::atomic<bool> m_open{false};

    mutable std::mutex m_clockMutex;
    qint64 m_clockFrames = 0;
    std::chrono::steady_clock::time_point m_clockTime;
    bool m_clockRunning = false;
    mutable qint64 m_reported = 0;
};

class SinkEngine final : public QObject
{
public:
    explicit SinkEngine(QtAudioBackend *owner) : m_owner(owner), m_clock(this)
    {
        m_clock.setInterval(ClockIntervalMs);
        m_clock.setTimerType(Qt::PreciseTimer);
        connect(&m_clock, &QTimer::timeout, this, &SinkEngine::tick);
    }

    void setDevice(const QAudioDevice &device) { m_device = device; }

    bool start(PcmSource *source)
    {
        stop();
        m_source = source;
        m_sink = std::make_unique<QAudioSink>(m_device, cdFormat());
        m_sink->setBufferSize(cdFormat().bytesForDuration(SinkBufferMs * 1000));
        m_finishSent = false;
        // A sink that starts on a nearly empty buffer underruns at once, and
        // the server then waits for a full prebuffer before it plays again.
        source->waitForData(PrefillTimeoutMs, cdFormat().bytesForDuration(PrefillMs * 1000));
        m_push = m_sink->start();
        if (!m_push || m_sink->error() != QAudio::NoError) {
            stop();
            return false;
        }
        feed();
        m_lastProcessed = -1;
        m_sinceProgress.start();
        m_clock.start();
        return true;
    }

    void suspend()
    {
        if (!m_sink)
            return;
        m_sink->suspend();
        m_owner->setClock(m_sink->processedUSecs() * SampleRate / 1000000, false);
    }

    void resume()
    {
        if (!m_sink)
            return;
        m_sink->resume();
        m_owner->setClock(m_sink->processedUSecs() * SampleRate / 1000000, true);
    }

    void stop()
    {
        m_clock.stop();
        m_owner->freezeClock();
        if (m_sink)
            m_sink->stop();
        m_sink.reset();
        m_push = nullptr;
        m_source = nullptr;
    }

private:
    // Push mode: the sink's buffer is topped up from the ring at every tick.
    void feed()
    {
        qint64 room = m_sink->bytesFree() & ~qint64(3);
        while (room > 0) {
            const qint64 got =
                m_source->readPcm(m_chunk.data(), std::min<qint64>(room, qint64(m_chunk.size())));
            if (got <= 0)
                break;
            m_push->write(m_chunk.data(), got);
            room -= got;
        }
    }

    void tick()
    {
        if (!m_sink)
            return;
        if (m_sink->state() != QAudio::SuspendedState)
            feed();
        const QAudio::Error error = m_sink->error();
        const qint64 processed = m_sink->processedUSecs();
        if (processed != m_lastProcessed || m_sink->state() == QAudio::SuspendedState) {
            m_lastProcessed = processed;
            m_sinceProgress.restart();
        }
        // A server that dies does not always say so through the sink: a
        // clock that stands still while there is sound to play means the
        // same.
        const bool stalled = !m_source->finished() && m_sinceProgress.elapsed() > StallLimitMs;
        if (error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError
            || m_sink->state() == QAudio::StoppedState || stalled) {
            stop();
            m_owner->m_open = false;
            m_owner->m_events.failed();
            return;
        }
        m_owner->setClock(processed * SampleRate / 1000000,
                          m_sink->state() == QAudio::ActiveState);
        if (!m_finishSent && m_source->finished() && m_sink->state() == QAudio::IdleState) {
            m_finishSent = true;
            m_owner->m_events.finished();
        }
    }

    QtAudioBackend *m_owner;
    QAudioDevice m_device;
    QTimer m_clock;
    PcmSource *m_source = nullptr;
    std::unique_ptr<QAudioSink> m_sink;
    QIODevice *m_push = nullptr;  // owned by m_sink
    std::vector<char> m_chunk = std::vector<char>(16384);
    bool m_finishSent = false;
    qint64 m_lastProcessed = -1;
    QElapsedTimer m_sinceProgress;
};

QtAudioBackend::QtAudioBackend(Events events) : m_events(std::move(events))
{
    m_thread.setObjectName(QStringLiteral("audio"));
    m_engine = new SinkEngine(this);
    m_engine->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_engine, &QObject::deleteLater);
    m_thread.start(QThread::HighPriority);
}

QtAudioBackend::~QtAudioBackend()
{
    stop();
    m_thread.quit();
    m_thread.wait();
}

bool QtAudioBackend::open()
{
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull() || !device.isFormatSupported(cdFormat()))
        return false;
    QMetaObject::invokeMethod(
        m_engine, [this, device] { m_engine->setDevice(device); }, Qt::BlockingQueuedConnection);
    m_open = true;
    return true;
}

bool QtAudioBackend::start(PcmSource *source)
{
    if (!m_open)
        return false;
    // The sink starts on the audio thread once the drive thread has read
    // ahead, so a slow drive never holds up the caller.
    {
        std::lock_guard lock(m_clockMutex);
        m_clockFrames = 0;
        m_clockRunning = false;
        m_reported = 0;
    }
    QMetaObject::invokeMethod(
        m_engine, [this, source] {
            if (!m_engine->start(source)) {
                m_open = false;
                m_events.failed();
            }
        }, Qt::QueuedConnection);
    return true;
}

void QtAudioBackend::suspend()
{
    QMetaObject::invokeMethod(
        m_engine, [this] { m_engine->suspend(); }, Qt::BlockingQueuedConnection);
}

void QtAudioBackend::resume()
{
    QMetaObject::invokeMethod(
        m_engine, [this] { m_engine->resume(); }, Qt::BlockingQueuedConnection);
}

void QtAudioBackend::stop()
{
    QMetaObject::invokeMethod(
        m_engine, [this] { m_engine->stop(); }, Qt::BlockingQueuedConnection);
}

void QtAudioBackend::setClock(qint64 frames, bool running)
{
    std::lock_guard lock(m_clockMutex);
    m_clockFrames = frames;
    m_clockTime = std::chrono::steady_clock::now();
    m_clockRunning = running;
}

void QtAudioBackend::freezeClock()
{
    std::lock_guard lock(m_clockMutex);
    m_clockFrames = std::max(m_clockFrames, m_reported);
    m_clockRunning = false;
}

qint64 QtAudioBackend::playedFrames() const
{
    std::lock_guard lock(m_clockMutex);
    qint64 frames = m_clockFrames;
    if (m_clockRunning) {
        // Never further ahead than one read of the sink's clock, in case it stalls.
        const auto since = std::min<std::chrono::steady_clock::duration>(
            std::chrono::steady_clock::now() - m_clockTime,
            std::chrono::milliseconds(ClockIntervalMs));
        frames += std::chrono::duration_cast<std::chrono::microseconds>(since).count() * SampleRate
                  / 1000000;
    }
    // Each read of the sink's clock may land a little behind the estimate
    // before it: the position never goes back.
    m_reported = std::max(m_reported, frames);
    return m_reported;
}

}  // namespace cdaudio

extern "C" Q_DECL_EXPORT cdaudio::AudioBackend *tramelo_create_audio_backend(
    cdaudio::AudioBackend::Events events)
{
    return new cdaudio::QtAudioBackend(std::move(events));
}
