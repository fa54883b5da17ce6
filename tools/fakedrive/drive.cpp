// SPDX-License-Identifier: GPL-3.0-or-later
#include "drive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <unistd.h>

namespace fakedrive {

namespace {

// What an sr drive that reads CDs and DVDs and writes nothing reports.
constexpr int kCapability = CDC_CLOSE_TRAY | CDC_OPEN_TRAY | CDC_LOCK | CDC_SELECT_SPEED
    | CDC_MULTI_SESSION | CDC_MCN | CDC_MEDIA_CHANGED | CDC_PLAY_AUDIO | CDC_RESET
    | CDC_DRIVE_STATUS | CDC_GENERIC_PACKET | CDC_DVD;

// The most one command may move: libata gives an ATAPI drive 256 sectors of
// 512 bytes per request, and the block layer refuses a larger SG_IO.
constexpr unsigned int kMaxTransfer = 256 * 512;
// SG_GET_VERSION_NUM as the block layer answers it on sr (the sg driver has
// its own, higher number).
constexpr int kBlockLayerSgVersion = 30527;
// SG_DXFER_UNKNOWN of the kernel's sg.h, which glibc's leaves out.
constexpr int kSgDxferUnknown = -5;

// MMC audio status codes (READ SUB-CHANNEL).
constexpr int kAudioPlaying = 0x11;
constexpr int kAudioPaused = 0x12;
constexpr int kAudioCompleted = 0x13;
constexpr int kAudioNoStatus = 0x15;

// MMC media event codes (GET EVENT STATUS NOTIFICATION, media class).
constexpr int kEventNewMedia = 2;
constexpr int kEventMediaRemoval = 3;

constexpr Sense kNoSense{};
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kIllegalMode{0x05, 0x64, 0x00};
constexpr Sense kRemovalPrevented{0x05, 0x53, 0x02};
constexpr Sense kIncompatibleMedium{0x05, 0x30, 0x02};
constexpr Sense kSavingUnsupported{0x05, 0x39, 0x00};
constexpr Sense kMediumChanged{0x06, 0x28, 0x00};
constexpr Sense kSequenceError{0x05, 0x2c, 0x00};
constexpr Sense kInvalidParameter{0x05, 0x26, 0x00};

long be(const unsigned char *p, int bytes)
{
    long value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

void putBe(unsigned char *p, long value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        p[i] = static_cast<unsigned char>(value & 0xff);
}

unsigned char bcd(long value)
{
    return static_cast<unsigned char>((value / 10) << 4 | (value % 10));
}

// An address as 4 bytes: LBA, or 0 M S F.
void putAddress(unsigned char *p, long lba, bool msf)
{
    if (!msf) {
        putBe(p, lba, 4);
        return;
    }
    const long address = lba + kMsfOffset;
    p[0] = 0;
    p[1] = static_cast<unsigned char>(address / (60 * 75));
    p[2] = static_cast<unsigned char>(address / 75 % 60);
    p[3] = static_cast<unsigned char>(address % 75);
}

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Copies what fits in the caller's allocation.
unsigned int give(const std::vector<unsigned char> &data, unsigned char *buffer,
                  unsigned int length)
{
    const auto n = static_cast<unsigned int>(std::min<std::size_t>(data.size(), length));
    if (buffer && n > 0)
        std::memcpy(buffer, data.data(), n);
    return n;
}

const char *opcodeName(int opcode)
{
    switch (opcode) {
    case 0x00:
        return "TEST UNIT READY";
    case 0x03:
        return "REQUEST SENSE";
    case 0x12:
        return "INQUIRY";
    case 0x15:
        return "MODE SELECT(6)";
    case 0x1a:
        return "MODE SENSE(6)";
    case 0x1b:
        return "START STOP UNIT";
    case 0x1e:
        return "PREVENT ALLOW MEDIUM REMOVAL";
    case 0x25:
        return "READ CAPACITY";
    case 0x28:
        return "READ(10)";
    case 0x2b:
        return "SEEK(10)";
    case 0x42:
        return "READ SUBCHANNEL";
    case 0x43:
        return "READ TOC/PMA/ATIP";
    case 0x45:
        return "PLAY AUDIO(10)";
    case 0x46:
        return "GET CONFIGURATION";
    case 0x47:
        return "PLAY AUDIO MSF";
    case 0x48:
        return "PLAY AUDIO TRACK INDEX";
    case 0x4a:
        return "GET EVENT STATUS NOTIFICATION";
    case 0x4b:
        return "PAUSE RESUME";
    case 0x4e:
        return "STOP PLAY/SCAN";
    case 0x51:
        return "READ DISC INFORMATION";
    case 0x52:
        return "READ TRACK INFORMATION";
    case 0x55:
        return "MODE SELECT(10)";
    case 0x5a:
        return "MODE SENSE(10)";
    case 0xa5:
        return "PLAY AUDIO(12)";
    case 0xa8:
        return "READ(12)";
    case 0xad:
        return "READ DVD STRUCTURE";
    case 0xb9:
        return "READ CD MSF";
    case 0xbb:
        return "SET CD SPEED";
    case 0xbd:
        return "MECHANISM STATUS";
    case 0xbe:
        return "READ CD";
    default:
        return "unknown opcode";
    }
}

const char *ioctlName(unsigned long request)
{
    switch (request) {
    case CDROMPAUSE:
        return "CDROMPAUSE";
    case CDROMRESUME:
        return "CDROMRESUME";
    case CDROMPLAYMSF:
        return "CDROMPLAYMSF";
    case CDROMPLAYTRKIND:
        return "CDROMPLAYTRKIND";
    case CDROMREADTOCHDR:
        return "CDROMREADTOCHDR";
    case CDROMREADTOCENTRY:
        return "CDROMREADTOCENTRY";
    case CDROMSTOP:
        return "CDROMSTOP";
    case CDROMSTART:
        return "CDROMSTART";
    case CDROMEJECT:
        return "CDROMEJECT";
    case CDROMVOLCTRL:
        return "CDROMVOLCTRL";
    case CDROMSUBCHNL:
        return "CDROMSUBCHNL";
    case CDROMREADAUDIO:
        return "CDROMREADAUDIO";
    case CDROMREADRAW:
        return "CDROMREADRAW";
    case CDROMREADMODE1:
        return "CDROMREADMODE1";
    case CDROMREADMODE2:
        return "CDROMREADMODE2";
    case CDROMPLAYBLK:
        return "CDROMPLAYBLK";
    case CDROMEJECT_SW:
        return "CDROMEJECT_SW";
    case CDROMMULTISESSION:
        return "CDROMMULTISESSION";
    case CDROM_GET_MCN:
        return "CDROM_GET_MCN";
    case CDROMRESET:
        return "CDROMRESET";
    case CDROMVOLREAD:
        return "CDROMVOLREAD";
    case CDROMCLOSETRAY:
        return "CDROMCLOSETRAY";
    case CDROM_SELECT_SPEED:
        return "CDROM_SELECT_SPEED";
    case CDROM_MEDIA_CHANGED:
        return "CDROM_MEDIA_CHANGED";
    case CDROM_TIMED_MEDIA_CHANGE:
        return "CDROM_TIMED_MEDIA_CHANGE";
    case CDROM_DRIVE_STATUS:
        return "CDROM_DRIVE_STATUS";
    case CDROM_DISC_STATUS:
        return "CDROM_DISC_STATUS";
    case CDROM_CHANGER_NSLOTS:
        return "CDROM_CHANGER_NSLOTS";
    case CDROM_LOCKDOOR:
        return "CDROM_LOCKDOOR";
    case CDROM_GET_CAPABILITY:
        return "CDROM_GET_CAPABILITY";
    case CDROM_SEND_PACKET:
        return "CDROM_SEND_PACKET";
    case DVD_READ_STRUCT:
        return "DVD_READ_STRUCT";
    case SCSI_IOCTL_GET_IDLUN:
        return "SCSI_IOCTL_GET_IDLUN";
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return "SCSI_IOCTL_GET_BUS_NUMBER";
    case SG_IO:
        return "SG_IO";
    case SG_GET_VERSION_NUM:
        return "SG_GET_VERSION_NUM";
    case SG_EMULATED_HOST:
        return "SG_EMULATED_HOST";
    case SG_SET_TIMEOUT:
        return "SG_SET_TIMEOUT";
    case SG_GET_TIMEOUT:
        return "SG_GET_TIMEOUT";
    case SG_GET_RESERVED_SIZE:
        return "SG_GET_RESERVED_SIZE";
    case SG_SET_RESERVED_SIZE:
        return "SG_SET_RESERVED_SIZE";
    case SG_GET_SCSI_ID:
        return "SG_GET_SCSI_ID";
    case SG_GET_SG_TABLESIZE:
        return "SG_GET_SG_TABLESIZE";
    case BLKGETSIZE64:
        return "BLKGETSIZE64";
    case BLKSSZGET:
        return "BLKSSZGET";
    default:
        return nullptr;
    }
}

std::string senseText(const Sense &sense)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02X/%02X/%02X", sense.key, sense.asc, sense.ascq);
    return text;
}

bool readInteger(const char *name, long &value, std::string &error)
{
    const char *text = std::getenv(name);
    if (!text)
        return true;
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0) {
        error = std::string(name) + " : nombre invalide « " + text + " »";
        return false;
    }
    return true;
}

// What the block layer lets a program without CAP_SYS_RAWIO send through
// SG_IO or CDROM_SEND_PACKET (scsi_cmd_allowed): commands that only read,
// and on a device opened for writing, those that change its settings.
bool allowedWithoutRawIo(int opcode, bool openForWriting)
{
    static const unsigned char reading[] = {
        0x00, 0x03, 0x08, 0x28, 0xa8, 0x88, 0x3c, 0x37, 0x25, 0x3e, 0x12, 0x1a, 0x5a, 0x4d, 0x1b,
        0x2f, 0x8f, 0xa0, 0x9e, 0x1c, 0xa3, 0x5c, 0xbc, 0x45, 0x47, 0x48, 0x4b, 0xbe, 0xb9, 0x51,
        0xad, 0x44, 0x52, 0x42, 0x43, 0xa4, 0xba, 0x46, 0x23, 0x4a, 0xac, 0x2b, 0x4e, 0x95};
    static const unsigned char writing[] = {0x0a, 0x2a, 0x2e, 0xaa, 0xae, 0x8a, 0x3f, 0xea,
                                            0x41, 0x93, 0x7f, 0x19, 0x55, 0x15, 0x4c, 0xa1,
                                            0x5b, 0x35, 0x04, 0x58, 0x53, 0xbf, 0xa2, 0x54,
                                            0x5d, 0xbb, 0x1e, 0xa6, 0xb6, 0xa7, 0x94};
    auto listed = [opcode](const auto &list) {
        return std::find(std::begin(list), std::end(list), opcode) != std::end(list);
    };
    return listed(reading) || (openForWriting && listed(writing));
}

long msfToLba(int minute, int second, int frame)
{
    return (minute * 60L + second) * 75 + frame - kMsfOffset;
}

}  // namespace

