// SPDX-License-Identifier: GPL-3.0-or-later
// The drive's state between commands: the disc and its files, the tray, the
// timed events, media changes, spin-up and slowness, bad sectors, the opens,
// and read() on the block device.

#include "driveparts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace fakedrive {

namespace {

// MMC media event codes (GET EVENT STATUS NOTIFICATION, media class).
constexpr int kEventNewMedia = 2;
constexpr int kEventMediaRemoval = 3;

// Milliseconds on the steady clock, which setting the system time does not move. The values mean
// something only when compared with one another.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// m_started and m_random read m_options, not the parameter, which has been moved from by then.
// This relies on m_options being declared first in the class.
Drive::Drive(DriveOptions options)
    : m_options(std::move(options)), m_started(m_options.epoch), m_random(m_options.seed)
{
    // Ranges become one map entry per sector: first 100, count 3, tries 2 gives sectors 100, 101
    // and 102 two failing reads each. Where ranges overlap, the later one wins, and the cap keeps
    // a huge count from filling memory.
    for (const BadRange &range : m_options.bad) {
        for (long i = 0; i < range.count && i < 1000000; ++i)
            m_badTries[range.first + i] = range.tries;
    }
    if (!m_options.events.empty()) {
        std::string error;
        if (!loadEvents(m_options.events, m_events, error))
            std::fprintf(stderr, "tramelo-fakedrive : %s\n", error.c_str());
    }
    if (!m_options.image.empty())
        insertLocked(m_options.image);
    // Empty drops the disc just loaded, and closing the tray does not bring it back; an insert
    // event can. Open keeps m_hasDisc set, so closing the tray makes the disc readable.
    if (m_options.start == DriveOptions::Start::Empty) {
        m_hasDisc = false;
    } else if (m_options.start == DriveOptions::Start::Open) {
        m_trayOpen = true;
    }
    // A disc found at power-on is no change for the program.
    m_mediaChanged = false;
    m_unitAttention = false;
    m_mediaEvent = 0;
    // The first access to a disc present from the start still pays for the spin-up.
    m_spinUpPending = readableLocked();
}

Drive::~Drive()
{
    for (int fd : m_discFiles)
        ::close(fd);
}

void Drive::traceLocked(const std::string &line) const
{
    if (!m_options.trace)
        return;
    const std::string text = "tramelo-fakedrive: " + line + "\n";
    // One write per line, so that lines from several threads do not mix.
    [[maybe_unused]] const ssize_t written = ::write(2, text.data(), text.size());
}

// Replaces the loaded image and its descriptors. The tray and the change flags are left alone, so
// a caller that needs them updated does it afterwards. On failure the drive has no disc and no
// open files.
void Drive::insertLocked(const std::string &path)
{
    for (int fd : m_discFiles)
        ::close(fd);
    m_discFiles.clear();
    std::string error;
    m_hasDisc = loadDiscImage(path, m_disc, error);
    if (!m_hasDisc) {
        std::fprintf(stderr, "tramelo-fakedrive : %s\n", error.c_str());
        return;
    }
    // One entry per image file, even when open() gives -1, so that the indexes in Extent::file
    // stay in step with m_discFiles.
    for (const std::string &file : m_disc.files)
        m_discFiles.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

// Call this after m_hasDisc and m_trayOpen have their new values: the pending spin-up is worked
// out from them. Any audio play ends here.
void Drive::mediumChangedLocked(int event)
{
    m_play = Play::None;
    m_mediaChanged = true;
    m_unitAttention = true;
    m_mediaEvent = event;
    m_lastChangeMs = nowMs();
    m_spinUpPending = readableLocked();
}

void Drive::trayLocked(bool open)
{
    if (open == m_trayOpen)
        return;
    // Taken before the tray moves, since an open tray makes the disc unreadable. Opening an empty
    // drive is therefore no media change, while closing the tray on a disc counts as new media
    // even if it is the same disc.
    const bool hadDisc = readableLocked();
    m_trayOpen = open;
    if (open && hadDisc)
        mediumChangedLocked(kEventMediaRemoval);
    else if (!open && m_hasDisc)
        mediumChangedLocked(kEventNewMedia);
}

void Drive::applyEventsLocked()
{
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    // Events run in list order, and the loop stops at the first one not yet due. A command at 7 s
    // applies events set for 2 s and 5 s together, and m_mediaEvent then keeps just the last
    // change.
    while (m_nextEvent < m_events.size() && m_events[m_nextEvent].seconds <= elapsed) {
        const DriveEvent &event = m_events[m_nextEvent++];
        switch (event.kind) {
        case DriveEvent::Kind::Eject:
            traceLocked("event eject");
            // The button does nothing while the door is locked.
            if (!m_prevent)
                trayLocked(true);
            break;
        case DriveEvent::Kind::Insert: {
            traceLocked("event insert " + event.image);
            const bool hadDisc = readableLocked();
            insertLocked(event.image);
            m_trayOpen = false;
            // An image that fails to load into an empty drive changes nothing; one that fails to
            // load in place of a readable disc counts as a removal.
            if (hadDisc || m_hasDisc)
                mediumChangedLocked(m_hasDisc ? kEventNewMedia : kEventMediaRemoval);
            break;
        }
        case DriveEvent::Kind::Remove: {
            traceLocked("event remove");
            const bool hadDisc = readableLocked();
            m_hasDisc = false;
            m_trayOpen = false;
            if (hadDisc)
                mediumChangedLocked(kEventMediaRemoval);
            break;
        }
        }
    }
}

// The tray is tested first because a disc can lie in an open tray with m_hasDisc still true.
Sense Drive::mediumStateLocked() const
{
    if (m_trayOpen)
        return {0x02, 0x3a, 0x02};
    if (!m_hasDisc)
        return {0x02, 0x3a, 0x01};
    return kNoSense;
}

// The unit attention is cleared even when ENOMEDIUM follows. With a disc, the call may sleep for
// the spin-up while the lock is held.
int Drive::kernelMediumAccessLocked()
{
    m_unitAttention = false;
    if (!readableLocked())
        return ENOMEDIUM;
    spinUpLocked();
    return 0;
}

// The flag is consumed by the first access after a change, so later ones do not wait.
void Drive::spinUpLocked()
{
    if (!m_spinUpPending)
        return;
    m_spinUpPending = false;
    if (m_options.spinUpMs > 0) {
        traceLocked("spin-up " + std::to_string(m_options.spinUpMs) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.spinUpMs));
    }
}

void Drive::slowLocked()
{
    if (m_options.slowMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.slowMs));
}

