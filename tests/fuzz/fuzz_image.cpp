// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target over what the image scanner does with a file of one kind
// (FUZZ_KIND: cue, toc or nrg, one executable each): parsing, libcdio for
// toc and nrg, our checks that both agree, the table-of-contents gate, and
// the description sent to the player read back. Runs in-process: this is
// the helper's own code. A cue or toc input names data files beside it
// (fuzz.bin, fuzz2.bin), which are written once.

#include "imagelayout.h"
#include "imagescan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
        image = folder + "/fuzz." FUZZ_KIND;
    }
    std::string folder;
    std::string image;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace cdaudio::image;
    static Scratch scratch;
    if (FILE *file = std::fopen(scratch.image.c_str(), "wb")) {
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
        for (const std::string &file : result.layout.files) {
            struct stat info
            {
            };
            if (::stat(file.c_str(), &info) != 0)
                return 0;
            facts.push_back({std::int64_t(info.st_size), std::uint64_t(info.st_dev),
                             std::uint64_t(info.st_ino)});
        }
        checkLayout(result.layout, facts);
    }
    return 0;
}
