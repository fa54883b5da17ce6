// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagelayout.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace cdaudio::image {

namespace {

// Converts a scan result to a line-based text message and back, and judges whether a layout fits
// its files. serialize() writes one keyword per line in a fixed order; parse() gives nothing at
// the first line that departs from that form. parse() looks at spelling, ranges, limits and order,
// while checkLayout() compares tracks, extents and file sizes with one another, so a parsed layout
// still has to go through it. The keywords, the hex and dash helpers and the field order are
// shared by both directions, so a change to one side needs the same change on the other.
constexpr std::string_view Magic = "tramelo-layout 2";
constexpr std::size_t MaxFiles = 99;
constexpr std::size_t MaxTracks = 999;
constexpr std::size_t MaxExtents = 1000;
constexpr std::size_t MaxPathBytes = 4096;
constexpr std::size_t MaxSkipped = 1000;
// More samples than a whole disc holds are never read from one FLAC file.
constexpr std::int64_t MaxFlacBytes = std::int64_t(MaxDiscSectors + 1) * BytesPerSector;

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Cue:
        return "cue";
    case Kind::Toc:
        return "toc";
    case Kind::Nrg:
        return "nrg";
    }
    return "cue";
}

// parse() finds a failure by comparing its word with this function's result, so the words live
// here alone; a new Failure also needs an entry in the table in parse(), or its message is
// refused.
const char *failureName(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return "none";
    case Failure::NotAnImage:
        return "unknown";
    case Failure::Malformed:
        return "malformed";
    case Failure::Unreadable:
        return "unreadable";
    case Failure::MissingFile:
        return "missing";
    case Failure::UnreadableFile:
        return "unreadablefile";
    case Failure::UnlistableFolder:
        return "unlistable";
    case Failure::NotRegularFile:
        return "notregular";
    case Failure::NotSectors:
        return "notsectors";
    case Failure::AmbiguousFile:
        return "ambiguous";
    case Failure::UnsupportedFile:
        return "unsupported";
    case Failure::NotCdAudio:
        return "notcdaudio";
    case Failure::BadAudioFile:
        return "badaudio";
    }
    return "unreadable";
}

// Hex keeps spaces and line feeds in a path from breaking the line into wrong fields: "a b" is
// written 612062.
std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a byte such as 0xe9 in a signed char would give a negative index after the
    // shift.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes lower-case digits only, as hex() writes them, so each string has one spelling. An empty
// text gives an empty string, not a failure; callers that need content test for it.
std::optional<std::string> unhex(std::string_view text)
{
    if (text.size() % 2 != 0 || text.size() > 2 * MaxPathBytes)
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += char(high * 16 + low);
    }
    return out;
}

// An empty field as "-", so that every line has all its fields.
std::string orDash(const std::string &text)
{
    return text.empty() ? std::string("-") : text;
}

std::optional<std::string> dashOrHex(std::string_view text)
{
    if (text == "-")
        return std::string();
    // Hex that decodes to nothing is refused, which leaves "-" as the one way to write an empty
    // text.
    auto out = unhex(text);
    if (!out || out->empty() || !cdtext::isShowable(*out))
        return std::nullopt;
    return out;
}

// "p", "c" and "4" for the three control bits, in that order, or "-".
std::optional<std::array<bool, 3>> controlBits(std::string_view text)
{
    std::array<bool, 3> bits{};
    if (text == "-")
        return bits;
    std::size_t at = 0;
    // Each letter is looked for once, in order, and `at` moves only on a match. "c4" ends with at
    // 2 and passes; "4c" matches just the 4, ends with at 1 of 2 and is refused.
    for (std::size_t k = 0; k < 3; ++k) {
        if (at < text.size() && text[at] == "pc4"[k]) {
            bits[k] = true;
            ++at;
        }
    }
    if (at != text.size() || at == 0)
        return std::nullopt;
    return bits;
}

