// SPDX-License-Identifier: GPL-3.0-or-later
#include "digitalcddevice.h"

#include "packedtime.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace cdaudio {

namespace {

using namespace std::chrono_literals;

constexpr auto MediaPollInterval = 1s;
// A sector that a failed command has been narrowed down to is tried this
// many times in all, on its own; once it has failed them all, the bad
// stretch it begins is only probed for its end, each sector of it tried
// at most once: a long scratch costs a few commands, not three per sector.
constexpr int SectorRetries = 3;
// However long the drive takes over a bad stretch, the sound goes on: what
// is still unread when the read-ahead (ring and output together) is about
// to run dry is given up as silence, this much before it does.
constexpr auto BadStretchMargin = 500ms;
// Before the first sound there is nothing to interrupt: a bad stretch at
// the start of a play may delay it this long.
constexpr auto FirstSoundBudget = 1500ms;
// A read that took longer than this share of the sound it brought means a
// slow drive: the read-ahead doubles, up to its bound.
constexpr int SlowReadShare = 4;
// The ring ran dry while a read had been under way this long: the drive is
// behind, not just between two reads.
constexpr auto BehindAfter = 250ms;
constexpr std::size_t RingBytes = std::size_t(DigitalCdDevice::RingSectors) * BytesPerSector;
constexpr std::size_t MaxRingBytes = std::size_t(DigitalCdDevice::MaxRingSectors) * BytesPerSector;
constexpr std::size_t RefillBytes = std::size_t(DigitalCdDevice::RefillSectors) * BytesPerSector;

}  // namespace

