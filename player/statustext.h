#pragma once

// The texts of the status lines and of the track list, built from packed time
// values (byte 0 the lowest). Qt Core only, so that tools can print exactly
// what the player window shows.

#include <QString>

#include <initializer_list>

namespace statustext {

// Fills `format` (UTF-8) with `values` in order: "%d" writes a value in
// decimal, "%2d" right-aligned in at least two characters, padded on the left
// with spaces and never cut. Any other character is copied as it is.
QString format(const char *format, std::initializer_list<int> values);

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

}  // namespace statustext
