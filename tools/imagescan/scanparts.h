// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the parsers of the image scanner share: the checks before a file is
// opened, the words and numbers of sheets, and libcdio's reading of an nrg
// to compare with ours.

#include "cdaudio/imagelayout.h"

#include <cdio/cdio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cdaudio::image {

inline constexpr std::size_t MaxSheetBytes = 1 << 20;
// Eight blocks of 256 packs, and a drive answer's header.
inline constexpr std::size_t MaxCdTextBytes = 8 * 256 * 18 + 4;

ScanResult failure(Failure why, std::string detail = {}, int line = 0, std::string extra = {});

struct FileCheck
{
    Failure failure = Failure::None;
    std::int64_t size = 0;
};

// Only a regular file is ever opened; O_NONBLOCK keeps a FIFO that appears
// between stat and open from blocking.
FileCheck checkRegular(const std::string &path);
std::optional<std::string> readSmallFile(const std::string &path, std::size_t max);
// Reads exactly `bytes` at `at`, or nothing.
std::optional<std::string> readAt(int fd, std::int64_t at, std::size_t bytes);

// The folder part of a path, with its slash ("" for none).
std::string folderOf(const std::string &path);
// A name from a sheet, from the sheet's folder unless absolute.
std::string resolve(const std::string &sheet, const std::string &name);
bool endsWithNoCase(const std::string &text, std::string_view suffix);
std::string upper(std::string_view text);
std::string lower(std::string_view text);

// Splits a line into words; a quoted word keeps its spaces. Nothing when a
// quote is left open.
std::optional<std::vector<std::string>> words(std::string_view line);
// Digits only, at most `digits` of them; 18 digits always fit.
std::optional<std::int64_t> wideNumber(std::string_view text, std::size_t digits);
// The same, for numbers of at most 9 digits, which always fit an int.
std::optional<int> smallNumber(std::string_view text, std::size_t digits);
// mm:ss:ff as a sector count; minutes stop at 99, as on a disc.
std::optional<int> msf(std::string_view text);

// Text of a sheet: UTF-8, or else Windows-1252 (datafiles.cpp).
bool validUtf8(std::string_view text);
std::string windows1252ToUtf8(std::string_view text);
// UTF-16 text (after its byte-order mark) as UTF-8; nothing when it is cut
// or holds a lone surrogate.
std::optional<std::string> utf16ToUtf8(std::string_view text, bool bigEndian);
// Nothing when the text holds a character Windows-1252 lacks.
std::optional<std::string> utf8ToWindows1252(std::string_view text);

// The file a FILE line means: the path it gives, from the sheet's folder;
// else that name in another letter case there (one only); else, for a
// sheet of one file (`onlyFile`), one named like the sheet with the named
// file's extension, then with .bin. A name from a Windows-1252 sheet, or
// from a UTF-8 one, is also looked for in the other encoding.
struct FoundFile
{
    Failure failure = Failure::None;
    std::string path;   // the file used, or the one missing
    std::string extra;  // as ScanResult::extra
};
FoundFile findDataFile(const std::string &sheet, const std::string &name, bool windows1252,
                       bool onlyFile);
// A folder as a message names it: its real path ("." for none).
std::string shownFolder(const std::string &folder);

// How a data file holds its samples, from its first bytes: a WAV or FLAC
// file by its header, whatever the sheet's type word; anything else is a
// bin when the word is BINARY or MOTOROLA.
struct DataContents
{
    Failure failure = Failure::None;
    std::string extra;
    Encoding encoding = Encoding::Raw;
    bool audioOnly = false;   // WAV or FLAC: 44.1 kHz 16-bit stereo little-endian samples
    std::int64_t offset = 0;  // where the samples start (a WAV's data chunk)
    std::int64_t bytes = 0;   // how many bytes of them (of a FLAC: once decoded)
};
DataContents readDataContents(const std::string &path, std::int64_t size,
                              const std::string &typeWord);
DataContents readWav(int fd, std::int64_t size);
// `start`: where its fLaC signature lies (after an ID3v2 tag).
DataContents readFlac(int fd, std::int64_t size, std::int64_t start);
DataContents badAudio(std::string_view format, std::string_view fault);

// Our reading of an nrg against libcdio's: the same tracks, and the
// same samples at the start of each audio track (see cdioimage.cpp).
ScanResult agreeWithCdio(const std::string &path, driver_id_t driver, ScanResult ours,
                         bool compareTracks, bool ownStarts = false);

// What the image says of the album (track 0) and the tracks (about.cpp).
// The entry of a track, made if need be, in track order.
About &aboutTrack(std::vector<About> &about, int track);
// A text or code, only if it is showable or well formed.
void setText(std::string &field, std::string text);
void setCode(About &about, std::string code);
// The texts and codes of CD-TEXT packs, for the fields still empty.
void addCdText(std::vector<About> &about, std::string_view packs);
// Only entries of the album and of the layout's tracks that say something.
void keepAbout(std::vector<About> &about, const std::vector<LayoutTrack> &tracks);

}  // namespace cdaudio::image
