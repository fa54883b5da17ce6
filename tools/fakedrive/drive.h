// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The simulated drive behind /dev/cdrom and /dev/sr0: the state a Linux
// cdrom + sr driver and an MMC drive keep between calls (tray, disc, media
// change flags, door lock, open count, audio play, block size, volume), and
// the answers to the ioctls and to the MMC packets sent through
// CDROM_SEND_PACKET or SG_IO. The ioctls the cdrom layer carries out with
// MMC commands (CDROMREADRAW, CDROMSUBCHNL, CDROMPLAYMSF, CDROMVOLREAD...)
// build the packets the kernel builds and go through the same drive, with
// the kernel's mapping of sense data to errno; the sg calls the block layer
// answers on sr (SG_IO, SG_EMULATED_HOST, SG_GET/SET_TIMEOUT and
// _RESERVED_SIZE, SG_GET_VERSION_NUM) are answered as it does, and the ones
// only the sg character driver knows (SG_GET_SCSI_ID, SG_GET_SG_TABLESIZE...)
// are refused with ENOTTY, as the ATA host behind sr refuses them.
//
// Where it is not the kernel:
// - each process has its own drive: two programs do not see each other's
//   opens, door lock or play;
// - commands run one at a time under one lock, with no command queue, no
//   timeout and no reset;
// - a read that meets a bad sector fails whole and returns no data;
// - jitter shifts only audio reads that continue the last one, or, on a
//   drive that claims accurate streaming, start within it;
// - no drive cache or read-ahead, and no media polling by the kernel (a
//   change is seen at the next command);
// - no CD-TEXT, ISRC, catalog number, PMA or ATIP: the image's are ignored;
// - analogue play only keeps time (75 sectors a second): no sound comes out;
// - the device node opens for any user and ignores the cdrom group; CAP_SYS_RAWIO
//   is taken to be root's alone (root may send any packet);
// - SCSI_IOCTL_SEND_COMMAND, the old packet interface, and the ATA
//   identity calls (HDIO_*) are refused;
// - SG_SET_TIMEOUT keeps the value given, with no rounding to the
//   kernel's clock ticks.
//
// One file for each kind of request it answers: its options (options.cpp,
// from the variables of variables.h), its state between commands with
// open(), close() and read() (drive.cpp), the kernel's ioctls (ioctls.cpp),
// packets through SG_IO and CDROM_SEND_PACKET and those the kernel sends
// itself (sgio.cpp), the MMC commands (packets.cpp), and among them the
// sector reads (reads.cpp). What they share is in driveparts.h.
//
// Threads: any thread of the program may call in. One mutex serialises the
// commands as an ATAPI drive does (one command at a time): a slow read holds
// it while it sleeps, so a status query from another thread waits behind it,
// as it would on a real drive. Timed events are applied at the start of each
// command, from the time elapsed since the launcher started.

#include "discimage.h"

#include <chrono>
#include <climits>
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
    // Report accurate CD-DA streaming in the capabilities page even while
    // jittering, as some drives do.
    bool claimsAccurate = false;
    std::uint64_t seed = 0;
    std::vector<BadRange> bad;
    int slowMs = 0;
    // How long a read that meets a bad sector takes instead, or -1: slowMs.
    int badSlowMs = -1;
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

    // ioctl on an open device opened with openFlags: the return value, or
    // -1 with error set.
    int ioctl(unsigned long request, void *arg, int openFlags, int &error);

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

    Result modeSelectLocked(const unsigned char *cdb, const unsigned char *buffer,
                            unsigned int length);
    Result playLocked(long from, long to);
    Result pauseResumeLocked(bool resume);
    void stopPlayLocked();
    // The audio play's state brought to now: its position, and whether it
    // has reached its end.
    void updatePlayLocked();

    int sendPacketLocked(void *arg, int openFlags, int &error);
    int sgIoLocked(void *arg, int openFlags, int &error);
    int tocEntryLocked(void *arg, int &error);
    // A command the cdrom layer builds and sends itself, as sr_do_ioctl
    // does: a unit attention is retried, NOT READY is ENOMEDIUM, an unknown
    // opcode EOPNOTSUPP, any other failure EIO. Returns 0 or the errno.
    int kernelPacketLocked(const unsigned char *cdb, unsigned char *buffer, unsigned int length,
                           Sense *sense = nullptr, bool toDevice = false);
    int readRawIoctlLocked(unsigned long request, void *arg);
    int readAudioIoctlLocked(void *arg);
    int subchannelIoctlLocked(void *arg);
    int playIoctlLocked(unsigned long request, void *arg);
    int volumeIoctlLocked(unsigned long request, void *arg);

    // NOT READY sense when no disc can be read, else no sense.
    Sense mediumStateLocked() const;
    // What the kernel's own commands do first: they see and swallow a pending
    // unit attention. Returns ENOMEDIUM when there is no readable disc.
    int kernelMediumAccessLocked();
    void spinUpLocked();
    void slowLocked();
    // The rest of a failing read's time, past slowLocked()'s.
    void badSlowLocked();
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
    long m_lastReadLba = -1;  // where the last READ CD started
    long m_nextReadLba = -1;  // where the last READ CD ended
    int m_speed = 0;

    // What the block layer keeps for SG_IO on the device.
    long m_sgTimeout = 0;             // SG_SET_TIMEOUT, in clock ticks
    long m_sgReservedSize = INT_MAX;  // SG_SET_RESERVED_SIZE

    // MODE SELECT: the block length READ(10) and READ(12) transfer, and the
    // audio control page's four port volumes.
    long m_blockLength = 2048;
    int m_density = 0;
    unsigned char m_volume[4] = {255, 255, 0, 0};
    unsigned char m_portChannel[4] = {1, 2, 0, 0};

    // Analogue audio play, which only keeps time.
    enum class Play { None, Playing, Paused, Completed };
    Play m_play = Play::None;
    long m_playAt = 0;  // the sector the play had reached at m_playSince
    long m_playEnd = 0;
    std::chrono::steady_clock::time_point m_playSince;

    std::map<long, int> m_badTries;  // sector -> failing reads left (-1: always)
    std::mt19937_64 m_random;
};

}  // namespace fakedrive
