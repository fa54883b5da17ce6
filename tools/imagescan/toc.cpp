// SPDX-License-Identifier: GPL-3.0-or-later
// cdrdao toc files, read as cdrdao's manual describes them: the disc is the
// toc's SILENCE, ZERO and FILE lines one after the other, each track from
// its START (or PREGAP) to the next track.

#include "imagescan.h"
#include "scanparts.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace cdaudio::image {

namespace {

// Turns the text of a toc into a disc layout in one forward pass. TocReader cuts the text into
// words, and scanToc picks a branch by each word, which then takes its own operands from the same
// reader. A cursor in disc sectors moves on with each stretch of silence or file data, and tracks
// and extents are placed by it. CD-TEXT is gathered by track and language block on the way, and
// one block is chosen only after the last word, when the language map is complete.
struct TocReader
{
    std::string_view text;
    std::size_t pos = 0;

    // The next word: a quoted string comes back with its quotes.
    std::optional<std::string> next()
    {
        // Loops because a comment can be followed by more blanks and another comment. The slashes
        // are looked for only where a word would start, so "a//b" remains one word.
        for (;;) {
            while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
                ++pos;
            if (pos + 1 < text.size() && text[pos] == '/' && text[pos + 1] == '/') {
                while (pos < text.size() && text[pos] != '\n')
                    ++pos;
                continue;
            }
            break;
        }
        if (pos >= text.size())
            return std::nullopt;
        const std::size_t start = pos;
        // The quotes stay on the word so that callers can tell the string "TRACK" from the keyword
        // TRACK. A string may not run past its line.
        if (text[pos] == '"') {
            ++pos;
            while (pos < text.size() && text[pos] != '"' && text[pos] != '\n') {
                // Steps over the escaped character, so that \" does not end the string.
                if (text[pos] == '\\' && pos + 1 < text.size())
                    ++pos;
                ++pos;
            }
            if (pos >= text.size() || text[pos] != '"')
                return std::nullopt;
            ++pos;
            return std::string(text.substr(start, pos - start));
        }
        // Braces stand alone even when they touch other text: "0:EN}" comes out as "0:EN" and then
        // "}".
        if (text[pos] == '{' || text[pos] == '}' || text[pos] == ',')
            return std::string(text.substr(pos++, 1));
        while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))
               && text[pos] != '"' && text[pos] != '{' && text[pos] != '}')
            ++pos;
        return std::string(text.substr(start, pos - start));
    }
    // Restores the position, so an optional operand can be tested and left in place for the main
    // loop when it is really the next statement.
    std::optional<std::string> peek()
    {
        const std::size_t saved = pos;
        auto word = next();
        pos = saved;
        return word;
    }
};

bool isQuoted(const std::string &word)
{
    // The length test matters: a lone quote is both the first and the last character.
    return word.size() >= 2 && word.front() == '"' && word.back() == '"';
}

