// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The sound side of playback. The device pushes decoded sectors into a
// bounded buffer from its drive thread; an AudioOutput drains that buffer at
// the pace of its own clock and tells how many sample frames have been heard.
// PulseOutput plays through the desktop's sound server (PulseAudio, or
// PipeWire's PulseAudio service); CaptureOutput keeps the samples and
// advances only when told to, for tests and WAV extraction.

#include <QObject>
#include <QString>

namespace cdaudio {

class PcmSource
{
public:
    virtual ~PcmSource() = default;
    // Copies up to maxBytes of buffered PCM (44.1 kHz, s16le, stereo); never blocks.
    virtual qint64 readPcm(char *dst, qint64 maxBytes) = 0;
    // Nothing is buffered and nothing more will come.
    virtual bool finished() const = 0;
    // Nothing is buffered, though more is to come: the source is behind.
    virtual bool starved() const = 0;
    // Waits until at least `bytes` of PCM are buffered or the source has
    // finished; false on timeout. Only outputs that may block use it.
    virtual bool waitForData(int timeoutMs, qint64 bytes = 1) = 0;
};

class AudioOutput : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts consuming `source` from a clock of zero. Returns at once: an
    // output that must first reach its server does so in the background and
    // reports a failure through failed(). False only when the output cannot
    // even begin.
    virtual bool start(PcmSource *source) = 0;
    virtual void suspend() = 0;
    virtual void resume() = 0;
    // Drops whatever is still buffered; the source is not read again.
    virtual void stop() = 0;
    // Sample frames heard since start(). Safe to call from any thread; never
    // waits on a server.
    virtual qint64 playedFrames() const = 0;
    // Whether the sound is heard as it plays, so that a source late with
    // its samples interrupts it. An output that only keeps them waits for
    // every sector, however long the drive takes.
    virtual bool keepsTime() const { return true; }

signals:
    // The source finished and everything it gave has been played.
    void finished();
    // The play cannot go on (no server, server gone, format refused). The
    // reason is a French sentence without its final full stop. Emitted once
    // per play, from any thread.
    void failed(const QString &reason);
    // The sound ran out because the source was behind (not because the
    // server itself stalled): what is heard stops there, the clock with it,
    // and both go on from there once the source catches up. From any thread.
    void underrun();
};

}  // namespace cdaudio
