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

int Drive::ioctl(unsigned long request, void *arg, int &error)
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
        if (const int e = kernelMediumAccessLocked())
            return fail(e);
        std::memset(arg, 0, sizeof(cdrom_mcn));
        return 0;
    }

    case CDROMSUBCHNL: {
        if (!arg)
            return fail(EFAULT);
        auto *sub = static_cast<cdrom_subchnl *>(arg);
        if (sub->cdsc_format != CDROM_MSF && sub->cdsc_format != CDROM_LBA)
            return fail(EINVAL);
        if (const int e = kernelMediumAccessLocked())
            return fail(e);
        const DiscTrack *track = trackOfLocked(m_lastLba);
        sub->cdsc_audiostatus = CDROM_AUDIO_NO_STATUS;
        sub->cdsc_adr = 1;
        sub->cdsc_ctrl = static_cast<__u8>(track ? track->control : 0);
        sub->cdsc_trk = static_cast<__u8>(track ? track->number : m_disc.firstTrack());
        sub->cdsc_ind = 1;
        const long relative = track ? m_lastLba - track->start : 0;
        if (sub->cdsc_format == CDROM_LBA) {
            sub->cdsc_absaddr.lba = int(m_lastLba);
            sub->cdsc_reladdr.lba = int(relative);
        } else {
            const long a = m_lastLba + kMsfOffset;
            sub->cdsc_absaddr.msf = {static_cast<__u8>(a / 4500), static_cast<__u8>(a / 75 % 60),
                                     static_cast<__u8>(a % 75)};
            sub->cdsc_reladdr.msf = {static_cast<__u8>(relative / 4500),
                                     static_cast<__u8>(relative / 75 % 60),
                                     static_cast<__u8>(relative % 75)};
        }
        return 0;
    }

    case CDROMREADAUDIO: {
        if (!arg)
            return fail(EFAULT);
        auto *ra = static_cast<cdrom_read_audio *>(arg);
        long lba = 0;
        if (ra->addr_format == CDROM_MSF)
            lba = (ra->addr.msf.minute * 60L + ra->addr.msf.second) * 75 + ra->addr.msf.frame
                - kMsfOffset;
        else if (ra->addr_format == CDROM_LBA)
            lba = ra->addr.lba;
        else
            return fail(EINVAL);
        if (lba < 0 || ra->nframes <= 0 || ra->nframes > CD_FRAMES)
            return fail(EINVAL);
        if (const int e = kernelMediumAccessLocked())
            return fail(e);
        unsigned char cdb[12] = {0xbe, 0x04};
        putBe(cdb + 2, lba, 4);
        putBe(cdb + 6, ra->nframes, 3);
        cdb[9] = 0x10;
        const Result result =
            readCdLocked(cdb, lba, ra->nframes, ra->buf,
                         static_cast<unsigned int>(ra->nframes) * kRawSectorBytes);
        return result.sense.ok() ? 0 : fail(EIO);
    }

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
    case CDROMVOLCTRL:
    case CDROMRESET:
        return 0;

    case CDROMVOLREAD: {
        if (!arg)
            return fail(EFAULT);
        auto *volume = static_cast<cdrom_volctrl *>(arg);
        volume->channel0 = volume->channel1 = 255;
        volume->channel2 = volume->channel3 = 0;
        return 0;
    }

    case CDROMSTOP:
    case CDROMSTART:
        m_unitAttention = false;
        return 0;

    case CDROMPLAYMSF:
    case CDROMPLAYTRKIND:
    case CDROMPLAYBLK:
    case CDROMPAUSE:
    case CDROMRESUME:
        // Analogue playback is not simulated; the commands are accepted.
        if (const int e = kernelMediumAccessLocked())
            return fail(e);
        return 0;

    case CDROM_SELECT_SPEED:
        m_unitAttention = false;
        m_speed = int(reinterpret_cast<long>(arg));
        return 0;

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
        // Host 1, channel 0, id 0, lun 0: the second port of an ATA controller.
        int *idlun = static_cast<int *>(arg);
        idlun[0] = 1 << 24;
        idlun[1] = 1;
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
        *static_cast<int *>(arg) = 30536;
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
        return sendPacketLocked(arg, error);

    case SG_IO:
        return sgIoLocked(arg, error);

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

