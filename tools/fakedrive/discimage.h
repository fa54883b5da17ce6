// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the simulated drive knows of a disc, read from a cue sheet (or a
// cdrdao toc file) and its raw image: the table of contents as a pressed disc
// carries it, and the raw 2352-byte sectors. Also the small text formats the
// launcher and the preloaded library share (bad sector lists, timed events),
// so that the launcher can refuse bad input with a clear message before the
// program under test starts.
//
// Plain C++ and libc only: this code runs inside other programs.

#include <cstdint>
#include <string>
#include <vector>

namespace fakedrive {

// The CD figures again, apart from cdaudio/cdformat.h on purpose: the
// simulated drive is the player's independent check.
constexpr int kRawSectorBytes = 2352;
constexpr int kDataSectorBytes = 2048;
constexpr int kMsfOffset = 150;  // LBA 0 is 00:02:00
constexpr int kLeadoutTrack = 0xaa;

struct DiscTrack
{
    int number = 0;
    long start = 0;        // LBA of INDEX 01
    long pregapStart = 0;  // LBA of INDEX 00 (== start without one)
    bool data = false;
    bool mode2 = false;
    int session = 1;
    // Control nibble of the Q subchannel: 4 for data, 0 for stereo audio
    // (plus 2 for digital copy permitted, 1 for pre-emphasis from FLAGS).
    int control = 0;
    std::string isrc;  // 12 characters, or empty
};

// A run of consecutive sectors and where their bytes come from.
struct Extent
{
    long start = 0;  // first LBA
    long count = 0;
    int file = -1;  // index into DiscImage::files, -1 for generated silence
    long long offset = 0;
    int sectorBytes = kRawSectorBytes;  // 2048 for cooked MODE1/2048 files, 2336 or 2324 for mode 2
    bool data = false;
    bool swap = false;  // big-endian samples, as a toc's raw audio files hold them
};

struct DiscImage
{
    std::string path;
    std::vector<std::string> files;
    std::vector<DiscTrack> tracks;
    std::vector<Extent> extents;
    long leadout = 0;  // first LBA after the last track
    // What the disc says of itself: its CD-TEXT packs as the lead-in holds
    // them (built from a cue sheet's text lines, or its CDTEXTFILE as it
    // is), and its media catalogue number (13 digits, or empty).
    std::vector<unsigned char> cdText;
    std::string catalogue;

    int firstTrack() const { return tracks.front().number; }
    int lastTrack() const { return tracks.back().number; }
    int sessionCount() const { return tracks.back().session; }
    // The disc type of the full TOC: 0x20 (CD-ROM XA) with a mode 2 track.
    int discType() const;
    const DiscTrack *trackAt(long lba) const;
    const DiscTrack *trackNumbered(int number) const;
};

// Loads IMAGE (.cue or .toc). On failure returns false and sets error to a
// French message naming the file.
bool loadDiscImage(const std::string &path, DiscImage &image, std::string &error);

// Reads the raw 2352 bytes of one sector; silence outside the image. A
// cooked data sector gets its sync and header rebuilt. Thread-safe (pread).
void readRawSector(const DiscImage &image, const std::vector<int> &fds, long lba,
                   unsigned char *out);

struct BadRange
{
    long first = 0;
    long count = 1;
    int tries = -1;  // failing reads left per sector, -1 for always
};

// "LSN[+COUNT][:TRIES]".
bool parseBadRange(const std::string &text, BadRange &range);

struct DriveEvent
{
    enum class Kind { Eject, Insert, Remove };
    double seconds = 0;
    Kind kind = Kind::Eject;
    std::string image;  // Insert only
};

// One event per line: "SECONDS eject", "SECONDS insert IMAGE",
// "SECONDS remove"; blank lines and lines starting with # are skipped. A
// relative IMAGE is taken from the folder of the events file.
bool loadEvents(const std::string &path, std::vector<DriveEvent> &events, std::string &error);

std::string msfText(long lba);  // MM:SS:FF of an LBA, with the 2 s offset

}  // namespace fakedrive