bool DriveOptions::fromEnvironment(DriveOptions &options, std::string &error)
{
    const char *image = std::getenv("TRAMELO_FAKEDRIVE_IMAGE");
    const char *start = std::getenv("TRAMELO_FAKEDRIVE_START");
    if (!image && !start)
        return false;
    options = DriveOptions();
    if (image)
        options.image = image;
    const std::string state = start ? start : "disc";
    if (state == "empty")
        options.start = Start::Empty;
    else if (state == "open")
        options.start = Start::Open;
    else if (state != "disc")
        error = "TRAMELO_FAKEDRIVE_START : « " + state + " » (disc, empty ou open)";

    long value = 0;
    if (readInteger("TRAMELO_FAKEDRIVE_JITTER", value, error))
        options.jitter = int(std::min(value, 100000L));
    if (const char *claims = std::getenv("TRAMELO_FAKEDRIVE_CLAIM_ACCURATE"))
        options.claimsAccurate = std::strcmp(claims, "0") != 0 && *claims;
    value = 0;
    if (readInteger("TRAMELO_FAKEDRIVE_SEED", value, error))
        options.seed = std::uint64_t(value);
    value = 0;
    if (readInteger("TRAMELO_FAKEDRIVE_SLOW", value, error))
        options.slowMs = int(std::min(value, 3600000L));
    value = 0;
    if (readInteger("TRAMELO_FAKEDRIVE_SPINUP", value, error))
        options.spinUpMs = int(std::min(value, 3600000L));
    if (const char *bad = std::getenv("TRAMELO_FAKEDRIVE_BAD")) {
        std::string list = bad;
        std::size_t from = 0;
        while (from <= list.size() && !list.empty()) {
            const auto comma = list.find(',', from);
            const std::string item =
                list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            BadRange range;
            if (!parseBadRange(item, range))
                error = "TRAMELO_FAKEDRIVE_BAD : « " + item + " » (LSN[+NOMBRE][:ESSAIS])";
            else
                options.bad.push_back(range);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }
    if (const char *events = std::getenv("TRAMELO_FAKEDRIVE_EVENTS"))
        options.events = events;
    if (const char *epoch = std::getenv("TRAMELO_FAKEDRIVE_EPOCH")) {
        const long long ns = std::atoll(epoch);
        if (ns > 0)
            options.epoch = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
    }
    if (const char *trace = std::getenv("TRAMELO_FAKEDRIVE_TRACE"))
        options.trace = std::strcmp(trace, "0") != 0 && *trace;
    return true;
}

Drive::Drive(DriveOptions options)
    : m_options(std::move(options)), m_started(m_options.epoch), m_random(m_options.seed)
{
    for (const BadRange &range : m_options.bad) {
        for (long i = 0; i < range.count && i < 1000000; ++i)
            m_badTries[range.first + i] = range.tries;
    }
    if (!m_options.events.empty()) {
        std::string error;
        if (!loadEvents(m_options.events, m_events, error))
            std::fprintf(stderr, "tramelo-fakedrive : %s\n", error.c_str());
    }
    if (!m_options.image.empty())
        insertLocked(m_options.image);
    if (m_options.start == DriveOptions::Start::Empty) {
        m_hasDisc = false;
    } else if (m_options.start == DriveOptions::Start::Open) {
        m_trayOpen = true;
    }
    // A disc found at power-on is no change for the program.
    m_mediaChanged = false;
    m_unitAttention = false;
    m_mediaEvent = 0;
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

void Drive::insertLocked(const std::string &path)
{
    for (int fd : m_discFiles)
        ::close(fd);
    m_discFiles.clear();
    std::string error;
    m_hasDisc = loadDiscImage(path, m_disc, error);
    if (!m_hasDisc) {
        std::fprintf(stderr, "tramelo-fakedrive : %s\n", error.c_str());
        return;
    }
    for (const std::string &file : m_disc.files)
        m_discFiles.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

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

Sense Drive::mediumStateLocked() const
{
    if (m_trayOpen)
        return {0x02, 0x3a, 0x02};
    if (!m_hasDisc)
        return {0x02, 0x3a, 0x01};
    return kNoSense;
}

int Drive::kernelMediumAccessLocked()
{
    m_unitAttention = false;
    if (!readableLocked())
        return ENOMEDIUM;
    spinUpLocked();
    return 0;
}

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
    const bool forData = !(flags & O_NONBLOCK);
    if (forData) {
        // The cdrom driver closes an open tray for an open that wants data
        // (its auto-close option, on by default), then wants a disc.
        if (m_trayOpen) {
            traceLocked("open closes the tray");
            trayLocked(false);
            m_unitAttention = false;
        }
        if (!readableLocked())
            return ENOMEDIUM;
        if ((flags & O_ACCMODE) != O_RDONLY)
            return EROFS;
        m_prevent = true;
        ++m_dataOpenCount;
    }
    ++m_openCount;
    if (flags & O_EXCL)
        ++m_exclusiveCount;
    return 0;
}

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
    if (position >= end || size == 0)
        return 0;
    size = static_cast<size_t>(std::min<long long>(static_cast<long long>(size), end - position));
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
        std::memcpy(out + done, raw + 16 + from, n);
        done += n;
    }
    position += static_cast<long long>(done);
    m_lastLba = last;
    return static_cast<ssize_t>(done);
}