int Drive::sendPacketLocked(void *arg, int &error)
{
    if (!arg) {
        error = EFAULT;
        return -1;
    }
    auto *cgc = static_cast<cdrom_generic_command *>(arg);
    if (cgc->data_direction > CGC_DATA_NONE) {
        error = EINVAL;
        return -1;
    }
    traceLocked(packetTrace(cgc->cmd));
    const bool toDevice = cgc->data_direction == CGC_DATA_WRITE;
    const Result result =
        packetLocked(cgc->cmd, cgc->buffer, cgc->buffer ? cgc->buflen : 0, toDevice);
    if (cgc->sense)
        fillSense(reinterpret_cast<unsigned char *>(cgc->sense), sizeof(request_sense),
                  result.sense);
    if (!result.sense.ok()) {
        traceLocked("  -> " + senseText(result.sense));
        error = EIO;
        return -1;
    }
    cgc->stat = 0;
    cgc->buflen -= std::min(cgc->buflen, result.transferred);
    return 0;
}

int Drive::sgIoLocked(void *arg, int &error)
{
    if (!arg) {
        error = EFAULT;
        return -1;
    }
    auto *hdr = static_cast<sg_io_hdr_t *>(arg);
    if (hdr->interface_id != 'S' || hdr->iovec_count != 0 || !hdr->cmdp || hdr->cmd_len < 6
        || hdr->cmd_len > 16) {
        error = hdr->interface_id != 'S' ? ENOSYS : EINVAL;
        return -1;
    }
    unsigned char cdb[16] = {};
    std::memcpy(cdb, hdr->cmdp, hdr->cmd_len);
    traceLocked(packetTrace(cdb));
    const bool toDevice = hdr->dxfer_direction == SG_DXFER_TO_DEV;
    auto *buffer = static_cast<unsigned char *>(hdr->dxferp);
    const Result result = packetLocked(cdb, buffer, buffer ? hdr->dxfer_len : 0, toDevice);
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
        const long lba = be(cdb + 2, 4);
        const long count = opcode == 0x28 ? be(cdb + 7, 2) : be(cdb + 6, 4);
        return readDataLocked(lba, count, buffer, length);
    }

    case 0xbe: {  // READ CD
        if (!needMedium())
            return result;
        const long lba = static_cast<std::int32_t>(be(cdb + 2, 4));
        return readCdLocked(cdb, lba, be(cdb + 6, 3), buffer, length);
    }

    case 0xb9: {  // READ CD MSF
        if (!needMedium())
            return result;
        const long start = (cdb[3] * 60L + cdb[4]) * 75 + cdb[5] - kMsfOffset;
        const long end = (cdb[6] * 60L + cdb[7]) * 75 + cdb[8] - kMsfOffset;
        if (end < start) {
            result.sense = kInvalidField;
            return result;
        }
        return readCdLocked(cdb, start, end - start, buffer, length);
    }

    case 0x2b:  // SEEK(10)
    case 0x45:  // PLAY AUDIO(10)
    case 0x47:  // PLAY AUDIO MSF
    case 0xa5:  // PLAY AUDIO(12)
    case 0x4b:  // PAUSE RESUME
    case 0x4e:  // STOP PLAY/SCAN
        needMedium();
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

    case 0x55:  // MODE SELECT(10): the settings are taken and forgotten.
        return result;

    case 0x5a:
        return modeSenseLocked(cdb, buffer, length);

    case 0xad:  // READ DVD STRUCTURE on a CD
        if (needMedium())
            result.sense = kIncompatibleMedium;
        return result;

    case 0xbb:  // SET CD SPEED
        m_speed = int(be(cdb + 2, 2));
        return result;

    case 0xbd: {  // MECHANISM STATUS
        std::vector<unsigned char> data(8);
        data[1] = m_trayOpen ? 0x10 : 0x00;
        result.transferred =
            give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 8, 2))));
        return result;
    }

    default:
        // ATAPI drives know no 6-byte MODE SENSE / MODE SELECT either.
        result.sense = kInvalidOpcode;
        return result;
    }
}

