#include "qtaudiooutput.h"

#include "packedtime.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>

#include <memory>

namespace cdaudio {

namespace {

// How often the position follows the sink's clock: under one CD frame (1/75 s).
constexpr int ClockIntervalMs = 10;
constexpr int SinkBufferMs = 250;

QAudioFormat cdFormat()
{
    QAudioFormat format;
    format.setSampleRate(SampleRate);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

// What the sink pulls from: the device's ring buffer, never blocking.
class PullDevice final : public QIODevice
{
public:
    explicit PullDevice(PcmSource *source) : m_source(source) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    bool atEnd() const override { return m_source->finished(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        return m_source->readPcm(data, maxSize & ~qint64(3));
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    PcmSource *m_source;
};

}  // namespace

class SinkEngine final : public QObject
{
public:
    explicit SinkEngine(QtAudioOutput *owner) : m_owner(owner)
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
        m_pull = std::make_unique<PullDevice>(source);
        m_sink = std::make_unique<QAudioSink>(m_device, cdFormat());
        m_sink->setBufferSize(cdFormat().bytesForDuration(SinkBufferMs * 1000));
        m_owner->m_played = 0;
        m_finishSent = false;
        m_sink->start(m_pull.get());
        if (m_sink->error() != QAudio::NoError) {
            stop();
            return false;
        }
        m_clock.start();
        return true;
    }

    void suspend()
    {
        if (m_sink)
            m_sink->suspend();
    }

    void resume()
    {
        if (m_sink)
            m_sink->resume();
    }

    void stop()
    {
        m_clock.stop();
        if (m_sink)
            m_sink->stop();
        m_sink.reset();
        m_pull.reset();
        m_source = nullptr;
    }

private:
    void tick()
    {
        if (!m_sink)
            return;
        const QAudio::Error error = m_sink->error();
        if (error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError) {
            stop();
            m_owner->m_open = false;
            emit m_owner->failed();
            return;
        }
        m_owner->m_played = m_sink->processedUSecs() * SampleRate / 1000000;
        if (!m_finishSent && m_source->finished() && m_sink->state() == QAudio::IdleState) {
            m_finishSent = true;
            emit m_owner->finished();
        }
    }

    QtAudioOutput *m_owner;
    QAudioDevice m_device;
    QTimer m_clock;
    PcmSource *m_source = nullptr;
    std::unique_ptr<PullDevice> m_pull;
    std::unique_ptr<QAudioSink> m_sink;
    bool m_finishSent = false;
};

QtAudioOutput::QtAudioOutput(QObject *parent) : AudioOutput(parent)
{
    m_thread.setObjectName(QStringLiteral("audio"));
    m_engine = new SinkEngine(this);
    m_engine->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_engine, &QObject::deleteLater);
    m_thread.start(QThread::HighPriority);
}

QtAudioOutput::~QtAudioOutput()
{
    stop();
    m_thread.quit();
    m_thread.wait();
}

bool QtAudioOutput::open()
{
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull() || !device.isFormatSupported(cdFormat()))
        return false;
    QMetaObject::invokeMethod(
        m_engine, [this, device] { m_engine->setDevice(device); }, Qt::BlockingQueuedConnection);
    m_open = true;
    return true;
}

bool QtAudioOutput::start(PcmSource *source)
{
    if (!m_open)
        return false;
    bool started = false;
    QMetaObject::invokeMethod(
        m_engine, [&] { started = m_engine->start(source); }, Qt::BlockingQueuedConnection);
    return started;
}

void QtAudioOutput::suspend()
{
    QMetaObject::invokeMethod(
        m_engine, [this] { m_engine->suspend(); }, Qt::BlockingQueuedConnection);
}

void QtAudioOutput::resume()
{
    QMetaObject::invokeMethod(
        m_engine, [this] { m_engine->resume(); }, Qt::BlockingQueuedConnection);
}

void QtAudioOutput::stop()
{
    QMetaObject::invokeMethod(
        m_engine, [this] { m_engine->stop(); }, Qt::BlockingQueuedConnection);
}

qint64 QtAudioOutput::playedFrames() const
{
    return m_played.load();
}

}  // namespace cdaudio
