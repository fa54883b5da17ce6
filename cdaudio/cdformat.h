// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The audio CD's fixed figures, written once for the device, the sound
// outputs, the image helper and the tools. Plain C++, no Qt: the helper and
// the fuzzers include it too. The simulated drive and the disc generator keep
// copies of their own (tools/fakedrive/discimage.h, tools/makedisc), so that
// the tests check these figures rather than share their mistakes.

namespace cdaudio {

inline constexpr int BytesPerSector = 2352;
inline constexpr int SamplesPerSector = 588;  // stereo sample frames in one sector
// MSF frames are sectors: 75 of them a second.
inline constexpr int FramesPerSecond = 75;
inline constexpr int SampleRate = 44100;
inline constexpr int BytesPerSampleFrame = 4;  // two channels of 16-bit samples
inline constexpr int MaxTrackNumber = 99;

}  // namespace cdaudio
