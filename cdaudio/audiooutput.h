#pragma once

// The sound side of playback. The device pushes decoded sectors into a
// bounded buffer from its drive thread; an AudioOutput drains that buffer at
// the pace of its own clock and tells how many sample frames have been heard.
// QtAudioOutput plays through the system's audio server; CaptureOutput keeps
// the samples and advances only when told to, for tests and WAV extraction.

#include <QObject>

namespace cdaudio {

class PcmSource
{
public:
    virtual ~PcmSource() = default;
    // Copies up to maxBytes of buffered PCM (44.1 kHz, s16le, stereo); never blocks.
    virtual qint64 readPcm(char *dst, qint64 maxBytes) = 0;
    // Nothing is buffered and nothing more will come.
    virtual bool finished() const = 0;
    // Waits until at least `bytes` of PCM are buffered or the source has
    // finished; false on timeout.
    virtual bool waitForData(int timeoutMs, qint64 bytes = 1) = 0;
};

class AudioOutput : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Connects to the audio server; false when there is none. Called at the
    // first play, never at start-up.
    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    // Starts consuming `source` from a clock of zero.
    virtual bool start(PcmSource *source) = 0;
    virtual void suspend() = 0;
    virtual void resume() = 0;
    // Drops whatever is still buffered.
    virtual void stop() = 0;
    // Sample frames heard since start(). Safe to call from any thread.
    virtual qint64 playedFrames() const = 0;

signals:
    // The source finished and everything it gave has been played.
    void finished();
    // The audio server went away; the output is closed.
    void failed();
};

}  // namespace cdaudio
