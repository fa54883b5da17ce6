// SPDX-License-Identifier: GPL-3.0-or-later
#include "statustext.h"

#include "cdaudio/packedtime.h"

namespace statustext {

using cdaudio::byteOf;

// Builds the French status and track-list texts from packed time values, picking each number out
// of its byte, and turns two raw track readings into a range a loop can run over.
QString infoLine(quint32 length, quint32 trackCount)
{
    return QString::asprintf("Durée totale du CD : %2d:%2d:%2d - Nb de pistes : %2d",
                             byteOf(length, 0), byteOf(length, 1), byteOf(length, 2),
                             int(trackCount));
}

QString trackLine(quint32 position)
{
    return QString::asprintf("Piste en cours : %d", byteOf(position, 0));
}

QString timeLine(quint32 position, quint32 trackLength)
{
    // A TMSF position holds the track in byte 0, so its minutes start at byte 1; the track's MSF
    // length has them in byte 0.
    return QString::asprintf("Durée : %2d:%2d/%2d:%2d", byteOf(position, 1), byteOf(position, 2),
                             byteOf(trackLength, 0), byteOf(trackLength, 1));
}

QString trackListLine(int track, quint32 trackLength)
{
    return QString::asprintf("Piste n°%d - durée : %2d:%2d", track, byteOf(trackLength, 0),
                             byteOf(trackLength, 1));
}

TrackRange sensibleTracks(quint32 firstReading, quint32 lastReading)
{
    // The readings are unsigned, so a negative one arrives as a huge number and fails the upper
    // limit or the order test.
    if (firstReading < 1 || lastReading > cdaudio::MaxTrackNumber || lastReading < firstReading)
        return {};
    return {int(firstReading), int(lastReading)};
}

}  // namespace statustext
