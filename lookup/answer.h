// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the MusicBrainz web service answers for a disc (ws/2, JSON), read
// into the titles the player shows. The answer is untrusted input: it is
// read only as far as it has the expected shape, and each text it gives is
// kept only if it is fit to show (valid UTF-8, no control characters,
// bounded, as the disc's own CD-TEXT is checked).
//
// Choosing the release among those the answer lists, so that a disc always
// gets the same titles: only media that list this disc id (for a look-up
// by table of contents, any medium) and hold the disc's number of audio
// tracks; among them, the release whose barcode is the disc's catalogue
// number, then the one whose recordings carry most of the disc's ISRCs,
// then official releases, then the earliest date, then the release id.

#include "cdaudio/discsource.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace lookup {

// What the disc itself says, for the choice.
struct DiscFacts
{
    QString discId;
    int firstTrack = 1;   // the number of the disc's first audio track
    int audioTracks = 0;  // audio tracks up to the lead-out MusicBrainz sees
    QString catalogue;
    std::map<int, QString> isrcs;  // by track number
};

struct DiscTitles
{
    QString releaseId;
    int discNumber = 0;  // the medium's position in the release
    int discCount = 0;
    bool frontCover = false;                  // the Cover Art Archive has a front
    cdaudio::DiscText album;                  // the release's title and artist
    std::map<int, cdaudio::DiscText> tracks;  // by the disc's track number
    bool operator==(const DiscTitles &) const = default;
};

// An answer that parsed; titles is empty when no release fits the disc.
struct Answer
{
    std::optional<DiscTitles> titles;
};

// How far an answer is read: larger bodies are dropped unread.
inline constexpr qsizetype MaxAnswerBytes = 2 * 1024 * 1024;

// Nothing when the body is not an answer of the web service's shape (not
// JSON, not an object, releases that are not a list), which is then never
// stored; a JSON object with no usable release is an answer with no titles.
// `byToc` says the answer came from a look-up by table of contents.
std::optional<Answer> readAnswer(const QByteArray &body, const DiscFacts &disc, bool byToc = false);

}  // namespace lookup

namespace lookup {

// The titles put where the disc's own texts leave a field empty: CD-TEXT
// comes first.
void fillTitles(cdaudio::Toc &toc, const DiscTitles &titles);

}  // namespace lookup
