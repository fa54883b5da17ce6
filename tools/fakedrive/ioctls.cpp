// SPDX-License-Identifier: GPL-3.0-or-later
// The ioctls of the cdrom and sr drivers and of the block layer. Those the
// cdrom layer carries out with MMC commands build the packets the kernel
// builds (kernelPacketLocked, sgio.cpp).

#include "driveparts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// SG_GET_VERSION_NUM as the block layer answers it on sr (the sg driver has
// its own, higher number).
constexpr int kBlockLayerSgVersion = 30527;

// Names for the trace, or nullptr for an unknown request. A name does not mean the request is
// served: SG_GET_SCSI_ID has one and still ends in ENOTTY.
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

}  // namespace

// Due events are applied before the request is looked at, so it sees the tray and disc as they are
// now. Several requests answer through the return value, so a positive result is not an error.
// tocEntryLocked(), sendPacketLocked() and sgIoLocked() receive error themselves; the parts that
// give an errno value go through finish().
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
    // The outcome of a part that gives 0 or an errno value.
    auto finish = [&](int e) { return e ? fail(e) : 0; };
    // An answer the caller's int receives.
    auto answer = [&](int value) {
        if (!arg)
            return fail(EFAULT);
        *static_cast<int *>(arg) = value;
        return 0;
    };

    switch (request) {
    case CDROM_GET_CAPABILITY:
        return kCapability;

    case CDROM_DRIVE_STATUS:
        // A status query consumes the pending unit attention but needs no disc and causes no
        // spin-up.
        m_unitAttention = false;
        if (m_trayOpen)
            return CDS_TRAY_OPEN;
        return m_hasDisc ? CDS_DISC_OK : CDS_NO_DISC;

    case CDROM_DISC_STATUS: {
        // No disc is an answer here, not an error: the call returns CDS_NO_DISC and leaves error
        // alone.
        if (kernelMediumAccessLocked() != 0)
            return CDS_NO_DISC;
        int audio = 0, data = 0;
        // The conditional picks which counter to increment. One data track and twelve audio tracks
        // give CDS_MIXED.
        for (const DiscTrack &track : m_disc.tracks)
            (track.data ? data : audio)++;
        if (audio > 0)
            return data > 0 ? CDS_MIXED : CDS_AUDIO;
        return data > 0 ? CDS_DATA_1 : CDS_NO_INFO;
    }

    // Reading the flag clears it, so a second call returns 0 until the next change, and several
    // changes between two calls show as one.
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
        // The caller keeps the time of the last change it saw, so several callers can follow
        // changes without taking them from each other, and m_mediaChanged is untouched. With a
        // change at 5000, passing 0 sets the flag and returns 5000; passing 5000 back then clears
        // it.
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
        // firstTrack() and lastTrack() take the front and back of the track list, so a readable
        // disc must have at least one track.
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
        // No medium access is made, so an empty drive gets address 0 and a clear xa_flag instead
        // of ENOMEDIUM, just like a single-session disc.
        if (readableLocked() && m_disc.sessionCount() > 1)
            lba = m_disc.tracks.back().start;
        info->xa_flag = lba > 0;
        if (info->addr_format == CDROM_MSF) {
            // A minute is 60 * 75 = 4500 sectors. LBA 10000 becomes 10150 with the offset, which
            // is 02:15:25; LBA 0 becomes 00:02:00.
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
        // The allocation length: a 4-byte header and 20 bytes of catalogue data.
        cdb[8] = 24;
        unsigned char data[24] = {};
        const int e = kernelPacketLocked(cdb, data, sizeof data);
        if (e)
            return fail(e);
        auto *mcn = static_cast<cdrom_mcn *>(arg);
        // The 13 digits follow the header, the format code, three reserved bytes and the byte
        // holding the validity bit. The terminator is added here because the answer is not a C
        // string.
        std::memcpy(mcn->medium_catalog_number, data + 9, 13);
        mcn->medium_catalog_number[13] = 0;
        return 0;
    }

    case CDROMSUBCHNL:
        return finish(subchannelIoctlLocked(arg));

    case CDROMREADRAW:
    case CDROMREADMODE1:
    case CDROMREADMODE2:
        return finish(readRawIoctlLocked(request, arg));

    case CDROMREADAUDIO:
        return finish(readAudioIoctlLocked(arg));

    case CDROMEJECT:
        // The caller must be the sole opener, and a lock set by CDROM_LOCKDOOR refuses the eject.
        // The lock that a data open sets by itself does not: it is dropped just below.
        if (m_openCount != 1 || m_keepLocked)
            return fail(EBUSY);
        m_prevent = false;
        trayLocked(true);
        return 0;

    case CDROMCLOSETRAY:
        // Closing a closed tray does nothing, and closing an empty one succeeds too. With a disc
        // inside it counts as a media change.
        trayLocked(false);
        return 0;

    // Accepted without any effect on the drive's state.
    case CDROMEJECT_SW:
    case CDROMRESET:
        return 0;

    case CDROMVOLREAD:
    case CDROMVOLCTRL:
        return finish(volumeIoctlLocked(request, arg));

    case CDROMPLAYMSF:
    case CDROMPLAYTRKIND:
    case CDROMPLAYBLK:
    case CDROMPAUSE:
    case CDROMRESUME:
    case CDROMSTOP:
    case CDROMSTART:
        return finish(playIoctlLocked(request, arg));

    case CDROM_SELECT_SPEED: {
        // SET CD SPEED in kB/s: 0 asks for the fastest.
        const long times = reinterpret_cast<long>(arg);
        const long speed = times == 0 ? 0xffff : std::min(times * 177, 0xfffeL);
        unsigned char cdb[12] = {0xbb};
        putBe(cdb + 2, speed, 2);
        // Bytes 4 and 5 are the write speed, left at the maximum.
        putBe(cdb + 4, 0xffff, 2);
        return kernelPacketLocked(cdb, nullptr, 0) == 0 ? 0 : fail(EIO);
    }

    case CDROM_LOCKDOOR: {
        // The argument is a flag, not a pointer: any non-null value locks. m_keepLocked makes the
        // lock outlast the final close(), which would otherwise clear m_prevent.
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
        // There is no DVD structure to give, so the request fails either way; the errno tells a CD
        // from no readable disc.
        return fail(readableLocked() ? EIO : ENOMEDIUM);

    case SCSI_IOCTL_GET_IDLUN: {
        if (!arg)
            return fail(EFAULT);
        // Host 1, channel 0, id 0, lun 0: the second port of an ATA
        // controller, whose unique id is libata's port number, ata2.
        int *idlun = static_cast<int *>(arg);
        // The first int packs id, lun, channel and host into one byte each, from the lowest up, so
        // host 1 alone is 1 << 24.
        idlun[0] = 1 << 24;
        idlun[1] = 2;
        return 0;
    }

    case SCSI_IOCTL_GET_BUS_NUMBER:
        return answer(1);

    case SG_GET_VERSION_NUM:
        return answer(kBlockLayerSgVersion);

    case SG_EMULATED_HOST:
        // The block layer says ATAPI for every drive behind it.
        return answer(1);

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
        // The size is stored as given and limited only when read back: 32768 returns unchanged,
        // while 1000000 returns as kMaxTransfer, 131072. The initial INT_MAX reads back as 131072
        // too.
        m_sgReservedSize = size;
        return 0;
    }

    case SG_GET_RESERVED_SIZE:
        return answer(int(std::min<long>(m_sgReservedSize, kMaxTransfer)));

    case BLKSSZGET:
        return answer(kDataSectorBytes);

    case BLKGETSIZE64:
        // An unreadable disc gives size 0 with success, not an error. The lead-out is widened to
        // 64 bits before it is multiplied.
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

// Arguments are checked before the medium, so a bad format gives EINVAL even without a disc and
// leaves the unit attention pending.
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
    // These defaults serve the lead-out, which takes the control nibble of the last track.
    long lba = m_disc.leadout;
    int control = m_disc.tracks.back().control;
    if (wanted != kLeadoutTrack) {
        const DiscTrack *found = nullptr;
        // The first match is the right one as long as the tracks are in ascending order. On a disc
        // with tracks 1 to 10, asking for 0 gives track 1 and asking for 11 gives EIO. cdte_track
        // itself is not rewritten, so the caller is not told which track answered.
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
    // Bit 2 of the control nibble marks a data track.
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

// Reads one sector with READ CD. The caller's buffer must hold the whole block, not just the
// address it starts with: 2352 bytes for CDROMREADRAW, 2048 for CDROMREADMODE1 and 2336 for
// CDROMREADMODE2.
int Drive::readRawIoctlLocked(unsigned long request, void *arg)
{
    if (!arg)
        return EFAULT;
    // The address comes in a cdrom_msf at the start of the caller's buffer,
    // which the sector then overwrites.
    const auto *msf = static_cast<const cdrom_msf *>(arg);
    // 00:02:16 is LBA 16. Addresses before 00:02:00 come out negative and are refused, since the
    // packet's field is unsigned.
    const long lba = msfToLba(msf->cdmsf_min0, msf->cdmsf_sec0, msf->cdmsf_frame0);
    if (lba < 0)
        return EINVAL;
    unsigned int blockSize = kRawSectorBytes;
    int format = 0;
    unsigned char flags = 0xf8;  // sync, headers, user data, EDC and ECC
    if (request == CDROMREADMODE1) {
        // Mode 1 asks for the user data alone, and format 2 makes the drive expect that sector
        // type.
        blockSize = kDataSectorBytes;
        format = 2;
        flags = 0x10;
    } else if (request == CDROMREADMODE2) {
        blockSize = CD_FRAMESIZE_RAW0;
        // Subheader, user data and EDC/ECC: the 2336 bytes of a mode 2 sector after its sync and
        // header.
        flags = 0x58;
    }
    // The expected sector type sits in bits 2 to 4 of byte 1, so format 2 becomes 0x08. Format 0
    // accepts any type.
    unsigned char cdb[12] = {0xbe, static_cast<unsigned char>(format << 2)};
    putBe(cdb + 2, lba, 4);
    putBe(cdb + 6, 1, 3);
    cdb[9] = flags;
    // The sector is read into a buffer of its own, so a failed read leaves the caller's memory,
    // address included, as it was.
    std::vector<unsigned char> sector(blockSize);
    if (const int e = kernelPacketLocked(cdb, sector.data(), blockSize))
        return e;
    std::memcpy(arg, sector.data(), blockSize);
    return 0;
}

// Reads up to 75 audio sectors into the caller's buffer. It calls packetLocked() directly, without
// the unit attention retry and errno mapping of kernelPacketLocked(), and so writes its own trace
// lines.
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
        // 0x04 is sector type 1, CD-DA, in bits 2 to 4: the command asks for audio sectors only.
        unsigned char cdb[12] = {0xbe, 0x04};
        putBe(cdb + 2, lba, 4);
        putBe(cdb + 6, count, 3);
        cdb[9] = 0xf8;
        traceLocked("  " + packetTrace(cdb));
        const Result result =
            packetLocked(cdb, out, static_cast<unsigned int>(count) * kRawSectorBytes, false);
        if (!result.sense.ok()) {
            traceLocked("    -> " + senseText(result.sense));
            // Sectors from the commands before this one are already in the caller's buffer.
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
    // The caller's format goes into byte 1 as it is: CDROM_MSF is 2, the packet's MSF bit, and
    // CDROM_LBA is 1, which leaves that bit clear. 0x40 asks for the Q subchannel data and 0x01
    // for the current position.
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
        // The cast to 32 bits restores the sign that be() does not extend: 0xfffffffe comes back
        // as -2.
        sub->cdsc_absaddr.lba = static_cast<std::int32_t>(be(data + 8, 4));
        sub->cdsc_reladdr.lba = static_cast<std::int32_t>(be(data + 12, 4));
    } else {
        // In MSF form the first byte of each 4-byte address is reserved, so the minutes start one
        // byte later.
        sub->cdsc_absaddr.msf = {data[9], data[10], data[11]};
        sub->cdsc_reladdr.msf = {data[13], data[14], data[15]};
    }
    return 0;
}

// Turns each play request into one packet, sent at the end. CDROMPLAYTRKIND sends several: its own
// first and, if that opcode is unknown, the table of contents reads needed to build a PLAY AUDIO
// MSF.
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
        // A copy, because the end track is changed below and the caller's structure must keep its
        // value.
        auto ti = *static_cast<const cdrom_ti *>(arg);
        cdb[0] = 0x48;
        cdb[4] = ti.cdti_trk0;
        cdb[5] = ti.cdti_ind0;
        cdb[7] = ti.cdti_trk1;
        cdb[8] = ti.cdti_ind1;
        const int e = kernelPacketLocked(cdb, nullptr, 0);
        // Success and every failure other than an unknown opcode end the request here.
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
        // Bytes 2 and 3 of the answer are the first and last track numbers. With tracks 1 to 10,
        // an end track of 10 becomes the lead-out and an end track of 4 becomes 5, so the play
        // stops where track 5 starts.
        const int tracks = header[3] - header[2] + 1;
        if (ti.cdti_trk1 == tracks)
            ti.cdti_trk1 = CDROM_LEADOUT;
        else if (ti.cdti_trk1 != CDROM_LEADOUT)
            ++ti.cdti_trk1;
        unsigned char from[12] = {}, to[12] = {};
        // From here on the addresses are wanted as MSF, the form PLAY AUDIO MSF takes.
        toc[1] = 0x02;
        toc[6] = ti.cdti_trk0;
        if (const int e2 = kernelPacketLocked(toc, from, sizeof from))
            return e2;
        toc[6] = ti.cdti_trk1;
        if (const int e2 = kernelPacketLocked(toc, to, sizeof to))
            return e2;
        // cdb still holds the refused command, whose track and index bytes would otherwise remain.
        std::memset(cdb, 0, sizeof cdb);
        cdb[0] = 0x47;
        // The track's address field starts at byte 8 with a reserved byte, so minute, second and
        // frame are bytes 9 to 11 and copy straight across.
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
        // Only the start bit is set or cleared. The load/eject bit stays 0, so neither request
        // moves the tray.
        cdb[4] = request == CDROMSTART ? 1 : 0;
        break;
    }
    return kernelPacketLocked(cdb, nullptr, 0);
}

