// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a disc says of itself beyond where its tracks lie: the texts of its
// CD-TEXT (the album's and each track's), its catalogue number, each
// track's ISRC and the control bits of its table of contents. Every source
// hands it over with the table of contents (see discsource.h); a source
// that has none of it leaves it empty, and a disc that names nothing is
// shown as it always was.

#include <QString>

namespace cdaudio {

struct DiscText
{
    QString title;
    QString performer;
    QString songwriter;
    QString composer;

    // The title and performer, as a line of the track list describes its
    // track: "Title — Performer", either alone, or nothing.
    QString titleAndPerformer() const
    {
        if (title.isEmpty() || performer.isEmpty())
            return title.isEmpty() ? performer : title;
        return title + QStringLiteral(" — ") + performer;
    }

    bool isEmpty() const
    {
        return title.isEmpty() && performer.isEmpty() && songwriter.isEmpty() && composer.isEmpty();
    }
    bool operator==(const DiscText &other) const = default;
};

// The control nibble of a track's table-of-contents entry.
struct TrackControl
{
    // Mastered with the 50/15 µs treble boost, which playback takes out.
    bool preEmphasis = false;
    bool copyPermitted = false;
    bool fourChannel = false;
    bool operator==(const TrackControl &other) const = default;
};

}  // namespace cdaudio
