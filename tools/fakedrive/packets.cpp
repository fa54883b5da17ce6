// SPDX-License-Identifier: GPL-3.0-or-later
// The MMC commands the drive answers, and its analogue audio play, which
// only keeps time. The sector reads are in reads.cpp.

#include "driveparts.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace fakedrive {

namespace {

// MMC audio status codes (READ SUB-CHANNEL).
constexpr int kAudioPlaying = 0x11;
// Paused, completed and no status are told apart so that a player polling READ SUB-CHANNEL can
// distinguish a play it can resume from one that has run out.
constexpr int kAudioPaused = 0x12;
constexpr int kAudioCompleted = 0x13;
constexpr int kAudioNoStatus = 0x15;

// An address as 4 bytes: LBA, or 0 M S F.
void putAddress(unsigned char *p, long lba, bool msf)
{
    if (!msf) {
        putBe(p, lba, 4);
        return;
    }
    // The MSF form counts from kMsfOffset frames before LBA 0, at 75 frames a second and 4500 a
    // minute. An offset address of 4650 gives M 1 (4650 / 4500), S 2 (62 % 60) and F 0.
    const long address = lba + kMsfOffset;
    p[0] = 0;
    p[1] = static_cast<unsigned char>(address / (60 * 75));
    p[2] = static_cast<unsigned char>(address / 75 % 60);
    p[3] = static_cast<unsigned char>(address % 75);
}

// Copies what fits in the caller's allocation.
unsigned int give(const std::vector<unsigned char> &data, unsigned char *buffer,
                  unsigned int length)
{
    // The minimum is taken as size_t and narrowed afterwards, which loses nothing since it is at
    // most length.
    const auto n = static_cast<unsigned int>(std::min<std::size_t>(data.size(), length));
    // A null buffer skips the copy but not the count: the caller is still told how many bytes the
    // answer would have filled.
    if (buffer && n > 0)
        std::memcpy(buffer, data.data(), n);
    return n;
}

// The same for an answer whose length field, `bytes` wide at `at`, counts
// the bytes after it, as MMC answers' do: the field is filled in first.
unsigned int giveCounted(std::vector<unsigned char> &data, std::size_t at, int bytes,
                         unsigned char *buffer, unsigned int length)
{
    // The count is taken from the whole answer before give() cuts it, so a caller that asks for
    // the header alone learns how much to allocate next. A 12-byte answer with a 2-byte field at 0
    // says 10; a 16-byte one with the field at 2 says 12.
    putBe(&data[at], long(data.size() - at) - bytes, bytes);
    return give(data, buffer, length);
}

}  // namespace

