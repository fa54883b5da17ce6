// SPDX-License-Identifier: GPL-3.0-or-later
#include "addressing.h"

#include <algorithm>

namespace cdaudio {

// Looks a track up by its number on the disc and gives its place in the table, or -1 when no track
// bears it.
int Toc::indexOf(int number) const
{
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].number == number)
            return int(i);
    }
    return -1;
}

int Toc::indexAt(int lsn) const
{
    // Relies on the tracks being in ascending order of start. A sector before the first track
    // gives -1; one past the lead-out still gives the last track, so callers check that bound
    // themselves.
    int found = -1;
    for (std::size_t i = 0; i < tracks.size() && tracks[i].start <= lsn; ++i)
        found = int(i);
    return found;
}

int Toc::trackEnd(int index) const
{
    return std::size_t(index + 1) < tracks.size() ? tracks[std::size_t(index) + 1].start : leadout;
}

quint32 discLength(const Toc &toc)
{
    return msfFromSectors(toc.leadout - toc.tracks.front().start);
}

quint32 trackLength(const Toc &toc, quint32 track)
{
    // Tested while still unsigned, before the value is narrowed to int for the lookup.
    if (track > MaxTrackNumber)
        return 0;
    const int index = toc.indexOf(int(track));
    if (index < 0)
        return 0;
    return msfFromSectors(toc.trackEnd(index) - toc.tracks[std::size_t(index)].start);
}

quint32 positionAt(const Toc &toc, int lsn, CdDevice::TimeFormat format)
{
    if (format == CdDevice::TimeFormat::Msf)
        return msfFromSectors(lsn + MsfLeadIn);
    const int index = std::max(0, toc.indexAt(lsn));
    const TrackInfo &track = toc.tracks[std::size_t(index)];
    return tmsfFromSectors(track.number, lsn - track.start);
}

Target targetOf(const Toc &toc, quint32 value, CdDevice::TimeFormat format)
{
    if (format == CdDevice::TimeFormat::Msf) {
        // With 75 frames a second, 00:02:00 is 150 sectors, less the lead-in of 150: sector 0.
        const qint64 target = sectorsFromMsf(value) - MsfLeadIn;
        if (byteOf(value, 1) >= 60 || byteOf(value, 2) >= FramesPerSecond
            || target < toc.tracks.front().start || target >= toc.leadout)
            return {Result::OutOfRange};
        return {Result::Ok, int(target)};
    }
    // TMSF 0 names track 0, which no disc has: it is taken as the start of the disc.
    if (value == 0)
        return {Result::Ok, toc.tracks.front().start};
    const int index = toc.indexOf(byteOf(value, 0));
    if (index < 0 || byteOf(value, 2) >= 60 || byteOf(value, 3) >= FramesPerSecond)
        return {Result::OutOfRange};
    const TrackInfo &track = toc.tracks[std::size_t(index)];
    if (!track.audio)
        return {Result::DataTrack};
    // Only the lead-out bounds the time, not the track's own end. In a track starting at 1000 with
    // the next at 2000, an offset of 20 seconds (1500 sectors) gives 2500, inside a later track.
    const qint64 target = track.start + sectorsFromTmsfOffset(value);
    if (target >= toc.leadout)
        return {Result::OutOfRange};
    return {Result::Ok, int(target)};
}

std::optional<SectorRange> audioRange(const Toc &toc, int from)
{
    int index = toc.indexAt(from);
    if (index < 0) {
        index = 0;
        from = toc.tracks.front().start;
    }
    const auto &tracks = toc.tracks;
    // Moves the start only when a data track is skipped, so a start in the middle of an audio
    // track is kept.
    while (std::size_t(index) < tracks.size() && !tracks[std::size_t(index)].audio) {
        ++index;
        if (std::size_t(index) < tracks.size())
            from = tracks[std::size_t(index)].start;
    }
    if (std::size_t(index) >= tracks.size() || from >= toc.leadout)
        return std::nullopt;
    // With audio tracks at 0 and 1000 and data at 2000, a start at 500 gives 500 to 2000.
    std::size_t last = std::size_t(index);
    while (last + 1 < tracks.size() && tracks[last + 1].audio)
        ++last;
    const int end = toc.trackEnd(int(last));
    if (from >= end)
        return std::nullopt;
    return SectorRange{from, end};
}

}  // namespace cdaudio
