// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagescan.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>

namespace cdaudio::image {

namespace {

// Turns the path of a cue sheet, a toc or an nrg image into a ScanResult: a table of contents and
// the extents that say which bytes hold which sectors, or a failure. scanImage() picks the format
// by file name or, failing that, by content, and calls scanCue(), scanToc() or scanNrg(). A cue
// sheet is read by the code here alone, while tocs and nrgs are first held to a strict shape and
// then opened with libcdio through agreeWithCdio(), which changes the process's current folder
// while it runs. A result without a failure may still hold an impossible table of contents, left
// for checkLayout() to refuse.
constexpr int SectorBytes = 2352;
// A longer file comes back from readSmallFile() as if it could not be read. That does not hurt a
// large nrg, because scanNrg() opens the file itself and reads just its end.
constexpr std::size_t MaxSheetBytes = 1 << 20;
// A bound on the work, not the rule for a disc: a cue sheet of 120 tracks gets through the parser,
// and its table of contents is judged afterwards.
constexpr int MaxSheetTracks = 999;

// Given to libcdio as its log handler, so that what it has to say about a bad image is dropped.
void quietLog(cdio_log_level_t, const char *) {}

// Builds a refusal with an empty layout. The line is 0 where no line of a sheet is to blame, which
// is the case for every toc and nrg refusal.
ScanResult failure(Failure why, std::string detail = {}, int line = 0)
{
    ScanResult result;
    result.failure = why;
    result.detail = std::move(detail);
    result.line = line;
    return result;
}

// The size counts only when the failure is None; in a refusal it stays 0.
struct FileCheck
{
    Failure failure = Failure::None;
    std::int64_t size = 0;
};

// Only a regular file is ever opened; O_NONBLOCK keeps a FIFO that appears
// between stat and open from blocking.
FileCheck checkRegular(const std::string &path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
        return {Failure::MissingFile};
    if (!S_ISREG(info.st_mode))
        return {Failure::NotRegularFile};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {Failure::MissingFile};
    struct stat opened
    {
    };
    // The path may name something else by the time it is opened, so the type is asked again of the
    // descriptor itself. The size returned comes from this second look too, not from the first.
    const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    ::close(fd);
    if (!regular)
        return {Failure::NotRegularFile};
    return {Failure::None, std::int64_t(opened.st_size)};
}

// Reads a whole file of at most `max` bytes. A file that cannot be opened, is not regular or is
// larger gives nothing; an empty one gives an empty string, which callers must tell apart from
// that.
std::optional<std::string> readSmallFile(const std::string &path, std::size_t max)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info
    {
    };
    std::string data;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::size_t(info.st_size) <= max) {
        data.resize(std::size_t(info.st_size));
        std::size_t done = 0;
        // pread may return less than asked, so it is called until the size is reached. An end of
        // file or an error stops the loop, and the string is then cut to what really arrived.
        while (done < data.size()) {
            const ssize_t got = ::pread(fd, data.data() + done, data.size() - done, off_t(done));
            if (got <= 0)
                break;
            done += std::size_t(got);
        }
        data.resize(done);
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return data;
}

// Keeps the trailing slash, so that a name can be appended as it is: "/music/a.cue" gives
// "/music/". A path without a slash gives an empty string, which stands for the current folder.
std::string folderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A relative name is taken from the sheet's folder, not from the program's: "a.bin" in
// "/music/a.cue" becomes "/music/a.bin". An absolute name is kept.
std::string resolve(const std::string &sheet, const std::string &name)
{
    return !name.empty() && name[0] == '/' ? name : folderOf(sheet) + name;
}

// Only the text is lowered, so the suffix must be given in lower case or it cannot match.
bool endsWithNoCase(const std::string &text, std::string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i]))
            != suffix[i])
            return false;
    }
    return true;
}

