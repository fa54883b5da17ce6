// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the two readers of libcdio share: the device on a drive
// (cdiosource.cpp) and the image helper checking a toc or an nrg against
// libcdio's reading (tools/imagescan). The device opens libcdio at its first
// drive and calls it through a table of pointers, the helper links it; so
// each piece here takes `calls`, a function giving a table whose members are
// named after libcdio's functions. The helper's is linkedLibcdio().
// Plain C++ with libcdio's headers: the helper has no Qt.

#include "cdformat.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>

#include <memory>
#include <optional>
#include <vector>

namespace cdaudio::cdio {

// The functions called here, which any table given as `calls` must hold.
#define TRAMELO_CDIO_SHARED_FUNCTIONS(X) \
    X(cdio_destroy) \
    X(cdio_get_first_track_num) \
    X(cdio_get_num_tracks) \
    X(cdio_get_track_format) \
    X(cdio_get_track_lsn)

#define TRAMELO_CDIO_LINKED(name) decltype(&::name) name = &::name;

// libcdio as a program that links it calls it.
struct LinkedLibcdio
{
    TRAMELO_CDIO_SHARED_FUNCTIONS(TRAMELO_CDIO_LINKED)
};

inline const LinkedLibcdio &linkedLibcdio()
{
    static const LinkedLibcdio calls;
    return calls;
}

// libcdio reports through a process-wide log handler; its lines are English
// and meant for developers, so they are kept away from the user's terminal.
inline void quietLog(cdio_log_level_t, const char *) {}

template<auto calls>
struct Deleter
{
    void operator()(CdIo_t *cdio) const { calls().cdio_destroy(cdio); }
};
template<auto calls>
using Handle = std::unique_ptr<CdIo_t, Deleter<calls>>;

struct Track
{
    int number = 0;
    bool audio = true;
    int start = 0;  // LSN
};

struct Toc
{
    std::vector<Track> tracks;
    int leadout = 0;
};

// The table of contents as libcdio reports it, or nothing when it reports
// no track, more than a disc holds, or an invalid place. How far to trust
// the rest is the caller's.
template<auto calls>
std::optional<Toc> tocOf(CdIo_t *cdio)
{
    const auto &lib = calls();
    const track_t first = lib.cdio_get_first_track_num(cdio);
    const track_t count = lib.cdio_get_num_tracks(cdio);
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0
        || count > MaxTrackNumber)
        return std::nullopt;
    Toc toc;
    for (int i = 0; i < count; ++i) {
        const track_t number = track_t(first + i);
        const lsn_t start = lib.cdio_get_track_lsn(cdio, number);
        if (start == CDIO_INVALID_LSN)
            return std::nullopt;
        toc.tracks.push_back(
            {number, lib.cdio_get_track_format(cdio, number) == TRACK_FORMAT_AUDIO, start});
    }
    toc.leadout = lib.cdio_get_track_lsn(cdio, CDIO_CDROM_LEADOUT_TRACK);
    if (toc.leadout == CDIO_INVALID_LSN)
        return std::nullopt;
    return toc;
}

}  // namespace cdaudio::cdio
