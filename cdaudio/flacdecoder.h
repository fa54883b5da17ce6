// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The samples of a FLAC data file, decoded by libFLAC as they are read, on
// the device's drive thread. libFLAC is opened when the first image with a
// FLAC file opens, never before.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cdaudio {

// Whether libFLAC could be opened (once, on the first call).
bool flacAvailable();

class FlacDecoder
{
public:
    // Reads the file open on `fd`, which stays the caller's.
    explicit FlacDecoder(int fd);
    ~FlacDecoder();
    FlacDecoder(const FlacDecoder &) = delete;
    FlacDecoder &operator=(const FlacDecoder &) = delete;

    // `bytes` of 16-bit stereo samples from byte `at` of the decoded
    // stream, both multiples of 4; false when the stream cannot be decoded
    // there (the next read starts afresh).
    bool read(std::int64_t at, char *dst, std::size_t bytes);

    struct Private;

private:
    std::unique_ptr<Private> d;
};

}  // namespace cdaudio