DigitalCdDevice::DigitalCdDevice(QByteArray source, std::unique_ptr<AudioOutput> output,
                                 SourceOpener opener, QObject *parent)
    : CdDevice(parent),
      m_sourceName(std::move(source)),
      m_opener(opener),
      m_output(std::move(output)),
      m_ring(RingBytes)
{
    connect(m_output.get(), &AudioOutput::finished, this, &DigitalCdDevice::onOutputFinished,
            Qt::QueuedConnection);
    // Failures and underruns come queued from the output's thread: each is
    // tagged, as it is sent, with the play it belongs to, so that one sent
    // just before a new play started cannot end or mark that play.
    connect(
        m_output.get(), &AudioOutput::failed, this,
        [this](const QString &reason) {
            const quint64 play = m_outputPlay.load();
            QMetaObject::invokeMethod(
                this, [this, reason, play] { onOutputFailed(reason, play); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    connect(
        m_output.get(), &AudioOutput::underrun, this,
        [this] {
            const quint64 play = m_outputPlay.load();
            QMetaObject::invokeMethod(
                this, [this, play] { onOutputUnderrun(play); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

DigitalCdDevice::~DigitalCdDevice()
{
    close();
}

void DigitalCdDevice::open()
{
    if (isOpen())
        return;
    std::unique_ptr<DiscSource> source = m_opener(m_sourceName);
    if (!source)
        throw EMCIDeviceError(QStringLiteral("Code d'erreur inconnu"));
    m_driverName = source->driverName();
    m_canEject = source->canEject();
    {
        std::lock_guard lock(m_mutex);
        if (!m_canEject) {
            // An image is read at once: its table of contents is in memory
            // already, and a bad image should fail here rather than later.
            if (auto toc = source->readToc())
                m_toc = std::make_shared<const Toc>(std::move(*toc));
            m_tocKnown = true;
        }
        // A drive's disc is left alone until something asks for it: reading
        // its table of contents spins it up.
        m_discWanted = !m_canEject;
        m_driveStatus = DriveStatus::DiscOk;
        m_quit = false;
        m_state = Mode::Stopped;
        m_position = m_toc ? m_toc->tracks.front().start : 0;
    }
    m_format = TimeFormat::Tmsf;
    m_link = std::make_shared<DriveLink>();
    m_link->generation = m_generation;
    // The source is told through the link alone, which outlives the device
    // if the thread is left behind.
    source->setInterruption(
        [link = m_link.get()] { return link->quit || link->generation != link->readGeneration; });
    m_source = std::move(source);
    m_drive = std::thread([this, link = m_link, source = m_source.get()] {
        try {
            driveLoop();
        } catch (const Abandoned &) {
            // The device is gone or going, and the source is this thread's.
            delete source;
            return;
        }
        std::lock_guard lock(link->mutex);
        link->finished = true;
        link->changed.notify_all();
    });
}

void DigitalCdDevice::close()
{
    if (!isOpen())
        return;
    stopPlayback(NotifyValue::Aborted);
    // Stopped whatever the state: a disc change leaves the output's stop to
    // a queued call, which may never run now.
    m_output->stop();
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_pending.reset();
        m_ejectWanted = false;
    }
    m_link->quit = true;
    m_wakeDrive.notify_all();
    bool leftBehind = false;
    {
        std::unique_lock lock(m_link->mutex);
        DriveLink &link = *m_link;
        // Outside a source call the thread only ever waits on m_wakeDrive,
        // so it either ends or is in the drive's hands by now.
        if (!link.changed.wait_for(lock, CloseWait, [&] { return link.finished; })) {
            link.changed.wait(lock, [&] { return link.finished || link.inSourceCall; });
            if (!link.finished) {
                link.abandoned = true;
                leftBehind = true;
            }
        }
    }
    if (leftBehind) {
        // A command stuck in the drive: the thread ends when it returns,
        // and frees the source then.
        m_drive.detach();
        (void)m_source.release();
    } else {
        m_drive.join();
        m_source.reset();
    }
    m_link.reset();
    std::lock_guard lock(m_mutex);
    m_toc.reset();
    m_tocKnown = false;
    m_discWanted = false;
}

void DigitalCdDevice::requireOpen() const
{
    if (!isOpen())
        throw EMCIDeviceError::notOpen();
}

void DigitalCdDevice::wantDiscLocked() const
{
    if (std::exchange(m_discWanted, true))
        return;
    m_wakeDrive.notify_all();
}

std::shared_ptr<const Toc> DigitalCdDevice::toc() const
{
    std::lock_guard lock(m_mutex);
    wantDiscLocked();
    return m_toc;
}

bool DigitalCdDevice::waitForDisc(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    wantDiscLocked();
    return m_stateChanged.wait_for(lock, timeout, [this] { return m_tocKnown; });
}

int DigitalCdDevice::positionLsn() const
{
    std::lock_guard lock(m_mutex);
    return currentLsnLocked();
}

int DigitalCdDevice::readAheadSectors() const
{
    std::lock_guard lock(m_mutex);
    return int(m_ring.capacity() / BytesPerSector);
}

int DigitalCdDevice::currentLsnLocked() const
{
    if (m_state != Mode::Playing && m_state != Mode::Paused)
        return m_position;
    const qint64 heard = m_output->playedFrames() / SamplesPerSector;
    return int(std::min<qint64>(m_play.start + heard, m_play.end));
}

quint32 DigitalCdDevice::length()
{
    requireOpen();
    std::lock_guard lock(m_mutex);
    wantDiscLocked();
    return m_toc ? discLength(*m_toc) : 0;
}

quint32 DigitalCdDevice::position()
{
    std::lock_guard lock(m_mutex);
    wantDiscLocked();
    return m_toc ? positionAt(*m_toc, currentLsnLocked(), m_format) : 0;
}

quint32 DigitalCdDevice::trackLength(quint32 track)
{
    requireOpen();
    std::lock_guard lock(m_mutex);
    wantDiscLocked();
    return m_toc ? cdaudio::trackLength(*m_toc, track) : 0;
}

quint32 DigitalCdDevice::trackCount()
{
    requireOpen();
    std::lock_guard lock(m_mutex);
    wantDiscLocked();
    return m_toc ? quint32(m_toc->tracks.size()) : 0;
}

quint32 DigitalCdDevice::firstTrack()
{
    requireOpen();
    std::lock_guard lock(m_mutex);
    wantDiscLocked();
    return m_toc ? quint32(m_toc->firstTrack()) : 0;
}

quint32 DigitalCdDevice::lastTrack()
{
    requireOpen();
    std::lock_guard lock(m_mutex);
    wantDiscLocked();
    return m_toc ? quint32(m_toc->lastTrack()) : 0;
}

CdDevice::Mode DigitalCdDevice::mode()
{
    if (!isOpen())
        return Mode::NotReady;
    std::lock_guard lock(m_mutex);
    if (m_pending && m_pending->play)
        return m_pending->paused ? Mode::Paused : Mode::Playing;  // spinning up
    if (!m_toc)
        return m_driveStatus == DriveStatus::TrayOpen ? Mode::Open : Mode::NotReady;
    return m_state;
}

bool DigitalCdDevice::atEnd()
{
    std::lock_guard lock(m_mutex);
    wantDiscLocked();
    return m_toc && !audioRange(*m_toc, currentLsnLocked());
}

Result DigitalCdDevice::seek(quint32 to)
{
    requireOpen();
    Target target;
    {
        std::lock_guard lock(m_mutex);
        wantDiscLocked();
        if (!m_tocKnown) {
            m_pending = Pending{false, to, false};
            return Result::Ok;
        }
        m_pending.reset();
        if (!m_toc)
            return Result::NotReady;
        target = targetOf(*m_toc, to, m_format);
        if (target.result != Result::Ok)
            return target.result;
    }
    stopPlayback(NotifyValue::Aborted);
    std::lock_guard lock(m_mutex);
    m_position = target.lsn;
    m_state = Mode::Stopped;
    return Result::Ok;
}

Result DigitalCdDevice::play(std::optional<quint32> from)
{
    if (!isOpen())
        return Result::NotOpen;
    SectorRange range;
    {
        std::lock_guard lock(m_mutex);
        wantDiscLocked();
        if (!m_tocKnown) {
            // The drive is still reading its disc: the play starts when it
            // has, from where an earlier command meant it to.
            m_pending = Pending{true,
                                from            ? from
                                    : m_pending ? m_pending->target
                                                : std::nullopt,
                                false};
            return Result::Ok;
        }
        m_pending.reset();
        if (!m_toc)
            return Result::NotReady;
        int start = 0;
        if (from) {
            const Target target = targetOf(*m_toc, *from, m_format);
            if (target.result != Result::Ok)
                return target.result;
            start = target.lsn;
        } else {
            start = currentLsnLocked();
        }
        const auto found = audioRange(*m_toc, start);
        if (!found)
            return start >= m_toc->leadout ? Result::OutOfRange : Result::DataTrack;
        range = *found;
    }
    stopPlayback(NotifyValue::Superseded);
    {
        std::lock_guard lock(m_mutex);
        resetRingLocked();
        m_unreadableReported = false;
        m_underrunReported = false;
        m_play = range;
        m_readLsn = range.start;
        m_reading = true;
        m_position = range.start;
        m_state = Mode::Playing;
    }
    m_wakeDrive.notify_all();
    // The output reaches its server in the background: a missing or lost
    // server comes back as onOutputFailed(), never as a wait here.
    ++m_outputPlay;
    if (!m_output->start(this)) {
        std::lock_guard lock(m_mutex);
        resetRingLocked();
        m_reading = false;
        m_state = Mode::Stopped;
        return Result::NoAudioOutput;
    }
    return Result::Ok;
}

Result DigitalCdDevice::pause()
{
    if (!isOpen())
        return Result::NotOpen;
    {
        std::lock_guard lock(m_mutex);
        wantDiscLocked();
        if (m_pending && m_pending->play) {
            // The drive is still spinning up: the play starts paused.
            m_pending->paused = true;
            return Result::Ok;
        }
        if (m_state != Mode::Playing)
            return Result::NotPlaying;
        m_state = Mode::Paused;
    }
    m_output->suspend();
    return Result::Ok;
}

Result DigitalCdDevice::resume()
{
    if (!isOpen())
        return Result::NotOpen;
    {
        std::lock_guard lock(m_mutex);
        wantDiscLocked();
        if (m_pending && m_pending->play && m_pending->paused) {
            m_pending->paused = false;
            return Result::Ok;
        }
        if (m_state != Mode::Paused)
            return Result::NotPlaying;
        m_state = Mode::Playing;
    }
    m_output->resume();
    return Result::Ok;
}

Result DigitalCdDevice::stop()
{
    if (!isOpen())
        return Result::NotOpen;
    {
        std::lock_guard lock(m_mutex);
        wantDiscLocked();
        if (m_pending && m_pending->play) {
            m_pending.reset();
            return Result::Ok;
        }
    }
    stopPlayback(NotifyValue::Aborted);
    std::lock_guard lock(m_mutex);
    return m_toc ? Result::Ok : Result::NotReady;
}

Result DigitalCdDevice::eject()
{
    if (!isOpen())
        return Result::NotOpen;
    if (!m_canEject)
        return Result::CannotEject;
    stopPlayback(NotifyValue::Aborted);
    {
        std::lock_guard lock(m_mutex);
        wantDiscLocked();
        m_ejectWanted = true;
        m_pending.reset();
        // The tray is on its way out: the disc is gone for every reading now.
        m_driveStatus = DriveStatus::TrayOpen;
        m_toc.reset();
        m_tocKnown = true;
        m_position = 0;
    }
    m_wakeDrive.notify_all();
    return Result::Ok;
}

bool DigitalCdDevice::stopPlayback(NotifyValue reason)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Mode::Playing && m_state != Mode::Paused)
            return false;
        m_position = currentLsnLocked();
        m_state = Mode::Stopped;
        m_reading = false;
        resetRingLocked();
    }
    // An output still waiting for its prefill gives up at once.
    m_stateChanged.notify_all();
    // Outside the lock: the output's thread takes it to read PCM.
    m_output->stop();
    postNotify(reason);
    return true;
}

void DigitalCdDevice::resetRingLocked()
{
    ++m_generation;
    if (m_link)
        m_link->generation = m_generation;
    m_ring.clear();
    m_givenFrames = 0;
    m_aroundFailure = false;
}

void DigitalCdDevice::postNotify(NotifyValue value)
{
    // Notifications arrive later, as events, never inside the command that caused them.
    QMetaObject::invokeMethod(
        this, [this, value] { emit notify(value); }, Qt::QueuedConnection);
}

void DigitalCdDevice::onOutputFinished()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Mode::Playing || m_reading || !m_ring.isEmpty())
            return;  // a finish that belongs to a play already replaced
        m_position = m_play.end;
        m_state = Mode::Stopped;
    }
    m_output->stop();
    postNotify(NotifyValue::Successful);
}

void DigitalCdDevice::onOutputFailed(const QString &reason, quint64 play)
{
    if (play != m_outputPlay.load())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Mode::Playing && m_state != Mode::Paused)
            return;
        m_position = currentLsnLocked();
        m_state = Mode::Stopped;
        m_reading = false;
        resetRingLocked();
    }
    m_output->stop();
    postNotify(NotifyValue::Failure);
    QMetaObject::invokeMethod(
        this, [this, reason] { emit failure(reason); }, Qt::QueuedConnection);
}

