// SPDX-License-Identifier: GPL-3.0-or-later
// Cue sheets, read by our own parser. The disc is the sheet's files one
// after the other, as a drive would play them: a track owns the sectors
// from its first INDEX to the next track's, across a file boundary when
// its INDEX 00 lies at the end of the previous file (a ripper's one file
// per track), and the first track of a file owns those before it too.

#include "imagescan.h"
#include "scanparts.h"

#include <algorithm>

namespace cdaudio::image {

namespace {

constexpr int MaxSheetTracks = 999;

struct CueTrack
{
    int number = 0;
    int bytes = BytesPerSector;
    bool audio = true;
    int pregap = 0;
    int postgap = 0;
    int line = 0;
    // Where its first INDEX (00, else 01), its INDEX 01 and its last one lie.
    int firstFile = -1;
    int firstPos = -1;
    int index1File = -1;
    int index1 = -1;
    int lastFile = -1;
    int lastPos = -1;
};

struct CueFile
{
    std::string name;
    std::string type;
    int line = 0;
    int indexes = 0;
};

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

// Lines whose words say where tracks lie: one of them that cannot be read
// refuses the sheet, where any other is passed over.
bool placesTracks(const std::string &keyword)
{
    return keyword == "FILE" || keyword == "TRACK" || keyword == "INDEX" || keyword == "PREGAP"
        || keyword == "POSTGAP";
}

bool textKeyword(const std::string &keyword)
{
    return keyword == "TITLE" || keyword == "PERFORMER" || keyword == "SONGWRITER"
        || keyword == "COMPOSER";
}

std::string_view firstWord(std::string_view line)
{
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    const std::size_t end = line.find_first_of(" \t", start);
    return line.substr(start, end == std::string_view::npos ? end : end - start);
}

// What follows a text keyword: a quoted value whole, quotes inside it
// included, or the unquoted words as they are; nothing for a quote left open.
std::optional<std::string> textValue(std::string_view line, std::size_t keywordBytes)
{
    std::size_t start = line.find_first_not_of(" \t");
    start = line.find_first_not_of(" \t", start + keywordBytes);
    if (start == std::string_view::npos)
        return std::string();
    std::size_t end = line.find_last_not_of(" \t") + 1;
    std::string_view value = line.substr(start, end - start);
    if (value.front() != '"')
        return std::string(value);
    if (value.size() < 2 || value.back() != '"')
        return std::nullopt;
    return std::string(value.substr(1, value.size() - 2));
}

bool ignoredKeyword(const std::string &keyword)
{
    static const char *const ignored[] = {
        "REM",   "CATALOG",  "CDTEXTFILE", "PERFORMER", "TITLE", "SONGWRITER", "ISRC",
        "FLAGS", "COMPOSER", "ARRANGER",   "MESSAGE",   "GENRE", "DISC_ID",    "UPC_EAN"};
    return std::any_of(std::begin(ignored), std::end(ignored),
                       [&](const char *word) { return keyword == word; });
}

// The texts, codes and flags of a sheet's lines, for the album before the
// first TRACK and for the track above them after it. A line of a form not
// meant is passed over, as before these were read.
void readAboutLine(const std::string &keyword, const std::vector<std::string> &w, bool windows1252,
                   int track, std::vector<About> &about, std::string &textFile)
{
    auto text = [&](const std::string &word) {
        return windows1252 ? windows1252ToUtf8(word) : word;
    };
    const std::pair<const char *, std::string cdtext::Texts::*> fields[] = {
        {"TITLE", &cdtext::Texts::title},
        {"PERFORMER", &cdtext::Texts::performer},
        {"SONGWRITER", &cdtext::Texts::songwriter},
        {"COMPOSER", &cdtext::Texts::composer}};
    // Some tools write the composer as a remark.
    const bool remark = keyword == "REM" && w.size() == 3 && upper(w[1]) == "COMPOSER";
    for (const auto &[name, field] : fields) {
        if ((keyword == name && w.size() == 2) || (remark && std::string(name) == "COMPOSER")) {
            setText(aboutTrack(about, track).text.*field, text(w.back()));
            return;
        }
    }
    if (keyword == "CATALOG" && w.size() == 2 && track == 0) {
        setCode(aboutTrack(about, 0), w[1]);
    } else if (keyword == "ISRC" && w.size() == 2 && track > 0) {
        setCode(aboutTrack(about, track), upper(w[1]));
    } else if (keyword == "FLAGS" && track > 0) {
        About &entry = aboutTrack(about, track);
        for (std::size_t i = 1; i < w.size(); ++i) {
            const std::string flag = upper(w[i]);
            entry.preEmphasis = entry.preEmphasis || flag == "PRE";
            entry.copyPermitted = entry.copyPermitted || flag == "DCP";
            entry.fourChannel = entry.fourChannel || flag == "4CH";
        }
    } else if (keyword == "CDTEXTFILE" && w.size() == 2 && track == 0) {
        textFile = w[1];
    }
}

}  // namespace

ScanResult scanCue(const std::string &path, std::string_view text)
{
    // Some Windows tools save their sheets as UTF-16, with a byte-order mark.
    std::string decoded;
    if (text.size() >= 2 && (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF")) {
        const std::optional<std::string> utf8 = utf16ToUtf8(text.substr(2), text[0] == '\xFE');
        if (!utf8)
            return failure(Failure::Malformed, {}, 1);
        decoded = *utf8;
        text = decoded;
    }
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    if (text.find('\0') != std::string_view::npos)
        return failure(Failure::Malformed, {}, 1);
    // Windows tools wrote their sheets in Windows-1252: a sheet that is not
    // UTF-8 is read as that.
    const bool windows1252 = !validUtf8(text);

    std::vector<CueFile> files;
    std::vector<CueTrack> tracks;
    std::vector<About> about;
    std::string textFile;
    std::vector<int> skipped;  // lines passed over
    std::vector<int> leftOut;  // TRACK lines of data tracks left out
    int lineNumber = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::optional<std::vector<std::string>> w = words(line);
        const std::string keyword = upper(firstWord(line));
        if (textKeyword(keyword)) {
            // Taken whole, as players take them: unquoted words, and
            // quotes inside the quoted value.
            const std::optional<std::string> value = textValue(line, keyword.size());
            if (!value) {
                skipped.push_back(lineNumber);
                continue;
            }
            w = std::vector<std::string>{keyword, *value};
        }
        if (!w) {
            if (placesTracks(keyword))
                return failure(Failure::Malformed, {}, lineNumber);
            skipped.push_back(lineNumber);
            continue;
        }
        if (w->empty())
            continue;
        CueTrack *track = tracks.empty() ? nullptr : &tracks.back();
        auto bad = [&] { return failure(Failure::Malformed, {}, lineNumber); };
        if (keyword == "FILE") {
            if (w->size() != 3 || (*w)[1].empty() || (*w)[2].empty())
                return bad();
            // Any type word: what the file holds is read from the file.
            files.push_back({(*w)[1], upper((*w)[2]), lineNumber});
        } else if (keyword == "TRACK") {
            if (files.empty() || w->size() != 3 || tracks.size() >= MaxSheetTracks)
                return bad();
            const auto number = smallNumber((*w)[1], 3);
            auto mode = cueMode(upper((*w)[2]));
            // EAC's data track of an enhanced CD, whose mode it did not read.
            if (!mode && upper((*w)[2]).rfind("MODE", 0) == 0)
                mode = std::pair{BytesPerSector, false};
            if (!number || !mode)
                return bad();
            if (track && track->index1 < 0)
                return failure(Failure::Malformed, {}, track->line);
            CueTrack added;
            added.number = *number;
            added.bytes = mode->first;
            added.audio = mode->second;
            added.line = lineNumber;
            tracks.push_back(added);
        } else if (keyword == "INDEX") {
            if (!track || w->size() != 3)
                return bad();
            const auto number = smallNumber((*w)[1], 2);
            const auto at = msf((*w)[2]);
            if (!number || !at)
                return bad();
            const int file = int(files.size()) - 1;
            const bool sameFile = track->lastFile == file;
            if (*number == 0) {
                if (track->firstFile >= 0)
                    return bad();
            } else if (*number == 1) {
                if (track->index1 >= 0 || (sameFile && *at < track->lastPos))
                    return bad();
                track->index1File = file;
                track->index1 = *at;
            } else if (track->index1 < 0 || (sameFile && *at < track->lastPos)) {
                return bad();
            }
            if (track->firstFile < 0) {
                track->firstFile = file;
                track->firstPos = *at;
            }
            track->lastFile = file;
            track->lastPos = *at;
            ++files.back().indexes;
        } else if (keyword == "PREGAP" || keyword == "POSTGAP") {
            const auto length = w->size() == 2 ? msf((*w)[1]) : std::nullopt;
            if (!track || !length)
                return bad();
            (keyword == "PREGAP" ? track->pregap : track->postgap) = *length;
        } else if (ignoredKeyword(keyword)) {
            readAboutLine(keyword, *w, windows1252, track ? track->number : 0, about, textFile);
        } else {
            skipped.push_back(lineNumber);
        }
    }
    // EAC ends the sheet of an enhanced CD with its data track, which has
    // no file: it cannot be placed without INDEX 01, and is left out.
    while (!tracks.empty() && !tracks.back().audio && tracks.back().index1 < 0
           && tracks.size() > 1) {
        leftOut.push_back(tracks.back().line);
        if (tracks.back().firstFile >= 0)
            --files[std::size_t(tracks.back().firstFile)].indexes;
        tracks.pop_back();
    }
    for (const CueFile &file : files) {
        if (file.indexes == 0)
            return failure(Failure::Malformed, {}, file.line);
    }
    if (!tracks.empty() && tracks.back().index1 < 0)
        return failure(Failure::Malformed, {}, tracks.back().line);

    ScanResult result;
    Layout &layout = result.layout;
    layout.kind = Kind::Cue;

    // Which file each FILE line means, and how it holds its samples.
    std::vector<DataContents> contents;
    for (const CueFile &file : files) {
        const FoundFile found = findDataFile(path, file.name, windows1252, files.size() == 1);
        if (found.failure != Failure::None)
            return failure(found.failure, found.path, 0, found.extra);
        const FileCheck check = checkRegular(found.path);
        if (check.failure != Failure::None)
            return failure(check.failure, found.path, 0, shownFolder(folderOf(found.path)));
        DataContents held = readDataContents(found.path, check.size, file.type);
        if (held.failure != Failure::None)
            return failure(held.failure, found.path, 0, held.extra);
        layout.files.push_back(
            {found.path, held.encoding, held.encoding == Encoding::Flac ? held.bytes : 0});
        contents.push_back(held);
    }

    // The same data track of EAC's with an INDEX 01 where the audio of its
    // file ends: there is nothing of it in the file to play or place.
    while (tracks.size() > 1 && !tracks.back().audio) {
        const CueTrack &last = tracks.back();
        const std::size_t f = std::size_t(last.firstFile);
        const CueTrack &before = tracks[tracks.size() - 2];
        const std::int64_t sectors = (contents[f].bytes + BytesPerSector - 1) / BytesPerSector;
        if (!before.audio || before.lastFile != last.firstFile || last.firstPos < sectors)
            break;
        leftOut.push_back(last.line);
        files[f].indexes = 0;
        tracks.pop_back();
    }
    // A WAV or FLAC file holds the samples its header announces and no
    // more: bytes after a WAV's data chunk are no sound, and an INDEX
    // beyond the samples is refused with the file.
    for (const CueTrack &track : tracks) {
        for (const auto &[file, at] :
             {std::pair{track.firstFile, track.firstPos}, std::pair{track.index1File, track.index1},
              std::pair{track.lastFile, track.lastPos}}) {
            const DataContents &held = contents[std::size_t(file)];
            if (held.audioOnly && std::int64_t(at) * BytesPerSector >= held.bytes)
                return failure(Failure::BadAudioFile, layout.files[std::size_t(file)].path, 0,
                               std::string(held.encoding == Encoding::Flac ? "FLAC " : "WAV ")
                                   + std::string(AudioPastEnd));
        }
    }
    skipped.insert(skipped.end(), leftOut.begin(), leftOut.end());
    std::sort(skipped.begin(), skipped.end());
    layout.skippedLines = skipped;

    // Tracks whose sectors go back inside a file: the starts as written, so
    // that the table of contents is refused for what it is.
    for (std::size_t t = 1; t < tracks.size(); ++t) {
        const CueTrack &previous = tracks[t - 1];
        if (tracks[t].firstFile == previous.lastFile && tracks[t].firstPos < previous.lastPos) {
            for (const CueTrack &each : tracks)
                layout.tracks.push_back({each.number, each.audio, each.index1});
            layout.extents.clear();
            layout.leadout = 0;
            return result;
        }
    }

    int cursor = 0;
    int owner = -1;  // the track whose sectors are being laid out
    for (std::size_t f = 0; f < files.size(); ++f) {
        const DataContents &held = contents[f];
        const int fileIndex = int(f);
        std::vector<int> cuts;  // tracks starting in this file, in order
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            if (tracks[t].firstFile == fileIndex)
                cuts.push_back(int(t));
        }
        bool rawSectors = owner < 0 || tracks[std::size_t(owner)].bytes == BytesPerSector;
        for (int t : cuts) {
            const CueTrack &track = tracks[std::size_t(t)];
            rawSectors = rawSectors && track.bytes == BytesPerSector;
            if (held.audioOnly && !track.audio)
                return failure(Failure::Malformed, {}, track.line);
        }
        if (!held.audioOnly && rawSectors && (held.bytes == 0 || held.bytes % BytesPerSector != 0))
            return failure(Failure::NotSectors, layout.files[f].path);
        const bool swap = !held.audioOnly && files[f].type == "MOTOROLA";

        std::int64_t bytePos = 0;
        int from = 0;
        // Lays out this file's sectors from `from` to `to` (to the end of
        // its samples when `last`), owned by `owner`.
        auto layOut = [&](int to, bool last) {
            if (owner < 0)
                return;
            const CueTrack &track = tracks[std::size_t(owner)];
            int sectors = to - from;
            int silentTail = 0;
            if (last) {
                const std::int64_t rest = std::max<std::int64_t>(0, held.bytes - bytePos);
                std::int64_t whole = rest / track.bytes;
                if (rest % track.bytes != 0 && held.audioOnly) {
                    ++whole;
                    silentTail = int(whole * track.bytes - rest);
                }
                sectors = int(std::min<std::int64_t>(whole, MaxDiscSectors + 1));
                // At least up to its last INDEX, so that a start past the
                // end of the file shows as a truncated image.
                if (track.lastFile == fileIndex && track.lastPos - from + 1 > sectors) {
                    sectors = track.lastPos - from + 1;
                    silentTail = 0;
                }
            }
            if (track.index1File == fileIndex && track.index1 >= from
                && (last || track.index1 < to))
                layout.tracks.push_back({track.number, track.audio, cursor + track.index1 - from});
            if (sectors > 0) {
                layout.extents.push_back({cursor, sectors, fileIndex, held.offset + bytePos,
                                          track.bytes, track.audio, swap && track.audio,
                                          silentTail});
            }
            cursor += sectors;
            bytePos += std::int64_t(sectors) * track.bytes;
            from += sectors;
        };
        for (int t : cuts) {
            const CueTrack &track = tracks[std::size_t(t)];
            if (owner < 0) {
                // The first track owns the sectors before its INDEX too.
                owner = t;
                cursor += track.pregap;
            }
            layOut(track.firstPos, false);
            if (owner != t) {
                cursor += tracks[std::size_t(owner)].postgap;
                owner = t;
                cursor += track.pregap;
            }
            if (cursor > MaxDiscSectors)
                break;
        }
        layOut(0, true);
        if (cursor > MaxDiscSectors) {
            layout.leadout = cursor;
            return result;
        }
    }
    if (owner >= 0)
        cursor += tracks[std::size_t(owner)].postgap;
    layout.leadout = cursor;

    // A burning tool's file of CD-TEXT packs gives what the lines do not;
    // one that is missing or too large for any disc's is passed over.
    if (!textFile.empty()) {
        const std::string packsPath = resolve(path, textFile);
        if (checkRegular(packsPath).failure == Failure::None) {
            if (const auto packs = readSmallFile(packsPath, MaxCdTextBytes))
                addCdText(about, *packs);
        }
    }
    keepAbout(about, layout.tracks);
    layout.about = std::move(about);
    return result;
}

}  // namespace cdaudio::image