// A length or position: mm:ss:ff, or a count of samples (SamplesPerSector a sector).
std::optional<std::int64_t> tocTime(const std::string &word)
{
    // The colon alone decides the form. "00:02:00" is 150 sectors of 588 samples, so 88200, the
    // same as the plain count "88200".
    if (word.find(':') != std::string::npos) {
        const auto sectors = msf(word);
        return sectors ? std::optional<std::int64_t>(std::int64_t(*sectors) * SamplesPerSector)
                       : std::nullopt;
    }
    const auto value = smallNumber(word, 9);
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

// The bytes a sector of each mode takes in a data file.
std::optional<int> tocModeBytes(const std::string &mode, bool *audio)
{
    static const struct
    {
        const char *name;
        int bytes;
    } modes[] = {{"AUDIO", 2352},       {"MODE0", 2336},          {"MODE1", 2048},
                 {"MODE1_RAW", 2352},   {"MODE2", 2336},          {"MODE2_FORM1", 2048},
                 {"MODE2_FORM2", 2324}, {"MODE2_FORM_MIX", 2336}, {"MODE2_RAW", 2352}};
    // Names must match exactly. `audio` is written only on a match, so an unknown word leaves the
    // caller's flag as it was.
    for (const auto &m : modes) {
        if (mode == m.name) {
            *audio = mode == "AUDIO";
            return m.bytes;
        }
    }
    return std::nullopt;
}

// A quoted word's text: cdrdao escapes quotes, backslashes and any byte
// as \ooo. Bytes that are not UTF-8 are Latin-1, as cdrdao writes them.
std::string unquoted(const std::string &word)
{
    std::string out;
    // Starts after the opening quote and stops before the closing one; the word must be one that
    // isQuoted accepts.
    for (std::size_t i = 1; i + 1 < word.size(); ++i) {
        if (word[i] != '\\' || i + 2 >= word.size()) {
            out += word[i];
            continue;
        }
        int value = 0;
        std::size_t digits = 0;
        // The bound keeps the closing quote out of the digits.
        while (digits < 3 && i + 1 + digits + 1 < word.size() && word[i + 1 + digits] >= '0'
               && word[i + 1 + digits] <= '7')
            value = value * 8 + (word[i + 1 + digits++] - '0');
        // Only three octal digits up to 377 make a byte: \351 is 3 * 64 + 5 * 8 + 1 = 233.
        // Otherwise the backslash is dropped and the next character is kept, which covers \" and
        // \\.
        if (digits == 3 && value < 256) {
            out += char(value);
            i += 3;
        } else {
            out += word[++i];
        }
    }
    // The test comes after decoding, because escapes can spell UTF-8 too: \303\251 is a valid pair
    // and is kept, while a lone \351 is converted.
    return validUtf8(out) ? out : windows1252ToUtf8(out);
}

// A language as LANGUAGE_MAP gives it: a code or cdrdao's mnemonic.
std::optional<int> tocLanguage(const std::string &word)
{
    static const std::pair<const char *, int> names[] = {{"EN", cdtext::LanguageEnglish},
                                                         {"FR", cdtext::LanguageFrench},
                                                         {"DE", 0x08},
                                                         {"JA", cdtext::LanguageJapanese}};
    // Mnemonics match in either letter case, so "de" gives 8; anything else must be a decimal
    // code.
    for (const auto &[name, code] : names) {
        if (upper(word) == name)
            return code;
    }
    return smallNumber(word, 3);
}

// A CD_TEXT block, the album's or a track's: each LANGUAGE block's texts,
// by block number, and the disc's LANGUAGE_MAP. False when it does not
// parse; items of no interest (GENRE, TOC_INFO1...) are skipped.
using TocTexts = std::map<int, cdtext::Texts>;
// Expects CD_TEXT itself to have been read already, and on success leaves the reader just after
// the closing brace. The maps may be partly filled when it fails, so the caller has to give up the
// toc. `languages` is shared by the calls for the album and the tracks.
bool readCdText(TocReader &reader, TocTexts &blocks, std::map<int, int> &languages)
{
    // Called with the opening brace already taken, hence the depth of 1. A brace inside a string
    // does not count, since that word still has its quotes.
    auto skipBraces = [&reader] {
        int depth = 1;
        while (depth > 0) {
            const auto inner = reader.next();
            if (!inner)
                return false;
            depth += *inner == "{" ? 1 : *inner == "}" ? -1 : 0;
        }
        return true;
    };
    // An empty optional also differs from "{", so this covers the end of the text.
    if (reader.next() != "{")
        return false;
    for (;;) {
        const auto word = reader.next();
        if (!word)
            return false;
        if (*word == "}")
            return true;
        if (*word == "LANGUAGE_MAP") {
            if (reader.next() != "{")
                return false;
            // "0 : EN", "0: EN" or "0:EN", pair after pair.
            std::string map;
            // An empty optional differs from "}" as well, so the end of the text enters the loop
            // and is caught by the test inside.
            for (auto item = reader.next(); item != "}"; item = reader.next()) {
                if (!item)
                    return false;
                map += *item + ' ';
            }
            // Brings the three spellings to one: "0:EN 1 : FR" becomes "0 EN 1 FR", which must
            // then split into an even number of words.
            std::replace(map.begin(), map.end(), ':', ' ');
            const auto items = words(map);
            if (!items || items->size() % 2 != 0)
                return false;
            for (std::size_t i = 0; i < items->size(); i += 2) {
                const auto block = smallNumber((*items)[i], 1);
                const auto language = tocLanguage((*items)[i + 1]);
                // Block numbers run from 0 to 7. A block given twice keeps the later language.
                if (!block || !language || *block > 7)
                    return false;
                languages[*block] = *language;
            }
        } else if (*word == "LANGUAGE") {
            const auto number = reader.next();
            const auto block = number ? smallNumber(*number, 1) : std::nullopt;
            if (!block || *block > 7 || reader.next() != "{")
                return false;
            // Creates the block even if no text follows, so an empty LANGUAGE block still counts
            // when scanToc falls back to the first one.
            cdtext::Texts &texts = blocks[*block];
            for (;;) {
                const auto item = reader.next();
                if (!item)
                    return false;
                if (*item == "}")
                    break;
                // Each item has exactly one value, a string or a group in braces. Reading it
                // before looking at the item's name keeps the pairs in step for unknown items too.
                const auto value = reader.next();
                if (!value)
                    return false;
                if (*value == "{") {
                    if (!skipBraces())
                        return false;
                    continue;
                }
                if (!isQuoted(*value))
                    return false;
                // Maps each item to the member it fills; a quoted item with another name matches
                // none and is dropped.
                const std::pair<const char *, std::string cdtext::Texts::*> fields[] = {
                    {"TITLE", &cdtext::Texts::title},
                    {"PERFORMER", &cdtext::Texts::performer},
                    {"SONGWRITER", &cdtext::Texts::songwriter},
                    {"COMPOSER", &cdtext::Texts::composer}};
                for (const auto &[name, field] : fields) {
                    if (*item == name)
                        setText(texts.*field, unquoted(*value));
                }
            }
        } else {
            return false;
        }
    }
}

}  // namespace