void DigitalCdDevice::onOutputUnderrun(quint64 play)
{
    if (play != m_outputPlay.load())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Mode::Playing || m_underrunReported)
            return;
        m_underrunReported = true;
    }
    // The sound server holds the play where the sound ran out and goes on
    // from there once the drive has caught up: nothing is skipped.
    emit failure(QStringLiteral("Le lecteur lit le disque trop lentement : le son s'est "
                                "interrompu et reprend là où il s'était arrêté"));
}

qint64 DigitalCdDevice::readPcm(char *dst, qint64 maxBytes)
{
    std::size_t copied = 0;
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // Wake the drive thread only when its next read has become possible.
        const std::size_t roomBefore = m_ring.room();
        copied = m_ring.read(dst, std::size_t(std::max<qint64>(maxBytes, 0)));
        m_givenFrames += qint64(copied) / BytesPerSampleFrame;
        wake = m_reading && roomBefore < RefillBytes && m_ring.room() >= RefillBytes;
    }
    if (wake)
        m_wakeDrive.notify_all();
    return qint64(copied);
}

bool DigitalCdDevice::finished() const
{
    std::lock_guard lock(m_mutex);
    return !m_reading && m_ring.isEmpty();
}

bool DigitalCdDevice::starved() const
{
    std::lock_guard lock(m_mutex);
    // A sound server catching up after it was held up can empty the ring
    // faster than an image or a sound drive refills it, between two reads:
    // only a read that has kept the drive thread a while means the drive is
    // behind.
    return m_reading && !m_aroundFailure && m_ring.size() < std::size_t(BytesPerSector)
        && m_readStarted && std::chrono::steady_clock::now() - *m_readStarted >= BehindAfter;
}