std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // The <= yields an empty field after a trailing space and one for an empty line, so f[0]
    // exists in each result. Two spaces in a row give an empty field between them, not a merged
    // separator.
    while (pos <= line.size()) {
        const std::size_t space = line.find(' ', pos);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Plain decimal, no sign, no leading zeros, within [0, max].
template<typename T>
std::optional<T> number(std::string_view text, T max)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars() stops at the first character it cannot use, so "12x" parses as 12 and is
    // refused by the test on end; a value too large for T sets error.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > max)
        return std::nullopt;
    return value;
}

std::optional<bool> flag(std::string_view text, std::string_view yes, std::string_view no)
{
    if (text == yes)
        return true;
    if (text == no)
        return false;
    return std::nullopt;
}

}  // namespace

std::string serialize(const ScanResult &result)
{
    std::string out(Magic);
    out += '\n';
    // A failure goes out alone, without the layout. An empty extra leaves a trailing space, as in
    // "fail missing 4 612e62696e ", which fields() still splits into five.
    if (result.failure != Failure::None) {
        out += "fail ";
        out += failureName(result.failure);
        out += ' ';
        out += std::to_string(result.line);
        out += ' ';
        out += hex(result.detail);
        out += ' ';
        out += hex(result.extra);
        out += "\nend\n";
        return out;
    }
    const Layout &layout = result.layout;
    out += "kind ";
    out += kindName(layout.kind);
    out += "\nleadout " + std::to_string(layout.leadout) + '\n';
    // Extents name a file by its place in this list, so the order written is part of the meaning.
    for (const DataFile &file : layout.files) {
        out += "file " + hex(file.path);
        out += file.encoding == Encoding::Flac ? " flac " + std::to_string(file.decodedBytes) + '\n'
                                               : std::string(" raw\n");
    }
    for (const LayoutTrack &track : layout.tracks) {
        out += "track " + std::to_string(track.number) + (track.audio ? " audio " : " data ")
            + std::to_string(track.start) + '\n';
    }
    for (const Extent &extent : layout.extents) {
        out += "extent " + std::to_string(extent.lsn) + ' ' + std::to_string(extent.sectors) + ' '
            + std::to_string(extent.file) + ' ' + std::to_string(extent.offset) + ' '
            + std::to_string(extent.sectorBytes) + (extent.audio ? " audio" : " data")
            + (extent.swap ? " swap " : " noswap ") + std::to_string(extent.silentTail) + '\n';
    }
    for (const About &about : layout.about) {
        std::string flags;
        flags += about.preEmphasis ? "p" : "";
        flags += about.copyPermitted ? "c" : "";
        flags += about.fourChannel ? "4" : "";
        out +=
            "about " + std::to_string(about.track) + ' ' + orDash(about.code) + ' ' + orDash(flags);
        // The order of these four must match the texts array in parse(), as nothing in the line
        // names them.
        for (const std::string *text : {&about.text.title, &about.text.performer,
                                        &about.text.songwriter, &about.text.composer})
            out += ' ' + orDash(hex(*text));
        out += '\n';
    }
    for (const int line : layout.skippedLines)
        out += "skipped " + std::to_string(line) + '\n';
    out += "end\n";
    return out;
}

