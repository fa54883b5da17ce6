// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target over what the image scanner does with a file of one kind
// (FUZZ_KIND: cue, toc, nrg, wav or flac, one executable each): parsing,
// libcdio for nrg, our checks that both agree, the table-of-contents
// gate, and the description sent to the player read back. Runs in-process:
// this is the helper's own code. A cue or toc input names data files beside
// it (fuzz.bin, fuzz2.bin), which are written once. A wav or flac input is
// the data file of a fixed sheet of two tracks; a FLAC file the scanner
// takes is then decoded where the player would read it, by the player's
// own decoder.

#include "cdaudio/imagelayout.h"
#include "tools/imagescan/imagescan.h"

#ifdef FUZZ_DECODE_FLAC
#include "cdaudio/flacdecoder.h"

#include <fcntl.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int SectorBytes = 2352;

struct Scratch
{
    Scratch()
    {
        // In memory: rewriting a file on ext4 waits for the disk at close.
        char pattern[] = "/dev/shm/tramelo-fuzz-XXXXXX";
        char fallback[] = "/tmp/tramelo-fuzz-XXXXXX";
        if (mkdtemp(pattern))
            folder = pattern;
        else
            folder = mkdtemp(fallback) ? fallback : "/tmp";
        // Distinct sample values per sector, so that reading the wrong
        // sector shows when our reading is compared with libcdio's.
        for (const auto &[name, sectors] :
             {std::pair{"fuzz.bin", 600}, std::pair{"fuzz2.bin", 75}}) {
            if (FILE *bin = std::fopen((folder + '/' + name).c_str(), "wb")) {
                for (int s = 0; s < sectors; ++s) {
                    const std::string sector(SectorBytes, char(s * 7 + 1));
                    std::fwrite(sector.data(), 1, sector.size(), bin);
                }
                std::fclose(bin);
            }
        }
        target = folder + "/fuzz." FUZZ_KIND;
        image = target;
        if (AudioKind) {
            image = folder + "/fuzz.cue";
            if (FILE *sheet = std::fopen(image.c_str(), "wb")) {
                std::fputs("FILE \"fuzz." FUZZ_KIND "\" WAVE\n  TRACK 01 AUDIO\n"
                           "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:00:02\n",
                           sheet);
                std::fclose(sheet);
            }
        }
    }
    static constexpr bool AudioKind =
        std::string_view(FUZZ_KIND) == "wav" || std::string_view(FUZZ_KIND) == "flac";
    std::string folder;
    std::string target;  // where the input goes
    std::string image;   // what is scanned
};

#ifdef FUZZ_DECODE_FLAC
// Reads every audio extent of a FLAC file at its start, its middle (a seek)
// and its end, as the drive thread would.
void decodeFlac(const cdaudio::image::Layout &layout)
{
    for (std::size_t f = 0; f < layout.files.size(); ++f) {
        if (layout.files[f].encoding != cdaudio::image::Encoding::Flac)
            continue;
        const int fd = ::open(layout.files[f].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        {
            cdaudio::FlacDecoder decoder(fd);
            std::vector<char> sector(SectorBytes);
            for (const auto &extent : layout.extents) {
                if (extent.file != int(f))
                    continue;
                for (int at : {0, extent.sectors / 2, extent.sectors - 1, 0})
                    decoder.read(extent.offset + std::int64_t(at) * SectorBytes, sector.data(),
                                 SectorBytes);
            }
        }
        ::close(fd);
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace cdaudio::image;
    static Scratch scratch;
    if (FILE *file = std::fopen(scratch.target.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    } else {
        return 0;
    }
    const ScanResult result = scanImage(scratch.image);

    // What the helper would send must read back as exactly the same.
    const std::optional<ScanResult> back = parse(serialize(result));
    if (!back || !(*back == result))
        std::abort();

    if (result.failure == Failure::None) {
        std::vector<FileFacts> facts;
        for (const DataFile &file : result.layout.files) {
            struct stat info
            {
            };
            if (::stat(file.path.c_str(), &info) != 0)
                return 0;
            facts.push_back(
                {file.encoding == Encoding::Flac ? file.decodedBytes : std::int64_t(info.st_size),
                 std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)});
        }
        if (checkLayout(result.layout, facts).error != GateError::None)
            return 0;
#ifdef FUZZ_DECODE_FLAC
        decodeFlac(result.layout);
#endif
    }
    return 0;
}