int Drive::ioctl(unsigned long request, void *arg, int openFlags, int &error)
{
    std::lock_guard lock(m_mutex);
    applyEventsLocked();
    if (request != CDROM_SEND_PACKET && request != SG_IO) {
        const char *name = ioctlName(request);
        char text[64];
        if (!name) {
            std::snprintf(text, sizeof text, "ioctl 0x%lx (not a CD-ROM request)", request);
            traceLocked(text);
        } else if (request == CDROMREADTOCENTRY && arg) {
            std::snprintf(text, sizeof text, "ioctl %s track %d", name,
                          static_cast<cdrom_tocentry *>(arg)->cdte_track);
            traceLocked(text);
        } else {
            traceLocked(std::string("ioctl ") + name);
        }
    }
    auto fail = [&](int value) {
        error = value;
        return -1;
    };

    switch (request) {
    case CDROM_GET_CAPABILITY:
        return kCapability;

    case CDROM_DRIVE_STATUS:
        m_unitAttention = false;
        if (m_trayOpen)
            return CDS_TRAY_OPEN;
        return m_hasDisc ? CDS_DISC_OK : CDS_NO_DISC;

    case CDROM_DISC_STATUS: {
        if (kernelMediumAccessLocked() != 0)
            return CDS_NO_DISC;
        int audio = 0, data = 0;
        for (const DiscTrack &track : m_disc.tracks)
            (track.data ? data : audio)++;
        if (audio > 0)
            return data > 0 ? CDS_MIXED : CDS_AUDIO;
        return data > 0 ? CDS_DATA_1 : CDS_NO_INFO;
    }

    case CDROM_MEDIA_CHANGED: {
        m_unitAttention = false;
        const bool changed = m_mediaChanged;
        m_mediaChanged = false;
        return changed ? 1 : 0;
    }

    case CDROM_TIMED_MEDIA_CHANGE: {
        if (!arg)
            return fail(EFAULT);
        auto *info = static_cast<cdrom_timed_media_change_info *>(arg);
        m_unitAttention = false;
        info->media_flags = m_lastChangeMs > info->last_media_change ? MEDIA_CHANGED_FLAG : 0;
        info->last_media_change = m_lastChangeMs;
        return 0;
    }

    case CDROMREADTOCHDR: {
        if (!arg)
            return fail(EFAULT);
        if (const int e = kernelMediumAccessLocked())
            return fail(e);
        auto *header = static_cast<cdrom_tochdr *>(arg);
        header->cdth_trk0 = static_cast<__u8>(m_disc.firstTrack());
        header->cdth_trk1 = static_cast<__u8>(m_disc.lastTrack());
        return 0;
    }

    case CDROMREADTOCENTRY:
        return tocEntryLocked(arg, error);

    case CDROMMULTISESSION: {
        if (!arg)
            return fail(EFAULT);
        auto *info = static_cast<cdrom_multisession *>(arg);
        if (info->addr_format != CDROM_MSF && info->addr_format != CDROM_LBA)
            return fail(EINVAL);
        // The driver answers what it read at the last media change.
        long lba = 0;
        if (readableLocked() && m_disc.sessionCount() > 1)
            lba = m_disc.tracks.back().start;
        info->xa_flag = lba > 0;
        if (info->addr_format == CDROM_MSF) {
            const long address = lba + kMsfOffset;
            info->addr.msf.minute = static_cast<__u8>(address / (60 * 75));
            info->addr.msf.second = static_cast<__u8>(address / 75 % 60);
            info->addr.msf.frame = static_cast<__u8>(address % 75);
        } else {
            info->addr.lba = int(lba);
        }
        return 0;
    }

    case CDROM_GET_MCN: {
        if (!arg)
            return fail(EFAULT);
        // READ SUB-CHANNEL of the media catalog number, copied whatever it says.
        unsigned char cdb[12] = {0x42, 0x00, 0x40, 0x02};
        cdb[8] = 24;
        unsigned char data[24] = {};
        const int e = kernelPacketLocked(cdb, data, sizeof data);
        if (e)
            return fail(e);
        auto *mcn = static_cast<cdrom_mcn *>(arg);
        std::memcpy(mcn->medium_catalog_number, data + 9, 13);
        mcn->medium_catalog_number[13] = 0;
        return 0;
    }

    case CDROMSUBCHNL:
        if (const int e = subchannelIoctlLocked(arg))
            return fail(e);
        return 0;

    case CDROMREADRAW:
    case CDROMREADMODE1:
    case CDROMREADMODE2:
        if (const int e = readRawIoctlLocked(request, arg))
            return fail(e);
        return 0;

    case CDROMREADAUDIO:
        if (const int e = readAudioIoctlLocked(arg))
            return fail(e);
        return 0;

    case CDROMEJECT:
        if (m_openCount != 1 || m_keepLocked)
            return fail(EBUSY);
        m_prevent = false;
        trayLocked(true);
        return 0;

    case CDROMCLOSETRAY:
        trayLocked(false);
        return 0;

    case CDROMEJECT_SW:
    case CDROMRESET:
        return 0;

    case CDROMVOLREAD:
    case CDROMVOLCTRL:
        if (const int e = volumeIoctlLocked(request, arg))
            return fail(e);
        return 0;

    case CDROMPLAYMSF:
    case CDROMPLAYTRKIND:
    case CDROMPLAYBLK:
    case CDROMPAUSE:
    case CDROMRESUME:
    case CDROMSTOP:
    case CDROMSTART:
        if (const int e = playIoctlLocked(request, arg))
            return fail(e);
        return 0;

    case CDROM_SELECT_SPEED: {
        // SET CD SPEED in kB/s: 0 asks for the fastest.
        const long times = reinterpret_cast<long>(arg);
        const long speed = times == 0 ? 0xffff : std::min(times * 177, 0xfffeL);
        unsigned char cdb[12] = {0xbb};
        putBe(cdb + 2, speed, 2);
        putBe(cdb + 4, 0xffff, 2);
        return kernelPacketLocked(cdb, nullptr, 0) == 0 ? 0 : fail(EIO);
    }

    case CDROM_LOCKDOOR: {
        const bool lockIt = arg != nullptr;
        m_keepLocked = lockIt;
        // Only root may unlock a door that other openers hold.
        if (m_openCount != 1 && !lockIt && ::geteuid() != 0)
            return fail(EBUSY);
        m_prevent = lockIt;
        return 0;
    }

    case CDROM_CHANGER_NSLOTS:
        return 1;

    case DVD_READ_STRUCT:
        return fail(readableLocked() ? EIO : ENOMEDIUM);

    case SCSI_IOCTL_GET_IDLUN: {
        if (!arg)
            return fail(EFAULT);
        // Host 1, channel 0, id 0, lun 0: the second port of an ATA
        // controller, whose unique id is libata's port number, ata2.
        int *idlun = static_cast<int *>(arg);
        idlun[0] = 1 << 24;
        idlun[1] = 2;
        return 0;
    }

    case SCSI_IOCTL_GET_BUS_NUMBER:
        if (!arg)
            return fail(EFAULT);
        *static_cast<int *>(arg) = 1;
        return 0;

    case SG_GET_VERSION_NUM:
        if (!arg)
            return fail(EFAULT);
        *static_cast<int *>(arg) = kBlockLayerSgVersion;
        return 0;

    case SG_EMULATED_HOST:
        // The block layer says ATAPI for every drive behind it.
        if (!arg)
            return fail(EFAULT);
        *static_cast<int *>(arg) = 1;
        return 0;

    case SG_SET_TIMEOUT:
        if (!arg)
            return fail(EFAULT);
        m_sgTimeout = *static_cast<int *>(arg);
        return 0;

    case SG_GET_TIMEOUT:
        // The value itself is the result, in clock ticks.
        return int(m_sgTimeout);

    case SG_SET_RESERVED_SIZE: {
        if (!arg)
            return fail(EFAULT);
        const int size = *static_cast<int *>(arg);
        if (size < 0)
            return fail(EINVAL);
        m_sgReservedSize = size;
        return 0;
    }

    case SG_GET_RESERVED_SIZE:
        if (!arg)
            return fail(EFAULT);
        *static_cast<int *>(arg) = int(std::min<long>(m_sgReservedSize, kMaxTransfer));
        return 0;

    case BLKSSZGET:
        if (!arg)
            return fail(EFAULT);
        *static_cast<int *>(arg) = kDataSectorBytes;
        return 0;

    case BLKGETSIZE64:
        if (!arg)
            return fail(EFAULT);
        *static_cast<std::uint64_t *>(arg) =
            readableLocked() ? static_cast<std::uint64_t>(m_disc.leadout) * kDataSectorBytes : 0;
        return 0;

    case CDROM_SEND_PACKET:
        return sendPacketLocked(arg, openFlags, error);

    case SG_IO:
        return sgIoLocked(arg, openFlags, error);

    default:
        return fail(ENOTTY);
    }
}

int Drive::tocEntryLocked(void *arg, int &error)
{
    if (!arg) {
        error = EFAULT;
        return -1;
    }
    auto *entry = static_cast<cdrom_tocentry *>(arg);
    if (entry->cdte_format != CDROM_MSF && entry->cdte_format != CDROM_LBA) {
        error = EINVAL;
        return -1;
    }
    if (const int e = kernelMediumAccessLocked()) {
        error = e;
        return -1;
    }
    // The drive answers the first track numbered at least as asked, as
    // READ TOC does; past the last track only the lead-out (0xAA) exists.
    const int wanted = entry->cdte_track;
    long lba = m_disc.leadout;
    int control = m_disc.tracks.back().control;
    if (wanted != kLeadoutTrack) {
        const DiscTrack *found = nullptr;
        for (const DiscTrack &track : m_disc.tracks) {
            if (track.number >= wanted) {
                found = &track;
                break;
            }
        }
        if (!found) {
            error = EIO;
            return -1;
        }
        lba = found->start;
        control = found->control;
    }
    entry->cdte_adr = 1;
    entry->cdte_ctrl = static_cast<__u8>(control);
    entry->cdte_datamode = (control & 4) ? 1 : 0;
    if (entry->cdte_format == CDROM_LBA) {
        entry->cdte_addr.lba = int(lba);
    } else {
        const long address = lba + kMsfOffset;
        entry->cdte_addr.msf.minute = static_cast<__u8>(address / (60 * 75));
        entry->cdte_addr.msf.second = static_cast<__u8>(address / 75 % 60);
        entry->cdte_addr.msf.frame = static_cast<__u8>(address % 75);
    }
    return 0;
}

namespace {

void fillSense(unsigned char *out, std::size_t size, const Sense &sense)
{
    std::memset(out, 0, size);
    if (size < 18)
        return;
    out[0] = 0x70;
    out[2] = static_cast<unsigned char>(sense.key);
    out[7] = 10;
    out[12] = static_cast<unsigned char>(sense.asc);
    out[13] = static_cast<unsigned char>(sense.ascq);
    if (sense.info >= 0) {
        out[0] |= 0x80;
        putBe(out + 3, sense.info, 4);
    }
}

std::string packetTrace(const unsigned char *cdb)
{
    std::string line = std::string("packet ") + opcodeName(cdb[0]);
    char text[96];
    switch (cdb[0]) {
    case 0xbe:
        std::snprintf(text, sizeof text, " lba %ld count %ld", be(cdb + 2, 4), be(cdb + 6, 3));
        line += text;
        break;
    case 0x28:
        std::snprintf(text, sizeof text, " lba %ld count %ld", be(cdb + 2, 4), be(cdb + 7, 2));
        line += text;
        break;
    case 0xa8:
        std::snprintf(text, sizeof text, " lba %ld count %ld", be(cdb + 2, 4), be(cdb + 6, 4));
        line += text;
        break;
    case 0x43:
        std::snprintf(text, sizeof text, " format %d track %d%s",
                      (cdb[2] & 0x0f) ? cdb[2] & 0x0f : cdb[9] >> 6, cdb[6],
                      (cdb[1] & 2) ? " msf" : "");
        line += text;
        break;
    case 0x5a:
    case 0x1a:
        std::snprintf(text, sizeof text, " page 0x%02x", cdb[2] & 0x3f);
        line += text;
        break;
    case 0x00:
    case 0x03:
    case 0x12:
    case 0x1e:
    case 0x25:
    case 0x4a:
    case 0x51:
    case 0xbb:
        break;
    default:
        std::snprintf(text, sizeof text, " (0x%02x)", cdb[0]);
        line += text;
        break;
    }
    return line;
}

}  // namespace