std::optional<ScanResult> parse(std::string_view text)
{
    // The final line feed shows that the last line is whole, and it means find() below has a match
    // for each line.
    if (text.size() > MaxMessageBytes || text.empty() || text.back() != '\n')
        return std::nullopt;
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // Three lines is the shortest message (a failure) and lets lines[1] and lines[2] be read
    // without further tests. A layout without a leadout line fails at lines[2].
    if (lines.size() < 3 || lines.front() != Magic || lines.back() != "end")
        return std::nullopt;

    ScanResult result;
    const std::vector<std::string_view> first = fields(lines[1]);
    if (first[0] == "fail") {
        static constexpr Failure failures[] = {
            Failure::NotAnImage,    Failure::Malformed,       Failure::Unreadable,
            Failure::MissingFile,   Failure::NotRegularFile,  Failure::NotSectors,
            Failure::AmbiguousFile, Failure::UnsupportedFile, Failure::NotCdAudio,
            Failure::BadAudioFile,  Failure::UnreadableFile,  Failure::UnlistableFolder};
        if (lines.size() != 3 || first.size() != 5)
            return std::nullopt;
        const auto found = std::find_if(std::begin(failures), std::end(failures),
                                        [&](Failure f) { return first[1] == failureName(f); });
        const auto line = number<int>(first[2], 1 << 20);
        const auto detail = unhex(first[3]);
        const auto extra = unhex(first[4]);
        if (found == std::end(failures) || !line || !detail || !extra)
            return std::nullopt;
        result.failure = *found;
        result.line = *line;
        result.detail = *detail;
        result.extra = *extra;
        return result;
    }

    Layout &layout = result.layout;
    if (first.size() != 2)
        return std::nullopt;
    if (first[0] != "kind")
        return std::nullopt;
    if (first[1] == "cue")
        layout.kind = Kind::Cue;
    else if (first[1] == "toc")
        layout.kind = Kind::Toc;
    else if (first[1] == "nrg")
        layout.kind = Kind::Nrg;
    else
        return std::nullopt;
    const std::vector<std::string_view> leadout = fields(lines[2]);
    if (leadout.size() != 2 || leadout[0] != "leadout")
        return std::nullopt;
    const auto leadoutValue = number<int>(leadout[1], std::numeric_limits<int>::max());
    if (!leadoutValue)
        return std::nullopt;
    layout.leadout = *leadoutValue;

    // Files, then tracks, then extents, then what the image says of itself,
    // in that order.
    int section = 0;
    // The section only rises: files need 0, tracks 0 or 1, extents 1 or 2, about lines up to 3,
    // and a skipped line locks out the others. An extent thus has a track before it and a complete
    // file list to point into. The loop's bound leaves out the closing "end".
    for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
        const std::vector<std::string_view> f = fields(lines[i]);
        if (f[0] == "file" && section == 0 && (f.size() == 3 || f.size() == 4)) {
            auto path = unhex(f[1]);
            if (!path || path->empty() || path->find('\0') != std::string::npos
                || layout.files.size() >= MaxFiles)
                return std::nullopt;
            DataFile file{std::move(*path)};
            if (f[2] == "flac" && f.size() == 4) {
                const auto bytes = number<std::int64_t>(f[3], MaxFlacBytes);
                if (!bytes)
                    return std::nullopt;
                file.encoding = Encoding::Flac;
                file.decodedBytes = *bytes;
            } else if (f[2] != "raw" || f.size() != 3) {
                return std::nullopt;
            }
            layout.files.push_back(std::move(file));
        } else if (f[0] == "track" && section <= 1 && f.size() == 4) {
            section = 1;
            const auto trackNumber = number<int>(f[1], 999);
            const auto audio = flag(f[2], "audio", "data");
            const auto start = number<int>(f[3], std::numeric_limits<int>::max());
            if (!trackNumber || !audio || !start || layout.tracks.size() >= MaxTracks)
                return std::nullopt;
            layout.tracks.push_back({*trackNumber, *audio, *start});
        } else if (f[0] == "extent" && (section == 1 || section == 2) && f.size() == 9) {
            section = 2;
            const int maxInt = std::numeric_limits<int>::max();
            const auto lsn = number<int>(f[1], maxInt);
            const auto sectors = number<int>(f[2], maxInt);
            const auto file = number<int>(f[3], int(MaxFiles));
            const auto offset =
                number<std::int64_t>(f[4], std::numeric_limits<std::int64_t>::max());
            const auto bytes = number<int>(f[5], 4096);
            const auto audio = flag(f[6], "audio", "data");
            const auto swap = flag(f[7], "swap", "noswap");
            const auto tail = number<int>(f[8], 4096);
            // `!audio` and `!swap` ask whether the word was known, not for its value. The file
            // index counts from 0, so with two files listed 2 is refused.
            if (!lsn || !sectors || !file || !offset || !bytes || !audio || !swap || !tail
                || layout.extents.size() >= MaxExtents || std::size_t(*file) >= layout.files.size())
                return std::nullopt;
            layout.extents.push_back(
                {*lsn, *sectors, *file, *offset, *bytes, *audio, *swap, *tail});
        } else if (f[0] == "about" && section <= 3 && f.size() == 8) {
            section = 3;
            About about;
            const auto track = number<int>(f[1], MaxTrackNumber);
            const auto bits = controlBits(f[3]);
            // Track 0 is the album. Strictly rising numbers mean one entry per track at most, with
            // the album's first.
            if (!track || !bits || (!layout.about.empty() && *track <= layout.about.back().track))
                return std::nullopt;
            about.track = *track;
            about.code = f[2] == "-" ? std::string() : std::string(f[2]);
            if (!about.code.empty()
                && !(about.track == 0 ? isCatalogueNumber(about.code) : isIsrc(about.code)))
                return std::nullopt;
            if (about.track == 0 && *bits != std::array<bool, 3>{})
                return std::nullopt;
            about.preEmphasis = (*bits)[0];
            about.copyPermitted = (*bits)[1];
            about.fourChannel = (*bits)[2];
            std::string *texts[] = {&about.text.title, &about.text.performer,
                                    &about.text.songwriter, &about.text.composer};
            for (std::size_t k = 0; k < 4; ++k) {
                auto text = dashOrHex(f[4 + k]);
                if (!text)
                    return std::nullopt;
                *texts[k] = std::move(*text);
            }
            layout.about.push_back(std::move(about));
        } else if (f[0] == "skipped" && f.size() == 2 && layout.skippedLines.size() < MaxSkipped) {
            section = 4;
            const auto line = number<int>(f[1], 1 << 20);
            // Lines count from 1 and rise strictly, so none is listed twice. Once MaxSkipped
            // entries are held, the next one fails this branch's condition and falls to the
            // refusal below.
            if (!line || *line < 1
                || (!layout.skippedLines.empty() && *line <= layout.skippedLines.back()))
                return std::nullopt;
            layout.skippedLines.push_back(*line);
        } else {
            return std::nullopt;
        }
    }
    return result;
}