// Runs one command block: a pending unit attention is dealt with first, then the opcode picks the
// case. A result returned with its sense untouched is a success. Where a command block has an
// allocation length, the answer is cut to the smaller of that and the caller's length.
Drive::Result Drive::packetLocked(const unsigned char *cdb, unsigned char *buffer,
                                  unsigned int length, bool toDevice)
{
    (void)toDevice;
    Result result;
    const int opcode = cdb[0];

    // Commands that report without clearing a unit attention.
    const bool passesAttention =
        opcode == 0x12 || opcode == 0x03 || opcode == 0x4a || opcode == 0x46;
    // The attention is reported once, in place of running the command, and cleared, so the
    // caller's retry goes through. TEST UNIT READY after a disc change therefore fails with
    // kMediumChanged the first time and gives the real state the second.
    if (m_unitAttention && !passesAttention) {
        m_unitAttention = false;
        result.sense = kMediumChanged;
        return result;
    }

    // Puts the medium's state in the result and says whether it is usable. On false the case can
    // return the result as it stands, because the sense to report is already in it.
    auto needMedium = [&]() {
        result.sense = mediumStateLocked();
        return result.sense.ok();
    };

    switch (opcode) {
    case 0x00:  // TEST UNIT READY
        // The state is itself the answer here, so the returned bool is not needed.
        needMedium();
        return result;

    case 0x03: {  // REQUEST SENSE
        // The sense travels as data and the command itself succeeds, so result.sense is left
        // alone. A pending attention outranks the medium's state, and is cleared here because this
        // opcode passed the check above without clearing it.
        Sense current = mediumStateLocked();
        if (m_unitAttention) {
            current = kMediumChanged;
            m_unitAttention = false;
        }
        std::vector<unsigned char> data(18);
        fillSense(data.data(), data.size(), current);
        // The allocation length of this command is the single byte 4: with a caller's length of 64
        // and cdb[4] of 8, 8 of the 18 bytes are given.
        result.transferred = give(data, buffer, std::min<unsigned>(length, cdb[4]));
        return result;
    }

    case 0x12: {  // INQUIRY
        // The low bit asks for a vital product data page instead of the standard answer, and this
        // drive has none to give.
        if (cdb[1] & 0x01) {
            result.sense = kInvalidField;
            return result;
        }
        // Filled with spaces because the text fields are space-padded; the binary bytes at the
        // front are then set one by one, zeros included.
        std::vector<unsigned char> data(36, ' ');
        data[0] = 0x05;  // CD/DVD device
        data[1] = 0x80;  // removable
        data[2] = 0x00;
        data[3] = 0x32;
        // The additional length counts what follows this byte: 36 - 5 = 31. It has to change with
        // the size of the answer.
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
        // Either of the two low bits locks the tray. The lock is enforced in startStopLocked,
        // which refuses an eject while it is set, and shown in the capabilities page of
        // modeSenseLocked.
        m_prevent = (cdb[4] & 0x03) != 0;
        return result;

    case 0x25: {  // READ CAPACITY
        if (!needMedium())
            return result;
        std::vector<unsigned char> data(8);
        // READ CAPACITY gives the last address, not the number of sectors: a lead-out at 1000 is
        // reported as 999.
        putBe(&data[0], m_disc.leadout - 1, 4);
        putBe(&data[4], kDataSectorBytes, 4);
        result.transferred = give(data, buffer, length);
        return result;
    }

    case 0x28:    // READ(10)
    case 0xa8: {  // READ(12)
        if (!needMedium())
            return result;
        // Reading data ends an audio play, as there is one head; stopPlayLocked notes the position
        // the play had reached before dropping it.
        stopPlayLocked();
        const long lba = be(cdb + 2, 4);
        // The two forms differ in where the count lies and how wide it is: 2 bytes at 7 for
        // READ(10), 4 bytes at 6 for READ(12).
        const long count = opcode == 0x28 ? be(cdb + 7, 2) : be(cdb + 6, 4);
        // A block length set through modeSelectLocked changes what a plain READ returns, so the
        // same command can give user data or raw sectors.
        if (m_blockLength == kRawSectorBytes) {
            // Whole sectors, as READ CD gives them with every field.
            unsigned char raw[12] = {0xbe};
            // readCdLocked takes its field selection from a command block, so one is made up for
            // it; the address and count are passed as arguments and need not be written into it.
            raw[9] = 0xf8;
            return readCdLocked(raw, lba, count, buffer, length);
        }
        return readDataLocked(lba, count, buffer, length);
    }

    case 0xbe: {  // READ CD
        if (!needMedium())
            return result;
        stopPlayLocked();
        // READ CD may address the area before LBA 0, so the four bytes are taken as a signed
        // number: 0xffffff6a is -150 and not 4294967146.
        const long lba = static_cast<std::int32_t>(be(cdb + 2, 4));
        return readCdLocked(cdb, lba, be(cdb + 6, 3), buffer, length);
    }

    case 0xb9: {  // READ CD MSF
        if (!needMedium())
            return result;
        stopPlayLocked();
        const long start = msfToLba(cdb[3], cdb[4], cdb[5]);
        const long end = msfToLba(cdb[6], cdb[7], cdb[8]);
        // The end address is exclusive, so the count is end - start. Equal addresses make a read
        // of zero sectors, which is passed on; a reversed pair would give a negative count and is
        // refused here.
        if (end < start) {
            result.sense = kInvalidField;
            return result;
        }
        return readCdLocked(cdb, start, end - start, buffer, length);
    }

    case 0x2b:  // SEEK(10)
        if (needMedium()) {
            // The play has to be stopped before the new position is stored: stopPlayLocked brings
            // m_lastLba up to date from the clock and would overwrite the target of the seek.
            stopPlayLocked();
            m_lastLba = be(cdb + 2, 4);
        }
        return result;

    case 0x45:    // PLAY AUDIO(10)
    case 0xa5:    // PLAY AUDIO(12)
    case 0x47: {  // PLAY AUDIO MSF
        if (!needMedium())
            return result;
        // Brings m_lastLba up to the present, since a play "from here" starts at it. Without this
        // it would start from wherever the position was last worked out.
        updatePlayLocked();
        // An address with every bit set means the current position: three 0xff bytes in the MSF
        // form, four in the others.
        const bool here = opcode == 0x47 ? (cdb[3] == 0xff && cdb[4] == 0xff && cdb[5] == 0xff)
                                         : be(cdb + 2, 4) == 0xffffffffL;
        const long from = here ? m_lastLba
            : opcode == 0x47   ? msfToLba(cdb[3], cdb[4], cdb[5])
                               : static_cast<std::int32_t>(be(cdb + 2, 4));
        // PLAY AUDIO MSF names an end address, while the other two give a length to add to the
        // start: from 1000 with a length of 75 ends at 1075. The end is exclusive in both.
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
        // START STOP UNIT can leave the spin-up pending, so a command that needs the disc turning
        // settles that before it answers.
        spinUpLocked();
        return readSubchannelLocked(cdb, buffer, length);

    case 0x43:
        if (!needMedium())
            return result;
        spinUpLocked();
        return readTocLocked(cdb, buffer, length);

    case 0x46:
        // No needMedium() here: the features are reported with or without a disc, and
        // configurationLocked marks those that depend on one as not current.
        return configurationLocked(cdb, buffer, length);

    case 0x4a:
        return eventStatusLocked(cdb, buffer, length);

    case 0x51: {  // READ DISC INFORMATION
        if (!needMedium())
            return result;
        // The low three bits choose the kind of information; the standard one, 0, is what this
        // drive answers.
        if ((cdb[1] & 0x07) != 0) {
            result.sense = kInvalidField;
            return result;
        }
        std::vector<unsigned char> data(34);
        // The length field leaves itself out: 34 - 2 = 32.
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
        // The same four bytes are an address when the type bits are 0 and a track number when they
        // are 1. Another type leaves track null, and so ends in the same refusal as a track that
        // is not found.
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
        // The subtraction needs track to point into m_disc.tracks itself; a lookup that returned a
        // copy would make the index meaningless.
        const auto index = std::size_t(track - m_disc.tracks.data());
        // A track runs up to the pregap of the next one, so a pregap counts with the track it
        // leads into. For a start of 0 and a next pregap at 900 the length is 900 and the last
        // address 899, though the next track may start at 1050.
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
        // Without a disc the medium's own sense is reported; with one, the command is refused
        // because of what the disc is.
        if (needMedium())
            result.sense = kIncompatibleMedium;
        return result;

    case 0xbb:  // SET CD SPEED: what the drive can, at most 40x
        // A request for the maximum, 0xffff, is stored as 7056. The value is shown again as the
        // current speed in the capabilities page.
        m_speed = int(std::min(be(cdb + 2, 2), 7056L));
        return result;

    case 0xbd: {  // MECHANISM STATUS
        // The medium is not checked, so the state of the tray can be asked for while it is open.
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

// Works out where a play has got to from the steady clock, as no thread or timer moves it. The
// state and position are therefore stale until this runs, and code that reads m_play or m_lastLba
// during a play calls it first.
void Drive::updatePlayLocked()
{
    if (m_play != Play::Playing)
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - m_playSince)
                             .count();
    // Multiplying before dividing keeps the parts of a second: 500 ms from 1000 is 1000 + 37. The
    // sum starts from m_playAt each time, not from the last result, so rounding does not add up
    // over many polls.
    const long at = m_playAt + long(elapsed * 75 / 1000);
    if (at >= m_playEnd) {
        m_play = Play::Completed;
        // m_playEnd is exclusive, so the head is left on the last frame played, one before it.
        m_lastLba = m_playEnd - 1;
    } else {
        m_lastLba = at;
    }
}

// Starts a play of the frames from `from` up to but not including `to`. The checks come before a
// change of state, so a refused request leaves a play in progress as it was.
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
    // The start may lie in the kMsfOffset frames before LBA 0, which MSF addresses can reach. The
    // end may equal the lead-out because it is exclusive.
    if (from < -kMsfOffset || to > m_disc.leadout) {
        result.sense = kOutOfRange;
        return result;
    }
    // Refuses a range that touches a data track, pregap included. Both ranges are half open: for a
    // data track from 0 and a next pregap at 5000, a play from 5000 is allowed and one from 4990
    // is not.
    for (std::size_t i = 0; i < m_disc.tracks.size(); ++i) {
        const DiscTrack &track = m_disc.tracks[i];
        const long end =
            i + 1 < m_disc.tracks.size() ? m_disc.tracks[i + 1].pregapStart : m_disc.leadout;
        if (track.data && track.pregapStart < to && from < end) {
            result.sense = kIllegalMode;
            // The sense carries the first sector that cannot be played: 4990 when the play starts
            // inside the data track, or the data track's pregap start when the play would run into
            // it from audio.
            result.sense.info = std::max(from, track.pregapStart);
            return result;
        }
    }
    // Spun up before the clock is read below, so that time spent here does not count as played.
    spinUpLocked();
    m_play = Play::Playing;
    // m_playAt and m_playSince belong together: the first is where the head was at the moment the
    // second holds. Changing one without the other makes updatePlayLocked jump.
    m_playAt = from;
    m_playEnd = to;
    m_playSince = std::chrono::steady_clock::now();
    m_lastLba = from;
    return result;
}

Drive::Result Drive::pauseResumeLocked(bool resume)
{
    Result result;
    // Settles the position first. A pause then freezes m_lastLba at the present frame, and a play
    // that has meanwhile run out counts as completed and not as playing.
    updatePlayLocked();
    if (resume && m_play == Play::Paused) {
        m_play = Play::Playing;
        // The clock restarts at the paused position, so the time spent paused is not played: a
        // pause at 1150 lasting a minute goes on from 1150, not from 5650.
        m_playAt = m_lastLba;
        m_playSince = std::chrono::steady_clock::now();
    } else if (!resume && m_play == Play::Playing) {
        m_play = Play::Paused;
    } else if (m_play != (resume ? Play::Playing : Play::Paused)) {
        // Reached when there is no play, or it has completed. Pausing a paused play or resuming a
        // running one falls through both tests above and this one, and succeeds with no change.
        result.sense = kSequenceError;
    }
    return result;
}

void Drive::stopPlayLocked()
{
    // The position is worked out while the state is still Playing, as updatePlayLocked does
    // nothing afterwards. m_lastLba so keeps the stopping place for a later sub-channel read or a
    // play from the current position.
    updatePlayLocked();
    m_play = Play::None;
}

Drive::Result Drive::startStopLocked(const unsigned char *cdb)
{
    Result result;
    // Two bits make four cases: without load/eject they stop or start the spindle; with it, start
    // 0 ejects and start 1 loads.
    const bool loadEject = cdb[4] & 0x02;
    const bool start = cdb[4] & 0x01;
    if (!loadEject) {
        // The spindle alone: stopping it ends a play, and the next access
        // spins the disc up again.
        if (!start) {
            stopPlayLocked();
            // The pending flag follows whether there is a readable disc, so an empty drive has no
            // later spin-up to do.
            m_spinUpPending = readableLocked();
        } else if (readableLocked()) {
            spinUpLocked();
        }
        return result;
    }
    // The lock holds against an eject but not against closing the tray.
    if (!start && m_prevent) {
        result.sense = kRemovalPrevented;
        return result;
    }
    trayLocked(!start);
    // Cleared after the tray has moved, so that neither an older attention nor one raised by the
    // move refuses the command that follows a load.
    if (start)
        m_unitAttention = false;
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
    // A 4-byte header to which the formats append. Bytes 2 and 3 are set by the format and the
    // length in bytes 0 and 1 last, by giveCounted, when the size is known.
    std::vector<unsigned char> data(4);

    // Appends one 8-byte entry; a null track stands for the lead-out, which has no control bits of
    // its own and borrows those of the last track.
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
        // The starting track may be the lead-out's own number, which gives the lead-out entry
        // alone. Other numbers past the last track are refused.
        if (number > m_disc.lastTrack() && number != kLeadoutTrack) {
            result.sense = kInvalidField;
            return result;
        }
        data[2] = static_cast<unsigned char>(m_disc.firstTrack());
        data[3] = static_cast<unsigned char>(m_disc.lastTrack());
        if (number != kLeadoutTrack) {
            // Starting from 0 or the first track lists them all. On a disc of tracks 1 to 3,
            // starting at 2 gives tracks 2 and 3 and the lead-out: 4 + 3 * 8 = 28 bytes, with 26
            // in the length field.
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
        // In this format the header's two numbers are sessions, not tracks as in format 0.
        data[2] = 1;
        data[3] = static_cast<unsigned char>(m_disc.sessionCount());
        for (int session = 1; session <= m_disc.sessionCount(); ++session) {
            std::vector<const DiscTrack *> tracks;
            for (const DiscTrack &track : m_disc.tracks) {
                if (track.session == session)
                    tracks.push_back(&track);
            }
            // tracks.back() points into m_disc.tracks, so [1] is the next track on the disc, the
            // first of the following session. This needs the tracks to be stored in session order
            // and each session to have at least one; the last session ends at the lead-out
            // instead.
            const long end =
                session < m_disc.sessionCount() ? tracks.back()[1].pregapStart : m_disc.leadout;
            // Appends one 11-byte raw TOC entry. The last three bytes are usually an address in
            // MSF, but a pmin of 0 or more replaces it with two plain numbers and a zero, for the
            // entries whose fields are not an address.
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
            // Three entries come before the tracks of each session: 0xa0 holds the first track
            // number and the disc type, 0xa1 the last track number, and 0xa2 the address where the
            // session's lead-out begins.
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
            // The text packs go behind the 4-byte header already in data, so cdText must hold the
            // packs without a header of their own.
            data.insert(data.end(), m_disc.cdText.begin(), m_disc.cdText.end());
            break;
        }
        [[fallthrough]];
    default:
        // No PMA or ATIP on a pressed disc, nor CD-TEXT on one without text.
        result.sense = kInvalidField;
        return result;
    }
    result.transferred = giveCounted(data, 0, 2, buffer, allocation);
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
    // The format matters only when Q data is asked for; otherwise the 4-byte header with the audio
    // status is the whole answer. The track check for format 3 is also what lets the ISRC branch
    // below use its pointer without testing it.
    if (subQ && (format < 1 || format > 3 || (format == 3 && !m_disc.trackNumbered(cdb[6])))) {
        result.sense = kInvalidField;
        return result;
    }
    // Run before the state is looked at, so that a play whose time is up is reported as completed,
    // and the position below is the present one.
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
        // Takes the last track whose pregap starts at or before the head, which relies on the
        // tracks being in ascending order. If the head lies before the first pregap, track stays
        // null and the first track's number is given with a relative address of 0.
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
        // Negative inside a pregap. With the head at 1000 and the track starting at 1050 it is
        // -50, sent signed in the LBA form and as its magnitude, 0:00:50, in MSF.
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
        // Bytes 5 to 17 have room for 13 characters. An empty or longer code leaves the valid bit
        // and the field at zero, which reads as a disc without one.
        if (!code->empty() && code->size() <= 13) {
            d[4] = 0x80;
            std::memcpy(&d[5], code->data(), code->size());
        }
        data.insert(data.end(), d.begin(), d.end());
    }
    // The length field sits at byte 2 here, after the status: the header alone gives 0, and the
    // position block 12.
    result.transferred = giveCounted(data, 2, 2, buffer, allocation);
    return result;
}

Drive::Result Drive::modeSenseLocked(const unsigned char *cdb, unsigned char *buffer,
                                     unsigned int length)
{
    Result result;
    const bool six = cdb[0] == 0x1a;
    // The top two bits choose which values are wanted: 1 asks for a mask of the bits that can be
    // changed, 3 for saved values, which this drive does not keep. The rest get the current
    // settings.
    const int control = cdb[2] >> 6;
    const int page = cdb[2] & 0x3f;
    if (control == 3) {
        result.sense = kSavingUnsupported;
        return result;
    }
    const bool changeable = control == 1;
    std::vector<unsigned char> pages;

    // Each page builder appends to pages. The second byte of a page is its length without the two
    // leading bytes, here 12 - 2 = 10.
    auto errorRecovery = [&]() {
        unsigned char p[12] = {0x01, 10};
        if (!changeable)
            p[3] = 5;  // read retry count
        pages.insert(pages.end(), p, p + sizeof p);
    };
    auto audioControl = [&]() {
        unsigned char p[16] = {0x0e, 14};
        for (int port = 0; port < 4; ++port) {
            // Four ports of two bytes each, channel then volume, from byte 8 to byte 15. The masks
            // agree with modeSelectLocked, which keeps the low four bits of the channel and the
            // whole volume byte.
            p[8 + 2 * port] = changeable ? 0x0f : m_portChannel[port];
            p[9 + 2 * port] = changeable ? 0xff : m_volume[port];
        }
        if (!changeable)
            p[2] = 0x04;  // immediate
        pages.insert(pages.end(), p, p + sizeof p);
    };
    auto capabilities = [&]() {
        unsigned char p[30] = {0x2a, 28};
        // As a mask the page stays zero, since nothing in it can be set; modeSelectLocked accepts
        // the page and passes over it.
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
            // The speed set by SET CD SPEED, or the maximum when none was set: 1411 is reported as
            // 1411, and 0 as 7056.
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
        // One byte that leaves itself out: header, block descriptor and audio page make 4 + 8 + 16
        // = 28 bytes and give 27. With all three pages it is 69, so the cap of 255 only guards
        // against pages added later.
        data[0] = static_cast<unsigned char>(std::min<std::size_t>(data.size() - 1, 255));
        result.transferred = give(data, buffer, std::min<unsigned>(length, cdb[4]));
        return result;
    }
    // The longer header has a 2-byte length at 0 and its block descriptor length in bytes 6 and 7,
    // left at zero. The audio page alone makes 8 + 16 = 24 bytes and a length of 22.
    data.assign(8, 0);
    data.insert(data.end(), pages.begin(), pages.end());
    result.transferred =
        giveCounted(data, 0, 2, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
    return result;
}

// Checks the whole parameter list against local copies and stores them at the end, so a list
// refused halfway leaves the drive's settings as they were.
Drive::Result Drive::modeSelectLocked(const unsigned char *cdb, const unsigned char *buffer,
                                      unsigned int length)
{
    Result result;
    const bool six = cdb[0] == 0x15;
    if (cdb[1] & 0x01) {  // save pages: none can be saved
        result.sense = kInvalidField;
        return result;
    }
    // A missing buffer counts as an empty list, and an empty list is accepted below with no
    // change.
    const unsigned int listLength =
        std::min<unsigned>(buffer ? length : 0, six ? cdb[4] : unsigned(be(cdb + 7, 2)));
    const unsigned int headerLength = six ? 4 : 8;
    if (listLength == 0)
        return result;
    if (listLength < headerLength) {
        result.sense = kInvalidParameter;
        return result;
    }
    // Read only after the header is known to be complete. The descriptor length is byte 3 of the
    // short header and bytes 6 and 7 of the long one.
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
        // The block length is the last three bytes of the 8-byte descriptor, at offsets 5 to 7;
        // the density is its first.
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
    // Two bytes are needed to learn a page's code and size, so the loop stops when fewer remain.
    while (at + 2 <= listLength) {
        const int code = buffer[at] & 0x3f;
        // The length byte leaves out the page's first two bytes: 14 means 16 bytes in all. Being
        // at least 2, the size also moves the loop forward each time.
        const unsigned int size = 2u + buffer[at + 1];
        if (at + size > listLength || (code != 0x01 && code != 0x0e && code != 0x2a)) {
            result.sense = kInvalidParameter;
            return result;
        }
        // Only the audio page has an effect. Port 3 reads up to byte 9 + 2 * 3 = 15, so a page
        // shorter than 16 bytes is passed over.
        if (code == 0x0e && size >= 16) {
            for (int port = 0; port < 4; ++port) {
                channel[port] = buffer[at + 8 + 2 * port] & 0x0f;
                volume[port] = buffer[at + 9 + 2 * port];
            }
        }
        at += size;
    }
    // From here nothing can fail, so the four settings change together.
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
    // 0, 1 and 2 are the kinds of request that feature() below tells apart; 3 has no meaning.
    if (rt == 3) {
        result.sense = kInvalidField;
        return result;
    }
    const bool cd = readableLocked();
    std::vector<unsigned char> data(8);
    putBe(&data[6], cd ? 0x0008 : 0x0000, 2);

    // Appends a feature if the request wants it: type 0 takes the codes from startFeature up, type
    // 1 those of them that are current, type 2 that code alone. The calls have to stay in
    // ascending order of code, as they fix the order of the answer.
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
    // The length field is 4 bytes wide. With a disc in and all features listed the answer is 8 +
    // 68 = 76 bytes and says 72; with no feature matching it is the header alone and says 4.
    result.transferred =
        giveCounted(data, 0, 4, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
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
    // Byte 4 is a mask of the event classes the caller wants. Media is the one class here, so a
    // request without its bit gets the header alone.
    if (cdb[4] & 0x10) {
        data[2] = 0x04;
        const unsigned char event[4] = {
            static_cast<unsigned char>(m_mediaEvent),
            static_cast<unsigned char>((m_trayOpen ? 0x01 : 0) | (readableLocked() ? 0x02 : 0)), 0,
            0};
        // An event is told once; the next poll finds 0 there, while the tray and medium bits
        // beside it are worked out afresh each time.
        m_mediaEvent = 0;
        data.insert(data.end(), event, event + 4);
    } else {
        data[2] = 0x80;  // no event available
    }
    result.transferred =
        giveCounted(data, 0, 2, buffer, std::min<unsigned>(length, unsigned(be(cdb + 7, 2))));
    return result;
}

}  // namespace fakedrive