int Drive::sendPacketLocked(void *arg, int openFlags, int &error)
{
    if (!arg) {
        error = EFAULT;
        return -1;
    }
    // The block layer turns the packet into an SG_IO of its 12 bytes.
    auto *cgc = static_cast<cdrom_generic_command *>(arg);
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.cmd_len = sizeof cgc->cmd;
    hdr.cmdp = cgc->cmd;
    hdr.dxferp = cgc->buffer;
    hdr.dxfer_len = cgc->buflen;
    switch (cgc->data_direction) {
    case CGC_DATA_UNKNOWN:
        hdr.dxfer_direction = kSgDxferUnknown;
        break;
    case CGC_DATA_WRITE:
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    case CGC_DATA_READ:
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    case CGC_DATA_NONE:
        hdr.dxfer_direction = SG_DXFER_NONE;
        break;
    default:
        error = EINVAL;
        return -1;
    }
    unsigned char sense[sizeof(request_sense)];
    if (cgc->sense) {
        hdr.sbp = sense;
        hdr.mx_sb_len = sizeof sense;
    }
    if (sgIoLocked(&hdr, openFlags, error) != 0)
        return -1;
    if (cgc->sense && hdr.sb_len_wr > 0)
        std::memcpy(cgc->sense, sense, hdr.sb_len_wr);
    // A failed command leaves the caller's structure as it was.
    if (hdr.status != 0) {
        error = EIO;
        return -1;
    }
    cgc->stat = 0;
    cgc->buflen = static_cast<unsigned int>(hdr.resid);
    return 0;
}

int Drive::sgIoLocked(void *arg, int openFlags, int &error)
{
    if (!arg) {
        error = EFAULT;
        return -1;
    }
    auto *hdr = static_cast<sg_io_hdr_t *>(arg);
    auto fail = [&](int value) {
        error = value;
        return -1;
    };
    // The block layer's checks, in its order (sg_io).
    if (hdr->interface_id != 'S')
        return fail(EINVAL);
    if (hdr->dxfer_len > kMaxTransfer)
        return fail(EIO);
    if (hdr->cmd_len == 0 || hdr->cmd_len > 16 || !hdr->cmdp)
        return fail(hdr->cmdp ? EINVAL : EFAULT);
    bool toDevice = false;
    if (hdr->dxfer_len > 0) {
        switch (hdr->dxfer_direction) {
        case SG_DXFER_TO_DEV:
            toDevice = true;
            break;
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV:
            break;
        default:
            return fail(EINVAL);
        }
    }
    unsigned char cdb[16] = {};
    std::memcpy(cdb, hdr->cmdp, hdr->cmd_len);
    traceLocked(packetTrace(cdb));
    // CAP_SYS_RAWIO is root's here.
    if (::geteuid() != 0 && !allowedWithoutRawIo(cdb[0], (openFlags & O_ACCMODE) != O_RDONLY)) {
        traceLocked("  -> refused without CAP_SYS_RAWIO");
        return fail(EPERM);
    }

    // The data as one buffer, gathered from and scattered to the caller's
    // vector when there is one.
    std::vector<unsigned char> gathered;
    unsigned char *buffer = static_cast<unsigned char *>(hdr->dxferp);
    const auto *iov = static_cast<const sg_iovec_t *>(hdr->dxferp);
    if (hdr->iovec_count > 0) {
        if (!iov)
            return fail(EFAULT);
        gathered.resize(hdr->dxfer_len);
        std::size_t at = 0;
        for (unsigned i = 0; i < hdr->iovec_count && at < gathered.size(); ++i) {
            const std::size_t n = std::min(iov[i].iov_len, gathered.size() - at);
            if (toDevice && n > 0)
                std::memcpy(&gathered[at], iov[i].iov_base, n);
            at += n;
        }
        buffer = gathered.data();
    }
    const unsigned int length = buffer && hdr->dxfer_len > 0 ? hdr->dxfer_len : 0;
    const Result result = packetLocked(cdb, length ? buffer : nullptr, length, toDevice);
    if (hdr->iovec_count > 0 && !toDevice) {
        std::size_t at = 0;
        for (unsigned i = 0; i < hdr->iovec_count && at < result.transferred; ++i) {
            const std::size_t n = std::min<std::size_t>(iov[i].iov_len, result.transferred - at);
            std::memcpy(iov[i].iov_base, &gathered[at], n);
            at += n;
        }
    }
    hdr->resid = int(hdr->dxfer_len - std::min(hdr->dxfer_len, result.transferred));
    hdr->host_status = 0;
    hdr->msg_status = 0;
    hdr->duration = 0;
    if (result.sense.ok()) {
        hdr->status = 0;
        hdr->masked_status = 0;
        hdr->driver_status = 0;
        hdr->sb_len_wr = 0;
        hdr->info = 0;
        return 0;
    }
    traceLocked("  -> " + senseText(result.sense));
    // A failed command is no failed ioctl: the status says it.
    hdr->status = 0x02;
    hdr->masked_status = CHECK_CONDITION;
    hdr->driver_status = 0x08;  // DRIVER_SENSE
    hdr->info = SG_INFO_CHECK;
    unsigned char sense[18];
    fillSense(sense, sizeof sense, result.sense);
    const unsigned n = std::min<unsigned>(hdr->mx_sb_len, sizeof sense);
    if (hdr->sbp && n > 0)
        std::memcpy(hdr->sbp, sense, n);
    hdr->sb_len_wr = static_cast<unsigned char>(hdr->sbp ? n : 0);
    return 0;
}

int Drive::kernelPacketLocked(const unsigned char *cdb, unsigned char *buffer, unsigned int length,
                              Sense *sense, bool toDevice)
{
    traceLocked("  " + packetTrace(cdb));
    Result result;
    for (int tries = 0; tries <= 10; ++tries) {
        result = packetLocked(cdb, buffer, length, toDevice);
        if (result.sense.key != 0x06)
            break;
    }
    if (sense)
        *sense = result.sense;
    if (result.sense.ok())
        return 0;
    traceLocked("    -> " + senseText(result.sense));
    switch (result.sense.key) {
    case 0x02:
    case 0x06:
        return ENOMEDIUM;
    case 0x05:
        return result.sense.asc == 0x20 && result.sense.ascq == 0 ? EOPNOTSUPP : EIO;
    default:
        return EIO;
    }
}

int Drive::readRawIoctlLocked(unsigned long request, void *arg)
{
    if (!arg)
        return EFAULT;
    // The address comes in a cdrom_msf at the start of the caller's buffer,
    // which the sector then overwrites.
    const auto *msf = static_cast<const cdrom_msf *>(arg);
    const long lba = msfToLba(msf->cdmsf_min0, msf->cdmsf_sec0, msf->cdmsf_frame0);
    if (lba < 0)
        return EINVAL;
    unsigned int blockSize = kRawSectorBytes;
    int format = 0;
    unsigned char flags = 0xf8;  // sync, headers, user data, EDC and ECC
    if (request == CDROMREADMODE1) {
        blockSize = kDataSectorBytes;
        format = 2;
        flags = 0x10;
    } else if (request == CDROMREADMODE2) {
        blockSize = CD_FRAMESIZE_RAW0;
        flags = 0x58;
    }
    unsigned char cdb[12] = {0xbe, static_cast<unsigned char>(format << 2)};
    putBe(cdb + 2, lba, 4);
    putBe(cdb + 6, 1, 3);
    cdb[9] = flags;
    std::vector<unsigned char> sector(blockSize);
    if (const int e = kernelPacketLocked(cdb, sector.data(), blockSize))
        return e;
    std::memcpy(arg, sector.data(), blockSize);
    return 0;
}

int Drive::readAudioIoctlLocked(void *arg)
{
    if (!arg)
        return EFAULT;
    auto *ra = static_cast<cdrom_read_audio *>(arg);
    long lba = 0;
    if (ra->addr_format == CDROM_MSF)
        lba = msfToLba(ra->addr.msf.minute, ra->addr.msf.second, ra->addr.msf.frame);
    else if (ra->addr_format == CDROM_LBA)
        lba = ra->addr.lba;
    else
        return EINVAL;
    if (lba < 0 || ra->nframes <= 0 || ra->nframes > CD_FRAMES)
        return EINVAL;
    // READ CD of CD-DA, as many sectors a command as a request holds; the
    // request goes straight to the drive, so any failure (a medium change
    // or an empty drive too) is EIO.
    const long perCommand = kMaxTransfer / kRawSectorBytes;
    unsigned char *out = ra->buf;
    for (long left = ra->nframes; left > 0;) {
        const long count = std::min(left, perCommand);
        unsigned char cdb[12] = {0xbe, 0x04};
        putBe(cdb + 2, lba, 4);
        putBe(cdb + 6, count, 3);
        cdb[9] = 0xf8;
        traceLocked("  " + packetTrace(cdb));
        const Result result =
            packetLocked(cdb, out, static_cast<unsigned int>(count) * kRawSectorBytes, false);
        if (!result.sense.ok()) {
            traceLocked("    -> " + senseText(result.sense));
            return EIO;
        }
        left -= count;
        lba += count;
        out += count * kRawSectorBytes;
    }
    return 0;
}