// GBAAA0012345 passes: two capitals (GB), three capitals or digits (AAA), then seven digits. The
// length test comes first, so the indexing and ranges after it stay within the text.
bool isIsrc(std::string_view code)
{
    auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return code.size() == 12 && letter(code[0]) && letter(code[1])
        && std::all_of(code.begin() + 2, code.begin() + 5,
                       [&](char c) { return letter(c) || digit(c); })
        && std::all_of(code.begin() + 5, code.end(), digit);
}

bool isCatalogueNumber(std::string_view code)
{
    return code.size() == 13
        && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })
        && code != "0000000000000";
}

// Returns at the first rule broken, with the track number where one can be named. files[i] must
// describe layout.files[i], and the later tests lean on the earlier ones: trackAt() on rising
// starts, the offset sums on the leadout bound.
GateVerdict checkLayout(const Layout &layout, const std::vector<FileFacts> &files)
{
    const auto &tracks = layout.tracks;
    if (tracks.empty())
        return {GateError::NoTracks};
    if (tracks.size() > MaxTrackNumber)
        return {GateError::TooManyTracks};
    // The first number may be above 1, but the rest follow without gaps: 3, 4, 5 passes and 3, 5
    // fails naming 5. Starts rise strictly, so each track but the last has at least one sector;
    // the leadout test sees to the last.
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const int number = tracks[i].number;
        if (number < 1 || number > MaxTrackNumber || (i > 0 && number != tracks[i - 1].number + 1))
            return {GateError::TrackNumbers, number};
        if (tracks[i].start < 0 || (i > 0 && tracks[i].start <= tracks[i - 1].start))
            return {GateError::TrackStarts, number};
    }
    if (layout.leadout <= tracks.back().start || layout.leadout > MaxDiscSectors)
        return {GateError::Leadout};
    if (files.size() != layout.files.size())
        return {GateError::BadExtent};

    // The track an LSN belongs to.
    auto trackAt = [&](int lsn) -> const LayoutTrack * {
        // Starts rise, so the last one not above the sector wins. Null means the sector lies
        // before the first track.
        const LayoutTrack *found = nullptr;
        for (const LayoutTrack &track : tracks) {
            if (track.start <= lsn)
                found = &track;
        }
        return found;
    };

    // Half the range leaves room to add the extent's bytes to the offset without overflow, since
    // its sectors are bounded by the leadout.
    const std::int64_t maxOffset = std::numeric_limits<std::int64_t>::max() / 2;
    int previousEnd = 0;
    for (const Extent &extent : layout.extents) {
        static constexpr int sizes[] = {2048, 2324, 2328, 2332, 2336, 2340, 2352};
        // Extents must come in disc order without overlap; gaps between them are allowed. The
        // sector count is compared with leadout - lsn because lsn + sectors could overflow an int.
        // The order of the tests matters: the file index is checked before layout.files is indexed
        // with it.
        if (std::find(std::begin(sizes), std::end(sizes), extent.sectorBytes) == std::end(sizes)
            || (extent.audio && extent.sectorBytes != BytesPerSector) || extent.sectors <= 0
            || extent.lsn < previousEnd || extent.sectors > layout.leadout - extent.lsn
            || extent.offset > maxOffset || extent.file < 0
            || std::size_t(extent.file) >= files.size() || extent.silentTail < 0
            || extent.silentTail >= extent.sectorBytes || (extent.silentTail > 0 && !extent.audio)
            || (!extent.audio && layout.files[std::size_t(extent.file)].encoding != Encoding::Raw))
            return {GateError::BadExtent};
        previousEnd = extent.lsn + extent.sectors;
        // Ten sectors of 2352 bytes from offset 44 with a silent tail of 100 need 44 + 23520 - 100
        // = 23464 bytes in the file. The tail is the part of the last sector the file need not
        // hold.
        const std::int64_t end =
            extent.offset + std::int64_t(extent.sectors) * extent.sectorBytes - extent.silentTail;
        if (end > files[std::size_t(extent.file)].size) {
            const LayoutTrack *track = trackAt(extent.lsn + extent.sectors - 1);
            return {GateError::Truncated, track ? track->number : 0};
        }
        // What an extent holds must be what the tracks over it are.
        for (int lsn : {extent.lsn, previousEnd - 1}) {
            const LayoutTrack *track = trackAt(lsn);
            if (track && track->audio != extent.audio)
                return {extent.audio ? GateError::BadExtent : GateError::AudioOverData,
                        track->number};
        }
        // The two ends miss a track lying wholly inside: an audio extent over sectors 0 to 999
        // with a data track at 300 and audio again at 600 looks right at both ends and is caught
        // here by the track at 300.
        for (const LayoutTrack &track : tracks) {
            if (track.start > extent.lsn && track.start < previousEnd
                && track.audio != extent.audio)
                return {GateError::AudioOverData, track.number};
        }
    }

    // The same bytes of one file read as audio by one track and as data by
    // another (a sheet pointing an audio track into a data track) would
    // play the data as noise.
    for (const Extent &audio : layout.extents) {
        if (!audio.audio)
            continue;
        const FileFacts &a = files[std::size_t(audio.file)];
        if (layout.files[std::size_t(audio.file)].encoding != Encoding::Raw)
            continue;  // decoded samples are no file bytes a data track could hold
        const std::int64_t aEnd = audio.offset + std::int64_t(audio.sectors) * audio.sectorBytes;
        for (const Extent &data : layout.extents) {
            if (data.audio)
                continue;
            const FileFacts &d = files[std::size_t(data.file)];
            // Device and inode tell the file, so two paths to the same one, such as a hard link,
            // are still compared.
            if (a.device != d.device || a.inode != d.inode)
                continue;
            const std::int64_t dEnd = data.offset + std::int64_t(data.sectors) * data.sectorBytes;
            // Both ranges exclude their end: audio bytes 0 to 2352 and data from 2352 touch
            // without overlapping.
            if (audio.offset < dEnd && data.offset < aEnd) {
                const LayoutTrack *track = trackAt(audio.lsn);
                return {GateError::AudioOverData, track ? track->number : 0};
            }
        }
    }
    return {};
}

}  // namespace cdaudio::image
