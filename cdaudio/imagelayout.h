// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a disc image holds, as the image scanner (a short-lived helper
// process, see imagescan.h) finds it: the table of contents and where each
// stretch of sectors lies in which data file. The program reads the samples
// itself from that description; no image parser runs in its own process.
//
// The description crosses a pipe as a few lines of text, so both ends agree
// on a strict format and the reading end trusts nothing it gets: anything
// out of shape is refused, and checkLayout() then decides whether the
// table of contents is one a disc can have.

#include "cdformat.h"
#include "cdtext.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cdaudio::image {

enum class Kind { Cue, Toc, Nrg };

// How a data file holds its samples: as they lie on the disc (a bin, or the
// data chunk of a WAV file), or compressed as FLAC, decoded as they are read.
enum class Encoding { Raw, Flac };

struct DataFile
{
    std::string path;  // bytes, as found beside the sheet
    Encoding encoding = Encoding::Raw;
    std::int64_t decodedBytes = 0;  // FLAC: the samples' bytes its header announces
    bool operator==(const DataFile &) const = default;
};

struct LayoutTrack
{
    int number = 0;
    bool audio = true;
    int start = 0;  // LSN of INDEX 01
    bool operator==(const LayoutTrack &) const = default;
};

// A run of consecutive sectors stored one after the other in one file.
// Sectors of the disc that no extent covers are silence (pregaps made up
// by the sheet).
struct Extent
{
    int lsn = 0;
    int sectors = 0;
    int file = 0;             // index into Layout::files
    std::int64_t offset = 0;  // byte offset of the first sector (of decoded samples for FLAC)
    int sectorBytes = BytesPerSector;  // bytes per sector in the file
    bool audio = true;
    bool swap = false;  // 16-bit samples stored big-endian
    // A WAV or FLAC file need not end on a sector: the bytes its last sector
    // lacks are played as silence, as a burner pads them.
    int silentTail = 0;
    bool operator==(const Extent &) const = default;
};

// What an image says of the album (track 0) or of one track beyond where
// it lies: its CD-TEXT, its ISRC (the album's: its catalogue number) and its
// control bits. Every text is showable and every code well formed
// (cdtext::isShowable(), isIsrc(), isCatalogueNumber()): the scanner drops
// what is not, and parse() refuses a description that holds any.
struct About
{
    int track = 0;
    std::string code;
    bool preEmphasis = false;
    bool copyPermitted = false;
    bool fourChannel = false;
    cdtext::Texts text;
    bool operator==(const About &) const = default;
};

bool isIsrc(std::string_view code);
bool isCatalogueNumber(std::string_view code);

struct Layout
{
    Kind kind = Kind::Cue;
    std::vector<DataFile> files;
    std::vector<LayoutTrack> tracks;
    std::vector<Extent> extents;  // sorted by lsn
    int leadout = 0;
    std::vector<About> about;  // by track number, the album first; only what is said
    // The lines of the sheet that were passed over as unreadable, in order.
    std::vector<int> skippedLines;
    bool operator==(const Layout &) const = default;
};

// Why the scanner turned an image down.
enum class Failure {
    None,
    NotAnImage,        // none of cue, toc, nrg
    Malformed,         // a cue sheet that does not parse (detail: the line)
    Unreadable,        // a toc or nrg the parsers refuse, or that they disagree on
    MissingFile,       // detail: the data file; extra: the folder looked in
    UnreadableFile,    // detail: the data file, there but not to be read (its permissions)
    UnlistableFolder,  // detail: the data file; extra: the folder that cannot be searched
    NotRegularFile,    // detail: the data file (a FIFO, a device, a folder)
    NotSectors,        // detail: a bin whose size is no whole number of sectors
    AmbiguousFile,     // detail: the name; extra: the names that differ only in case, one a line
    UnsupportedFile,   // detail: the data file; extra: what it holds (MP3, Ogg...) or its type word
    NotCdAudio,        // detail: the data file; extra: "WAV|FLAC rate bits channels codec"
    BadAudioFile,      // detail: the data file; extra: "WAV|FLAC" and what is wrong (AudioFault)
};

// What is wrong with a WAV or FLAC file, as BadAudioFile's extra names it.
inline constexpr std::string_view AudioHeaderCut = "header";  // its header stops short
inline constexpr std::string_view AudioNoData = "nodata";     // no samples at all
inline constexpr std::string_view AudioTruncated = "short";   // fewer samples than it announces
inline constexpr std::string_view AudioNoLength = "length";   // a FLAC that does not say its length
inline constexpr std::string_view AudioNoHeader = "noheader";  // typed WAVE or FLAC, but neither
// The sheet reads past the samples its header announces (bytes after them are no sound).
inline constexpr std::string_view AudioPastEnd = "pastend";

struct ScanResult
{
    Failure failure = Failure::None;
    std::string detail;
    std::string extra;
    int line = 0;
    Layout layout;
    bool operator==(const ScanResult &) const = default;
};

// The largest description accepted from the helper.
inline constexpr std::size_t MaxMessageBytes = 1 << 20;

std::string serialize(const ScanResult &result);
// Nothing when the text is not exactly what serialize() writes.
std::optional<ScanResult> parse(std::string_view text);

// What the program knows of each data file once it has opened it.
struct FileFacts
{
    std::int64_t size = 0;  // of a FLAC file: the bytes of its decoded samples
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

enum class GateError {
    None,
    NoTracks,
    TooManyTracks,
    TrackNumbers,   // outside 1..99 or not consecutive
    TrackStarts,    // negative or not strictly increasing
    Leadout,        // not after the last start, or longer than a disc
    BadExtent,      // an extent that makes no sense (order, size, file)
    Truncated,      // an extent past the end of its file
    AudioOverData,  // an audio track reading the bytes of a data track
};

struct GateVerdict
{
    GateError error = GateError::None;
    int track = 0;  // the track number concerned, when there is one
};

// The longest table of contents accepted: 100 minutes of sectors.
inline constexpr int MaxDiscSectors = 100 * 60 * FramesPerSecond;

GateVerdict checkLayout(const Layout &layout, const std::vector<FileFacts> &files);

}  // namespace cdaudio::image
