// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The simulated drive behind /dev/cdrom and /dev/sr0: the state a Linux
// cdrom + sr driver and an MMC drive keep between calls (tray, disc, media
// change flags, door lock, open count), and the answers to the ioctls and to
// the MMC packets sent through CDROM_SEND_PACKET or SG_IO.
//
// Threads: any thread of the program may call in. One mutex serialises the
// commands as an ATAPI drive does (one command at a time): a slow read holds
// it while it sleeps, so a status query from another thread waits behind it,
// as it would on a real drive. Timed events are applied at the start of each
// command, from the time elapsed since the launcher started.

#include "discimage.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fakedrive {

struct DriveOptions
{
    enum class Start { Disc, Empty, Open };
    Start start = Start::Disc;
    std::string image;
    int jitter = 0;
    std::uint64_t seed = 0;
    std::vector<BadRange> bad;
    int slowMs = 0;
    int spinUpMs = 0;
    std::string events;
    // When the events' clock started (steady clock), or the library's load.
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    bool trace = false;

    // From the TRAMELO_FAKEDRIVE_* variables; false when none is set (the
    // library then simulates nothing).
    static bool fromEnvironment(DriveOptions &options, std::string &error);
};

struct Sense
{
    int key = 0;
    int asc = 0;
    int ascq = 0;
    long info = -1;  // LBA of the failing sector, -1 when not given
    bool ok() const { return key == 0; }
};

class Drive
{
public:
    explicit Drive(DriveOptions options);
    ~Drive();
    Drive(const Drive &) = delete;
    Drive &operator=(const Drive &) = delete;

    // open() on a device path; returns 0 or an errno value.
    int open(int flags);
    void close(int flags);

    // ioctl on an open device: the return value, or -1 with error set.
    int ioctl(unsigned long request, void *arg, int &error);

    // read() on the block device: 2048-byte data sectors.
    ssize_t read(long long &position, void *buffer, size_t size, int &error);
    long long capacityBytes();

private:
    struct Result
    {
        Sense sense;
        unsigned int transferred = 0;
    };

    Result packetLocked(const unsigned char *cdb, unsigned char *buffer, unsigned int length,
                        bool toDevice);
    Result readCdLocked(const unsigned char *cdb, long lba, long count, unsigned char *buffer,
                        unsigned int length);
    Result readDataLocked(long lba, long count, unsigned char *buffer, unsigned int length);
    Result readTocLocked(const unsigned char *cdb, unsigned char *buffer, unsigned int length);
    Result readSubchannelLocked(const unsigned char *cdb, unsigned char *buffer,
                                unsigned int length);
    Result modeSenseLocked(const unsigned char *cdb, unsigned char *buffer, unsigned int length);
    Result configurationLocked(const unsigned char *cdb, unsigned char *buffer,
                               unsigned int length);
    Result eventStatusLocked(const unsigned char *cdb, unsigned char *buffer, unsigned int length);
    Result startStopLocked(const unsigned char *cdb);

    int sendPacketLocked(void *arg, int &error);
    int sgIoLocked(void *arg, int &error);
    int tocEntryLocked(void *arg, int &error);

    // NOT READY sense when no disc can be read, else no sense.
    Sense mediumStateLocked() const;
    // What the kernel's own commands do first: they see and swallow a pending
    // unit attention. Returns ENOMEDIUM when there is no readable disc.
    int kernelMediumAccessLocked();
    void spinUpLocked();
    void slowLocked();
    bool badLocked(long lba, long count, long &failing);

    void applyEventsLocked();
    void insertLocked(const std::string &path);
    void trayLocked(bool open);
    void mediumChangedLocked(int event);
    void traceLocked(const std::string &line) const;

    const DiscTrack *trackOfLocked(long lba) const;
    bool readableLocked() const { return m_hasDisc && !m_trayOpen; }

    DriveOptions m_options;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_started;
    std::vector<DriveEvent> m_events;
    std::size_t m_nextEvent = 0;

    DiscImage m_disc;
    std::vector<int> m_discFiles;
    bool m_hasDisc = false;
    bool m_trayOpen = false;

    bool m_mediaChanged = false;   // CDROM_MEDIA_CHANGED, per drive
    bool m_unitAttention = false;  // 06/28/00 for the next packet
    int m_mediaEvent = 0;          // GET EVENT STATUS NOTIFICATION media event code
    long long m_lastChangeMs = 0;  // CDROM_TIMED_MEDIA_CHANGE
    bool m_spinUpPending = false;
    bool m_prevent = false;     // PREVENT ALLOW MEDIUM REMOVAL / door lock
    bool m_keepLocked = false;  // CDROM_LOCKDOOR
    int m_openCount = 0;
    int m_exclusiveCount = 0;
    int m_dataOpenCount = 0;  // opens without O_NONBLOCK (they lock the door)
    long m_lastLba = 0;
    long m_nextReadLba = -1;  // where the last READ CD ended
    int m_speed = 0;

    std::map<long, int> m_badTries;  // sector -> failing reads left (-1: always)
    std::mt19937_64 m_random;
};

}  // namespace fakedrive
