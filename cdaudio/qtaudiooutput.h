#pragma once

#include "audiooutput.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>

namespace cdaudio {

class SinkEngine;

// Plays through the system's audio server (PulseAudio or PipeWire) with a
// QAudioSink in pull mode. The sink lives on a thread of its own, so neither
// a slow drive nor a busy GUI thread starves it.
class QtAudioOutput final : public AudioOutput
{
    Q_OBJECT
public:
    explicit QtAudioOutput(QObject *parent = nullptr);
    ~QtAudioOutput() override;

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

    QThread m_thread;
    SinkEngine *m_engine = nullptr;  // lives on m_thread
    std::atomic<bool> m_open{false};

    mutable std::mutex m_clockMutex;
    qint64 m_clockFrames = 0;
    std::chrono::steady_clock::time_point m_clockTime;
    bool m_clockRunning = false;
    mutable qint64 m_reported = 0;
};

}  // namespace cdaudio
