// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The real CD audio device: a DiscSource for the sectors, an AudioOutput for
// the sound, and a drive thread of its own, so that no command and no
// reading waits on the drive or the sound server: each holds m_mutex for a
// moment and returns. A drive's disc is left alone until a command or a
// reading of the disc asks for it (the mode is no such reading: a player
// asks for it as it opens the device); the drive then reads its table of
// contents. A command given while a drive is still reading its disc is
// remembered and carried out once the table of contents is in. One
// call waits, once: open() opens the source (an image is read whole then,
// within the image helper's limits). close() waits for the drive thread
// only a moment: a drive command still under way then is left to finish on
// its own, and the thread, which owns the source from then on, ends with it.
//
// Threads, what each owns, and the locks:
//
//   thread     | owns                                 | may block on
//   -----------+--------------------------------------+----------------------
//   caller     | commands, readings, notify() and     | m_mutex, and the
//   (GUI)      | failure() emission; the output's     | output's own lock,
//              | start/stop/suspend/resume            | for a moment; close()
//              |                                      | on the drive thread,
//              |                                      | CloseWait at most
//   drive      | m_source: every DiscSource call      | the drive (seconds),
//              | (TOC, sectors, eject, media polls)   | never with m_mutex
//              | between open() and close(), which    |
//              | make and drop it around the thread;  |
//              | writing into m_ring, growing it      |
//              | (the copies outside m_mutex, into    |
//              | space reserved under it)             |
//   output's   | reading out of m_ring through        | m_mutex, inside the
//   own        | PcmSource (readPcm never waits)      | output's own lock
//
//   m_mutex guards every member below it in the class: the cached table of
//   contents, the play state and position, the pending command and the ring
//   (a RingBuffer has no lock of its own). Lock order: the output's own
//   lock, then m_mutex, then the output's clock (playedFrames() is the one
//   output call made under m_mutex). No other output or source call is made
//   with m_mutex held: the output's thread takes it to read PCM and the
//   source may block for seconds. The drive thread reports to the caller's
//   thread only through queued calls.
//
//   The drive thread and the device also share a DriveLink, which outlives
//   the device when close() leaves the thread behind: its own mutex (taken
//   alone, never with m_mutex) says whether the thread is inside a source
//   call, has finished, or has been left to end on its own; its atomics
//   tell a read under way that it is no longer wanted.
//
//   close() stops the output before anything else, whatever the play state,
//   so that the output's thread no longer reads the ring the device is
//   about to free.
//
// What a position or a reading means on the disc is worked out by the pure
// functions of addressing.h, on the cached table of contents.

#include "addressing.h"
#include "audiooutput.h"
#include "cdformat.h"
#include "cddevice.h"
#include "deemphasis.h"
#include "discsource.h"
#include "ringbuffer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace cdaudio {

class DigitalCdDevice final : public CdDevice, private PcmSource
{
    Q_OBJECT
public:
    DigitalCdDevice(QByteArray source, std::unique_ptr<AudioOutput> output,
                    SourceOpener opener = openCdioSource, QObject *parent = nullptr);
    ~DigitalCdDevice() override;

    void open() override;
    void close() override;
    bool isOpen() const override { return m_source != nullptr; }

    void setTimeFormat(TimeFormat format) override { m_format = format; }
    TimeFormat timeFormat() const override { return m_format; }

    quint32 length() override;
    quint32 position() override;
    quint32 trackLength(quint32 track) override;
    quint32 trackCount() override;
    quint32 firstTrack() override;
    quint32 lastTrack() override;
    Mode mode() override;
    bool canEject() override { return isOpen() && m_canEject; }
    bool canPlay() override { return isOpen(); }
    bool atEnd() override;

    Result seek(quint32 to) override;
    Result play(std::optional<quint32> from = std::nullopt) override;
    Result pause() override;
    Result resume() override;
    Result stop() override;
    Result eject() override;

    // Pre-emphasised tracks sound de-emphasised, as a hardware player plays
    // them; off, every track gives the disc's own samples (a bit-exact
    // extraction). Set before a play.
    void setDeemphasis(bool on) { m_deemphasisOn = on; }

    QString driverName() const { return m_driverName; }
    // How the drive's sectors are read (DiscSource::readingMode()).
    QString readingMode() const { return m_source ? m_source->readingMode() : QString(); }
    std::shared_ptr<const Toc> toc() const override;
    AudioOutput *output() const { return m_output.get(); }
    // Sector position, for tools and tests that want more than TMSF.
    int positionLsn() const;
    // How many sectors the read-ahead holds at most now.
    int readAheadSectors() const;
    // Waits until the drive has read its disc, or found none: for tools
    // that have nothing else to do meanwhile. False on timeout.
    bool waitForDisc(std::chrono::milliseconds timeout) const;

    static constexpr int RingSectors = 150;  // two seconds
    // A drive that takes long over its reads gets a longer read-ahead, up
    // to this: half a minute, 5 MB.
    static constexpr int MaxRingSectors = 30 * FramesPerSecond;
    // The drive thread reads again once this much room is free, then fills
    // all the room there is, up to a second at a time: few large reads, few
    // wake-ups, whatever pace the output drains at.
    static constexpr int RefillSectors = 38;
    static constexpr int MaxReadSectors = 75;
    // How long close() waits for the drive thread before leaving it to
    // finish a drive command on its own.
    static constexpr std::chrono::milliseconds CloseWait{300};

private:
    // A seek or a play given before the drive had read its disc.
    struct Pending
    {
        bool play = false;
        std::optional<quint32> target;
        bool paused = false;  // Pause pressed while the drive spun up
    };