// Reads the audio control page, then either returns its volumes or writes them back changed. Going
// through the page read first keeps the fields that are not volumes, such as the channel routing.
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
    // Bytes 6 and 7 of the header give the block descriptor length. Without a descriptor the page
    // starts at byte 8; the test below keeps a longer one from pushing the 16-byte page past the
    // buffer.
    const unsigned offset = 8 + unsigned(be(page + 6, 2));
    if (offset + 16 > sizeof page)
        return E2BIG;
    // The top two bits of the first byte are not part of the page code. A page length of at least
    // 14 guarantees that the last volume, at byte 15, belongs to the page.
    if ((page[offset] & 0x3f) != 0x0e || page[offset + 1] < 14)
        return EINVAL;
    if (request == CDROMVOLREAD) {
        // Each port takes two bytes from byte 8 of the page: its channel selection, then its
        // volume. Hence the odd offsets.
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
    // Bits the drive marks as not changeable are sent as 0, whatever the caller asked for.
    page[offset + 9] = volume->channel0 & mask[offset + 9];
    page[offset + 11] = volume->channel1 & mask[offset + 11];
    page[offset + 13] = volume->channel2 & mask[offset + 13];
    page[offset + 15] = volume->channel3 & mask[offset + 15];
    // MODE SELECT wants an 8-byte header right before the page. It is laid over the bytes in front
    // of the page, which drops any block descriptor, and zeroed because the length field read back
    // is reserved here. offset is at least 8, so the pointer stays inside the buffer.
    unsigned char *parameters = page + offset - 8;
    std::memset(parameters, 0, 8);
    // 0x10 is the page format bit: the parameters follow the standard page layout. The length of
    // 24 is the header plus the 16-byte page.
    unsigned char select[12] = {0x55, 0x10};
    select[8] = 24;
    return kernelPacketLocked(select, parameters, 24, nullptr, true);
}

}  // namespace fakedrive
