// SPDX-License-Identifier: GPL-3.0-or-later
// What an image says of its album and tracks besides where they lie,
// gathered from a sheet's lines and from CD-TEXT packs, and checked before
// it goes into the description: a text that is not showable or a code that
// is malformed is left out, never the disc.

#include "scanparts.h"

#include <algorithm>

namespace cdaudio::image {

About &aboutTrack(std::vector<About> &about, int track)
{
    const auto at = std::lower_bound(about.begin(), about.end(), track,
                                     [](const About &a, int number) { return a.track < number; });
    if (at != about.end() && at->track == track)
        return *at;
    About added;
    added.track = track;
    return *about.insert(at, added);
}

void setText(std::string &field, std::string text)
{
    if (cdtext::isShowable(text))
        field = std::move(text);
}

void setCode(About &about, std::string code)
{
    if (about.track == 0 ? isCatalogueNumber(code) : isIsrc(code))
        about.code = std::move(code);
}

void addCdText(std::vector<About> &about, std::string_view packs)
{
    // A file of packs may start with the four bytes a drive's answer has
    // (the first two: the length of what follows them, plus two), and end
    // with a stray byte: only its whole packs are read.
    const auto isPackType = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 && byte <= 0x8f;
    };
    if (packs.size() >= 4 + cdtext::PackBytes && isPackType(packs[4])) {
        const std::size_t said = std::size_t(static_cast<unsigned char>(packs[0])) << 8
            | static_cast<unsigned char>(packs[1]);
        if (!isPackType(packs[0]) || (said >= 2 && (said - 2) % cdtext::PackBytes == 0))
            packs.remove_prefix(4);
    }
    packs.remove_suffix(packs.size() % cdtext::PackBytes);
    const cdtext::Decoded decoded =
        cdtext::decode(reinterpret_cast<const std::uint8_t *>(packs.data()), packs.size());
    auto fill = [](std::string &field, const std::string &text) {
        if (field.empty())
            setText(field, text);
    };
    for (const auto &[track, texts] : decoded.tracks) {
        About &entry = aboutTrack(about, track);
        fill(entry.text.title, texts.title);
        fill(entry.text.performer, texts.performer);
        fill(entry.text.songwriter, texts.songwriter);
        fill(entry.text.composer, texts.composer);
    }
    for (const auto &[track, code] : decoded.codes) {
        About &entry = aboutTrack(about, track);
        if (entry.code.empty())
            setCode(entry, code);
    }
}

void keepAbout(std::vector<About> &about, const std::vector<LayoutTrack> &tracks)
{
    const About nothing;
    about.erase(std::remove_if(about.begin(), about.end(),
                               [&](const About &a) {
                                   About bare = a;
                                   bare.track = 0;
                                   const bool known = a.track == 0
                                       || std::any_of(tracks.begin(), tracks.end(),
                                                      [&](const LayoutTrack &t) {
                                                          return t.number == a.track;
                                                      });
                                   return !known || bare == nothing || a.track > 99;
                               }),
                about.end());
    // The album has no control bits.
    if (!about.empty() && about.front().track == 0) {
        about.front().preEmphasis = false;
        about.front().copyPermitted = false;
        about.front().fourChannel = false;
    }
}

}  // namespace cdaudio::image
