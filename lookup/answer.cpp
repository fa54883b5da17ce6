// SPDX-License-Identifier: GPL-3.0-or-later
#include "answer.h"

#include "cdaudio/cdtext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <tuple>

namespace lookup {

namespace {

// A text fit to show, or nothing; a long one is no title.
QString showable(const QJsonValue &value)
{
    if (!value.isString())
        return {};
    // Trimmed before the checks, so a text of spaces alone counts as empty and is refused.
    const QString text = value.toString().trimmed();
    const QByteArray utf8 = text.toUtf8();
    // A lone surrogate (JSON's \ud800) would come out as a replacement
    // character, which is no text the answer gave.
    if (text.isEmpty() || QString::fromUtf8(utf8) != text
        || !cdaudio::cdtext::isShowable({utf8.constData(), std::size_t(utf8.size())}))
        return {};
    return text;
}

// An artist credit as MusicBrainz writes it out: each name and its join
// phrase ("A feat. B").
QString creditText(const QJsonValue &credit)
{
    if (!credit.isArray())
        return {};
    // The parts are joined untouched and checked once as a whole: the spaces inside a join phrase
    // such as " feat. " survive, and one unshowable character drops the entire credit.
    QString out;
    for (const QJsonValue &part : credit.toArray()) {
        const QJsonObject object = part.toObject();
        // The name as credited here comes first; the artist's own name stands in when the credit
        // gives none.
        QString name = object.value(QLatin1String("name")).toString();
        if (name.isEmpty())
            name = object.value(QLatin1String("artist"))
                       .toObject()
                       .value(QLatin1String("name"))
                       .toString();
        out += name + object.value(QLatin1String("joinphrase")).toString();
    }
    return showable(out);
}

// One medium of one release that may be the disc, with the facts preferred() ranks it by. Of the
// winner, only the titles leave readAnswer().
struct Candidate
{
    DiscTitles titles;
    bool barcodeMatches = false;
    int isrcMatches = 0;
    bool official = false;
    QString date;  // empty: undated, which sorts last
};

// A medium without a discs list reads as one with an empty list, so it lists no disc.
bool listsDisc(const QJsonObject &medium, const QString &discId)
{
    const QJsonArray discs = medium.value(QLatin1String("discs")).toArray();
    return std::any_of(discs.begin(), discs.end(), [&discId](const QJsonValue &disc) {
        return disc.toObject().value(QLatin1String("id")).toString() == discId;
    });
}

// The medium's own tracks, pregap and data tracks left out, as the disc's
// audio tracks count them.
int trackCount(const QJsonObject &medium)
{
    const QJsonValue tracks = medium.value(QLatin1String("tracks"));
    if (tracks.isArray())
        return int(tracks.toArray().size());
    // With neither a list nor a count the result is -1, which equals no disc's number of tracks.
    return medium.value(QLatin1String("track-count")).toInt(-1);
}

// Fields that are missing or of another type read as empty, 0 or false, so a sparse release still
// makes a candidate. Nothing comes back when neither the album nor a track has a text left to
// show.
std::optional<Candidate> candidate(const QJsonObject &release, const QJsonObject &medium,
                                   const DiscFacts &disc)
{
    Candidate out;
    out.titles.releaseId = showable(release.value(QLatin1String("id")));
    out.titles.discNumber = medium.value(QLatin1String("position")).toInt();
    out.titles.discCount = int(release.value(QLatin1String("media")).toArray().size());
    out.titles.frontCover = release.value(QLatin1String("cover-art-archive"))
                                .toObject()
                                .value(QLatin1String("front"))
                                .toBool();
    out.titles.album.title = showable(release.value(QLatin1String("title")));
    out.titles.album.performer = creditText(release.value(QLatin1String("artist-credit")));
    int index = 0;
    for (const QJsonValue &value : medium.value(QLatin1String("tracks")).toArray()) {
        // The index moves on for each entry, with or without a text, so the numbers stay in step
        // with the disc: with firstTrack 2, the third entry is track 4.
        const int number = disc.firstTrack + index++;
        const QJsonObject track = value.toObject();
        const QJsonObject recording = track.value(QLatin1String("recording")).toObject();
        cdaudio::DiscText text;
        text.title = showable(track.value(QLatin1String("title")));
        if (text.title.isEmpty())
            text.title = showable(recording.value(QLatin1String("title")));
        text.performer = creditText(track.value(QLatin1String("artist-credit")));
        if (text.performer.isEmpty())
            text.performer = creditText(recording.value(QLatin1String("artist-credit")));
        if (!text.isEmpty())
            out.titles.tracks.emplace(number, text);
        const auto isrc = disc.isrcs.find(number);
        if (isrc != disc.isrcs.end()) {
            // A whole code has to match, and a track adds at most one to the count, however many
            // codes its recording lists.
            const QJsonArray isrcs = recording.value(QLatin1String("isrcs")).toArray();
            if (isrcs.contains(QJsonValue(isrc->second)))
                ++out.isrcMatches;
        }
    }
    const QString barcode = release.value(QLatin1String("barcode")).toString();
    // A catalogue number is an EAN-13; a barcode is often the 12-digit UPC
    // of the same code.
    out.barcodeMatches = !disc.catalogue.isEmpty() && !barcode.isEmpty()
        && (barcode == disc.catalogue || QLatin1Char('0') + barcode == disc.catalogue);
    out.official = release.value(QLatin1String("status")).toString() == QLatin1String("Official");
    out.date = release.value(QLatin1String("date")).toString();
    // Tested last, once both the album and the tracks have been read: either alone is enough to
    // keep the candidate.
    if (out.titles.album.isEmpty() && out.titles.tracks.empty())
        return std::nullopt;
    return out;
}

// True when a comes before b.
bool preferred(const Candidate &a, const Candidate &b)
{
    // Tuples compare from left to right and false sorts before true, hence the negated flags; the
    // negated count puts 3 matches (-3) before 1 match (-1). Dates compare as text: "1999" comes
    // before "1999-05", and that before "2001". The release id, then the medium's position, settle
    // the ties that remain.
    const auto key = [](const Candidate &c) {
        // An undated release goes after every dated one.
        return std::make_tuple(!c.barcodeMatches, -c.isrcMatches, !c.official, c.date.isEmpty(),
                               c.date, c.titles.releaseId, c.titles.discNumber);
    };
    return key(a) < key(b);
}

}  // namespace

std::optional<Answer> readAnswer(const QByteArray &body, const DiscFacts &disc, bool byToc)
{
    // DiscLookup::answered() reads one byte past the limit, so a body that is too long is refused
    // here instead of being parsed cut short.
    if (body.size() > MaxAnswerBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue releases = root.value(QLatin1String("releases"));
    Answer answer;
    // A CD stub, or an object without releases: an answer with no titles.
    if (releases.isUndefined())
        return answer;
    // Null is not undefined: a "releases" that is null is refused here, while a missing key has
    // already given an answer without titles.
    if (!releases.isArray())
        return std::nullopt;
    std::optional<Candidate> best;
    for (const QJsonValue &releaseValue : releases.toArray()) {
        const QJsonObject release = releaseValue.toObject();
        for (const QJsonValue &mediumValue : release.value(QLatin1String("media")).toArray()) {
            const QJsonObject medium = mediumValue.toObject();
            if (!byToc && !listsDisc(medium, disc.discId))
                continue;
            // Checked for both kinds of look-up: candidate() numbers the medium's tracks by their
            // place, which fits the disc only when the counts agree.
            if (trackCount(medium) != disc.audioTracks)
                continue;
            auto found = candidate(release, medium, disc);
            // The first candidate is taken as it is; a later one replaces it only when it ranks
            // strictly higher.
            if (found && (!best || preferred(*found, *best)))
                best = std::move(found);
        }
    }
    if (best)
        answer.titles = std::move(best->titles);
    return answer;
}

}  // namespace lookup

namespace lookup {

namespace {

// Title and performer are filled separately: a text that has only its title keeps it and takes the
// performer from the other.
void fill(cdaudio::DiscText &text, const cdaudio::DiscText &from)
{
    if (text.title.isEmpty())
        text.title = from.title;
    if (text.performer.isEmpty())
        text.performer = from.performer;
}

}  // namespace

void fillTitles(cdaudio::Toc &toc, const DiscTitles &titles)
{
    fill(toc.album, titles.album);
    // Matched by track number, not by place in the list. A data track keeps its own text even when
    // the answer has one under its number.
    for (cdaudio::TrackInfo &track : toc.tracks) {
        const auto found = titles.tracks.find(track.number);
        if (found != titles.tracks.end() && track.audio)
            fill(track.text, found->second);
    }
}

}  // namespace lookup
