// SPDX-License-Identifier: GPL-3.0-or-later
// How a packet reaches the drive: SG_IO with the block layer's checks,
// CDROM_SEND_PACKET turned into one, and the commands the cdrom layer sends
// itself, with its mapping of sense data to errno.

#include "driveparts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <unistd.h>

namespace fakedrive {

namespace {

// SG_DXFER_UNKNOWN of the kernel's sg.h, which glibc's leaves out.
constexpr int kSgDxferUnknown = -5;

// Serves the trace only. The names are string literals, so the pointer stays valid and nobody
// frees it. An opcode with no entry still gets a line, since packetTrace adds its number in hex.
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

// What the block layer lets a program without CAP_SYS_RAWIO send through
// SG_IO or CDROM_SEND_PACKET (scsi_cmd_allowed): commands that only read,
// and on a device opened for writing, those that change its settings.
bool allowedWithoutRawIo(int opcode, bool openForWriting)
{
    // Both tables are searched for membership only, so the order of their entries carries no
    // meaning.
    static const unsigned char reading[] = {
        0x00, 0x03, 0x08, 0x28, 0xa8, 0x88, 0x3c, 0x37, 0x25, 0x3e, 0x12, 0x1a, 0x5a, 0x4d, 0x1b,
        0x2f, 0x8f, 0xa0, 0x9e, 0x1c, 0xa3, 0x5c, 0xbc, 0x45, 0x47, 0x48, 0x4b, 0xbe, 0xb9, 0x51,
        0xad, 0x44, 0x52, 0x42, 0x43, 0xa4, 0xba, 0x46, 0x23, 0x4a, 0xac, 0x2b, 0x4e, 0x95};
    static const unsigned char writing[] = {0x0a, 0x2a, 0x2e, 0xaa, 0xae, 0x8a, 0x3f, 0xea,
                                            0x41, 0x93, 0x7f, 0x19, 0x55, 0x15, 0x4c, 0xa1,
                                            0x5b, 0x35, 0x04, 0x58, 0x53, 0xbf, 0xa2, 0x54,
                                            0x5d, 0xbb, 0x1e, 0xa6, 0xb6, 0xa7, 0x94};
    // A generic lambda, because the two arrays differ in length and must arrive by reference for
    // std::end to work.
    auto listed = [opcode](const auto &list) {
        return std::find(std::begin(list), std::end(list), opcode) != std::end(list);
    };
    // 0xbe is in the first table and passes however the device was opened; 0xbb is only in the
    // second, so it needs a device opened for writing. An opcode in neither table is refused in
    // both cases.
    return listed(reading) || (openForWriting && listed(writing));
}

}  // namespace

// Builds fixed-format sense data of 18 bytes. A smaller buffer is only zeroed, never half filled;
// a larger one has zeros after byte 17.
void fillSense(unsigned char *out, std::size_t size, const Sense &sense)
{
    std::memset(out, 0, size);
    if (size < 18)
        return;
    out[0] = 0x70;
    out[2] = static_cast<unsigned char>(sense.key);
    // Counts the bytes that follow byte 7: 18 - 8 = 10.
    out[7] = 10;
    out[12] = static_cast<unsigned char>(sense.asc);
    out[13] = static_cast<unsigned char>(sense.ascq);
    // A negative info means there is none to report. Sector 0 is a valid value, hence >= 0. The
    // top bit of byte 0 marks the field as valid, turning 0x70 into 0xf0.
    if (sense.info >= 0) {
        out[0] |= 0x80;
        putBe(out + 3, sense.info, 4);
    }
}

// Key, code and qualifier in hex: the bad sector's 0x03, 0x11, 0x05 reads "03/11/05".
std::string senseText(const Sense &sense)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02X/%02X/%02X", sense.key, sense.asc, sense.ascq);
    return text;
}

// Reads as far as cdb[9], whatever the command's real length, so the caller must supply at least
// ten readable bytes. sgIoLocked passes its zero-padded copy for this reason.
std::string packetTrace(const unsigned char *cdb)
{
    std::string line = std::string("packet ") + opcodeName(cdb[0]);
    char text[96];
    switch (cdb[0]) {
    // The three reads keep the address in bytes 2 to 5 but differ in the count: three bytes from 6
    // here, two bytes from 7 for READ(10), four bytes from 6 for READ(12).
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
        // The format is taken from the low bits of byte 2, and if those are zero, from the top two
        // bits of byte 9: a byte 9 of 0x80 gives format 2.
        std::snprintf(text, sizeof text, " format %d track %d%s",
                      (cdb[2] & 0x0f) ? cdb[2] & 0x0f : cdb[9] >> 6, cdb[6],
                      (cdb[1] & 2) ? " msf" : "");
        line += text;
        break;
    case 0x5a:
    case 0x1a:
        // The mask drops the two page control bits, so 0x6a is shown as page 0x2a.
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
    // Reached by named opcodes without a case above as well as unknown ones: 0x1b gives "START
    // STOP UNIT (0x1b)".
    default:
        std::snprintf(text, sizeof text, " (0x%02x)", cdb[0]);
        line += text;
        break;
    }
    return line;
}

