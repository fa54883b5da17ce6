// SPDX-License-Identifier: GPL-3.0-or-later
// WAV files: RIFF chunks, walked from the start (fmt and data found where
// they are, every other chunk skipped, odd sizes padded), holding 44.1 kHz
// 16-bit stereo PCM in a plain or extensible format chunk.

#include "scanparts.h"

#include <string>

namespace cdaudio::image {

namespace {

constexpr int WaveFormatPcm = 1;
constexpr int WaveFormatFloat = 3;
constexpr int WaveFormatExtensible = 0xfffe;
// A file of more chunks than this is no recording.
constexpr int MaxChunks = 10000;

unsigned littleEndian(const std::string &bytes, std::size_t at, int count)
{
    unsigned value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return value;
}

std::string codecName(unsigned tag)
{
    if (tag == WaveFormatPcm)
        return "pcm";
    if (tag == WaveFormatFloat)
        return "float";
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", tag);
    return text;
}

}  // namespace

DataContents readWav(int fd, std::int64_t size)
{
    bool haveFormat = false;
    unsigned tag = 0, channels = 0, rate = 0, align = 0, bits = 0;
    std::int64_t dataAt = -1;
    std::int64_t dataBytes = 0;
    std::int64_t pos = 12;
    for (int chunk = 0; chunk < MaxChunks && pos + 8 <= size; ++chunk) {
        const auto header = readAt(fd, pos, 8);
        if (!header)
            break;
        const std::string id = header->substr(0, 4);
        const std::int64_t length = littleEndian(*header, 4, 4);
        const std::int64_t body = pos + 8;
        if (id == "fmt ") {
            const auto format = length >= 16
                ? readAt(fd, body, std::size_t(std::min<std::int64_t>(length, 40)))
                : std::nullopt;
            if (!format)
                return badAudio("WAV", AudioHeaderCut);
            tag = littleEndian(*format, 0, 2);
            channels = littleEndian(*format, 2, 2);
            rate = littleEndian(*format, 4, 4);
            align = littleEndian(*format, 12, 2);
            bits = littleEndian(*format, 14, 2);
            if (tag == WaveFormatExtensible) {
                if (format->size() < 40)
                    return badAudio("WAV", AudioHeaderCut);
                // The valid bits, then the sub-format's GUID, whose first
                // two bytes are the plain format's tag.
                if (const unsigned valid = littleEndian(*format, 18, 2); valid != 0)
                    bits = valid;
                tag = littleEndian(*format, 24, 2);
            }
            haveFormat = true;
        } else if (id == "data" && dataAt < 0) {
            dataAt = body;
            // Written by a program that could not seek back: to the end.
            dataBytes = length == 0xffffffff ? size - body : length;
            if (haveFormat)
                break;
        }
        pos = body + length + (length & 1);
    }
    if (!haveFormat)
        return badAudio("WAV", AudioHeaderCut);
    if (tag != WaveFormatPcm || rate != SampleRate || bits != 16 || channels != 2 || align != 4) {
        DataContents other;
        other.failure = Failure::NotCdAudio;
        other.extra = "WAV " + std::to_string(rate) + ' ' + std::to_string(bits) + ' '
            + std::to_string(channels) + ' ' + codecName(tag);
        return other;
    }
    if (dataAt < 0 || dataBytes < 4)
        return badAudio("WAV", AudioNoData);
    if (dataAt + dataBytes > size)
        return badAudio("WAV", AudioTruncated);
    DataContents wav;
    wav.audioOnly = true;
    wav.offset = dataAt;
    wav.bytes = dataBytes - dataBytes % 4;
    return wav;
}

}  // namespace cdaudio::image
