// SPDX-License-Identifier: GPL-3.0-or-later
// The sector reads: READ CD (and READ(10) or READ(12) of whole sectors) and
// READ(10) or READ(12) of data, with the drive's slowness, bad sectors and
// jitter.

#include "driveparts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fakedrive {

namespace {

unsigned char bcd(long value)
{
    return static_cast<unsigned char>((value / 10) << 4 | (value % 10));
}

}  // namespace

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
        badSlowLocked();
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

}  // namespace fakedrive
