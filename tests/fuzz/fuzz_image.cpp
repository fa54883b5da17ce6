// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target over what opening an image goes through: our checks
// around libcdio, libcdio's cue parser, the table of contents and a few
// sector reads. Each input is written as a cue sheet beside a small bin.

#include "discsource.h"
#include "exception.h"
#include "packedtime.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Scratch
{
    Scratch()
    {
        QFile bin(dir.filePath(QStringLiteral("fuzz.bin")));
        if (bin.open(QIODevice::WriteOnly))
            bin.write(QByteArray(cdaudio::BytesPerSector * 20, '\x11'));
    }
    QTemporaryDir dir;
    QString cue = dir.filePath(QStringLiteral("fuzz.cue"));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Scratch scratch;
    {
        QFile cue(scratch.cue);
        if (!cue.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        cue.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    try {
        auto source = cdaudio::openCdioSource(scratch.cue);
        if (auto toc = source->readToc()) {
            std::vector<char> sector(cdaudio::BytesPerSector);
            for (const cdaudio::TrackInfo &track : toc->tracks) {
                if (track.audio)
                    source->readAudio(track.start, 1, sector.data());
            }
        }
    } catch (const cdaudio::Exception &) {
        // A refused image is a normal outcome.
    }
    return 0;
}