// Returns 0, or -1 with the errno value in error. The permission and length checks are those of
// sgIoLocked, which this goes through.
int Drive::sendPacketLocked(void *arg, int openFlags, int &error)
{
    if (!arg) {
        error = EFAULT;
        return -1;
    }
    // The block layer turns the packet into an SG_IO of its 12 bytes.
    auto *cgc = static_cast<cdrom_generic_command *>(arg);
    // Zeroing leaves iovec_count at 0, so sgIoLocked takes dxferp as plain data and not as a
    // vector.
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.cmd_len = sizeof cgc->cmd;
    hdr.cmdp = cgc->cmd;
    hdr.dxferp = cgc->buffer;
    hdr.dxfer_len = cgc->buflen;
    switch (cgc->data_direction) {
    // Passes only with a zero buflen: sgIoLocked answers EINVAL to this direction when there are
    // bytes to move.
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
    // Comes before the status check, because a failed command is the one that has sense data to
    // hand over.
    if (cgc->sense && hdr.sb_len_wr > 0)
        std::memcpy(cgc->sense, sense, hdr.sb_len_wr);
    // A failed command leaves the caller's structure as it was.
    if (hdr.status != 0) {
        error = EIO;
        return -1;
    }
    cgc->stat = 0;
    // Afterwards buflen holds what was not transferred: 2352 asked and 2048 delivered leaves 304.
    cgc->buflen = static_cast<unsigned int>(hdr.resid);
    return 0;
}

// Returns -1 with error set when the packet is refused before it runs. Once it has run the result
// is 0, even if the drive reported an error, so callers must look at hdr->status too.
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
    // The direction matters only when there are bytes to move; with a zero length any value is
    // accepted.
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
    // Padding with zeros lets later code read fixed positions of a short command. The length check
    // above keeps the copy within 16 bytes.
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
        // The vector is cut at dxfer_len: with 4096 bytes and two pieces of 3000, the second
        // supplies 1096. If the pieces add up to less, the rest of the buffer stays zero.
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
    // Without a buffer the length becomes 0 as well, so the drive never sees a length with nowhere
    // to put the data.
    const unsigned int length = buffer && hdr->dxfer_len > 0 ? hdr->dxfer_len : 0;
    const Result result = packetLocked(cdb, length ? buffer : nullptr, length, toDevice);
    if (hdr->iovec_count > 0 && !toDevice) {
        std::size_t at = 0;
        // Only the bytes the drive reports as transferred are scattered; the remainder of the
        // caller's pieces is left untouched.
        for (unsigned i = 0; i < hdr->iovec_count && at < result.transferred; ++i) {
            const std::size_t n = std::min<std::size_t>(iov[i].iov_len, result.transferred - at);
            std::memcpy(iov[i].iov_base, &gathered[at], n);
            at += n;
        }
    }
    // The min keeps the unsigned subtraction from wrapping.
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
    // Cut to the room the caller declared. Without a sense buffer sb_len_wr becomes 0, which
    // sendPacketLocked relies on before copying.
    const unsigned n = std::min<unsigned>(hdr->mx_sb_len, sizeof sense);
    if (hdr->sbp && n > 0)
        std::memcpy(hdr->sbp, sense, n);
    hdr->sb_len_wr = static_cast<unsigned char>(hdr->sbp ? n : 0);
    return 0;
}

// Unlike the two functions above, returns the errno value itself, or 0. It calls packetLocked
// directly, so neither the opcode tables nor the SG_IO checks apply. The sense pointer may be
// null.
int Drive::kernelPacketLocked(const unsigned char *cdb, unsigned char *buffer, unsigned int length,
                              Sense *sense, bool toDevice)
{
    traceLocked("  " + packetTrace(cdb));
    Result result;
    // Key 0x06 is a unit attention, a notice that something changed, so the command is sent again,
    // up to 11 times in all. Only the last attempt's result is reported.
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
    // Still a unit attention after the last attempt.
    case 0x06:
        return ENOMEDIUM;
    case 0x05:
        // 20/00 is an invalid operation code, meaning the drive lacks the command. Other illegal
        // requests, such as a bad field, are EIO.
        return result.sense.asc == 0x20 && result.sense.ascq == 0 ? EOPNOTSUPP : EIO;
    default:
        return EIO;
    }
}

}  // namespace fakedrive
