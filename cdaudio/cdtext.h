// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// CD-TEXT as a disc's lead-in carries it: 18-byte packs (a type, a track,
// a sequence number, a block and character position, twelve bytes of text
// and a CRC), grouped in up to eight language blocks, each with its own
// character code. The same packs come from a drive (READ TOC format 5),
// from a burning tool's CDTEXTFILE and from an nrg's CDTX chunk, so one
// decoder reads them all; it is plain C++ (glibc's iconv for the Japanese
// code), for the image helper as much as for the player.
//
// Everything here is untrusted input: a pack whose CRC is wrong is dropped
// along with any text that runs through it, a text that is not valid in
// its block's character code is dropped, and what is left is still used.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cdaudio::cdtext {

inline constexpr std::size_t PackBytes = 18;

// The texts of one track (0: the album), in UTF-8.
struct Texts
{
    std::string title;
    std::string performer;
    std::string songwriter;
    std::string composer;
    bool operator==(const Texts &) const = default;
};

struct Decoded
{
    std::map<int, Texts> tracks;       // by track number; 0 is the album
    std::map<int, std::string> codes;  // 0: the UPC/EAN, n: track n's ISRC
    int language = -1;                 // the chosen block's language code, -1 unknown
    int droppedPacks = 0;              // packs whose CRC did not match
    bool operator==(const Decoded &) const = default;
};

// Language codes of the blocks (the broadcasting union's list).
inline constexpr int LanguageEnglish = 0x09;
inline constexpr int LanguageFrench = 0x0f;
inline constexpr int LanguageJapanese = 0x69;

// Character codes of a block, from its size information.
enum class Charset : std::uint8_t { Latin1 = 0x00, Ascii = 0x01, MsJis = 0x80 };

// Reads whole packs (a trailing part of one is ignored) and takes the block
// a French listener wants: French, else English, else the first one.
Decoded decode(const std::uint8_t *packs, std::size_t bytes);

// A text fit to show: UTF-8, no control characters, at most MaxTextBytes.
inline constexpr std::size_t MaxTextBytes = 1024;
bool isShowable(std::string_view text);

// The CRC a pack carries in its last two bytes.
std::uint16_t packCrc(const std::uint8_t *pack);

// One block of packs for texts given in UTF-8, in the block's character
// code (texts it cannot hold are left out), with its size information:
// what a burning tool writes, for the simulated drive and the tests.
struct Block
{
    int language = LanguageEnglish;
    Charset charset = Charset::Latin1;
    std::map<int, Texts> tracks;  // 0 is the album
};
std::vector<std::uint8_t> encode(const std::vector<Block> &blocks, int firstTrack, int lastTrack);

}  // namespace cdaudio::cdtext