    struct DriveLink
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool inSourceCall = false;
        bool finished = false;
        bool abandoned = false;
        std::atomic<bool> quit{false};
        std::atomic<quint64> generation{0};      // the play's, as m_generation
        std::atomic<quint64> readGeneration{0};  // the play the read under way is for
    };
    // Thrown on the drive thread when it comes back from a source call to
    // find itself left behind: nothing of the device may be touched then.
    struct Abandoned
    {
    };

    // PcmSource, called from the output's thread.
    qint64 readPcm(char *dst, qint64 maxBytes) override;
    bool finished() const override;
    bool starved() const override;
    bool waitForData(int timeoutMs, qint64 bytes = 1) override;

    void requireOpen() const;
    // Wakes the drive thread to read the disc, the first time.
    void wantDiscLocked() const;
    void driveLoop();
    // A call into the source, from the drive thread.
    template<typename Call>
    auto sourceCall(Call &&call);
    // What one read settled, from its first sector on: `silent` sectors of
    // a bad stretch given up (however many the room takes), then `sectors`
    // in the chunk (at most MaxReadSectors, those that would not read
    // zeroed); the first sector that would not read, or -1.
    struct ChunkRead
    {
        int silent = 0;
        int sectors = 0;
        int firstBad = -1;
    };
    // Past the deadline, the sectors still unread after a failure are given
    // up as silence.
    ChunkRead readChunk(int lsn, int room, char *dst,
                        std::chrono::steady_clock::time_point deadline);
    ChunkRead passBadStretch(int lsn, int room, char *dst,
                             std::chrono::steady_clock::time_point deadline);
    bool lateFor(std::chrono::steady_clock::time_point deadline) const;
    // A read of the source that times the drive when it fails.
    template<typename Call>
    bool timedRead(Call &&call);
    // When the sound would run dry if the read starting now brought nothing.
    std::chrono::steady_clock::time_point
    readDeadlineLocked(std::chrono::steady_clock::time_point now) const;
    // The de-emphasis of the sectors just read that lie on flagged tracks.
    void deemphasize(const Toc &toc, int lsn, int count, char *data);
    void dropDiscLocked();
    void onDiscChanged(quint64 generation);
    void resolvePending();
    void reportUnreadable(int lsn);
    int currentLsnLocked() const;
    bool stopPlayback(NotifyValue reason);
    void resetRingLocked();
    void postNotify(NotifyValue value);
    void onOutputFinished();
    void onOutputFailed(const QString &reason, quint64 play);
    void onOutputUnderrun(quint64 play);

    const QByteArray m_sourceName;
    const SourceOpener m_opener;
    std::unique_ptr<AudioOutput> m_output;
    std::unique_ptr<DiscSource> m_source;
    QString m_driverName;
    bool m_canEject = false;
    TimeFormat m_format = TimeFormat::Tmsf;
    std::atomic<bool> m_deemphasisOn{true};
    // Counts the output's starts; read on the output's thread as it reports.
    std::atomic<quint64> m_outputPlay{0};
    // The drive thread's: the filter runs on from the sector it stopped at.
    Deemphasis m_deemphasis;
    int m_filteredUpTo = -1;
    // Also the drive thread's: the bad stretch the last read ended in, for
    // the read that goes on from it in the same play, and how long the
    // drive took to fail its last failed command.
    struct BadStretch
    {
        int next = 0;
        int step = 1;
        quint64 generation = 0;
    };
    std::optional<BadStretch> m_stretch;
    std::chrono::steady_clock::duration m_failTime{};
    // Set from a failed command until a read goes through cleanly: the
    // ring running dry then is the bad sectors' doing, not a slow drive's.
    std::atomic<bool> m_aroundFailure{false};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wakeDrive;
    mutable std::condition_variable m_stateChanged;
    std::thread m_drive;
    std::shared_ptr<DriveLink> m_link;
    bool m_quit = false;

    std::shared_ptr<const Toc> m_toc;
    bool m_tocKnown = false;
    // Something has asked for the disc since the device opened: the drive
    // thread may read it, and poll it from then on.
    mutable bool m_discWanted = false;
    bool m_ejectWanted = false;
    DriveStatus m_driveStatus = DriveStatus::DiscOk;
    std::optional<Pending> m_pending;
    bool m_unreadableReported = false;
    bool m_underrunReported = false;
    // When the drive thread's read under way began.
    std::optional<std::chrono::steady_clock::time_point> m_readStarted;
    // Sample frames the output has taken from the ring in this play.
    qint64 m_givenFrames = 0;

    Mode m_state = Mode::Stopped;
    int m_position = 0;
    SectorRange m_play;
    quint64 m_generation = 0;
    bool m_reading = false;
    int m_readLsn = 0;

    RingBuffer m_ring;
};

}  // namespace cdaudio