// With slowMs 50 and badSlowMs 200 this sleeps the remaining 150 ms. The default of -1 adds
// nothing.
void Drive::badSlowLocked()
{
    if (m_options.badSlowMs > m_options.slowMs)
        std::this_thread::sleep_for(
            std::chrono::milliseconds(m_options.badSlowMs - m_options.slowMs));
}

// Each call counts as one read attempt: it uses up a try on every failing sector in the range, not
// just the first, so call it once per attempt. With sector 10 at one try and 12 at -1, a read of
// 10 to 14 reports 10, and the next one reports 12. failing is set only when the result is true.
bool Drive::badLocked(long lba, long count, long &failing)
{
    bool bad = false;
    for (auto it = m_badTries.lower_bound(lba); it != m_badTries.end() && it->first < lba + count;
         ++it) {
        if (it->second == 0)
            continue;
        if (!bad)
            failing = it->first;
        bad = true;
        if (it->second > 0)
            --it->second;
    }
    return bad;
}

const DiscTrack *Drive::trackOfLocked(long lba) const
{
    // m_disc keeps its tracks after a disc is removed, hence the test of m_hasDisc.
    return m_hasDisc ? m_disc.trackAt(lba) : nullptr;
}

int Drive::open(int flags)
{
    std::lock_guard lock(m_mutex);
    applyEventsLocked();
    traceLocked(std::string("open") + ((flags & O_NONBLOCK) ? " O_NONBLOCK" : "")
                + ((flags & O_ACCMODE) == O_RDONLY ? "" : " for writing")
                + ((flags & O_EXCL) ? " O_EXCL" : ""));
    if ((flags & O_CREAT) && (flags & O_EXCL))
        return EEXIST;
    if (flags & O_DIRECTORY)
        return ENOTDIR;
    if ((flags & O_EXCL) && m_exclusiveCount > 0)
        return EBUSY;
    // The block layer checks for a media change at every open.
    m_unitAttention = false;
    // An O_NONBLOCK open skips the disc and write checks, so it succeeds on an empty drive or an
    // open tray.
    const bool forData = !(flags & O_NONBLOCK);
    if (forData) {
        // The cdrom driver closes an open tray for an open that wants data
        // (its auto-close option, on by default), then wants a disc.
        if (m_trayOpen) {
            traceLocked("open closes the tray");
            trayLocked(false);
            // Closing the tray on a disc has just raised it again. m_mediaChanged stays set, so
            // CDROM_MEDIA_CHANGED still reports the change.
            m_unitAttention = false;
        }
        if (!readableLocked())
            return ENOMEDIUM;
        if ((flags & O_ACCMODE) != O_RDONLY)
            return EROFS;
        m_prevent = true;
        ++m_dataOpenCount;
    }
    // The counts rise only once nothing more can fail, so a refused open needs no close().
    ++m_openCount;
    if (flags & O_EXCL)
        ++m_exclusiveCount;
    return 0;
}

