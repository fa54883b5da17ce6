// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The de-emphasis of a pre-emphasised track: the 50/15 µs shelving curve
// of the CD standard, which takes out the treble boost such discs were
// mastered with (0 dB in the bass, -9.5 dB at the top), as a hardware
// player's analogue stage does. One biquad per channel at 44.1 kHz, with
// the coefficients sox's deemph uses, so that its output and ours agree to
// the last bits. The state runs on from one call to the next.
//
// On a disc, each track starts the filter afresh (startTrack()), so that a
// track sounds the same whether played into or sought to. At either end of
// a track the output glides between the disc's samples and the filtered
// ones over a millisecond and a half: the filtered signal, shifted in
// phase, would otherwise step from or to the neighbouring track's samples,
// a click at every boundary. A filter not started on a track (a default
// one) filters every sample, as sox does.

#include <cstdint>

namespace cdaudio {

class Deemphasis
{
public:
    Deemphasis();
    // Afresh, `position` frames into a track of `length` frames.
    void startTrack(long length, long position);
    // Interleaved 16-bit stereo frames, in place.
    void process(std::int16_t *samples, long frames);

    static constexpr long GlideFrames = 64;

private:
    double m_b0, m_b1, m_b2, m_a1, m_a2;
    long m_length = -1;  // -1: no track, no glide
    long m_position = 0;
    bool m_fresh = true;
    struct Channel
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    Channel m_channels[2];
};

}  // namespace cdaudio