int Drive::subchannelIoctlLocked(void *arg)
{
    if (!arg)
        return EFAULT;
    auto *sub = static_cast<cdrom_subchnl *>(arg);
    const int requested = sub->cdsc_format;
    if (requested != CDROM_MSF && requested != CDROM_LBA)
        return EINVAL;
    unsigned char cdb[12] = {0x42, static_cast<unsigned char>(requested), 0x40, 0x01};
    cdb[8] = 16;
    unsigned char data[16] = {};
    if (const int e = kernelPacketLocked(cdb, data, sizeof data))
        return e;
    sub->cdsc_audiostatus = data[1];
    sub->cdsc_ctrl = data[5] & 0x0f;
    sub->cdsc_trk = data[6];
    sub->cdsc_ind = data[7];
    if (requested == CDROM_LBA) {
        sub->cdsc_absaddr.lba = static_cast<std::int32_t>(be(data + 8, 4));
        sub->cdsc_reladdr.lba = static_cast<std::int32_t>(be(data + 12, 4));
    } else {
        sub->cdsc_absaddr.msf = {data[9], data[10], data[11]};
        sub->cdsc_reladdr.msf = {data[13], data[14], data[15]};
    }
    return 0;
}

int Drive::playIoctlLocked(unsigned long request, void *arg)
{
    unsigned char cdb[12] = {};
    switch (request) {
    case CDROMPLAYMSF: {
        if (!arg)
            return EFAULT;
        const auto *msf = static_cast<const cdrom_msf *>(arg);
        cdb[0] = 0x47;
        cdb[3] = msf->cdmsf_min0;
        cdb[4] = msf->cdmsf_sec0;
        cdb[5] = msf->cdmsf_frame0;
        cdb[6] = msf->cdmsf_min1;
        cdb[7] = msf->cdmsf_sec1;
        cdb[8] = msf->cdmsf_frame1;
        break;
    }
    case CDROMPLAYBLK: {
        if (!arg)
            return EFAULT;
        const auto *blk = static_cast<const cdrom_blk *>(arg);
        cdb[0] = 0x45;
        putBe(cdb + 2, long(blk->from), 4);
        putBe(cdb + 7, blk->len, 2);
        break;
    }
    case CDROMPLAYTRKIND: {
        if (!arg)
            return EFAULT;
        auto ti = *static_cast<const cdrom_ti *>(arg);
        cdb[0] = 0x48;
        cdb[4] = ti.cdti_trk0;
        cdb[5] = ti.cdti_ind0;
        cdb[7] = ti.cdti_trk1;
        cdb[8] = ti.cdti_ind1;
        const int e = kernelPacketLocked(cdb, nullptr, 0);
        if (e != EOPNOTSUPP)
            return e;
        // MMC has no PLAY AUDIO TRACK INDEX: sr plays from the first track's
        // start to the start of the track after the last, read from the
        // table of contents, counting the tracks from the header as it does.
        unsigned char header[12] = {};
        unsigned char toc[12] = {0x43};
        toc[8] = 12;
        if (const int e2 = kernelPacketLocked(toc, header, sizeof header))
            return e2;
        const int tracks = header[3] - header[2] + 1;
        if (ti.cdti_trk1 == tracks)
            ti.cdti_trk1 = CDROM_LEADOUT;
        else if (ti.cdti_trk1 != CDROM_LEADOUT)
            ++ti.cdti_trk1;
        unsigned char from[12] = {}, to[12] = {};
        toc[1] = 0x02;
        toc[6] = ti.cdti_trk0;
        if (const int e2 = kernelPacketLocked(toc, from, sizeof from))
            return e2;
        toc[6] = ti.cdti_trk1;
        if (const int e2 = kernelPacketLocked(toc, to, sizeof to))
            return e2;
        std::memset(cdb, 0, sizeof cdb);
        cdb[0] = 0x47;
        std::memcpy(cdb + 3, from + 9, 3);
        std::memcpy(cdb + 6, to + 9, 3);
        break;
    }
    case CDROMPAUSE:
    case CDROMRESUME:
        cdb[0] = 0x4b;
        cdb[8] = request == CDROMRESUME ? 1 : 0;
        break;
    default:  // CDROMSTART, CDROMSTOP
        cdb[0] = 0x1b;
        cdb[1] = 0x01;  // immediate
        cdb[4] = request == CDROMSTART ? 1 : 0;
        break;
    }
    return kernelPacketLocked(cdb, nullptr, 0);
}

int Drive::volumeIoctlLocked(unsigned long request, void *arg)
{
    if (!arg)
        return EFAULT;
    auto *volume = static_cast<cdrom_volctrl *>(arg);
    // MODE SENSE(10) of the audio control page, past the header and any
    // block descriptor.
    unsigned char page[32] = {};
    unsigned char cdb[12] = {0x5a, 0x00, 0x0e};
    cdb[8] = 24;
    if (const int e = kernelPacketLocked(cdb, page, 24))
        return e;
    const unsigned offset = 8 + unsigned(be(page + 6, 2));
    if (offset + 16 > sizeof page)
        return E2BIG;
    if ((page[offset] & 0x3f) != 0x0e || page[offset + 1] < 14)
        return EINVAL;
    if (request == CDROMVOLREAD) {
        volume->channel0 = page[offset + 9];
        volume->channel1 = page[offset + 11];
        volume->channel2 = page[offset + 13];
        volume->channel3 = page[offset + 15];
        return 0;
    }
    unsigned char mask[32] = {};
    cdb[2] = 0x4e;  // changeable values
    if (const int e = kernelPacketLocked(cdb, mask, 24))
        return e;
    page[offset + 9] = volume->channel0 & mask[offset + 9];
    page[offset + 11] = volume->channel1 & mask[offset + 11];
    page[offset + 13] = volume->channel2 & mask[offset + 13];
    page[offset + 15] = volume->channel3 & mask[offset + 15];
    unsigned char *parameters = page + offset - 8;
    std::memset(parameters, 0, 8);
    unsigned char select[12] = {0x55, 0x10};
    select[8] = 24;
    return kernelPacketLocked(select, parameters, 24, nullptr, true);
}

