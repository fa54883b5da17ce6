// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where a packed time value points on a disc, and what the device's readings
// answer, worked out from the table of contents alone: no drive, no lock, no
// state. The device calls these with its cached table of contents; every
// table given here holds at least one track.

#include "cddevice.h"
#include "discsource.h"
#include "packedtime.h"

#include <optional>

namespace cdaudio {

// A run of sectors, start included, end excluded.
struct SectorRange
{
    int start = 0;
    int end = 0;
    bool operator==(const SectorRange &other) const = default;
};

// MSF addresses count the two-second lead-in before sector 0.
constexpr int MsfLeadIn = 2 * FramesPerSecond;

// The whole disc, from its first track to the lead-out, in MSF.
quint32 discLength(const Toc &toc);
// The track with that number in MSF, or 0 when the disc has no such track.
quint32 trackLength(const Toc &toc, quint32 track);
// The sector as a position in the given format: in TMSF the track holding it
// and the time into that track (a sector before the first track counts as
// the first track's).
quint32 positionAt(const Toc &toc, int lsn, CdDevice::TimeFormat format);

// The sector a position names, or why it names none. In TMSF, 0 is the start
// of the disc and a track of data refuses with DataTrack; a byte out of its
// range (60 seconds, 75 frames) or a place at or past the lead-out is
// OutOfRange.
struct Target
{
    Result result = Result::Ok;
    int lsn = 0;
};
Target targetOf(const Toc &toc, quint32 value, CdDevice::TimeFormat format);

// What a play from `from` runs through: the audio tracks that follow one
// another from there, stopping before a data track (which holds no sound and
// on an enhanced disc begins a second session). A start on a data track
// moves to the next audio track, one before the first track to the disc's
// start. Nothing when no audio is left.
std::optional<SectorRange> audioRange(const Toc &toc, int from);

}  // namespace cdaudio
