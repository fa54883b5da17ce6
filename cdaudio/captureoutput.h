// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "audiooutput.h"
#include "packedtime.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <vector>

namespace cdaudio {

// An output whose clock moves only when told to. It keeps (or hands to a
// sink) every sample it consumes, so playback can be checked bit for bit and
// positions without waiting in real time; it also extracts tracks to files
// as fast as the source allows.
class CaptureOutput final : public AudioOutput
{
    Q_OBJECT
public:
    using Sink = std::function<void(const char *data, qint64 bytes)>;

    explicit CaptureOutput(QObject *parent = nullptr);

    // Sends samples to `sink` instead of keeping them.
    void setSink(Sink sink) { m_sink = std::move(sink); }
    // An unavailable output behaves as a machine without a sound server:
    // each start fails, afterwards, as a real output's does.
    void setAvailable(bool available) { m_available = available; }
    // What an unavailable output's failure says.
    static QString unavailableText();

    bool start(PcmSource *source) override;
    void suspend() override { m_suspended = true; }
    void resume() override { m_suspended = false; }
    void stop() override { m_source = nullptr; }
    qint64 playedFrames() const override { return m_played.load(); }
    bool keepsTime() const override { return false; }

    // Plays up to `frames` sample frames, waiting for the drive thread when
    // the buffer runs dry. Returns the frames played: fewer at the end of
    // the source, none while suspended or stopped.
    qint64 advance(qint64 frames, int timeoutMs = 5000);
    // Plays until the source finishes.
    qint64 runToEnd(int timeoutMs = 5000);
    // As if the sound server had gone away.
    void fail(const QString &reason);

    bool isActive() const { return m_source != nullptr; }
    const QByteArray &recording() const { return m_recording; }

private:
    PcmSource *m_source = nullptr;
    Sink m_sink;
    QByteArray m_recording;
    // Large steps: one lock and one sink call per 64 sectors.
    std::vector<char> m_buffer = std::vector<char>(std::size_t(BytesPerSector) * 64);
    std::atomic<qint64> m_played{0};
    bool m_available = true;
    bool m_suspended = false;
    bool m_finishSent = false;
};

}  // namespace cdaudio