// flags must be those given to open(), or the counts drift apart. The door is released by the last
// close of any kind, unless CDROM_LOCKDOOR holds it.
void Drive::close(int flags)
{
    std::lock_guard lock(m_mutex);
    traceLocked("close");
    if (m_openCount > 0)
        --m_openCount;
    if ((flags & O_EXCL) && m_exclusiveCount > 0)
        --m_exclusiveCount;
    if (!(flags & O_NONBLOCK) && m_dataOpenCount > 0)
        --m_dataOpenCount;
    if (m_openCount == 0 && !m_keepLocked)
        m_prevent = false;
}

long long Drive::capacityBytes()
{
    std::lock_guard lock(m_mutex);
    return readableLocked() ? static_cast<long long>(m_disc.leadout) * kDataSectorBytes : 0;
}

ssize_t Drive::read(long long &position, void *buffer, size_t size, int &error)
{
    std::lock_guard lock(m_mutex);
    applyEventsLocked();
    if (!readableLocked()) {
        error = ENOMEDIUM;
        return -1;
    }
    const long long end = static_cast<long long>(m_disc.leadout) * kDataSectorBytes;
    // A size of 0 has to leave here, because the computation of last subtracts 1 from it.
    if (position >= end || size == 0)
        return 0;
    size = static_cast<size_t>(std::min<long long>(static_cast<long long>(size), end - position));
    // Position 3000 with size 2000 touches sectors 1 and 2: the loop copies 1096 bytes from offset
    // 952 of sector 1, then 904 from the start of sector 2.
    const long first = long(position / kDataSectorBytes);
    const long last = long((position + static_cast<long long>(size) - 1) / kDataSectorBytes);
    traceLocked("read() lba " + std::to_string(first) + " count "
                + std::to_string(last - first + 1));
    // The block layer reads with READ(10), which ends an audio play.
    stopPlayLocked();
    spinUpLocked();
    slowLocked();
    auto *out = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    unsigned char raw[kRawSectorBytes];
    for (long lba = first; lba <= last; ++lba) {
        const DiscTrack *track = trackOfLocked(lba);
        long failing = 0;
        // badLocked() comes last so that sectors refused for their track use up no tries, and it
        // is asked one sector at a time so that those after the failure keep theirs.
        if (!track || !track->data || badLocked(lba, 1, failing)) {
            // The block layer reports the first failing sector of a read as
            // EIO, or a short read when some data came before it.
            if (done > 0)
                break;
            error = EIO;
            return -1;
        }
        readRawSector(m_disc, m_discFiles, lba, raw);
        const long long sectorStart = static_cast<long long>(lba) * kDataSectorBytes;
        const size_t from = static_cast<size_t>(std::max<long long>(position - sectorStart, 0));
        const size_t n = std::min<size_t>(kDataSectorBytes - from, size - done);
        // The 16 bytes skipped are the sector's sync (12) and header (4).
        std::memcpy(out + done, raw + 16 + from, n);
        done += n;
    }
    position += static_cast<long long>(done);
    m_lastLba = last;
    return static_cast<ssize_t>(done);
}

}  // namespace fakedrive
