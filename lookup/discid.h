// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The disc as MusicBrainz knows it: its disc id, a SHA-1 over the first and
// last audio track numbers, the lead-out and the 99 track offsets (sectors
// counted from the very start, 150 before LSN 0), in the web service's
// base64. Audio tracks only: an enhanced CD's data session comes last, and
// its audio then ends 11 400 sectors before the data track's start (the
// lead-out and lead-in between the sessions). A data track that comes
// first (a mixed-mode disc) stays in, as libdiscid keeps it.

#include "cdaudio/discsource.h"

#include <QString>

#include <optional>
#include <vector>

namespace lookup {

struct MusicBrainzToc
{
    int first = 0;
    int last = 0;
    int leadout = 0;           // absolute sectors
    std::vector<int> offsets;  // absolute sectors, first to last
    bool operator==(const MusicBrainzToc &) const = default;
};

// The gap between an enhanced CD's audio lead-out and its data track.
inline constexpr int SessionGap = 11400;

// Nothing for a disc with no audio track.
std::optional<MusicBrainzToc> musicBrainzToc(const cdaudio::Toc &toc);

// The 28-character disc id.
QString discId(const MusicBrainzToc &toc);

// The table of contents as the web service's toc= parameter spells it:
// "first last leadout offset…", space-separated.
QString tocParameter(const MusicBrainzToc &toc);

}  // namespace lookup
