// SPDX-License-Identifier: GPL-3.0-or-later
// libcdio's reading of a toc or an nrg, to compare with ours.

#include "cdaudio/cdiowrappers.h"
#include "scanparts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace cdaudio::image {

namespace {

using CdioHandle = cdio::Handle<cdio::linkedLibcdio>;

// The table of contents libcdio reads from the image.
std::optional<std::vector<LayoutTrack>> cdioTracks(CdIo_t *cdio, int *leadout)
{
    const std::optional<cdio::Toc> toc = cdio::tocOf<cdio::linkedLibcdio>(cdio);
    if (!toc)
        return std::nullopt;
    std::vector<LayoutTrack> tracks;
    for (const cdio::Track &track : toc->tracks)
        tracks.push_back({track.number, track.audio, track.start});
    *leadout = toc->leadout;
    return tracks;
}

// Reads one sector where the layout says it lies. The layout's relative
// paths are from `folder`, the caller's current folder when it scanned.
bool layoutSector(const Layout &layout, int folder, int lsn, char *dst)
{
    for (const Extent &extent : layout.extents) {
        if (lsn < extent.lsn || lsn >= extent.lsn + extent.sectors)
            continue;
        const int fd = ::openat(folder, layout.files[std::size_t(extent.file)].path.c_str(),
                                O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const std::int64_t at = extent.offset + std::int64_t(lsn - extent.lsn) * extent.sectorBytes;
        const bool ok = ::pread(fd, dst, BytesPerSector, off_t(at)) == BytesPerSector;
        ::close(fd);
        if (ok && extent.swap) {
            for (int i = 0; i + 1 < BytesPerSector; i += 2)
                std::swap(dst[i], dst[i + 1]);
        }
        return ok;
    }
    std::memset(dst, 0, BytesPerSector);
    return true;
}

}  // namespace

// With `ownStarts`, our starts are kept where libcdio's differ: libcdio 2.1
// places each track of a toc at the offset its FILE line reads from, which
// stacks the tracks of a toc of several files on top of each other.
ScanResult agreeWithCdio(const std::string &path, driver_id_t driver, ScanResult ours,
                         bool compareTracks, bool ownStarts)
{
    cdio_log_set_handler(cdio::quietLog);
    // libcdio finds the files a toc names from the current folder, and
    // opens them when it first reads: the sheet's folder is current until
    // it is done.
    struct FolderGuard
    {
        int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ~FolderGuard()
        {
            if (saved >= 0) {
                [[maybe_unused]] const int back = ::fchdir(saved);
                ::close(saved);
            }
        }
    } guard;
    const std::string folder = folderOf(path);
    if (!folder.empty() && (guard.saved < 0 || ::chdir(folder.c_str()) != 0))
        return failure(Failure::Unreadable);
    const std::string name = path.substr(folder.size());
    const int scannedFrom = folder.empty() ? AT_FDCWD : guard.saved;
    CdioHandle cdio(cdio_open_am(name.c_str(), driver, nullptr));
    if (!cdio)
        return failure(Failure::Unreadable);
    int leadout = 0;
    const auto tracks = cdioTracks(cdio.get(), &leadout);
    if (!tracks)
        return failure(Failure::Unreadable);
    Layout &layout = ours.layout;
    if (compareTracks) {
        // libcdio's lead-out of a toc counts the last file whole, whatever
        // its start: ours, checked against the file, is kept.
        if (tracks->size() != layout.tracks.size())
            return failure(Failure::Unreadable);
        for (std::size_t i = 0; i < tracks->size(); ++i) {
            const LayoutTrack &theirs = (*tracks)[i];
            const LayoutTrack &mine = layout.tracks[i];
            if (theirs.number != mine.number || theirs.audio != mine.audio
                || (!ownStarts && theirs.start != mine.start))
                return failure(Failure::Unreadable);
        }
    } else {
        // Taken as they are, so they must be places on a disc: a crafted
        // CUEX chunk gives libcdio tracks before the first sector.
        if (leadout < 0
            || std::any_of(tracks->begin(), tracks->end(),
                           [](const LayoutTrack &track) { return track.start < 0; }))
            return failure(Failure::Unreadable);
        layout.tracks = *tracks;
        layout.leadout = leadout;
    }
    std::vector<char> theirs(BytesPerSector);
    std::vector<char> mine(BytesPerSector);
    for (std::size_t i = 0; i < layout.tracks.size(); ++i) {
        const LayoutTrack &track = layout.tracks[i];
        if (!track.audio || track.start >= layout.leadout || (*tracks)[i].start != track.start)
            continue;
        if (cdio_read_audio_sectors(cdio.get(), theirs.data(), track.start, 1) != DRIVER_OP_SUCCESS
            || !layoutSector(layout, scannedFrom, track.start, mine.data()) || theirs != mine)
            return failure(Failure::Unreadable);
    }
    return ours;
}

}  // namespace cdaudio::image
