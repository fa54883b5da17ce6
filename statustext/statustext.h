// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The texts of the status lines and of the track list, built from packed time
// values (byte 0 the lowest). Qt Core only: the player window and the probe
// tool both make their lines with statusLines() and trackList() below, from
// whatever gives the readings (the media player component, or a device), so
// that a tool prints exactly what the window shows.

#include <QString>

namespace statustext {

// "Durée totale du CD : %2d:%2d:%2d - Nb de pistes : %2d", length in MSF.
QString infoLine(quint32 length, quint32 trackCount);
// "Piste en cours : " and the track of a TMSF position.
QString trackLine(quint32 position);
// "Durée : %2d:%2d/%2d:%2d", the time into the track against its MSF length.
QString timeLine(quint32 position, quint32 trackLength);
// "Piste n°%d - durée : %2d:%2d".
QString trackListLine(int track, quint32 trackLength);

// The numbers of the tracks the list shows, first to last inclusive. A disc
// need not start at track 1, and an audio disc numbers its tracks 1 to 99, so
// readings outside that (a refused reading, a negative value, last before
// first) give no tracks: first > last.
struct TrackRange
{
    int first = 1;
    int last = 0;
    int count() const { return last >= first ? last - first + 1 : 0; }
};
TrackRange sensibleTracks(quint32 firstReading, quint32 lastReading);

// The three status lines, top to bottom.
struct StatusLines
{
    QString info;
    QString track;
    QString time;
};

// Reads the disc's length, the position, the length of the position's track
// and the track count from `player`, in that order, and makes the status
// lines of them. A reading that throws leaves no line made.
template<typename Player>
StatusLines statusLines(Player &player)
{
    const quint32 length = player.length();
    const quint32 position = player.position();
    const quint32 trackLength = player.trackLength(position & 0xff);
    return {infoLine(length, player.trackCount()), trackLine(position),
            timeLine(position, trackLength)};
}

// Reads the first and last track numbers from `player` and hands the tracks
// they give to begin(range); then, track after track, reads its length and
// hands its line to addLine(track, line). A reading or an addLine() that
// throws stops the list there, with the lines before it given.
template<typename Player, typename Begin, typename AddLine>
void trackList(Player &player, Begin begin, AddLine addLine)
{
    const quint32 first = player.firstTrack();
    const TrackRange tracks = sensibleTracks(first, player.lastTrack());
    begin(tracks);
    for (int track = tracks.first; track <= tracks.last; ++track)
        addLine(track, trackListLine(track, player.trackLength(quint32(track))));
}

}  // namespace statustext