bool DigitalCdDevice::waitForData(int timeoutMs, qint64 bytes)
{
    const std::size_t wanted = std::min(std::size_t(std::max<qint64>(bytes, 1)), RingBytes);
    std::unique_lock lock(m_mutex);
    return m_stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return m_ring.size() >= wanted || !m_reading; });
}

template<typename Call>
auto DigitalCdDevice::sourceCall(Call &&call)
{
    DriveLink &link = *m_link;
    {
        std::lock_guard lock(link.mutex);
        link.inSourceCall = true;
        link.changed.notify_all();
    }
    auto result = call();
    std::lock_guard lock(link.mutex);
    link.inSourceCall = false;
    if (link.abandoned)
        throw Abandoned{};
    return result;
}

bool DigitalCdDevice::lateFor(std::chrono::steady_clock::time_point deadline) const
{
    // The next command must be able to end before the deadline, as long
    // as the drive's last failed command took.
    return m_link->quit || std::chrono::steady_clock::now() + m_failTime >= deadline;
}

template<typename Call>
bool DigitalCdDevice::timedRead(Call &&call)
{
    const auto started = std::chrono::steady_clock::now();
    const bool ok = sourceCall(call);
    if (!ok) {
        m_failTime = std::chrono::steady_clock::now() - started;
        m_aroundFailure = true;
    }
    return ok;
}