std::string upper(std::string_view text)
{
    std::string out(text);
    // The cast matters: toupper() is undefined for the negative values that a plain char can hold
    // for bytes above 0x7F.
    for (char &c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Splits a line into words; a quoted word keeps its spaces. Nothing when a
// quote is left open.
std::optional<std::vector<std::string>> words(std::string_view line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        // A quote opens a quoted word only at the start of a word; in the middle of a bare word it
        // is an ordinary character. The quotes are dropped and "" gives an empty word, so callers
        // that need a name must check for that.
        if (line[i] == '"') {
            const std::size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            out.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            ++end;
        out.emplace_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// Digits only, at most `digits` of them; 18 digits always fit.
std::optional<std::int64_t> wideNumber(std::string_view text, std::size_t digits)
{
    // An empty text is no number, and neither is one with a sign or spaces. The length is tested
    // before any arithmetic, which is what keeps the multiplication below from overflowing.
    if (text.empty() || text.size() > digits || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The same, for numbers of at most 9 digits, which always fit an int.
std::optional<int> smallNumber(std::string_view text, std::size_t digits)
{
    // Capping the digits at 9 makes the narrowing to int below lossless: the largest value is
    // 999999999.
    const auto value = wideNumber(text, std::min<std::size_t>(digits, 9));
    return value ? std::optional<int>(int(*value)) : std::nullopt;
}

// mm:ss:ff as a sector count; minutes stop at 99, as on a disc.
std::optional<int> msf(std::string_view text)
{
    const std::size_t first = text.find(':');
    // When there is no first colon, npos is passed on, so the single test below covers a text with
    // no colon and one with a single colon. A third colon ends up in the frames and fails there as
    // a non-digit.
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const auto m = smallNumber(text.substr(0, first), 2);
    const auto s = smallNumber(text.substr(first + 1, second - first - 1), 2);
    const auto f = smallNumber(text.substr(second + 1), 2);
    if (!m || !s || !f || *s >= 60 || *f >= 75)
        return std::nullopt;
    // 75 frames make a second: 02:30:10 is (2 * 60 + 30) * 75 + 10 = 11260 sectors. The highest
    // value, 99:59:74, is 449999, far from overflowing.
    return (*m * 60 + *s) * 75 + *f;
}

// ---- cue sheets ---------------------------------------------------------

struct CueTrack
{
    int number = 0;
    int bytes = SectorBytes;
    bool audio = true;
    // Index positions are sectors from the start of the data file, not of the disc. -1 means the
    // sheet has not given the index, since 0 is a valid position.
    int index0 = -1;
    int index1 = -1;
    // The gaps are sectors that exist on the disc but not in the file, so they move the disc
    // position without using any bytes.
    int pregap = 0;
    int postgap = 0;
    // Where the TRACK line stood, so that a track found to lack its INDEX 01 only later is still
    // reported at its own line.
    int line = 0;
};

struct CueFile
{
    std::string path;
    bool swap = false;
    int line = 0;
    std::vector<CueTrack> tracks;
};

// Gives the bytes per sector in the file and whether the track is audio. The comparison is exact,
// so the caller passes the mode in upper case; a mode outside the table is refused.
std::optional<std::pair<int, bool>> cueMode(const std::string &mode)
{
    static const struct
    {
        const char *name;
        int bytes;
        bool audio;
    } modes[] = {{"AUDIO", 2352, true},       {"MODE1/2048", 2048, false},
                 {"MODE1/2352", 2352, false}, {"MODE2/2336", 2336, false},
                 {"MODE2/2352", 2352, false}, {"CDI/2336", 2336, false},
                 {"CDI/2352", 2352, false}};
    for (const auto &m : modes) {
        if (mode == m.name)
            return std::pair{m.bytes, m.audio};
    }
    return std::nullopt;
}

}  // namespace

ScanResult scanCue(const std::string &path, std::string_view text)
{
    // A UTF-8 byte order mark would otherwise stick to the first keyword and make it unknown.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    if (text.find('\0') != std::string_view::npos)
        return failure(Failure::Malformed, {}, 1);

    std::vector<CueFile> files;
    int trackCount = 0;
    int lineNumber = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Counted before blank lines are skipped, so the number matches what an editor shows.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto w = words(line);
        if (!w)
            return failure(Failure::Malformed, {}, lineNumber);
        if (w->empty())
            continue;
        const std::string keyword = upper((*w)[0]);
        // Looked up afresh for each line, because adding a track or a file may move the vectors'
        // contents. It is null right after a FILE line, so an INDEX there is refused instead of
        // going to the last track of the file before.
        CueTrack *track =
            files.empty() || files.back().tracks.empty() ? nullptr : &files.back().tracks.back();
        auto bad = [&] { return failure(Failure::Malformed, {}, lineNumber); };
        if (keyword == "FILE") {
            if (w->size() != 3 || (*w)[1].empty())
                return bad();
            const std::string type = upper((*w)[2]);
            if (type != "BINARY" && type != "MOTOROLA")
                return bad();
            files.push_back({resolve(path, (*w)[1]), type == "MOTOROLA", lineNumber, {}});
        } else if (keyword == "TRACK") {
            // The counter is last in the chain, so it moves only for a TRACK line that has the
            // right number of words and a file to belong to. It runs over all the files of the
            // sheet.
            if (files.empty() || w->size() != 3 || ++trackCount > MaxSheetTracks)
                return bad();
            const auto number = smallNumber((*w)[1], 3);
            const auto mode = cueMode(upper((*w)[2]));
            if (!number || !mode)
                return bad();
            // A track must have its INDEX 01 before the next one begins. The line reported is that
            // of the unfinished track, not the line being read.
            if (track && track->index1 < 0)
                return failure(Failure::Malformed, {}, track->line);
            files.back().tracks.push_back(
                {*number, mode->first, mode->second, -1, -1, 0, 0, lineNumber});
        } else if (keyword == "INDEX") {
            if (!track || w->size() != 3)
                return bad();
            const auto number = smallNumber((*w)[1], 2);
            const auto at = msf((*w)[2]);
            if (!number || !at)
                return bad();
            if (*number == 0) {
                // INDEX 00 may be given once, and only before INDEX 01.
                if (track->index0 >= 0 || track->index1 >= 0)
                    return bad();
                track->index0 = *at;
            } else if (*number == 1) {
                // INDEX 01 may fall on the same sector as INDEX 00, which leaves an empty pregap,
                // but not before it.
                if (track->index1 >= 0 || (track->index0 >= 0 && *at < track->index0))
                    return bad();
                track->index1 = *at;
            } else if (track->index1 < 0 || *at < track->index1) {
                return bad();
            }
        } else if (keyword == "PREGAP" || keyword == "POSTGAP") {
            const auto length = w->size() == 2 ? msf((*w)[1]) : std::nullopt;
            if (!track || !length)
                return bad();
            (keyword == "PREGAP" ? track->pregap : track->postgap) = *length;
        } else if (keyword == "REM" || keyword == "CATALOG" || keyword == "CDTEXTFILE"
                   || keyword == "PERFORMER" || keyword == "TITLE" || keyword == "SONGWRITER"
                   || keyword == "ISRC" || keyword == "FLAGS" || keyword == "COMPOSER"
                   || keyword == "ARRANGER" || keyword == "MESSAGE" || keyword == "GENRE"
                   || keyword == "DISC_ID" || keyword == "UPC_EAN") {
            // These lines do not affect where sectors lie, so their arguments are not looked at.
            // An open quote in one still refuses the sheet, since the line is split into words
            // before its keyword is known.
            continue;
        } else {
            return bad();
        }
    }
    // The last track of each file has no following TRACK line in that file to trigger the INDEX 01
    // check, so it is made here. A FILE with no track at all is refused as well. After this loop
    // every file has a track and every track an INDEX 01.
    for (const CueFile &file : files) {
        if (file.tracks.empty())
            return failure(Failure::Malformed, {}, file.line);
        if (file.tracks.back().index1 < 0)
            return failure(Failure::Malformed, {}, file.tracks.back().line);
    }

    ScanResult result;
    Layout &layout = result.layout;
    layout.kind = Kind::Cue;
    // The disc position, carried from file to file: the first sector of a file follows the last
    // sector or postgap of the one before.
    int cursor = 0;
    for (const CueFile &file : files) {
        const FileCheck check = checkRegular(file.path);
        if (check.failure != Failure::None)
            return failure(check.failure, file.path);
        const bool rawOnly = std::all_of(file.tracks.begin(), file.tracks.end(),
                                         [](const CueTrack &t) { return t.bytes == SectorBytes; });
        // Whole sectors can be demanded only when all tracks of the file use 2352 bytes. In a file
        // that mixes 2048 and 2352, the size need be a multiple of neither.
        if (rawOnly && (check.size == 0 || check.size % SectorBytes != 0))
            return failure(Failure::NotSectors, file.path);
        const int fileIndex = int(layout.files.size());
        layout.files.push_back(file.path);

        // Sector positions inside the file: a track owns its sectors from
        // its INDEX 00 (or 01) to the next track's; the first track of a
        // file owns those before it too.
        std::int64_t bytePos = 0;
        // bytePos and sectorPos name the same place in the file, in bytes and in sectors as the
        // sheet counts them. They are kept apart because the tracks of one file may differ in
        // bytes per sector.
        int sectorPos = 0;
        for (std::size_t i = 0; i < file.tracks.size(); ++i) {
            const CueTrack &t = file.tracks[i];
            const bool last = i + 1 == file.tracks.size();
            int sectors = 0;
            if (!last) {
                const CueTrack &next = file.tracks[i + 1];
                // Without an INDEX 00, the next track begins at its INDEX 01.
                const int nextPos = next.index0 >= 0 ? next.index0 : next.index1;
                if (next.index1 <= t.index1 || nextPos < t.index1) {
                    // Positions that go back: keep the starts as written so
                    // that the table of contents is refused for what it is.
                    layout.tracks.push_back({t.number, t.audio, cursor + t.index1 - sectorPos});
                    for (std::size_t j = i + 1; j < file.tracks.size(); ++j) {
                        const CueTrack &u = file.tracks[j];
                        layout.tracks.push_back({u.number, u.audio, cursor + u.index1 - sectorPos});
                    }
                    layout.extents.clear();
                    // The starts alone may still rise when only the next INDEX 00 goes back: INDEX
                    // 01 at 100, then INDEX 00 at 50 and INDEX 01 at 200, gives starts of 100 and
                    // 200. A lead-out of 1 lies before them, so this table cannot pass for a real
                    // one either.
                    layout.leadout = cursor + 1;
                    return result;
                }
                // Never negative, because the next track begins no earlier than this one's INDEX
                // 01. It can be 0 when both fall on sectorPos, and no extent is then written.
                sectors = nextPos - sectorPos;
            } else {
                // At least up to its INDEX 01, so that a start past the end
                // of the file shows as a truncated image.
                const std::int64_t rest = std::clamp<std::int64_t>((check.size - bytePos) / t.bytes,
                                                                   0, MaxDiscSectors + 1);
                sectors = std::max(int(rest), t.index1 - sectorPos + 1);
            }
            cursor += t.pregap;
            // With INDEX 01 of track 1 at 0 and track 2 at INDEX 00 1000 and INDEX 01 1150, track
            // 1 takes 1000 sectors and track 2 starts at 1000 + (1150 - 1000) = 1150. A PREGAP of
            // 150 on track 2 moves its data to 1150 and its start to 1300.
            const int start = cursor + (t.index1 - sectorPos);
            layout.tracks.push_back({t.number, t.audio, start});
            if (sectors > 0) {
                // The extent begins at the cursor, so it includes the pregap stored in the file.
                // Byte swapping is set for audio only, even when the whole file is declared
                // MOTOROLA.
                layout.extents.push_back(
                    {cursor, sectors, fileIndex, bytePos, t.bytes, t.audio, file.swap && t.audio});
            }
            cursor += sectors + t.postgap;
            // Uses this track's own sector size: 100 sectors of 2048 bytes put the next track at
            // byte 204800, where 2352 would give 235200.
            bytePos += std::int64_t(sectors) * t.bytes;
            sectorPos += sectors;
            // Stops before the positions can grow towards an int overflow. The result carries no
            // failure, but its lead-out is beyond the longest disc accepted.
            if (cursor > MaxDiscSectors) {
                layout.leadout = cursor;
                return result;
            }
        }
    }
    layout.leadout = cursor;
    return result;
}

namespace {

// ---- libcdio, for toc and nrg --------------------------------------------

struct CdioDeleter
{
    void operator()(CdIo_t *cdio) const { cdio_destroy(cdio); }
};
using CdioHandle = std::unique_ptr<CdIo_t, CdioDeleter>;

// The table of contents libcdio reads from the image.
std::optional<std::vector<LayoutTrack>> cdioTracks(CdIo_t *cdio, int *leadout)
{
    const track_t first = cdio_get_first_track_num(cdio);
    const track_t count = cdio_get_num_tracks(cdio);
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0 || count > 99)
        return std::nullopt;
    std::vector<LayoutTrack> tracks;
    for (int i = 0; i < count; ++i) {
        // Numbers run on from the first one libcdio reports, which need not be 1.
        const track_t number = track_t(first + i);
        const lsn_t start = cdio_get_track_lsn(cdio, number);
        if (start == CDIO_INVALID_LSN)
            return std::nullopt;
        tracks.push_back(
            {number, cdio_get_track_format(cdio, number) == TRACK_FORMAT_AUDIO, start});
    }
    *leadout = cdio_get_track_lsn(cdio, CDIO_CDROM_LEADOUT_TRACK);
    if (*leadout == CDIO_INVALID_LSN)
        return std::nullopt;
    return tracks;
}

// Reads one sector where the layout says it lies. The layout's relative
// paths are from `folder`, the caller's current folder when it scanned.
bool layoutSector(const Layout &layout, int folder, int lsn, char *dst)
{
    for (const Extent &extent : layout.extents) {
        if (lsn < extent.lsn || lsn >= extent.lsn + extent.sectors)
            continue;
        // openat() is needed because the current folder may be the sheet's by now, which would
        // make relative paths point elsewhere. An absolute path ignores `folder`.
        const int fd = ::openat(folder, layout.files[std::size_t(extent.file)].c_str(),
                                O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const std::int64_t at = extent.offset + std::int64_t(lsn - extent.lsn) * extent.sectorBytes;
        const bool ok = ::pread(fd, dst, SectorBytes, off_t(at)) == SectorBytes;
        ::close(fd);
        if (ok && extent.swap) {
            for (int i = 0; i + 1 < SectorBytes; i += 2)
                std::swap(dst[i], dst[i + 1]);
        }
        return ok;
    }
    // No extent holds this sector, so it is silence and counts as read.
    std::memset(dst, 0, SectorBytes);
    return true;
}

// Our reading of the image against libcdio's: the same tracks, and the
// same samples at the start of each audio track.
// With `ownStarts`, our starts are kept where libcdio's differ: libcdio 2.1
// places each track of a toc at the offset its FILE line reads from, which
// stacks the tracks of a toc of several files on top of each other.
ScanResult agreeWithCdio(const std::string &path, driver_id_t driver, ScanResult ours,
                         bool compareTracks, bool ownStarts = false)
{
    cdio_log_set_handler(quietLog);
    // libcdio finds the files a toc names from the current folder, and
    // opens them when it first reads: the sheet's folder is current until
    // it is done.
    struct FolderGuard
    {
        // Held as a descriptor, not a name, so the way back works even if the folder is renamed
        // meanwhile. It is -1 if the folder cannot be opened, which matters only when there is a
        // folder to change to.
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
    // The layout's relative paths belong to the folder that was current before the change. With no
    // change made, AT_FDCWD still means that folder.
    const int scannedFrom = folder.empty() ? AT_FDCWD : guard.saved;
    // Declared after the guard and so destroyed before it: libcdio closes the image while the
    // sheet's folder is still current.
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
    std::vector<char> theirs(SectorBytes);
    std::vector<char> mine(SectorBytes);
    for (std::size_t i = 0; i < layout.tracks.size(); ++i) {
        const LayoutTrack &track = layout.tracks[i];
        // Data tracks are not compared, nor is a start at or past the lead-out, where there is no
        // sector to read. Where the two starts differ, which only `ownStarts` lets through,
        // libcdio would deliver another place of the disc, so that track is passed over.
        if (!track.audio || track.start >= layout.leadout || (*tracks)[i].start != track.start)
            continue;
        if (cdio_read_audio_sectors(cdio.get(), theirs.data(), track.start, 1) != DRIVER_OP_SUCCESS
            || !layoutSector(layout, scannedFrom, track.start, mine.data()) || theirs != mine)
            return failure(Failure::Unreadable);
    }
    return ours;
}

// ---- cdrdao toc files -------------------------------------------------------

struct TocReader
{
    std::string_view text;
    std::size_t pos = 0;

    // The next word: a quoted string comes back with its quotes.
    std::optional<std::string> next()
    {
        for (;;) {
            while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
                ++pos;
            if (pos + 1 < text.size() && text[pos] == '/' && text[pos + 1] == '/') {
                while (pos < text.size() && text[pos] != '\n')
                    ++pos;
                continue;
            }
            break;
        }
        if (pos >= text.size())
            return std::nullopt;
        const std::size_t start = pos;
        if (text[pos] == '"') {
            ++pos;
            while (pos < text.size() && text[pos] != '"' && text[pos] != '\n') {
                // A backslash takes the character after it along, so an escaped quote does not end
                // the string. The escape itself stays in the word; nothing here decodes it.
                if (text[pos] == '\\' && pos + 1 < text.size())
                    ++pos;
                ++pos;
            }
            if (pos >= text.size() || text[pos] != '"')
                return std::nullopt;
            ++pos;
            return std::string(text.substr(start, pos - start));
        }
        // Braces and a leading comma are words of their own. A comma inside a bare word does not
        // split it.
        if (text[pos] == '{' || text[pos] == '}' || text[pos] == ',')
            return std::string(text.substr(pos++, 1));
        while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))
               && text[pos] != '"' && text[pos] != '{' && text[pos] != '}')
            ++pos;
        return std::string(text.substr(start, pos - start));
    }
    std::optional<std::string> peek()
    {
        const std::size_t saved = pos;
        auto word = next();
        pos = saved;
        return word;
    }
};

bool isQuoted(const std::string &word)
{
    return word.size() >= 2 && word.front() == '"' && word.back() == '"';
}

// A length or position: mm:ss:ff, or a count of samples (588 a sector).
std::optional<std::int64_t> tocTime(const std::string &word)
{
    if (word.find(':') != std::string::npos) {
        const auto sectors = msf(word);
        return sectors ? std::optional<std::int64_t>(std::int64_t(*sectors) * 588) : std::nullopt;
    }
    const auto value = smallNumber(word, 9);
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

// `lengthNeeded`: libcdio 2.1 divides by zero (SIGFPE) on a track of these
// modes whose length is left to its file's size.
std::optional<int> tocModeBytes(const std::string &mode, bool *audio, bool *lengthNeeded = nullptr)
{
    static const struct
    {
        const char *name;
        int bytes;
        bool lengthNeeded;
    } modes[] = {
        {"AUDIO", 2352, false},      {"MODE0", 2336, false},          {"MODE1", 2048, false},
        {"MODE1_RAW", 2352, false},  {"MODE2", 2336, true},           {"MODE2_FORM1", 2048, true},
        {"MODE2_FORM2", 2324, true}, {"MODE2_FORM_MIX", 2336, false}, {"MODE2_RAW", 2352, false}};
    for (const auto &m : modes) {
        if (mode == m.name) {
            *audio = mode == "AUDIO";
            if (lengthNeeded)
                *lengthNeeded = m.lengthNeeded;
            return m.bytes;
        }
    }
    return std::nullopt;
}

}  // namespace

ScanResult scanToc(const std::string &path, std::string_view text)
{
    // A toc is text; bytes libcdio's parser is known to trip on never reach it.
    if (text.find('\0') != std::string_view::npos)
        return failure(Failure::Unreadable);
    ScanResult result;
    Layout &layout = result.layout;
    layout.kind = Kind::Toc;
    TocReader reader{text};
    auto bad = [] { return failure(Failure::Unreadable); };

    int cursor = 0;     // disc sector where the current track's data goes
    int trackBase = 0;  // where the current track began
    int trackNumber = 0;
    bool trackAudio = true;
    int trackBytes = SectorBytes;
    bool trackLengthNeeded = false;
    bool startSet = false;

    auto closeTrack = [&] {
        if (trackNumber > 0 && !startSet)
            layout.tracks.back().start = trackBase;
    };

    while (auto word = reader.next()) {
        if (*word == "TRACK") {
            closeTrack();
            const auto mode = reader.next();
            if (!mode || ++trackNumber > 99)
                return bad();
            const auto bytes = tocModeBytes(*mode, &trackAudio, &trackLengthNeeded);
            if (!bytes)
                return bad();
            if (auto sub = reader.peek(); sub && (*sub == "RW" || *sub == "RW_RAW"))
                return bad();  // sub-channel data between sectors: not read here
            trackBytes = *bytes;
            trackBase = cursor;
            startSet = false;
            layout.tracks.push_back({trackNumber, trackAudio, cursor});
        } else if (*word == "CD_DA" || *word == "CD_ROM" || *word == "CD_ROM_XA" || *word == "CD_I"
                   || *word == "COPY" || *word == "PRE_EMPHASIS" || *word == "TWO_CHANNEL_AUDIO"
                   || *word == "FOUR_CHANNEL_AUDIO") {
            continue;
        } else if (*word == "NO") {
            // NO must be followed by one of the two flags that can be negated; the flag is
            // consumed and otherwise ignored.
            const auto what = reader.next();
            if (!what || (*what != "COPY" && *what != "PRE_EMPHASIS"))
                return bad();
        } else if (*word == "CATALOG" || *word == "ISRC") {
            const auto value = reader.next();
            if (!value || !isQuoted(*value))
                return bad();
        } else if (*word == "CD_TEXT") {
            // Titles only: skipped, braces balanced.
            int depth = 0;
            do {
                const auto inner = reader.next();
                if (!inner)
                    return bad();
                // Only bare braces count. A brace inside a title comes back within its quotes, so
                // it never equals these words and cannot upset the depth.
                if (*inner == "{")
                    ++depth;
                else if (*inner == "}")
                    --depth;
            } while (depth > 0);
        } else if (trackNumber == 0) {
            return bad();
        } else if (*word == "SILENCE" || *word == "ZERO" || *word == "PREGAP") {
            // ZERO may name a mode before its length, as in ZERO AUDIO 00:02:00. The word is
            // dropped, and the local `audio` keeps the test from changing the mode of the current
            // track.
            if (*word == "ZERO") {
                bool audio = false;
                if (auto mode = reader.peek(); mode && tocModeBytes(*mode, &audio))
                    reader.next();
            }
            const auto length = reader.next();
            const auto samples = length ? tocTime(*length) : std::nullopt;
            if (!samples || *samples % 588 != 0 || (*word == "PREGAP" && startSet))
                return bad();
            cursor += int(*samples / 588);
            if (*word == "PREGAP") {
                // A pregap moves the start behind itself: a track begun at sector 1000 with PREGAP
                // 00:02:00 starts at 1150. No extent is written for the gap, so it plays as
                // silence.
                layout.tracks.back().start = cursor;
                startSet = true;
            }
        } else if (*word == "START") {
            if (startSet)
                return bad();
            int at = cursor;
            // Only an mm:ss:ff word is taken as START's value. Without one the track starts at the
            // cursor, after whatever has been placed so far; with one it is counted from where the
            // track began, not from the cursor.
            if (auto value = reader.peek(); value && value->find(':') != std::string::npos) {
                reader.next();
                const auto samples = tocTime(*value);
                if (!samples)
                    return bad();
                at = trackBase + int(*samples / 588);
            }
            layout.tracks.back().start = at;
            startSet = true;
        } else if (*word == "INDEX") {
            const auto value = reader.next();
            if (!value || !tocTime(*value))
                return bad();
        } else if (*word == "FILE" || *word == "AUDIOFILE" || *word == "DATAFILE") {
            // The quotes are part of the word, so a size under 3 means an empty name.
            const auto name = reader.next();
            if (!name || !isQuoted(*name) || name->size() < 3)
                return bad();
            const std::string file = resolve(path, name->substr(1, name->size() - 2));
            // Escapes are not decoded, so a name that holds one would not be the name of the real
            // file. The test covers the whole path, so a backslash in the sheet's folder refuses
            // the toc as well.
            if (file.find('\\') != std::string::npos)
                return bad();
            bool swap = false;
            std::int64_t offset = 0;
            if (auto next = reader.peek(); next && *next == "SWAP") {
                reader.next();
                swap = true;
            }
            // A # with digits is a byte offset into the file, added to the start time that
            // follows.
            if (auto next = reader.peek(); next && next->size() > 1 && (*next)[0] == '#') {
                reader.next();
                const auto value = wideNumber(next->substr(1), 12);
                if (!value)
                    return bad();
                offset = *value;
            }
            std::int64_t startSamples = 0;
            std::optional<std::int64_t> lengthSamples;
            // FILE and AUDIOFILE need a start time, with a length after it if wanted. DATAFILE has
            // no start, so a time after its name is the length.
            if (*word != "DATAFILE") {
                const auto start = reader.next();
                const auto value = start ? tocTime(*start) : std::nullopt;
                if (!value)
                    return bad();
                startSamples = *value;
            }
            if (auto next = reader.peek(); next && tocTime(*next)) {
                reader.next();
                lengthSamples = tocTime(*next);
            }
            // Checked before libcdio ever opens it: a FIFO would block it.
            const FileCheck check = checkRegular(file);
            if (check.failure != Failure::None)
                return failure(check.failure, file);
            // A sample is 4 bytes, two channels of 16 bits: a start of 00:02:00 is 88200 samples
            // or 352800 bytes, which is 150 sectors of 2352.
            const std::int64_t bytePos = offset + startSamples * 4;
            std::int64_t sectors = 0;
            if (lengthSamples) {
                if (*lengthSamples % 588 != 0)
                    return bad();
                sectors = *lengthSamples / 588;
            } else if (trackLengthNeeded) {
                return bad();
            } else {
                // Without a length the track takes the rest of the file, in whole sectors. A start
                // past the end gives 0 here and is refused just below.
                sectors = std::max<std::int64_t>(0, (check.size - bytePos) / trackBytes);
            }
            if (sectors <= 0 || sectors > MaxDiscSectors)
                return bad();
            // A file used by several tracks is listed once and shared by its index.
            auto found = std::find(layout.files.begin(), layout.files.end(), file);
            const int fileIndex = int(found - layout.files.begin());
            if (found == layout.files.end())
                layout.files.push_back(file);
            layout.extents.push_back({cursor, int(sectors), fileIndex, bytePos, trackBytes,
                                      trackAudio, swap && trackAudio});
            cursor += int(sectors);
            if (cursor > MaxDiscSectors)
                return bad();
        } else {
            return bad();
        }
    }
    if (!reader.peek() && reader.pos < text.size()) {
        // An open quote at the end.
        for (std::size_t i = reader.pos; i < text.size(); ++i) {
            if (!std::isspace(static_cast<unsigned char>(text[i])))
                return bad();
        }
    }
    closeTrack();
    layout.leadout = cursor;
    if (layout.tracks.empty())
        return bad();
    // A file too short for what the toc takes from it: refused as truncated
    // without asking libcdio.
    for (const Extent &extent : layout.extents) {
        const std::int64_t end = extent.offset + std::int64_t(extent.sectors) * extent.sectorBytes;
        // A file that has vanished since it was first checked has size 0 here, so it too counts as
        // too short.
        if (end > checkRegular(layout.files[std::size_t(extent.file)]).size)
            return result;
    }
    return agreeWithCdio(path, DRIVER_CDRDAO, std::move(result), true, true);
}

namespace {

// ---- Nero nrg files --------------------------------------------------------

std::uint64_t bigEndian(const unsigned char *p, int bytes)
{
    // Most significant byte first: 00 00 09 30 gives 2352. `p` must have `bytes` bytes, at most 8,
    // or the top ones are shifted out.
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// libcdio 2.1 frees its CD-TEXT twice when its reader gives up on a CDTX
// chunk, and gathers each text into a 256-byte buffer without a bound. Only
// a chunk that its reader takes whole, with texts that fit, reaches it: this
// walks the packs as that reader does.
bool nrgCdTextReadable(const unsigned char *data, std::size_t length)
{
    constexpr std::size_t PackBytes = 18;
    constexpr int SizesPack = 0x8f;
    if (length < PackBytes || length % PackBytes != 0)
        return false;
    const std::size_t packs = length / PackBytes;
    // No pack can have block -1, so the first pack always takes the new-block path and has its
    // sizes checked.
    int block = -1;
    int sequence = 0;
    int gathered = 0;
    for (std::size_t p = 0; p < packs; ++p) {
        const unsigned char *pack = data + p * PackBytes;
        const unsigned char *text = pack + 4;
        if (pack[3] & 0x80)
            return false;  // double-byte characters: refused by its reader
        const int packBlock = (pack[3] >> 4) & 7;
        // Within a block the packs must count 1, 2, 3 and so on after the first. A pack out of
        // count is treated like the start of a new block, which means the size packs from there on
        // are looked for again.
        if (packBlock != block || pack[2] != sequence) {
            // A new block needs its sizes: the reader takes them from the
            // last size pack of the chunk's remainder, and wants 3 there.
            block = packBlock;
            sequence = 0;
            int sizePacks = 0;
            for (std::size_t q = p; q < packs; ++q) {
                const unsigned char *later = data + q * PackBytes;
                if (later[0] == SizesPack && later[1] == 1)
                    sizePacks = later[4 + 7];
            }
            if (sizePacks != 3)
                return false;
        }
        const int type = pack[0];
        if ((type >= 0x80 && type <= 0x87) || type == 0x8e) {
            // A genre pack may open with its two-byte code.
            for (int j = type == 0x87 && text[0] <= 31 ? 2 : 0; j < 12; ++j) {
                if (text[j] != 0) {
                    // The count runs on across packs, since a text may be longer than the 12 bytes
                    // one pack carries. It stops short of 255, which keeps a text and its end
                    // inside the 256-byte buffer.
                    if (++gathered >= 255)
                        return false;
                } else if (gathered > 1) {
                    gathered = 0;
                }
            }
        }
        ++sequence;
    }
    return true;
}

// 0 stands for a mode that is not handled. Callers must test for it before dividing by the result.
int nrgBlockBytes(std::uint64_t mode, bool *audio)
{
    *audio = mode == 7;
    switch (mode) {
    case 7:
        return 2352;
    case 0:
    case 2:
        return 2048;
    case 3:
    case 6:
    case 0x20:
        return 2336;
    default:
        return 0;
    }
}

}  // namespace

ScanResult scanNrg(const std::string &path)
{
    auto bad = [] { return failure(Failure::Unreadable); };
    // 12 bytes is the longer of the two possible trailers, so a smaller file cannot be read for
    // one, and the tail's position below cannot be negative.
    const FileCheck check = checkRegular(path);
    if (check.failure != Failure::None || check.size < 12)
        return bad();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return bad();
    auto readAt = [&](std::int64_t at,
                      std::size_t bytes) -> std::optional<std::vector<unsigned char>> {
        std::vector<unsigned char> data(bytes);
        // All the bytes asked for or nothing, so the code after it can index the result without
        // checking its length again.
        if (at < 0 || ::pread(fd, data.data(), bytes, off_t(at)) != ssize_t(bytes))
            return std::nullopt;
        return data;
    };
    const auto tail = readAt(check.size - 12, 12);
    std::int64_t footerStart = -1;
    std::int64_t footerEnd = check.size;
    // Two trailers exist: NER5 with an 8-byte footer offset fills all 12 bytes, while NERO with a
    // 4-byte offset fills only the last 8. The trailer is taken off footerEnd so that it is not
    // read as a chunk.
    if (tail && std::memcmp(tail->data(), "NER5", 4) == 0) {
        footerStart = std::int64_t(bigEndian(tail->data() + 4, 8));
        footerEnd -= 12;
    } else if (tail && std::memcmp(tail->data() + 4, "NERO", 4) == 0) {
        footerStart = std::int64_t(bigEndian(tail->data() + 8, 4));
        footerEnd -= 8;
    }
    // The footer's offset is whatever the file says, up to 2^63 either way.
    const bool inFile = footerStart >= 0 && footerStart <= footerEnd;
    // An offset of 2^63 or more turns negative in the conversion and fails the test above, so this
    // subtraction cannot wrap. At most 4096 bytes of footer are read, however large the image.
    const std::int64_t footerBytes = inFile ? footerEnd - footerStart : 0;
    const auto footer = inFile && footerBytes >= 8 && footerBytes <= 4096
        ? readAt(footerStart, std::size_t(footerBytes))
        : std::nullopt;
    ::close(fd);
    if (!footer)
        return bad();

    // Every chunk known, whole, at most once, and END! last: libcdio's
    // parser is only given footers of that shape.
    ScanResult result;
    Layout &layout = result.layout;
    layout.kind = Kind::Nrg;
    layout.files.push_back(path);
    std::vector<std::string> seen;
    bool ended = false;
    bool dao = false;
    bool tao = false;
    std::size_t cueEntries = 0;
    std::vector<Extent> daoExtents;
    for (std::size_t pos = 0; pos < footer->size();) {
        // Fails when anything follows END!, or when fewer than the 8 bytes of a chunk's id and
        // length remain. The second test also keeps the subtraction below from wrapping.
        if (ended || footer->size() - pos < 8)
            return bad();
        const std::string id(reinterpret_cast<const char *>(footer->data() + pos), 4);
        const std::uint64_t length = bigEndian(footer->data() + pos + 4, 4);
        const unsigned char *data = footer->data() + pos + 8;
        if (length > footer->size() - pos - 8)
            return bad();
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            return bad();
        seen.push_back(id);
        // `pos` moves on before the chunk is looked at, so the branches may use `continue`. `data`
        // was set beforehand and still points at this chunk's contents.
        pos += 8 + length;
        if (id == "END!") {
            ended = length == 0;
            if (!ended)
                return bad();
        } else if (id == "ETNF" || id == "ETN2") {
            const std::size_t entry = id == "ETNF" ? 20 : 32;
            const int wide = id == "ETNF" ? 4 : 8;
            // The track tables exclude each other: a second one, of whichever kind, refuses the
            // image. The entry count is held to the 99 tracks a disc can have.
            if (length == 0 || length % entry != 0 || length / entry > 99 || tao || dao)
                return bad();
            tao = true;
            for (std::size_t i = 0; i < length / entry; ++i) {
                const unsigned char *e = data + i * entry;
                const std::uint64_t start = bigEndian(e, wide);
                const std::uint64_t bytes = bigEndian(e + wide, wide);
                const std::uint64_t mode = bigEndian(e + 2 * wide, 4);
                const std::uint64_t lsn = bigEndian(e + 2 * wide + 4, 4);
                bool audio = false;
                const int block = nrgBlockBytes(mode, &audio);
                // The zero test comes first because the rest divides by the block size. The start
                // in the file must equal the sector number times the block size, which ties the
                // two fields of an entry together.
                if (block == 0 || bytes == 0 || bytes % std::uint64_t(block) != 0
                    || start != lsn * std::uint64_t(block)
                    || bytes / std::uint64_t(block) > MaxDiscSectors
                    || lsn > std::uint64_t(MaxDiscSectors))
                    return bad();
                // Each track is moved 150 sectors further than the one before it: the sector
                // numbers 0, 1000 and 2000 of three entries become 0, 1150 and 2300. No extent
                // covers the sectors this leaves between tracks.
                const int disc = int(lsn) + int(i) * 150;
                layout.tracks.push_back({int(i) + 1, audio, disc});
                layout.extents.push_back({disc, int(bytes / std::uint64_t(block)), 0,
                                          std::int64_t(start), block, audio, false});
            }
        } else if (id == "CUEX" || id == "CUES") {
            // Entries are 8 bytes, from 2 to 200 of them. Only their number is kept here; placing
            // the tracks from them is left to libcdio.
            if (length < 16 || length % 8 != 0 || length / 8 > 2 * 99 + 2)
                return bad();
            cueEntries = length / 8;
        } else if (id == "DAOX" || id == "DAOI") {
            const std::size_t head = 22;
            const std::size_t entry = id == "DAOX" ? 42 : 30;
            const int wide = id == "DAOX" ? 8 : 4;
            // A head of 22 bytes is followed by one entry a track: a DAOX chunk of three tracks is
            // 22 + 3 * 42 = 148 bytes. At least one entry is required, so data[20] and data[21]
            // below are within the chunk.
            if (length < head + entry || (length - head) % entry != 0 || tao || dao)
                return bad();
            dao = true;
            const int first = data[20];
            const int last = data[21];
            const std::size_t count = (length - head) / entry;
            // The first and last track numbers must account for exactly the entries present: 1 and
            // 3 go with three entries.
            if (first < 1 || last < first || last > 99 || std::size_t(last - first + 1) != count)
                return bad();
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned char *e = data + head + i * entry;
                const std::uint64_t block = bigEndian(e + 10, 4);
                // The file offsets begin at byte 18 of an entry and are `wide` bytes each; the
                // first of them is skipped. The extent thus runs from the second offset to the
                // third, and what lies before it is not taken from the file.
                const std::uint64_t index1 = bigEndian(e + 18 + wide, wide);
                const std::uint64_t end = bigEndian(e + 18 + 2 * wide, wide);
                // File positions are signed 64-bit numbers (off_t).
                if ((block != 2352 && block != 2048 && block != 2336) || end <= index1
                    || index1 > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                    || (end - index1) % block != 0 || (end - index1) / block > MaxDiscSectors)
                    return bad();
                // The chunk gives no disc position, so the lsn stays 0 until libcdio's tracks are
                // known. A track counts as audio by its block size alone, which is checked against
                // libcdio's view later.
                daoExtents.push_back({0, int((end - index1) / block), 0, std::int64_t(index1),
                                      int(block), block == 2352, false});
            }
        } else if (id == "CDTX") {
            if (!nrgCdTextReadable(data, length))
                return bad();
        } else if (id == "SINF" || id == "MTYP" || id == "DINF" || id == "TOCT" || id == "AFNM") {
            // Chunks that are known but not needed for placing sectors. An id outside all these
            // lists refuses the image.
            continue;
        } else {
            return bad();
        }
    }
    // The chunks may come in any order before END!, so what must be there is settled only now: a
    // track-at-once table, or a disc-at-once table together with its cue entries.
    if (!ended || (!tao && !(dao && cueEntries > 0)))
        return bad();
    if (tao) {
        // Extents must be in disc order, and the lead-out is taken from the last one. The tracks
        // stay in the order of the table, so entries out of order are met by the comparison with
        // libcdio.
        std::sort(layout.extents.begin(), layout.extents.end(),
                  [](const Extent &a, const Extent &b) { return a.lsn < b.lsn; });
        layout.leadout = layout.extents.back().lsn + layout.extents.back().sectors;
        return agreeWithCdio(path, DRIVER_NRG, std::move(result), true);
    }
    // Disc-at-once: libcdio places the tracks, the DAO chunk their bytes.
    ScanResult placed = agreeWithCdio(path, DRIVER_NRG, std::move(result), false);
    if (placed.failure != Failure::None)
        return placed;
    // Tracks and DAO entries are matched by position in the loop below, so their counts must agree
    // before either is indexed.
    if (placed.layout.tracks.size() != daoExtents.size())
        return bad();
    for (std::size_t i = 0; i < daoExtents.size(); ++i) {
        daoExtents[i].lsn = placed.layout.tracks[i].start;
        if (daoExtents[i].audio != placed.layout.tracks[i].audio)
            return bad();
    }
    placed.layout.extents = daoExtents;
    return placed;
}

ScanResult scanImage(const std::string &path)
{
    // Read once and handed to the parser, so that the choice of format and the parsing see the
    // same bytes. Nothing here means unreadable, not regular or too long.
    const std::optional<std::string> head = readSmallFile(path, MaxSheetBytes);
    const bool cueName = endsWithNoCase(path, ".cue");
    const bool tocName = endsWithNoCase(path, ".toc");
    // A known ending is final: a .cue that does not parse is reported as a bad cue sheet, with no
    // try at the other formats.
    if (cueName)
        return head ? scanCue(path, *head) : failure(Failure::Malformed, {}, 1);
    if (tocName)
        return head ? scanToc(path, *head) : failure(Failure::Unreadable);
    if (endsWithNoCase(path, ".nrg"))
        return scanNrg(path);
    // Named otherwise: a toc or a cue sheet by its words, an nrg by its tail.
    if (head && head->find('\0') == std::string::npos) {
        // Only the first 4096 bytes are searched, on an upper-case copy; the parsers get the text
        // as it was.
        const std::string text = upper(head->substr(0, 4096));
        if (text.find("TRACK") != std::string::npos && text.find("FILE") != std::string::npos
            && text.find("INDEX") != std::string::npos)
            return scanCue(path, *head);
        if (text.find("TRACK") != std::string::npos)
            return scanToc(path, *head);
    }
    const ScanResult nrg = scanNrg(path);
    if (nrg.failure == Failure::None)
        return nrg;
    // The reason scanNrg() gave is dropped: with neither a telling name nor telling words, the
    // file was never known to be an nrg.
    return failure(Failure::NotAnImage);
}

}  // namespace cdaudio::image