Drive::Result Drive::startStopLocked(const unsigned char *cdb)
{
    Result result;
    const bool loadEject = cdb[4] & 0x02;
    const bool start = cdb[4] & 0x01;
    if (!loadEject)
        return result;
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
    bool allAudio = true;
    for (long i = 0; i < count && allAudio; ++i) {
        const DiscTrack *track = trackOfLocked(lba + i);
        allAudio = !(track && track->data);
    }
    const bool continues = lba == m_nextReadLba;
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
    default:
        // No PMA, ATIP or CD-TEXT on a pressed disc without text.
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
    std::vector<unsigned char> data(4);
    data[1] = 0x15;  // no audio status
    if (subQ) {
        if (format == 1) {
            const DiscTrack *track = trackOfLocked(m_lastLba);
            unsigned char d[12] = {};
            d[0] = 1;
            d[1] = static_cast<unsigned char>(1 << 4 | (track ? track->control : 0));
            d[2] = static_cast<unsigned char>(track ? track->number : m_disc.firstTrack());
            d[3] = 1;
            putAddress(d + 4, m_lastLba, msf);
            const long relative = track ? m_lastLba - track->start : 0;
            if (msf) {
                d[9] = static_cast<unsigned char>(relative / 4500);
                d[10] = static_cast<unsigned char>(relative / 75 % 60);
                d[11] = static_cast<unsigned char>(relative % 75);
            } else {
                putBe(d + 8, relative, 4);
            }
            data.insert(data.end(), d, d + 12);
        } else if (format == 2 || format == 3) {
            if (format == 3 && !m_disc.trackNumbered(cdb[6])) {
                result.sense = kInvalidField;
                return result;
            }
            std::vector<unsigned char> d(20);
            d[0] = static_cast<unsigned char>(format);
            if (format == 3) {
                d[1] = static_cast<unsigned char>(1 << 4 | m_disc.trackNumbered(cdb[6])->control);
                d[2] = cdb[6];
            }
            data.insert(data.end(), d.begin(), d.end());
        } else {
            result.sense = kInvalidField;
            return result;
        }
    }
    putBe(&data[2], long(data.size()) - 4, 2);
    result.transferred = give(data, buffer, allocation);
    return result;
}

Drive::Result Drive::modeSenseLocked(const unsigned char *cdb, unsigned char *buffer,
                                     unsigned int length)
{
    Result result;
    const int control = cdb[2] >> 6;
    const int page = cdb[2] & 0x3f;
    if (control == 3) {
        result.sense = kSavingUnsupported;
        return result;
    }
    const bool changeable = control == 1;
    std::vector<unsigned char> data(8);

    auto errorRecovery = [&]() {
        unsigned char p[12] = {0x01, 10};
        if (!changeable)
            p[3] = 5;  // read retry count
        data.insert(data.end(), p, p + sizeof p);
    };
    auto audioControl = [&]() {
        unsigned char p[16] = {0x0e, 14};
        if (!changeable) {
            p[2] = 0x04;  // immediate
            p[8] = 0x01;
            p[9] = 0xff;
            p[10] = 0x02;
            p[11] = 0xff;
        }
        data.insert(data.end(), p, p + sizeof p);
    };
    auto capabilities = [&]() {
        unsigned char p[30] = {0x2a, 28};
        if (!changeable) {
            p[2] = 0x08 | 0x02 | 0x01;         // reads DVD-ROM, CD-RW, CD-R
            p[4] = 0x01 | 0x10 | 0x20 | 0x40;  // audio play, mode 2 form 1 and 2, multi-session
            // CD-DA commands, C2 pointers, ISRC, UPC; streaming is accurate
            // unless the drive is told to jitter.
            p[5] = 0x01 | 0x10 | 0x20 | 0x40 | (m_options.jitter > 0 ? 0 : 0x02);
            p[6] = 0x01 | 0x08 | 0x20 | (m_prevent ? 0x02 : 0);  // lock, eject, tray loader
            p[7] = 0x03;                                         // separate volume and mute
            putBe(p + 8, 7056, 2);                               // 40x
            putBe(p + 10, 256, 2);                               // volume levels
            putBe(p + 12, 2048, 2);                              // buffer, KB
            putBe(p + 14, m_speed > 0 && m_speed < 7056 ? m_speed : 7056, 2);
        }
        data.insert(data.end(), p, p + sizeof p);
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
    putBe(&data[0], long(data.size()) - 2, 2);
    result.transferred = give(data, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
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