DigitalCdDevice::ChunkRead
DigitalCdDevice::readChunk(int lsn, int room, char *dst,
                           std::chrono::steady_clock::time_point deadline)
{
    if (m_stretch && m_stretch->next == lsn && m_stretch->generation == m_link->readGeneration)
        return passBadStretch(lsn, room, dst, deadline);
    m_stretch.reset();
    const int count = std::min(room, int(MaxReadSectors));
    if (timedRead([&] { return m_source->readAudio(lsn, count, dst); }))
        return {0, count, -1};
    // Halved down to the first sector that fails: the good sectors before
    // it in as few commands as it takes, each half known to hold the
    // failure once the other has read.
    int lo = lsn, hi = lsn + count;
    while (hi - lo > 1 && !lateFor(deadline)) {
        const int mid = lo + (hi - lo) / 2;
        char *at = dst + std::ptrdiff_t(lo - lsn) * BytesPerSector;
        if (timedRead([&] { return m_source->readAround(lo, mid - lo, at); }))
            lo = mid;
        else
            hi = mid;
    }
    char *sector = dst + std::ptrdiff_t(lo - lsn) * BytesPerSector;
    if (hi - lo > 1) {
        // Out of time: the sectors not yet narrowed down are given up, as
        // the start of a bad stretch.
        std::memset(sector, 0, std::size_t(hi - lo) * BytesPerSector);
        m_stretch = BadStretch{hi, 1, m_link->readGeneration};
        return {0, hi - lsn, lo};
    }
    // It has failed once, within a command; it gets the rest of its tries
    // on its own.
    for (int attempt = 1; attempt < SectorRetries && !lateFor(deadline); ++attempt) {
        if (timedRead([&] { return m_source->readAround(lo, 1, sector); }))
            return {0, lo + 1 - lsn, -1};
    }
    std::memset(sector, 0, BytesPerSector);
    m_stretch = BadStretch{lo + 1, 1, m_link->readGeneration};
    return {0, lo + 1 - lsn, lo};
}