Drive::Result Drive::packetLocked(const unsigned char *cdb, unsigned char *buffer,
                                  unsigned int length, bool toDevice)
{
    (void)toDevice;
    Result result;
    const int opcode = cdb[0];

    // Commands that report without clearing a unit attention.
    const bool passesAttention =
        opcode == 0x12 || opcode == 0x03 || opcode == 0x4a || opcode == 0x46;
    if (m_unitAttention && !passesAttention) {
        m_unitAttention = false;
        result.sense = kMediumChanged;
        return result;
    }

    auto needMedium = [&]() {
        result.sense = mediumStateLocked();
        return result.sense.ok();
    };

    switch (opcode) {
    case 0x00:  // TEST UNIT READY
        needMedium();
        return result;

    case 0x03: {  // REQUEST SENSE
        Sense current = mediumStateLocked();
        if (m_unitAttention) {
            current = kMediumChanged;
            m_unitAttention = false;
        }
        std::vector<unsigned char> data(18);
        fillSense(data.data(), data.size(), current);
        result.transferred = give(data, buffer, std::min<unsigned>(length, cdb[4]));
        return result;
    }

    case 0x12: {  // INQUIRY
        if (cdb[1] & 0x01) {
            result.sense = kInvalidField;
            return result;
        }
        std::vector<unsigned char> data(36, ' ');
        data[0] = 0x05;  // CD/DVD device
        data[1] = 0x80;  // removable
        data[2] = 0x00;
        data[3] = 0x32;
        data[4] = 31;
        data[5] = data[6] = data[7] = 0;
        std::memcpy(&data[8], "TRAMELO ", 8);
        std::memcpy(&data[16], "CD-ROM FD-1     ", 16);
        std::memcpy(&data[32], "1.00", 4);
        result.transferred =
            give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 3, 2))));
        return result;
    }

    case 0x1b:  // START STOP UNIT
        result.sense = startStopLocked(cdb).sense;
        return result;

    case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
        m_prevent = (cdb[4] & 0x03) != 0;
        return result;

    case 0x25: {  // READ CAPACITY
        if (!needMedium())
            return result;
        std::vector<unsigned char> data(8);
        putBe(&data[0], m_disc.leadout - 1, 4);
        putBe(&data[4], kDataSectorBytes, 4);
        result.transferred = give(data, buffer, length);
        return result;
    }

    case 0x28:    // READ(10)
    case 0xa8: {  // READ(12)
        if (!needMedium())
            return result;
        stopPlayLocked();
        const long lba = be(cdb + 2, 4);
        const long count = opcode == 0x28 ? be(cdb + 7, 2) : be(cdb + 6, 4);
        if (m_blockLength == kRawSectorBytes) {
            // Whole sectors, as READ CD gives them with every field.
            unsigned char raw[12] = {0xbe};
            raw[9] = 0xf8;
            return readCdLocked(raw, lba, count, buffer, length);
        }
        return readDataLocked(lba, count, buffer, length);
    }

    case 0xbe: {  // READ CD
        if (!needMedium())
            return result;
        stopPlayLocked();
        const long lba = static_cast<std::int32_t>(be(cdb + 2, 4));
        return readCdLocked(cdb, lba, be(cdb + 6, 3), buffer, length);
    }

    case 0xb9: {  // READ CD MSF
        if (!needMedium())
            return result;
        stopPlayLocked();
        const long start = msfToLba(cdb[3], cdb[4], cdb[5]);
        const long end = msfToLba(cdb[6], cdb[7], cdb[8]);
        if (end < start) {
            result.sense = kInvalidField;
            return result;
        }
        return readCdLocked(cdb, start, end - start, buffer, length);
    }

    case 0x2b:  // SEEK(10)
        if (needMedium()) {
            stopPlayLocked();
            m_lastLba = be(cdb + 2, 4);
        }
        return result;

    case 0x45:    // PLAY AUDIO(10)
    case 0xa5:    // PLAY AUDIO(12)
    case 0x47: {  // PLAY AUDIO MSF
        if (!needMedium())
            return result;
        updatePlayLocked();
        const bool here = opcode == 0x47 ? (cdb[3] == 0xff && cdb[4] == 0xff && cdb[5] == 0xff)
                                         : be(cdb + 2, 4) == 0xffffffffL;
        const long from = here ? m_lastLba
            : opcode == 0x47   ? msfToLba(cdb[3], cdb[4], cdb[5])
                               : static_cast<std::int32_t>(be(cdb + 2, 4));
        const long to = opcode == 0x47 ? msfToLba(cdb[6], cdb[7], cdb[8])
            : opcode == 0x45           ? from + be(cdb + 7, 2)
                                       : from + be(cdb + 6, 4);
        return playLocked(from, to);
    }

    case 0x4b:  // PAUSE RESUME
        if (needMedium())
            return pauseResumeLocked(cdb[8] & 0x01);
        return result;

    case 0x4e:  // STOP PLAY/SCAN
        if (needMedium())
            stopPlayLocked();
        return result;

    case 0x42:
        if (!needMedium())
            return result;
        spinUpLocked();
        return readSubchannelLocked(cdb, buffer, length);

    case 0x43:
        if (!needMedium())
            return result;
        spinUpLocked();
        return readTocLocked(cdb, buffer, length);

    case 0x46:
        return configurationLocked(cdb, buffer, length);

    case 0x4a:
        return eventStatusLocked(cdb, buffer, length);

    case 0x51: {  // READ DISC INFORMATION
        if (!needMedium())
            return result;
        if ((cdb[1] & 0x07) != 0) {
            result.sense = kInvalidField;
            return result;
        }
        std::vector<unsigned char> data(34);
        putBe(&data[0], 32, 2);
        data[2] = 0x0e;  // complete disc, last session complete
        data[3] = static_cast<unsigned char>(m_disc.firstTrack());
        data[4] = static_cast<unsigned char>(m_disc.sessionCount());
        const DiscTrack &lastSessionFirst =
            m_disc.sessionCount() > 1 ? m_disc.tracks.back() : m_disc.tracks.front();
        data[5] = static_cast<unsigned char>(lastSessionFirst.number);
        data[6] = static_cast<unsigned char>(m_disc.lastTrack());
        data[8] = static_cast<unsigned char>(m_disc.discType());
        putBe(&data[16], 0xffffffffL, 4);
        putBe(&data[20], 0xffffffffL, 4);
        result.transferred =
            give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
        return result;
    }

    case 0x52: {  // READ TRACK INFORMATION
        if (!needMedium())
            return result;
        const long number = be(cdb + 2, 4);
        const DiscTrack *track = nullptr;
        if ((cdb[1] & 0x03) == 0)
            track = trackOfLocked(number);
        else if ((cdb[1] & 0x03) == 1)
            track = m_disc.trackNumbered(int(number));
        if (!track) {
            result.sense = kInvalidField;
            return result;
        }
        const auto index = std::size_t(track - m_disc.tracks.data());
        const long end = index + 1 < m_disc.tracks.size() ? m_disc.tracks[index + 1].pregapStart
                                                          : m_disc.leadout;
        std::vector<unsigned char> data(36);
        putBe(&data[0], 34, 2);
        data[2] = static_cast<unsigned char>(track->number);
        data[3] = static_cast<unsigned char>(track->session);
        data[5] = static_cast<unsigned char>(track->control);
        data[6] = track->data ? 1 : 0x0f;
        putBe(&data[8], track->start, 4);
        putBe(&data[24], end - track->start, 4);
        putBe(&data[28], end - 1, 4);
        result.transferred =
            give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
        return result;
    }

    case 0x15:  // MODE SELECT(6)
    case 0x55:  // MODE SELECT(10)
        return modeSelectLocked(cdb, buffer, length);

    case 0x1a:  // MODE SENSE(6)
    case 0x5a:  // MODE SENSE(10)
        return modeSenseLocked(cdb, buffer, length);

    case 0xad:  // READ DVD STRUCTURE on a CD
        if (needMedium())
            result.sense = kIncompatibleMedium;
        return result;

    case 0xbb:  // SET CD SPEED: what the drive can, at most 40x
        m_speed = int(std::min(be(cdb + 2, 2), 7056L));
        return result;

    case 0xbd: {  // MECHANISM STATUS
        std::vector<unsigned char> data(8);
        data[1] = m_trayOpen ? 0x10 : 0x00;
        result.transferred =
            give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 8, 2))));
        return result;
    }

    default:
        result.sense = kInvalidOpcode;
        return result;
    }
}

void Drive::updatePlayLocked()
{
    if (m_play != Play::Playing)
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - m_playSince)
                             .count();
    const long at = m_playAt + long(elapsed * 75 / 1000);
    if (at >= m_playEnd) {
        m_play = Play::Completed;
        m_lastLba = m_playEnd - 1;
    } else {
        m_lastLba = at;
    }
}

Drive::Result Drive::playLocked(long from, long to)
{
    Result result;
    // A play of nothing is no error, and leaves any play as it is.
    if (from == to)
        return result;
    if (from > to) {
        result.sense = kInvalidField;
        return result;
    }
    if (from < -kMsfOffset || to > m_disc.leadout) {
        result.sense = kOutOfRange;
        return result;
    }
    for (std::size_t i = 0; i < m_disc.tracks.size(); ++i) {
        const DiscTrack &track = m_disc.tracks[i];
        const long end =
            i + 1 < m_disc.tracks.size() ? m_disc.tracks[i + 1].pregapStart : m_disc.leadout;
        if (track.data && track.pregapStart < to && from < end) {
            result.sense = kIllegalMode;
            result.sense.info = std::max(from, track.pregapStart);
            return result;
        }
    }
    spinUpLocked();
    m_play = Play::Playing;
    m_playAt = from;
    m_playEnd = to;
    m_playSince = std::chrono::steady_clock::now();
    m_lastLba = from;
    return result;
}

Drive::Result Drive::pauseResumeLocked(bool resume)
{
    Result result;
    updatePlayLocked();
    if (resume && m_play == Play::Paused) {
        m_play = Play::Playing;
        m_playAt = m_lastLba;
        m_playSince = std::chrono::steady_clock::now();
    } else if (!resume && m_play == Play::Playing) {
        m_play = Play::Paused;
    } else if (m_play != (resume ? Play::Playing : Play::Paused)) {
        result.sense = kSequenceError;
    }
    return result;
}

void Drive::stopPlayLocked()
{
    updatePlayLocked();
    m_play = Play::None;
}

Drive::Result Drive::startStopLocked(const unsigned char *cdb)
{
    Result result;
    const bool loadEject = cdb[4] & 0x02;
    const bool start = cdb[4] & 0x01;
    if (!loadEject) {
        // The spindle alone: stopping it ends a play, and the next access
        // spins the disc up again.
        if (!start) {
            stopPlayLocked();
            m_spinUpPending = readableLocked();
        } else if (readableLocked()) {
            spinUpLocked();
        }
        return result;
    }
    if (!start && m_prevent) {
        result.sense = kRemovalPrevented;
        return result;
    }
    trayLocked(!start);
    if (start)
        m_unitAttention = false;
    return result;
}

Drive::Result Drive::readCdLocked(const unsigned char *cdb, long lba, long count,
                                  unsigned char *buffer, unsigned int length)
{
    Result result;
    const int expected = (cdb[1] >> 2) & 0x07;
    const int flags = cdb[9];
    const int subchannel = cdb[10] & 0x07;
    if (expected > 5 || (subchannel != 0 && subchannel != 1 && subchannel != 2 && subchannel != 4)
        || (flags & 0x06) == 0x06) {
        result.sense = kInvalidField;
        return result;
    }
    if (count == 0)
        return result;
    if (lba < 0 || lba + count > m_disc.leadout) {
        result.sense = kOutOfRange;
        result.sense.info = lba < 0 ? 0 : m_disc.leadout;
        return result;
    }
    for (long i = 0; i < count; ++i) {
        const DiscTrack *track = trackOfLocked(lba + i);
        const bool data = track ? track->data : false;
        if ((expected == 1 && data) || (expected >= 2 && !data)) {
            result.sense = kIllegalMode;
            result.sense.info = lba + i;
            return result;
        }
    }

    spinUpLocked();
    slowLocked();

    // Where the bytes of this command come from. A drive without accurate
    // streaming stops between two commands; asked for the sector that
    // follows the last one read, it picks the stream up again a few samples
    // early or late. A read elsewhere is a seek, located by the subchannel,
    // and starts where asked: that is what lets paranoia anchor its result.
    // A drive that claims accurate streaming without it serves a read that
    // starts within the last one from its buffer of that stream, which is
    // just as far off.
    bool allAudio = true;
    for (long i = 0; i < count && allAudio; ++i) {
        const DiscTrack *track = trackOfLocked(lba + i);
        allAudio = !(track && track->data);
    }
    const bool continues = lba == m_nextReadLba
        || (m_options.claimsAccurate && lba >= m_lastReadLba && lba < m_nextReadLba);
    m_lastReadLba = lba;
    m_nextReadLba = lba + count;
    long shift = 0;
    if (allAudio && continues && m_options.jitter > 0) {
        std::uniform_int_distribution<long> pick(-m_options.jitter, m_options.jitter);
        // A read up to the lead-out is not shifted: nothing reads after it
        // to give paranoia the disc's last samples again.
        if (lba + count < m_disc.leadout)
            shift = pick(m_random) * 4;
    }

    std::vector<unsigned char> raw(static_cast<std::size_t>(count + 2) * kRawSectorBytes);
    for (long i = -1; i <= count; ++i) {
        const long sector = lba + i;
        unsigned char *out = &raw[static_cast<std::size_t>(i + 1) * kRawSectorBytes];
        if (sector < 0 || sector >= m_disc.leadout || (i < 0 && shift >= 0)
            || (i == count && shift <= 0))
            std::memset(out, 0, kRawSectorBytes);
        else
            readRawSector(m_disc, m_discFiles, sector, out);
    }

    long failing = 0;
    const bool bad = badLocked(lba, count, failing);
    const long good = bad ? failing - lba : count;

    unsigned int written = 0;
    auto put = [&](const unsigned char *data, unsigned int n) {
        if (buffer && written < length) {
            const unsigned int k = std::min(n, length - written);
            std::memcpy(buffer + written, data, k);
        }
        written += n;
    };
    static const unsigned char zeros[kRawSectorBytes] = {};
    for (long i = 0; i < good; ++i) {
        const long sector = lba + i;
        const DiscTrack *track = trackOfLocked(sector);
        const unsigned char *sectorBytes = &raw[static_cast<std::size_t>(i + 1) * kRawSectorBytes];
        if (track && track->data) {
            if (flags & 0x80)
                put(sectorBytes, 12);
            if (flags & 0x20)
                put(sectorBytes + 12, 4);
            if (flags & 0x10)
                put(sectorBytes + 16, kDataSectorBytes);
            if (flags & 0x08)
                put(sectorBytes + 16 + kDataSectorBytes, 288);
        } else if (flags & 0xf8) {
            put(&raw[static_cast<std::size_t>(i + 1) * kRawSectorBytes + shift], kRawSectorBytes);
        }
        if (flags & 0x02)
            put(zeros, 294);
        else if (flags & 0x04)
            put(zeros, 296);
        if (subchannel == 1 || subchannel == 4) {
            put(zeros, 96);
        } else if (subchannel == 2) {
            unsigned char q[16] = {};
            const long relative = track ? std::labs(sector - track->start) : sector;
            const long absolute = sector + kMsfOffset;
            q[0] = static_cast<unsigned char>((track ? track->control : 0) << 4 | 1);
            q[1] = bcd(track ? track->number : 0);
            q[2] = bcd(track && sector >= track->start ? 1 : 0);
            q[3] = bcd(relative / 4500);
            q[4] = bcd(relative / 75 % 60);
            q[5] = bcd(relative % 75);
            q[7] = bcd(absolute / 4500);
            q[8] = bcd(absolute / 75 % 60);
            q[9] = bcd(absolute % 75);
            put(q, sizeof q);
        }
    }
    result.transferred = std::min(written, length);
    m_lastLba = lba + std::max(good, 1L) - 1;
    if (bad) {
        result.sense = {0x03, 0x11, 0x05, failing};
        result.transferred = 0;
    }
    return result;
}

