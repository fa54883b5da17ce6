// SPDX-License-Identifier: GPL-3.0-or-later
#include "captureoutput.h"

#include "packedtime.h"

#include <QMetaObject>

namespace cdaudio {

namespace {
}

// Pulls PCM from a source on the caller's thread and hands it to a sink or appends it to a
// recording, counting the frames as played. start() arms a play and advance() does the reading.
// runToEnd() repeats advance() until the end is announced or the data stalls.
CaptureOutput::CaptureOutput(QObject *parent) : AudioOutput(parent) {}

QString CaptureOutput::unavailableText()
{
    return QStringLiteral("Aucune sortie audio n'est disponible");
}

bool CaptureOutput::start(PcmSource *source)
{
    m_played = 0;
    if (!m_available) {
        m_source = nullptr;
        // Queued, so start() has returned before the failure is heard.
        QMetaObject::invokeMethod(
            this, [this] { emit failed(unavailableText()); }, Qt::QueuedConnection);
        return true;
    }
    m_source = source;
    m_played = 0;
    m_suspended = false;
    m_finishSent = false;
    return true;
}

qint64 CaptureOutput::advance(qint64 frames, int timeoutMs)
{
    if (!m_source || m_suspended)
        return 0;
    std::vector<char> &buffer = m_buffer;
    qint64 played = 0;
    // m_source is tested again because a sink may call stop() during the loop.
    while (played < frames && m_source) {
        // The buffer holds 64 × 2352 = 150,528 bytes, or 37,632 frames: a 44,100-frame step needs
        // at least two reads.
        const qint64 wanted =
            std::min<qint64>((frames - played) * BytesPerSampleFrame, qint64(buffer.size()));
        const qint64 got = m_source->readPcm(buffer.data(), wanted);
        if (got == 0) {
            if (m_source->finished()) {
                if (!m_finishSent) {
                    m_finishSent = true;
                    emit finished();
                }
                break;
            }
            if (!m_source->waitForData(timeoutMs))
                break;
            continue;
        }
        if (m_sink)
            m_sink(buffer.data(), got);
        else
            m_recording.append(buffer.data(), got);
        played += got / BytesPerSampleFrame;
        m_played += got / BytesPerSampleFrame;
    }
    // A request that ends exactly with the source leaves the loop without an empty read, so the
    // end is announced here.
    if (m_source && m_source->finished() && !m_finishSent) {
        m_finishSent = true;
        emit finished();
    }
    return played;
}

qint64 CaptureOutput::runToEnd(int timeoutMs)
{
    qint64 total = 0;
    while (m_source && !m_suspended && !m_finishSent) {
        const qint64 step = advance(SampleRate, timeoutMs);
        total += step;
        if (step == 0 && !m_finishSent)
            break;  // the source stalled beyond the timeout
    }
    return total;
}

void CaptureOutput::fail(const QString &reason)
{
    // Cleared first, so directly connected slots find isActive() false.
    m_source = nullptr;
    emit failed(reason);
}

}  // namespace cdaudio