DigitalCdDevice::ChunkRead
DigitalCdDevice::passBadStretch(int lsn, int room, char *dst,
                                std::chrono::steady_clock::time_point deadline)
{
    // The sector before lsn did not read. Probes a sector further on each
    // time (twice as far each time one fails, so that a long scratch is
    // crossed in a few commands), and takes the sectors up to a probe that
    // failed as part of the stretch, never asked for again.
    BadStretch &stretch = *m_stretch;
    // A probe that fails costs as long as the drive takes to fail; it looks
    // at least that much sound further on.
    const auto failFrames =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_failTime).count() * FramesPerSecond
        / 1000;
    stretch.step = int(std::max<qint64>(stretch.step, failFrames));
    if (lateFor(deadline)) {
        // No time for even a probe: the stretch goes on as silence, twice as
        // long as a failed command takes, so that the read-ahead refills and
        // leaves time for the next probe.
        const int given =
            int(std::min<qint64>(room, std::max<qint64>(stretch.step, 2 * failFrames)));
        stretch.next = lsn + given;
        return {given, 0, lsn};
    }
    const int probe = lsn - 1 + std::min(stretch.step, room);
    if (!timedRead([&] { return m_source->readable(probe); })) {
        stretch.next = probe + 1;
        stretch.step *= 2;
        return {probe + 1 - lsn, 0, lsn};
    }
    // The stretch ends between the last sector known bad and the probe.
    int bad = lsn - 1, good = probe;
    while (good - bad > 1 && !lateFor(deadline)) {
        const int mid = bad + (good - bad) / 2;
        if (timedRead([&] { return m_source->readable(mid); }))
            good = mid;
        else
            bad = mid;
    }
    m_stretch.reset();
    // Past the stretch the sectors are read in full: the rest of this
    // read's room, at most a read's worth.
    const int count = std::min(lsn + room - good, int(MaxReadSectors));
    if (!lateFor(deadline) && timedRead([&] { return m_source->readAround(good, count, dst); }))
        return {good - lsn, count, lsn};
    return {good - lsn, 0, lsn};
}

void DigitalCdDevice::dropDiscLocked()
{
    // The play ends here and whatever was read ahead belongs to the old
    // disc. The output is stopped on the caller's thread, which owns it,
    // unless a new play has begun by then.
    const bool wasPlaying = m_state == Mode::Playing || m_state == Mode::Paused;
    m_state = Mode::Stopped;
    m_reading = false;
    resetRingLocked();
    m_toc.reset();
    m_tocKnown = false;
    m_position = 0;
    m_stateChanged.notify_all();
    if (wasPlaying) {
        const quint64 generation = m_generation;
        QMetaObject::invokeMethod(
            this, [this, generation] { onDiscChanged(generation); }, Qt::QueuedConnection);
    }
}

void DigitalCdDevice::onDiscChanged(quint64 generation)
{
    {
        std::lock_guard lock(m_mutex);
        if (generation != m_generation)
            return;
    }
    m_output->stop();
    postNotify(NotifyValue::Failure);
}

void DigitalCdDevice::resolvePending()
{
    std::optional<Pending> pending;
    {
        std::lock_guard lock(m_mutex);
        if (!m_tocKnown)
            return;
        pending.swap(m_pending);
    }
    if (!pending)
        return;
    if (!pending->play) {
        seek(pending->target.value_or(0));
        return;
    }
    // A play the disc cannot give (no disc after all, a data track) ends as
    // a play that failed, and says why: the press had nothing to show then.
    if (const Result played = play(pending->target); played != Result::Ok) {
        postNotify(NotifyValue::Failure);
        if (const QString reason = refusalReason(played); !reason.isEmpty())
            emit failure(reason);
    } else if (pending->paused)
        pause();
}

