// SPDX-License-Identifier: GPL-3.0-or-later
#include "deemphasis.h"

#include <algorithm>
#include <cmath>

namespace cdaudio {

namespace {

// A high shelf (the audio EQ cookbook's) fitted to the 50/15 µs curve at
// 44.1 kHz: within 0.06 dB of it up to 16 kHz.
constexpr double ShelfGainDb = -9.477;
constexpr double ShelfFrequency = 5283;
constexpr double ShelfSlope = 0.4845;
constexpr double SampleRate = 44100;

}  // namespace

Deemphasis::Deemphasis()
{
    const double a = std::pow(10, ShelfGainDb / 40);
    const double w0 = 2 * M_PI * ShelfFrequency / SampleRate;
    const double cosW0 = std::cos(w0);
    const double alpha = std::sin(w0) / 2 * std::sqrt((a + 1 / a) * (1 / ShelfSlope - 1) + 2);
    const double rootA = std::sqrt(a);
    const double a0 = (a + 1) - (a - 1) * cosW0 + 2 * rootA * alpha;
    m_b0 = a * ((a + 1) + (a - 1) * cosW0 + 2 * rootA * alpha) / a0;
    m_b1 = -2 * a * ((a - 1) + (a + 1) * cosW0) / a0;
    m_b2 = a * ((a + 1) + (a - 1) * cosW0 - 2 * rootA * alpha) / a0;
    m_a1 = 2 * ((a - 1) - (a + 1) * cosW0) / a0;
    m_a2 = ((a + 1) - (a - 1) * cosW0 - 2 * rootA * alpha) / a0;
}

void Deemphasis::startTrack(long length, long position)
{
    m_length = length;
    m_position = position;
    m_fresh = true;
}

void Deemphasis::process(std::int16_t *samples, long frames)
{
    if (m_fresh && frames > 0 && m_length >= 0) {
        // As if the first sample had been there for ever: the curve's gain
        // at DC is 1, so the filter starts without a transient.
        for (int c = 0; c < 2; ++c) {
            const double x = samples[c];
            m_channels[c] = {x, x, x, x};
        }
    }
    m_fresh = false;
    for (long i = 0; i < frames; ++i, ++m_position) {
        double glide = 1;
        if (m_length >= 0) {
            const long nearest = std::min(m_position, m_length - 1 - m_position);
            glide = nearest >= GlideFrames ? 1 : double(std::max(nearest, 0L)) / GlideFrames;
        }
        for (int c = 0; c < 2; ++c) {
            Channel &s = m_channels[c];
            std::int16_t &sample = samples[2 * i + c];
            const double x = sample;
            double y = m_b0 * x + m_b1 * s.x1 + m_b2 * s.x2 - m_a1 * s.y1 - m_a2 * s.y2;
            s.x2 = s.x1;
            s.x1 = x;
            s.y2 = s.y1;
            s.y1 = y;
            y = x + (y - x) * glide;
            // The curve never boosts, but a sum of rounded samples may
            // overshoot by a step near full scale.
            const double rounded = std::nearbyint(y);
            sample = std::int16_t(rounded > 32767 ? 32767 : rounded < -32768 ? -32768 : rounded);
        }
    }
}

}  // namespace cdaudio