Drive::Result Drive::readDataLocked(long lba, long count, unsigned char *buffer,
                                    unsigned int length)
{
    Result result;
    if (count == 0)
        return result;
    if (lba < 0 || lba + count > m_disc.leadout) {
        result.sense = kOutOfRange;
        return result;
    }
    spinUpLocked();
    slowLocked();
    unsigned char raw[kRawSectorBytes];
    for (long i = 0; i < count; ++i) {
        const DiscTrack *track = trackOfLocked(lba + i);
        long failing = 0;
        if (!track || !track->data) {
            result.sense = kIllegalMode;
            result.sense.info = lba + i;
            return result;
        }
        if (badLocked(lba + i, 1, failing)) {
            result.sense = {0x03, 0x11, 0x05, failing};
            return result;
        }
        readRawSector(m_disc, m_discFiles, lba + i, raw);
        const unsigned int offset = static_cast<unsigned int>(i) * kDataSectorBytes;
        if (buffer && offset < length)
            std::memcpy(buffer + offset, raw + 16,
                        std::min<unsigned>(kDataSectorBytes, length - offset));
        result.transferred = std::min<unsigned>(length, offset + kDataSectorBytes);
    }
    m_lastLba = lba + count - 1;
    return result;
}

Drive::Result Drive::readTocLocked(const unsigned char *cdb, unsigned char *buffer,
                                   unsigned int length)
{
    Result result;
    const bool msf = cdb[1] & 0x02;
    // Old drives take the format from the top bits of the control byte.
    int format = cdb[2] & 0x0f;
    if (format == 0)
        format = cdb[9] >> 6;
    const int number = cdb[6];
    const unsigned int allocation = std::min<unsigned>(length, unsigned(be(cdb + 7, 2)));
    std::vector<unsigned char> data(4);

    auto descriptor = [&](const DiscTrack *track) {
        unsigned char d[8] = {};
        d[1] = static_cast<unsigned char>(
            1 << 4 | (track ? track->control : m_disc.tracks.back().control));
        d[2] = static_cast<unsigned char>(track ? track->number : kLeadoutTrack);
        putAddress(d + 4, track ? track->start : m_disc.leadout, msf);
        data.insert(data.end(), d, d + 8);
    };

    switch (format) {
    case 0: {
        if (number > m_disc.lastTrack() && number != kLeadoutTrack) {
            result.sense = kInvalidField;
            return result;
        }
        data[2] = static_cast<unsigned char>(m_disc.firstTrack());
        data[3] = static_cast<unsigned char>(m_disc.lastTrack());
        if (number != kLeadoutTrack) {
            for (const DiscTrack &track : m_disc.tracks) {
                if (track.number >= number)
                    descriptor(&track);
            }
        }
        descriptor(nullptr);
        break;
    }
    case 1: {
        data[2] = 1;
        data[3] = static_cast<unsigned char>(m_disc.sessionCount());
        const DiscTrack &first =
            m_disc.sessionCount() > 1 ? m_disc.tracks.back() : m_disc.tracks.front();
        descriptor(&first);
        break;
    }
    case 2: {
        data[2] = 1;
        data[3] = static_cast<unsigned char>(m_disc.sessionCount());
        for (int session = 1; session <= m_disc.sessionCount(); ++session) {
            std::vector<const DiscTrack *> tracks;
            for (const DiscTrack &track : m_disc.tracks) {
                if (track.session == session)
                    tracks.push_back(&track);
            }
            const long end =
                session < m_disc.sessionCount() ? tracks.back()[1].pregapStart : m_disc.leadout;
            auto point = [&](int control, int pointNumber, long pmsf, int pmin = -1, int psec = 0) {
                unsigned char d[11] = {};
                d[0] = static_cast<unsigned char>(session);
                d[1] = static_cast<unsigned char>(1 << 4 | control);
                d[3] = static_cast<unsigned char>(pointNumber);
                if (pmin >= 0) {
                    d[8] = static_cast<unsigned char>(pmin);
                    d[9] = static_cast<unsigned char>(psec);
                } else {
                    const long address = pmsf + kMsfOffset;
                    d[8] = static_cast<unsigned char>(address / 4500);
                    d[9] = static_cast<unsigned char>(address / 75 % 60);
                    d[10] = static_cast<unsigned char>(address % 75);
                }
                data.insert(data.end(), d, d + 11);
            };
            point(tracks.front()->control, 0xa0, 0, tracks.front()->number, m_disc.discType());
            point(tracks.back()->control, 0xa1, 0, tracks.back()->number, 0);
            point(tracks.back()->control, 0xa2, end);
            for (const DiscTrack *track : tracks)
                point(track->control, track->number, track->start);
        }
        break;
    }
    case 5:
        if (!m_disc.cdText.empty()) {
            data.insert(data.end(), m_disc.cdText.begin(), m_disc.cdText.end());
            break;
        }
        [[fallthrough]];
    default:
        // No PMA or ATIP on a pressed disc, nor CD-TEXT on one without text.
        result.sense = kInvalidField;
        return result;
    }
    putBe(&data[0], long(data.size()) - 2, 2);
    result.transferred = give(data, buffer, allocation);
    return result;
}

Drive::Result Drive::readSubchannelLocked(const unsigned char *cdb, unsigned char *buffer,
                                          unsigned int length)
{
    Result result;
    const bool msf = cdb[1] & 0x02;
    const bool subQ = cdb[2] & 0x40;
    const int format = cdb[3];
    const unsigned int allocation = std::min<unsigned>(length, unsigned(be(cdb + 7, 2)));
    if (subQ && (format < 1 || format > 3 || (format == 3 && !m_disc.trackNumbered(cdb[6])))) {
        result.sense = kInvalidField;
        return result;
    }
    updatePlayLocked();
    std::vector<unsigned char> data(4);
    switch (m_play) {
    case Play::Playing:
        data[1] = kAudioPlaying;
        break;
    case Play::Paused:
        data[1] = kAudioPaused;
        break;
    case Play::Completed:
        // Said once, then no status.
        data[1] = kAudioCompleted;
        m_play = Play::None;
        break;
    case Play::None:
        data[1] = kAudioNoStatus;
        break;
    }
    if (subQ && format == 1) {
        // The Q channel where the head is: a pregap (index 0) belongs to
        // the track after it, and counts down to its start.
        const DiscTrack *track = nullptr;
        for (const DiscTrack &t : m_disc.tracks) {
            if (t.pregapStart <= m_lastLba)
                track = &t;
        }
        unsigned char d[12] = {};
        d[0] = 1;
        d[1] = static_cast<unsigned char>(1 << 4 | (track ? track->control : 0));
        d[2] = static_cast<unsigned char>(track ? track->number : m_disc.firstTrack());
        d[3] = track && m_lastLba < track->start ? 0 : 1;
        putAddress(d + 4, m_lastLba, msf);
        const long relative = track ? m_lastLba - track->start : 0;
        if (msf) {
            const long magnitude = std::labs(relative);
            d[9] = static_cast<unsigned char>(magnitude / 4500);
            d[10] = static_cast<unsigned char>(magnitude / 75 % 60);
            d[11] = static_cast<unsigned char>(magnitude % 75);
        } else {
            putBe(d + 8, relative, 4);
        }
        data.insert(data.end(), d, d + 12);
    } else if (subQ) {
        // The catalogue number or the track's ISRC, with MCVal / TCVal set
        // when the disc has one.
        std::vector<unsigned char> d(20);
        d[0] = static_cast<unsigned char>(format);
        const std::string *code = &m_disc.catalogue;
        if (format == 3) {
            const DiscTrack *track = m_disc.trackNumbered(cdb[6]);
            d[1] = static_cast<unsigned char>(1 << 4 | track->control);
            d[2] = cdb[6];
            code = &track->isrc;
        }
        if (!code->empty() && code->size() <= 13) {
            d[4] = 0x80;
            std::memcpy(&d[5], code->data(), code->size());
        }
        data.insert(data.end(), d.begin(), d.end());
    }
    putBe(&data[2], long(data.size()) - 4, 2);
    result.transferred = give(data, buffer, allocation);
    return result;
}