void DigitalCdDevice::reportUnreadable(int lsn)
{
    QString where;
    {
        std::lock_guard lock(m_mutex);
        if (m_toc) {
            const int index = std::max(0, m_toc->indexAt(lsn));
            const TrackInfo &track = m_toc->tracks[std::size_t(index)];
            const int seconds = (lsn - track.start) / FramesPerSecond;
            where = QStringLiteral(" (piste %1, à %2:%3)")
                        .arg(track.number)
                        .arg(seconds / 60)
                        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
        }
    }
    emit failure(QStringLiteral("Le disque n'a pas pu être lu à un endroit%1 : "
                                "ce passage est remplacé par du silence")
                     .arg(where));
}

void DigitalCdDevice::deemphasize(const Toc &toc, int lsn, int count, char *data)
{
    // Music that does not run on from the last sectors filtered starts
    // afresh, as does each track: no ringing carried from elsewhere.
    const bool runsOn = lsn == m_filteredUpTo;
    m_filteredUpTo = lsn + count;
    for (int at = lsn; at < lsn + count;) {
        const int index = toc.indexAt(at);
        if (index < 0) {
            at = std::min(lsn + count, toc.tracks.front().start);
            continue;
        }
        const TrackInfo &track = toc.tracks[std::size_t(index)];
        const int end = std::min(lsn + count, toc.trackEnd(index));
        if (track.audio && track.control.preEmphasis) {
            if (at == track.start || (at == lsn && !runsOn))
                m_deemphasis.startTrack(long(toc.trackEnd(index) - track.start) * SamplesPerSector,
                                        long(at - track.start) * SamplesPerSector);
            // Samples are little-endian, as this machine's are.
            auto *samples =
                reinterpret_cast<std::int16_t *>(data + std::ptrdiff_t(at - lsn) * BytesPerSector);
            m_deemphasis.process(samples, long(end - at) * SamplesPerSector);
        }
        at = end;
    }
}

std::chrono::steady_clock::time_point
DigitalCdDevice::readDeadlineLocked(std::chrono::steady_clock::time_point now) const
{
    if (!m_output->keepsTime())
        return std::chrono::steady_clock::time_point::max();
    // What is still to be heard: the ring, and what the output has taken
    // from it and not yet played.
    const qint64 played = m_output->playedFrames();
    const qint64 held =
        qint64(m_ring.size()) / BytesPerSampleFrame + std::max<qint64>(0, m_givenFrames - played);
    auto budget = std::chrono::milliseconds(held * 1000 / SampleRate) - BadStretchMargin;
    if (played == 0)
        budget = std::max<std::chrono::milliseconds>(budget, FirstSoundBudget);
    return now + budget;
}

