// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target over the reading of a MusicBrainz answer: the JSON as
// the web service (or anything posing as it) sends it, the choice of a
// release for a nine-track disc with a catalogue number and an ISRC, and
// the titles put on the disc's table of contents. Seeded with the recorded
// answers of tests/lookup/answers.

#include "lookup/answer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    lookup::DiscFacts disc;
    disc.discId = QStringLiteral("IeldkVfIh1wep_M8CMuDvA0nQ7Q-");
    disc.audioTracks = 9;
    disc.catalogue = QStringLiteral("5099934405627");
    disc.isrcs.emplace(2, QStringLiteral("GBAYE0500522"));
    const QByteArray body =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto answer = lookup::readAnswer(body, disc);
    if (answer && answer->titles) {
        std::vector<cdaudio::TrackInfo> tracks;
        for (int number = 1; number <= 9; ++number)
            tracks.emplace_back(number, true, (number - 1) * 1000);
        cdaudio::Toc toc(std::move(tracks), 9000);
        lookup::fillTitles(toc, *answer->titles);
        for (const auto &track : toc.tracks) {
            if (track.text.title.size() > 4096)
                __builtin_trap();
        }
    }
    return 0;
}
