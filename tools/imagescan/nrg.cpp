// SPDX-License-Identifier: GPL-3.0-or-later
// Nero nrg files: chunks in a footer, read by us and by libcdio.

#include "imagescan.h"
#include "scanparts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace cdaudio::image {

namespace {

// Each step shifts the value by one byte, most significant first, so 00 00 08 00 gives 2048. At
// most eight bytes fit, and the caller must have checked that they are there.
std::uint64_t bigEndian(const unsigned char *p, int bytes)
{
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
    // A pack is four header bytes, twelve of text and two that are not looked at here. An empty
    // chunk fails the first test.
    if (length < PackBytes || length % PackBytes != 0)
        return false;
    const std::size_t packs = length / PackBytes;
    // No pack has block -1, so the first pack must pass the check of sizes below.
    int block = -1;
    int sequence = 0;
    // Kept from one pack to the next, as a text may run on past the twelve bytes of its pack.
    int gathered = 0;
    int firstTrack = 0;
    int lastTrack = 0;
    for (std::size_t p = 0; p < packs; ++p) {
        const unsigned char *pack = data + p * PackBytes;
        const unsigned char *text = pack + 4;
        if (pack[3] & 0x80)
            return false;  // double-byte characters: refused by its reader
        const int packBlock = (pack[3] >> 4) & 7;
        // A number out of turn counts as a new block too: where 4 was expected, a 5 makes the
        // sizes be looked up again.
        if (packBlock != block || pack[2] != sequence) {
            // A new block needs its sizes: the reader takes them from the
            // last size pack of the chunk's remainder, and wants 3 there.
            block = packBlock;
            sequence = 0;
            int sizePacks = 0;
            int charCode = 0;
            for (std::size_t q = p; q < packs; ++q) {
                const unsigned char *later = data + q * PackBytes;
                if (later[0] == SizesPack && later[1] == 0) {
                    charCode = later[4];
                    firstTrack = later[5];
                    lastTrack = later[6];
                }
                if (later[0] == SizesPack && later[1] == 1)
                    sizePacks = later[4 + 7];
            }
            // Nor does it take a character code other than ISO 8859-1,
            // ASCII or MS-JIS.
            if (sizePacks != 3 || (charCode != 0x00 && charCode != 0x01 && charCode != 0x80))
                return false;
        }
        const int type = pack[0];
        if ((type >= 0x80 && type <= 0x87) || type == 0x8e) {
            // A genre pack may open with its two-byte code. Each text that
            // ends belongs to the next track: the reader gives up on one
            // outside the block's tracks (the album's, 0, aside).
            int track = pack[1];
            for (int j = type == 0x87 && text[0] <= 31 ? 2 : 0; j < 12; ++j) {
                if (text[j] != 0) {
                    // A text of 254 bytes still passes and the 255th byte refuses the chunk, which
                    // leaves room for the closing zero in the 256-byte buffer.
                    if (++gathered >= 255)
                        return false;
                } else if (gathered > 1) {
                    gathered = 0;
                    if (track != 0 && (track < firstTrack || track > lastTrack || lastTrack > 99))
                        return false;
                    ++track;
                }
            }
        }
        // Packs of other types count as well, the size packs among them, or the next pack would
        // seem out of turn.
        ++sequence;
    }
    return true;
}

// Gives the bytes that one sector takes in the file, or 0 for a mode that is not accepted. The
// caller must test for 0 before it divides.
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

// Finds the footer from the file's last bytes, checks and reads its chunks in one pass, then has
// the result compared with libcdio's. Track-at-once chunks (ETNF, ETN2) give both tracks and file
// positions, while disc-at-once ones (DAOX, DAOI) give only positions, and the tracks come from
// libcdio. A file with both kinds, or with neither, is refused.
ScanResult scanNrg(const std::string &path)
{
    auto bad = [] { return failure(Failure::Unreadable); };
    const FileCheck check = checkRegular(path);
    if (check.failure != Failure::None || check.size < 12)
        return bad();
    // Should a FIFO have taken the file's place since the check, O_NONBLOCK keeps the open from
    // waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return bad();
    auto readAt = [&](std::int64_t at,
                      std::size_t bytes) -> std::optional<std::vector<unsigned char>> {
        // The buffer is allocated before the read, so callers bound the size: 12 bytes for the
        // tail, at most 4096 for the footer. A short read counts as a failure.
        std::vector<unsigned char> data(bytes);
        if (at < 0 || ::pread(fd, data.data(), bytes, off_t(at)) != ssize_t(bytes))
            return std::nullopt;
        return data;
    };
    const auto tail = readAt(check.size - 12, 12);
    std::int64_t footerStart = -1;
    std::int64_t footerEnd = check.size;
    // The newer tail is 12 bytes, the tag and an 8-byte offset; the older is 8, with a 4-byte
    // offset. Neither belongs to the chunks, so the footer ends before it. With no tag the start
    // stays -1 and the file is refused below.
    if (tail && std::memcmp(tail->data(), "NER5", 4) == 0) {
        footerStart = std::int64_t(bigEndian(tail->data() + 4, 8));
        footerEnd -= 12;
    } else if (tail && std::memcmp(tail->data() + 4, "NERO", 4) == 0) {
        footerStart = std::int64_t(bigEndian(tail->data() + 8, 4));
        footerEnd -= 8;
    }
    // The footer's offset is whatever the file says, up to 2^63 either way.
    const bool inFile = footerStart >= 0 && footerStart <= footerEnd;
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
    std::vector<About> about;
    Layout &layout = result.layout;
    layout.kind = Kind::Nrg;
    layout.files.push_back({path});
    std::vector<std::string> seen;
    bool ended = false;
    bool dao = false;
    bool tao = false;
    std::size_t cueEntries = 0;
    std::vector<Extent> daoExtents;
    for (std::size_t pos = 0; pos < footer->size();) {
        // Nothing may follow END!, and a chunk's eight bytes of id and length must be there before
        // they are read.
        if (ended || footer->size() - pos < 8)
            return bad();
        const std::string id(reinterpret_cast<const char *>(footer->data() + pos), 4);
        const std::uint64_t length = bigEndian(footer->data() + pos + 4, 4);
        const unsigned char *data = footer->data() + pos + 8;
        // Compared with what is left rather than added to the position, so a huge length cannot
        // wrap around.
        if (length > footer->size() - pos - 8)
            return bad();
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            return bad();
        seen.push_back(id);
        // Moved on before the chunk is handled, so that a branch may simply continue; `data` still
        // points at this chunk.
        pos += 8 + length;
        if (id == "END!") {
            ended = length == 0;
            if (!ended)
                return bad();
        } else if (id == "ETNF" || id == "ETN2") {
            // The fields follow each other: start, bytes, mode and sector number. In ETN2 they lie
            // at 0, 8, 16 and 20, in ETNF at 0, 4, 8 and 12.
            const std::size_t entry = id == "ETNF" ? 20 : 32;
            const int wide = id == "ETNF" ? 4 : 8;
            if (length == 0 || length % entry != 0 || length / entry > MaxTrackNumber || tao || dao)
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
                // The test for 0 comes first because the remainder divides by it. A track must
                // start where its sector number says: sector 1000 of audio at byte 2352000. The
                // upper bounds keep the conversions to int below in range.
                if (block == 0 || bytes == 0 || bytes % std::uint64_t(block) != 0
                    || start != lsn * std::uint64_t(block)
                    || bytes / std::uint64_t(block) > MaxDiscSectors
                    || lsn > std::uint64_t(MaxDiscSectors))
                    return bad();
                // Each track lies 150 sectors further on than the file's own count for every track
                // before it: the third entry, at sector 20000, goes to 20300.
                const int disc = int(lsn) + int(i) * 150;
                layout.tracks.push_back({int(i) + 1, audio, disc});
                layout.extents.push_back({disc, int(bytes / std::uint64_t(block)), 0,
                                          std::int64_t(start), block, audio, false});
            }
        } else if (id == "CUEX" || id == "CUES") {
            if (length < 16 || length % 8 != 0 || length / 8 > 2 * MaxTrackNumber + 2)
                return bad();
            // Only the number of entries is kept. A disc-at-once footer is refused without them,
            // but the positions in them are not read here.
            cueEntries = length / 8;
        } else if (id == "DAOX" || id == "DAOI") {
            const std::size_t head = 22;
            // An entry is 18 bytes and three positions: 18 + 3 * 8 = 42, or 18 + 3 * 4 = 30. The
            // second and third bound the track's data; the first is not used.
            const std::size_t entry = id == "DAOX" ? 42 : 30;
            const int wide = id == "DAOX" ? 8 : 4;
            if (length < head + entry || (length - head) % entry != 0 || tao || dao)
                return bad();
            dao = true;
            const int first = data[20];
            const int last = data[21];
            const std::size_t count = (length - head) / entry;
            // The first track need not be 1, but the entries must match the range: tracks 3 to 5
            // need exactly three.
            if (first < 1 || last < first || last > MaxTrackNumber
                || std::size_t(last - first + 1) != count)
                return bad();
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned char *e = data + head + i * entry;
                const std::uint64_t block = bigEndian(e + 10, 4);
                const std::uint64_t index1 = bigEndian(e + 18 + wide, wide);
                const std::uint64_t end = bigEndian(e + 18 + 2 * wide, wide);
                // File positions are signed 64-bit numbers (off_t).
                if ((block != 2352 && block != 2048 && block != 2336) || end <= index1
                    || index1 > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                    || (end - index1) % block != 0 || (end - index1) / block > MaxDiscSectors)
                    return bad();
                // The sector address stays 0 until libcdio has placed the tracks.
                daoExtents.push_back({0, int((end - index1) / block), 0, std::int64_t(index1),
                                      int(block), block == 2352, false});
            }
        } else if (id == "CDTX") {
            if (!nrgCdTextReadable(data, length))
                return bad();
            // The chunk may stand before the tracks' own, so the texts wait here until the track
            // list is complete.
            addCdText(about, std::string_view(reinterpret_cast<const char *>(data), length));
        } else if (id == "SINF" || id == "MTYP" || id == "DINF" || id == "TOCT" || id == "AFNM") {
            // Known chunks whose contents are not needed; they still had to be whole and
            // unrepeated.
            continue;
        } else {
            return bad();
        }
    }
    if (!ended || (!tao && !(dao && cueEntries > 0)))
        return bad();
    if (tao) {
        // Entries may come in any order, and the lead-out is the end of the extent that lies last
        // on the disc. There is at least one, as an empty chunk was refused.
        std::sort(layout.extents.begin(), layout.extents.end(),
                  [](const Extent &a, const Extent &b) { return a.lsn < b.lsn; });
        layout.leadout = layout.extents.back().lsn + layout.extents.back().sectors;
        keepAbout(about, layout.tracks);
        layout.about = std::move(about);
        return agreeWithCdio(path, DRIVER_NRG, std::move(result), true);
    }
    // Disc-at-once: libcdio places the tracks, the DAO chunk their bytes.
    ScanResult placed = agreeWithCdio(path, DRIVER_NRG, std::move(result), false);
    if (placed.failure != Failure::None)
        return placed;
    // Tracks and extents are paired by position below, so their counts must be equal first.
    if (placed.layout.tracks.size() != daoExtents.size())
        return bad();
    for (std::size_t i = 0; i < daoExtents.size(); ++i) {
        daoExtents[i].lsn = placed.layout.tracks[i].start;
        // Both readings must also agree on which tracks are audio; here that follows from a block
        // of 2352 bytes.
        if (daoExtents[i].audio != placed.layout.tracks[i].audio)
            return bad();
    }
    placed.layout.extents = daoExtents;
    keepAbout(about, placed.layout.tracks);
    placed.layout.about = std::move(about);
    return placed;
}

}  // namespace cdaudio::image
