// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Packed time values: the device reports and takes positions and lengths as
// 32-bit values, one field per byte, byte 0 the lowest.
//   TMSF: byte 0 track, byte 1 minutes, byte 2 seconds, byte 3 frames
//   MSF:  byte 0 minutes, byte 1 seconds, byte 2 frames, byte 3 zero
// A frame is a CD sector, 1/75 s of audio.

#include "cdformat.h"

#include <QtGlobal>

namespace cdaudio {

constexpr quint8 byteOf(quint32 value, int index)
{
    return quint8((value >> (8 * index)) & 0xff);
}

constexpr quint32 packBytes(int b0, int b1, int b2, int b3)
{
    return quint32(b0 & 0xff) | quint32(b1 & 0xff) << 8 | quint32(b2 & 0xff) << 16
        | quint32(b3 & 0xff) << 24;
}

constexpr quint32 packMsf(int minutes, int seconds, int frames)
{
    return packBytes(minutes, seconds, frames, 0);
}

constexpr quint32 packTmsf(int track, int minutes, int seconds, int frames)
{
    return packBytes(track, minutes, seconds, frames);
}

// A duration in sectors as MSF. Minutes saturate at 255, which no CD reaches.
constexpr quint32 msfFromSectors(qint64 sectors)
{
    if (sectors < 0)
        sectors = 0;
    const qint64 minutes = sectors / (60 * FramesPerSecond);
    const int seconds = int(sectors / FramesPerSecond % 60);
    const int frames = int(sectors % FramesPerSecond);
    return packMsf(int(qMin<qint64>(minutes, 255)), seconds, frames);
}

constexpr qint64 sectorsFromMsf(quint32 msf)
{
    return (qint64(byteOf(msf, 0)) * 60 + byteOf(msf, 1)) * FramesPerSecond + byteOf(msf, 2);
}

// The offset part (minutes, seconds, frames) of a TMSF value, in sectors.
constexpr qint64 sectorsFromTmsfOffset(quint32 tmsf)
{
    return (qint64(byteOf(tmsf, 1)) * 60 + byteOf(tmsf, 2)) * FramesPerSecond + byteOf(tmsf, 3);
}

constexpr quint32 tmsfFromSectors(int track, qint64 sectorsIntoTrack)
{
    const quint32 msf = msfFromSectors(sectorsIntoTrack);
    return packTmsf(track, byteOf(msf, 0), byteOf(msf, 1), byteOf(msf, 2));
}

}  // namespace cdaudio
