// SPDX-License-Identifier: GPL-3.0-or-later
#include "digitalcddevice.h"
#include "pulseoutput.h"

namespace cdaudio {

// Pairs a digital device with a PulseOutput it owns; the source stays untouched until open().
std::unique_ptr<CdDevice> createCdDevice(const QByteArray &source)
{
    return std::make_unique<DigitalCdDevice>(source, std::make_unique<PulseOutput>());
}

}  // namespace cdaudio