// Any word that does not parse ends the scan at once as Unreadable, while a fault in a data file
// is reported with that file's name. A partly built layout is never returned.
ScanResult scanToc(const std::string &path, std::string_view text)
{
    // A toc is text.
    if (text.find('\0') != std::string_view::npos)
        return failure(Failure::Unreadable);
    ScanResult result;
    Layout &layout = result.layout;
    layout.kind = Kind::Toc;
    TocReader reader{text};
    auto bad = [] { return failure(Failure::Unreadable); };

    std::vector<About> about;
    std::map<int, TocTexts> texts;  // by track, 0 the album
    std::map<int, int> languages;   // block to language
    int cursor = 0;                 // disc sector where the current track's data goes
    int trackBase = 0;              // where the current track began
    int trackNumber = 0;
    bool trackAudio = true;
    int trackBytes = BytesPerSector;
    bool startSet = false;

    // A track with no START or PREGAP starts where its data began. This acts on the last track
    // pushed, so it has to run before the next one is added and once more after the loop.
    auto closeTrack = [&] {
        if (trackNumber > 0 && !startSet)
            layout.tracks.back().start = trackBase;
    };

    while (auto word = reader.next()) {
        if (*word == "TRACK") {
            closeTrack();
            const auto mode = reader.next();
            // The toc gives tracks no number; they are counted in order of appearance.
            if (!mode || ++trackNumber > MaxTrackNumber)
                return bad();
            const auto bytes = tocModeBytes(*mode, &trackAudio);
            if (!bytes)
                return bad();
            if (auto sub = reader.peek(); sub && (*sub == "RW" || *sub == "RW_RAW"))
                return bad();  // sub-channel data between sectors: not read here
            trackBytes = *bytes;
            // Remembered because a START time is counted from here, while the cursor moves on with
            // the track's data.
            trackBase = cursor;
            startSet = false;
            layout.tracks.push_back({trackNumber, trackAudio, cursor});
        } else if (*word == "CD_DA" || *word == "CD_ROM" || *word == "CD_ROM_XA" || *word == "CD_I"
                   || *word == "TWO_CHANNEL_AUDIO") {
            // The disc type changes nothing in the layout, so it is accepted and passed over.
            continue;
        } else if (*word == "COPY" || *word == "PRE_EMPHASIS" || *word == "FOUR_CHANNEL_AUDIO") {
            // Before the first TRACK these flags have no track to belong to and are ignored.
            if (trackNumber > 0) {
                About &entry = aboutTrack(about, trackNumber);
                (*word == "COPY"               ? entry.copyPermitted
                     : *word == "PRE_EMPHASIS" ? entry.preEmphasis
                                               : entry.fourChannel) = true;
            }
        } else if (*word == "NO") {
            // NO COPY and NO PRE_EMPHASIS are checked but leave the track's entry untouched.
            const auto what = reader.next();
            if (!what || (*what != "COPY" && *what != "PRE_EMPHASIS"))
                return bad();
        } else if (*word == "CATALOG" || *word == "ISRC") {
            const auto value = reader.next();
            if (!value || !isQuoted(*value))
                return bad();
            // A CATALOG counts only before the first track and an ISRC only inside one. A
            // misplaced code is still read and checked, then dropped.
            if ((*word == "CATALOG") == (trackNumber == 0))
                setCode(aboutTrack(about, trackNumber), unquoted(*value));
        } else if (*word == "CD_TEXT") {
            if (!readCdText(reader, texts[trackNumber], languages))
                return bad();
        } else if (trackNumber == 0) {
            // The statements below work on layout.tracks.back(), so they need a track to exist;
            // unknown words in the heading are refused here too.
            return bad();
        } else if (*word == "SILENCE" || *word == "ZERO" || *word == "PREGAP") {
            if (*word == "ZERO") {
                bool audio = false;
                // ZERO may name a mode before its length. The mode is taken only if it is known,
                // and its result goes to a throwaway flag so that the track's own mode stays.
                if (auto mode = reader.peek(); mode && tocModeBytes(*mode, &audio))
                    reader.next();
            }
            const auto length = reader.next();
            const auto samples = length ? tocTime(*length) : std::nullopt;
            // The layout counts whole sectors, so a length must be a multiple of 588 samples. A
            // track has one start, so PREGAP cannot follow a START or another PREGAP.
            if (!samples || *samples % SamplesPerSector != 0 || (*word == "PREGAP" && startSet))
                return bad();
            // Only the cursor moves: no extent is added, so these sectors belong to no file.
            cursor += int(*samples / SamplesPerSector);
            if (*word == "PREGAP") {
                // The gap comes before the start: in a track that began at sector 1000, PREGAP
                // 00:02:00 puts the start at 1150.
                layout.tracks.back().start = cursor;
                startSet = true;
            }
        } else if (*word == "START") {
            if (startSet)
                return bad();
            // A bare START marks the current position, which makes everything laid in the track so
            // far its pregap.
            int at = cursor;
            // The time is optional and is recognised by its colon; any other word is left for the
            // main loop.
            if (auto value = reader.peek(); value && value->find(':') != std::string::npos) {
                reader.next();
                const auto samples = tocTime(*value);
                if (!samples)
                    return bad();
                // Counted from the track's beginning, not from the cursor: with a base of 1000,
                // START 00:02:00 gives 1150 however much data came before it.
                at = trackBase + int(*samples / SamplesPerSector);
            }
            layout.tracks.back().start = at;
            startSet = true;
        } else if (*word == "INDEX") {
            // Index marks must be well formed, but the layout does not keep them.
            const auto value = reader.next();
            if (!value || !tocTime(*value))
                return bad();
        } else if (*word == "FILE" || *word == "AUDIOFILE" || *word == "DATAFILE") {
            const auto name = reader.next();
            // Fewer than three characters means an empty pair of quotes; resolve would turn that
            // into the folder itself.
            if (!name || !isQuoted(*name) || name->size() < 3)
                return bad();
            // The name is used as written, with no escape decoded, so a path with a backslash is
            // refused rather than looked up under the wrong name.
            const std::string file = resolve(path, name->substr(1, name->size() - 2));
            if (file.find('\\') != std::string::npos)
                return bad();
            bool swap = false;
            std::int64_t offset = 0;
            // The operands come in a fixed order: SWAP, a # byte offset, the start, the length.
            // Each optional one is peeked at first, so its absence takes nothing from the next.
            if (auto next = reader.peek(); next && *next == "SWAP") {
                reader.next();
                swap = true;
            }
            if (auto next = reader.peek(); next && next->size() > 1 && (*next)[0] == '#') {
                reader.next();
                const auto value = wideNumber(next->substr(1), 12);
                if (!value)
                    return bad();
                offset = *value;
            }
            std::int64_t startSamples = 0;
            std::optional<std::int64_t> lengthSamples;
            // DATAFILE has no start operand; for the two other words it is required.
            if (*word != "DATAFILE") {
                const auto start = reader.next();
                const auto value = start ? tocTime(*start) : std::nullopt;
                if (!value)
                    return bad();
                startSamples = *value;
            }
            // A word that is not a time belongs to the next statement, and the length then comes
            // from the size of the file.
            if (auto next = reader.peek(); next && tocTime(*next)) {
                reader.next();
                lengthSamples = tocTime(*next);
            }
            // The size found here is the end of the data unless an audio header gives a nearer one
            // below.
            const FileCheck check = checkRegular(file);
            if (check.failure != Failure::None)
                return failure(check.failure, file, 0, shownFolder(folderOf(file)));
            // cdrdao's own rule: a WAVE file holds little-endian samples
            // after its header, anything else is raw big-endian samples
            // ('MSBLeft LSBLeft MSBRight LSBRight'); SWAP reverses either.
            // A WAVE file is known by its first bytes, as its name ending
            // in .wav is what makes cdrdao take it for one.
            std::int64_t dataEnd = check.size;
            bool bigEndian = false;
            bool bounded = false;  // by what a WAVE or FLAC header says
            Encoding encoding = Encoding::Raw;
            std::int64_t decoded = 0;
            // Only audio tracks are searched for a header. A data track's file is plain bytes up
            // to its size.
            if (trackAudio) {
                const DataContents held = readDataContents(file, check.size, "BINARY");
                if (held.failure != Failure::None)
                    return failure(held.failure, file, 0, held.extra);
                if (held.audioOnly) {
                    // The toc's offset and start are counted from the first sample, so the header
                    // is added: with samples at byte 44 and no offset, data begins at 44.
                    offset += held.offset;
                    bounded = true;
                    dataEnd = held.offset + held.bytes;
                    encoding = held.encoding;
                    decoded = held.encoding == Encoding::Flac ? held.bytes : 0;
                } else {
                    bigEndian = true;
                }
            }
            // A stereo 16-bit sample takes 4 bytes, so a start of 588 samples skips 2352 bytes,
            // one audio sector.
            const std::int64_t bytePos = offset + startSamples * 4;
            std::int64_t sectors = 0;
            if (lengthSamples) {
                if (*lengthSamples % SamplesPerSector != 0)
                    return bad();
                sectors = *lengthSamples / SamplesPerSector;
            } else {
                // Takes what is left and drops an incomplete last sector: 23620 bytes from
                // position 0 hold 10 sectors of 2352. A start past the end gives 0, which is
                // refused next.
                sectors = std::max<std::int64_t>(0, (dataEnd - bytePos) / trackBytes);
            }
            // Bounding the count here also makes the later narrowing to int harmless.
            if (sectors <= 0 || sectors > MaxDiscSectors)
                return bad();
            // A WAVE file's samples are what its data chunk says, however
            // many bytes follow it.
            if (bounded && bytePos + sectors * trackBytes > dataEnd)
                return failure(Failure::BadAudioFile, file, 0,
                               std::string(encoding == Encoding::Flac ? "FLAC " : "WAV ")
                                   + std::string(AudioPastEnd));
            // Each path is listed once, so tracks cut from one big file share its entry and differ
            // only in their byte positions.
            auto found = std::find_if(layout.files.begin(), layout.files.end(),
                                      [&](const DataFile &known) { return known.path == file; });
            // Taken before push_back, which may invalidate the iterator. When the path is new, the
            // distance equals the old size, which is the index the new entry gets.
            const int fileIndex = int(found - layout.files.begin());
            if (found == layout.files.end())
                layout.files.push_back({file, encoding, decoded});
            // The extent starts at the cursor, so it must be added before the cursor moves. The
            // last value is the byte order: raw audio is big-endian unless SWAP is given, a WAVE
            // file only if it is, and data tracks never.
            layout.extents.push_back({cursor, int(sectors), fileIndex, bytePos, trackBytes,
                                      trackAudio, trackAudio && bigEndian != swap});
            cursor += int(sectors);
            if (cursor > MaxDiscSectors)
                return bad();
        } else {
            return bad();
        }
    }
    if (!reader.peek() && reader.pos < text.size()) {
        // An open quote at the end.
        for (std::size_t i = reader.pos; i < text.size(); ++i) {
            if (!std::isspace(static_cast<unsigned char>(text[i])))
                return bad();
        }
    }
    closeTrack();
    // The lead-out follows directly after the last sector laid down.
    layout.leadout = cursor;
    if (layout.tracks.empty())
        return bad();

    // The language block a French listener wants: French, English, else
    // the first one.
    int chosen = -1;
    // The wanted language is the outer loop, so French wins whatever its block number: with 0
    // English and 1 French, block 1 is chosen. Between two blocks of one language the lower number
    // wins.
    for (const int wanted : {cdtext::LanguageFrench, cdtext::LanguageEnglish}) {
        for (const auto &[block, language] : languages) {
            if (chosen < 0 && language == wanted)
                chosen = block;
        }
    }
    // Reached without a choice when the map names neither language or is absent. The maps are
    // sorted, so this takes the lowest block of the first entry that has one, the album before the
    // tracks.
    for (const auto &[track, blocks] : texts) {
        for (const auto &[block, text] : blocks) {
            if (chosen < 0)
                chosen = block;
        }
    }
    for (const auto &[track, blocks] : texts) {
        // One block serves the whole disc. A track that lacks it gets no text from another block,
        // so languages are not mixed.
        const auto found = blocks.find(chosen);
        if (found != blocks.end())
            aboutTrack(about, track).text = found->second;
    }
    // Runs last because it needs the full track list, and because entries were made as words came,
    // before it was known whether they would hold anything.
    keepAbout(about, layout.tracks);
    layout.about = std::move(about);
    // A file too short for what the toc takes from it is refused as
    // truncated by the program's own check of the layout.
    return result;
}

}  // namespace cdaudio::image
