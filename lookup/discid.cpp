// SPDX-License-Identifier: GPL-3.0-or-later
#include "discid.h"

#include <QCryptographicHash>
#include <QStringList>

namespace lookup {

namespace {

// Sectors from the start of the disc to LSN 0.
constexpr int LeadInSectors = 150;
// The hashed text has a fixed slot for each of 99 tracks, so a higher number has no place in it.
constexpr int MaxTracks = 99;

}  // namespace

std::optional<MusicBrainzToc> musicBrainzToc(const cdaudio::Toc &toc)
{
    int lastAudio = -1;
    // Searched from the end, so data tracks after the last audio track fall away, while one before
    // it stays in.
    for (int i = int(toc.tracks.size()) - 1; i >= 0; --i) {
        if (toc.tracks[std::size_t(i)].audio) {
            lastAudio = i;
            break;
        }
    }
    if (lastAudio < 0)
        return std::nullopt;
    MusicBrainzToc out;
    out.first = toc.tracks.front().number;
    out.last = toc.tracks[std::size_t(lastAudio)].number;
    if (out.first < 1 || out.last > MaxTracks || out.first > out.last)
        return std::nullopt;
    // A track that starts at LSN 0 gets offset 150.
    for (int i = 0; i <= lastAudio; ++i)
        out.offsets.push_back(toc.tracks[std::size_t(i)].start + LeadInSectors);
    // The next track is then a data track. If it starts at 200000, the audio ends at 200000 + 150
    // - 11400 = 188750.
    if (std::size_t(lastAudio) + 1 < toc.tracks.size())
        out.leadout = toc.tracks[std::size_t(lastAudio) + 1].start + LeadInSectors - SessionGap;
    else
        out.leadout = toc.leadout + LeadInSectors;
    // A data track too short for the gap (a test disc's) ends the audio
    // where it starts.
    if (out.leadout <= out.offsets.back())
        out.leadout = toc.tracks[std::size_t(lastAudio) + 1].start + LeadInSectors;
    return out;
}

QString discId(const MusicBrainzToc &toc)
{
    // The id hashes this text, so case and padding count: track 12 is "0C", never "c". The whole
    // is 2 + 2 + 8 + 99 * 8 = 804 characters, with the lead-out ahead of the track offsets.
    QByteArray text = QByteArray::number(toc.first, 16).toUpper().rightJustified(2, '0')
        + QByteArray::number(toc.last, 16).toUpper().rightJustified(2, '0');
    const auto offset = [](int value) {
        return QByteArray::number(uint(value), 16).toUpper().rightJustified(8, '0');
    };
    text += offset(toc.leadout);
    for (int track = 1; track <= MaxTracks; ++track) {
        const int index = track - toc.first;
        // The index is negative for tracks before the first; the range tests come first, so it is
        // not used then. Absent tracks still fill their slot with zeros.
        const bool present =
            track >= toc.first && track <= toc.last && std::size_t(index) < toc.offsets.size();
        text += offset(present ? toc.offsets[std::size_t(index)] : 0);
    }
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha1);
    // MusicBrainz's base64 keeps the id fit for a URL path.
    QByteArray id = digest.toBase64();
    // A SHA-1 digest of 20 bytes makes 27 base64 characters and one '=', so an id ends in '-'.
    id.replace('+', '.').replace('/', '_').replace('=', '-');
    return QString::fromLatin1(id);
}

// Decimal here, unlike the hexadecimal of discId(); the lead-out again comes before the offsets.
QString tocParameter(const MusicBrainzToc &toc)
{
    QStringList parts{QString::number(toc.first), QString::number(toc.last),
                      QString::number(toc.leadout)};
    for (const int offset : toc.offsets)
        parts << QString::number(offset);
    return parts.join(QLatin1Char(' '));
}

}  // namespace lookup
