// SPDX-License-Identifier: GPL-3.0-or-later
// FLAC files: the stream's first metadata block, STREAMINFO, says its
// format and its length in samples. The samples themselves are decoded by
// the player as it reads them (libFLAC, on its drive thread).

#include "scanparts.h"

#include <string>

namespace cdaudio::image {

namespace {

constexpr int StreamInfoBytes = 34;
// More samples than a disc holds are never laid out, whatever a header says.
constexpr std::int64_t MaxFlacSamples = std::int64_t(MaxDiscSectors + 1) * SamplesPerSector;

}  // namespace

DataContents readFlac(int fd, std::int64_t size, std::int64_t start)
{
    const auto block = start + 8 + StreamInfoBytes <= size
        ? readAt(fd, start + 4, 4 + StreamInfoBytes)
        : std::nullopt;
    if (!block)
        return badAudio("FLAC", AudioHeaderCut);
    const auto byte = [&](std::size_t at) {
        return std::uint64_t(static_cast<unsigned char>((*block)[at]));
    };
    const std::uint64_t length = (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if ((byte(0) & 0x7f) != 0 || length != StreamInfoBytes)
        return badAudio("FLAC", AudioHeaderCut);
    // Bits 80 to 143 of STREAMINFO: rate (20), channels - 1 (3),
    // bits per sample - 1 (5), samples (36).
    std::uint64_t packed = 0;
    for (std::size_t i = 4 + 10; i < 4 + 18; ++i)
        packed = (packed << 8) | byte(i);
    const unsigned rate = unsigned(packed >> 44);
    const unsigned channels = unsigned((packed >> 41) & 7) + 1;
    const unsigned bits = unsigned((packed >> 36) & 31) + 1;
    const std::int64_t samples = std::int64_t(packed & 0xfffffffffULL);
    if (rate != SampleRate || channels != 2 || bits != 16) {
        DataContents other;
        other.failure = Failure::NotCdAudio;
        other.extra = "FLAC " + std::to_string(rate) + ' ' + std::to_string(bits) + ' '
            + std::to_string(channels) + " pcm";
        return other;
    }
    if (samples == 0)
        return badAudio("FLAC", AudioNoLength);
    DataContents flac;
    flac.encoding = Encoding::Flac;
    flac.audioOnly = true;
    flac.bytes = std::min(samples, MaxFlacSamples) * 4;
    return flac;
}

}  // namespace cdaudio::image
