// SPDX-License-Identifier: GPL-3.0-or-later
#include "cdtext.h"
#include "discsource.h"
#include "imagelayout.h"

namespace cdaudio {

namespace {

DiscText discText(const cdtext::Texts &texts)
{
    // Filled by position: all four fields are QString, so a changed order in DiscText would still
    // compile and swap the texts.
    return {QString::fromStdString(texts.title), QString::fromStdString(texts.performer),
            QString::fromStdString(texts.songwriter), QString::fromStdString(texts.composer)};
}

}  // namespace

// Texts replace the whole DiscText, blank fields included, while codes only fill an empty field,
// so a catalogue number or ISRC already in the Toc wins.
void applyCdText(Toc &toc, const cdtext::Decoded &decoded)
{
    for (const auto &[number, texts] : decoded.tracks) {
        if (number == 0) {
            toc.album = discText(texts);
            continue;
        }
        const int index = toc.indexOf(number);
        // A negative index means the Toc has no such track, and its texts are dropped.
        if (index >= 0)
            toc.tracks[std::size_t(index)].text = discText(texts);
    }
    for (const auto &[number, code] : decoded.codes) {
        const QString text = QString::fromStdString(code);
        if (number == 0 && toc.catalogue.isEmpty() && isCatalogueNumber(text)) {
            toc.catalogue = text;
            continue;
        }
        const int index = toc.indexOf(number);
        if (index >= 0 && toc.tracks[std::size_t(index)].isrc.isEmpty() && isIsrc(text))
            toc.tracks[std::size_t(index)].isrc = text;
    }
}

bool isCatalogueNumber(const QString &text)
{
    // The length is tested first, so a 12-character text is refused without being converted.
    return text.size() == 13 && image::isCatalogueNumber(text.toStdString());
}

bool isIsrc(const QString &text)
{
    return text.size() == 12 && image::isIsrc(text.toStdString());
}

}  // namespace cdaudio