void DigitalCdDevice::driveLoop()
{
    // Uninitialised, like the ring: nothing of it is resident before a play.
    const auto chunk =
        std::make_unique_for_overwrite<char[]>(std::size_t(MaxReadSectors) * BytesPerSector);
    auto nextPoll = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        if (!m_discWanted) {
            m_wakeDrive.wait(lock);
            continue;
        }
        if (m_ejectWanted) {
            m_ejectWanted = false;
            lock.unlock();
            sourceCall([&] { return m_source->eject(); });
            lock.lock();
            continue;
        }
        if (!m_tocKnown) {
            lock.unlock();
            std::optional<Toc> toc = sourceCall([&] { return m_source->readToc(); });
            const DriveStatus status =
                m_canEject ? sourceCall([&] { return m_source->status(); }) : DriveStatus::DiscOk;
            lock.lock();
            m_toc = toc ? std::make_shared<const Toc>(std::move(*toc)) : nullptr;
            m_driveStatus = status;
            m_position = m_toc ? m_toc->tracks.front().start : 0;
            m_tocKnown = true;
            m_stateChanged.notify_all();
            if (m_pending)
                QMetaObject::invokeMethod(this, &DigitalCdDevice::resolvePending,
                                          Qt::QueuedConnection);
            continue;
        }
        if (m_reading && m_ring.room() >= RefillBytes) {
            const quint64 generation = m_generation;
            const std::shared_ptr<const Toc> toc = m_toc;
            const int lsn = m_readLsn;
            const int room = std::min(int(m_ring.room() / BytesPerSector), m_play.end - lsn);
            const auto started = std::chrono::steady_clock::now();
            const auto deadline = readDeadlineLocked(started);
            m_link->readGeneration = generation;
            m_readStarted = started;
            lock.unlock();
            const ChunkRead read = readChunk(lsn, room, chunk.get(), deadline);
            const int settled = read.silent + read.sectors;
            if (toc && m_deemphasisOn)
                deemphasize(*toc, lsn + read.silent, read.sectors, chunk.get());
            // Sectors that will not read may mean the disc has gone.
            const bool discGone = read.firstBad >= 0 && m_canEject
                && (sourceCall([&] { return m_source->status(); }) != DriveStatus::DiscOk
                    || sourceCall([&] { return m_source->mediaChanged(); }));
            const auto took = std::chrono::steady_clock::now() - started;
            lock.lock();
            m_readStarted.reset();
            if (generation != m_generation || !m_reading)
                continue;  // a seek or stop came while the drive was busy
            if (discGone) {
                dropDiscLocked();
                continue;
            }
            if (read.firstBad >= 0 && !m_unreadableReported) {
                m_unreadableReported = true;
                QMetaObject::invokeMethod(
                    this, [this, firstBad = read.firstBad] { reportUnreadable(firstBad); },
                    Qt::QueuedConnection);
            }
            if (read.firstBad < 0 && !m_stretch)
                m_aroundFailure = false;
            // The count was cut to the room there was, and only this thread
            // writes. The copies run without the lock: the caller's readings
            // and the output's thread take it, and a thread that loses its
            // processor in the middle of a copy would hold them up with it.
            const RingBuffer::Reservation reserved =
                m_ring.reserve(std::size_t(settled) * BytesPerSector);
            const auto brought =
                std::chrono::milliseconds(qint64(settled) * 1000 / FramesPerSecond);
            const std::size_t grownTo = settled > 0 && took * SlowReadShare > brought
                ? std::min(m_ring.capacity() * 2, MaxRingBytes)
                : 0;
            const bool growing = grownTo > m_ring.capacity();
            lock.unlock();
            reserved.fill(chunk.get(), std::size_t(read.silent) * BytesPerSector);
            std::unique_ptr<char[]> larger = growing ? RingBuffer::block(grownTo) : nullptr;
            lock.lock();
            // A seek or stop meanwhile cleared the ring.
            if (!m_ring.commit(reserved) || generation != m_generation || !m_reading)
                continue;
            if (larger)
                m_ring.grow(std::move(larger), grownTo);
            m_readLsn += settled;
            if (m_readLsn >= m_play.end)
                m_reading = false;
            m_stateChanged.notify_all();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextPoll) {
            nextPoll = now + MediaPollInterval;
            if (m_canEject) {
                lock.unlock();
                const bool changed = sourceCall([&] { return m_source->mediaChanged(); });
                lock.lock();
                if (changed) {
                    dropDiscLocked();
                    continue;
                }
            }
        }
        // While a play reads, the output wakes this thread for each refill,
        // about once a second, and the disc is looked at on those wakes when
        // its poll is due: the poll's own deadline then only comes when no
        // refill has (a pause with the read-ahead full), a second late.
        const auto wakeAt = !m_canEject ? now + 1h
            : m_reading                 ? nextPoll + MediaPollInterval
                                        : nextPoll;
        m_wakeDrive.wait_until(lock, wakeAt);
    }
}

}  // namespace cdaudio
