// SPDX-License-Identifier: GPL-3.0-or-later
#include "cddevice.h"

#include <algorithm>

namespace cdaudio {

// Derives two answers from the device's virtual readings: whether its disc holds audio, and which
// sentence explains a refused command. refusalReason() relies on hasAudio() to tell a data track
// from a soundless disc. Neither keeps any state.
bool CdDevice::hasAudio()
{
    const std::shared_ptr<const Toc> disc = toc();
    if (!disc)
        return trackCount() > 0;
    return std::any_of(disc->tracks.begin(), disc->tracks.end(),
                       [](const TrackInfo &track) { return track.audio; });
}

QString CdDevice::refusalReason(Result result)
{
    switch (result) {
    case Result::NotReady:
        return mode() == Mode::Open
            ? QStringLiteral("Le tiroir du lecteur est ouvert. Fermez-le, avec un CD "
                             "audio dedans, puis recommencez")
            : QStringLiteral("Le lecteur ne contient pas de disque. Insérez un CD audio, "
                             "puis recommencez");
    // With data on track 1 and audio on track 2, the first sentence is given; with data alone, the
    // second.
    case Result::DataTrack:
        return hasAudio() ? QStringLiteral("Cette piste est une piste de données : elle ne "
                                           "contient pas de son")
                          : QStringLiteral("Ce disque ne contient pas de piste audio");
    default:
        return QString();
    }
}

}  // namespace cdaudio