Drive::Result Drive::modeSenseLocked(const unsigned char *cdb, unsigned char *buffer,
                                     unsigned int length)
{
    Result result;
    const bool six = cdb[0] == 0x1a;
    const int control = cdb[2] >> 6;
    const int page = cdb[2] & 0x3f;
    if (control == 3) {
        result.sense = kSavingUnsupported;
        return result;
    }
    const bool changeable = control == 1;
    std::vector<unsigned char> pages;

    auto errorRecovery = [&]() {
        unsigned char p[12] = {0x01, 10};
        if (!changeable)
            p[3] = 5;  // read retry count
        pages.insert(pages.end(), p, p + sizeof p);
    };
    auto audioControl = [&]() {
        unsigned char p[16] = {0x0e, 14};
        for (int port = 0; port < 4; ++port) {
            p[8 + 2 * port] = changeable ? 0x0f : m_portChannel[port];
            p[9 + 2 * port] = changeable ? 0xff : m_volume[port];
        }
        if (!changeable)
            p[2] = 0x04;  // immediate
        pages.insert(pages.end(), p, p + sizeof p);
    };
    auto capabilities = [&]() {
        unsigned char p[30] = {0x2a, 28};
        if (!changeable) {
            p[2] = 0x08 | 0x02 | 0x01;         // reads DVD-ROM, CD-RW, CD-R
            p[4] = 0x01 | 0x10 | 0x20 | 0x40;  // audio play, mode 2 form 1 and 2, multi-session
            // CD-DA commands, C2 pointers, ISRC, UPC; streaming is accurate
            // unless the drive is told to jitter and not to claim otherwise.
            p[5] = 0x01 | 0x10 | 0x20 | 0x40
                | (m_options.jitter > 0 && !m_options.claimsAccurate ? 0 : 0x02);
            p[6] = 0x01 | 0x08 | 0x20 | (m_prevent ? 0x02 : 0);  // lock, eject, tray loader
            p[7] = 0x03;                                         // separate volume and mute
            putBe(p + 8, 7056, 2);                               // 40x
            putBe(p + 10, 256, 2);                               // volume levels
            putBe(p + 12, 2048, 2);                              // buffer, KB
            putBe(p + 14, m_speed > 0 && m_speed < 7056 ? m_speed : 7056, 2);
        }
        pages.insert(pages.end(), p, p + sizeof p);
    };

    switch (page) {
    case 0x01:
        errorRecovery();
        break;
    case 0x0e:
        audioControl();
        break;
    case 0x2a:
        capabilities();
        break;
    case 0x3f:
        errorRecovery();
        audioControl();
        capabilities();
        break;
    default:
        result.sense = kInvalidField;
        return result;
    }

    std::vector<unsigned char> data;
    if (six) {
        // The 6-byte form carries the block descriptor unless told not to;
        // the 10-byte one has none, as ATAPI drives answer it.
        const bool descriptor = !(cdb[1] & 0x08);
        data.assign(4, 0);
        if (descriptor) {
            data[3] = 8;
            unsigned char d[8] = {static_cast<unsigned char>(changeable ? 0 : m_density)};
            putBe(d + 5, changeable ? 0xffffff : m_blockLength, 3);
            data.insert(data.end(), d, d + 8);
        }
        data.insert(data.end(), pages.begin(), pages.end());
        data[0] = static_cast<unsigned char>(std::min<std::size_t>(data.size() - 1, 255));
        result.transferred = give(data, buffer, std::min<unsigned>(length, cdb[4]));
        return result;
    }
    data.assign(8, 0);
    data.insert(data.end(), pages.begin(), pages.end());
    putBe(&data[0], long(data.size()) - 2, 2);
    result.transferred = give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
    return result;
}

Drive::Result Drive::modeSelectLocked(const unsigned char *cdb, const unsigned char *buffer,
                                      unsigned int length)
{
    Result result;
    const bool six = cdb[0] == 0x15;
    if (cdb[1] & 0x01) {  // save pages: none can be saved
        result.sense = kInvalidField;
        return result;
    }
    const unsigned int listLength =
        std::min<unsigned>(buffer ? length : 0, six ? cdb[4] : unsigned(be(cdb + 7, 2)));
    const unsigned int headerLength = six ? 4 : 8;
    if (listLength == 0)
        return result;
    if (listLength < headerLength) {
        result.sense = kInvalidParameter;
        return result;
    }
    const unsigned int descriptors = six ? buffer[3] : static_cast<unsigned int>(be(buffer + 6, 2));
    if (descriptors != 0 && descriptors != 8) {
        result.sense = kInvalidParameter;
        return result;
    }
    unsigned int at = headerLength + descriptors;
    if (at > listLength) {
        result.sense = kInvalidParameter;
        return result;
    }
    long blockLength = m_blockLength;
    int density = m_density;
    if (descriptors == 8) {
        density = buffer[headerLength];
        blockLength = be(buffer + headerLength + 5, 3);
        // The user data alone, or whole sectors.
        if (blockLength != kDataSectorBytes && blockLength != kRawSectorBytes) {
            result.sense = kInvalidParameter;
            return result;
        }
    }
    unsigned char volume[4], channel[4];
    std::memcpy(volume, m_volume, sizeof volume);
    std::memcpy(channel, m_portChannel, sizeof channel);
    while (at + 2 <= listLength) {
        const int code = buffer[at] & 0x3f;
        const unsigned int size = 2u + buffer[at + 1];
        if (at + size > listLength || (code != 0x01 && code != 0x0e && code != 0x2a)) {
            result.sense = kInvalidParameter;
            return result;
        }
        if (code == 0x0e && size >= 16) {
            for (int port = 0; port < 4; ++port) {
                channel[port] = buffer[at + 8 + 2 * port] & 0x0f;
                volume[port] = buffer[at + 9 + 2 * port];
            }
        }
        at += size;
    }
    m_blockLength = blockLength;
    m_density = density;
    std::memcpy(m_volume, volume, sizeof volume);
    std::memcpy(m_portChannel, channel, sizeof channel);
    return result;
}

Drive::Result Drive::configurationLocked(const unsigned char *cdb, unsigned char *buffer,
                                         unsigned int length)
{
    Result result;
    const int rt = cdb[1] & 0x03;
    const int startFeature = int(be(cdb + 2, 2));
    if (rt == 3) {
        result.sense = kInvalidField;
        return result;
    }
    const bool cd = readableLocked();
    std::vector<unsigned char> data(8);
    putBe(&data[6], cd ? 0x0008 : 0x0000, 2);

    auto feature = [&](int code, bool current, std::vector<unsigned char> body, int version = 0) {
        if (code < startFeature || (rt == 2 && code != startFeature) || (rt == 1 && !current))
            return;
        const unsigned char head[4] = {
            static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code),
            static_cast<unsigned char>(version << 2 | 0x02 * (code <= 3) | (current ? 1 : 0)),
            static_cast<unsigned char>(body.size())};
        data.insert(data.end(), head, head + 4);
        data.insert(data.end(), body.begin(), body.end());
    };
    feature(0x0000, true,
            {0x00, 0x10, 0x00, 0x00, 0x00, 0x08, static_cast<unsigned char>(cd ? 1 : 0), 0x00});
    feature(0x0001, true, {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, 1);  // ATAPI
    feature(0x0002, true, {0x02, 0x00, 0x00, 0x00}, 1);                          // OCEvent
    feature(0x0003, true, {0x29, 0x00, 0x00, 0x00});                        // tray, eject, lock
    feature(0x0010, cd, {0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00});  // 2048-byte blocks
    feature(0x001d, cd, {});
    feature(0x001e, cd, {0x00, 0x00, 0x00, 0x00}, 1);
    feature(0x001f, false, {});
    putBe(&data[0], long(data.size()) - 4, 4);
    result.transferred = give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
    return result;
}

Drive::Result Drive::eventStatusLocked(const unsigned char *cdb, unsigned char *buffer,
                                       unsigned int length)
{
    Result result;
    if (!(cdb[1] & 0x01)) {  // only polled operation
        result.sense = kInvalidField;
        return result;
    }
    std::vector<unsigned char> data(4);
    data[3] = 0x10;  // supports the media class
    if (cdb[4] & 0x10) {
        data[2] = 0x04;
        const unsigned char event[4] = {
            static_cast<unsigned char>(m_mediaEvent),
            static_cast<unsigned char>((m_trayOpen ? 0x01 : 0) | (readableLocked() ? 0x02 : 0)), 0,
            0};
        m_mediaEvent = 0;
        data.insert(data.end(), event, event + 4);
    } else {
        data[2] = 0x80;  // no event available
    }
    putBe(&data[0], long(data.size()) - 2, 2);
    result.transferred = give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
    return result;
}

}  // namespace fakedrive
