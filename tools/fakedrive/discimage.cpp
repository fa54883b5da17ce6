// SPDX-License-Identifier: GPL-3.0-or-later
#include "discimage.h"

#include "cdaudio/cdtext.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fakedrive {

namespace {

// Turns a .cue or .toc sheet into a DiscImage, then reads sectors out of it by their address on
// the disc. Either parser's result is laid out from address 0 upwards as extents, runs of sectors
// taken from one file or, with file -1, made of zeros, beside the tracks and the lead-out.
// loadDiscImage() has to succeed first; readRawSector() then finds the extent and uses the
// caller's descriptors, which must be in the order of image.files. Loading fails with false and a
// French message; parseCue() alone throws, and loadDiscImage() catches that. Bad ranges and timed
// drive events are parsed here as well.
constexpr long kMaxLba = 100L * 60 * 75;  // what MM:SS:FF can address

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool fileSize(const std::string &path, long long &size)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    size = info.st_size;
    return true;
}

// Splits a cue line into words; a double-quoted word keeps its spaces.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> result;
    std::size_t i = 0;
    while (i < line.size()) {
        // The carriage return counts as a blank, so sheets with Windows line ends give the same
        // words.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        if (line[i] == '"') {
            // Without a closing quote the word runs to the end of the line. A quote has its
            // meaning at the start of a word alone, and an empty pair gives an empty word, so
            // callers cannot take a word to be non-empty.
            const auto end = line.find('"', i + 1);
            word = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            i = end == std::string::npos ? line.size() : end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                word += line[i++];
        }
        result.push_back(word);
    }
    return result;
}

bool parseNumber(const std::string &text, long &value)
{
    // Nine digits at most keep the value below what a 32-bit long can hold. Signs and blanks are
    // refused too, and on a bad character `value` keeps the digits read up to there.
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// MM:SS:FF in sectors.
bool parseMsf(const std::string &text, long &frames)
{
    const auto first = text.find(':');
    const auto second = text.find(':', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return false;
    long m = 0, s = 0, f = 0;
    if (!parseNumber(text.substr(0, first), m)
        || !parseNumber(text.substr(first + 1, second - first - 1), s)
        || !parseNumber(text.substr(second + 1), f) || s > 59 || f > 74)
        return false;
    // 02:03:10 gives (2 * 60 + 3) * 75 + 10 = 9235. There are no hours, so minutes may go past 59,
    // while seconds stop at 59 and frames at 74.
    frames = (m * 60 + s) * 75 + f;
    return true;
}

// A track as the sheet tells it, with its indexes counted in its own file. loadDiscImage() turns
// these into places on the disc once the sizes of the files are known.
struct CueTrack
{
    std::string isrc;
    int number = 0;
    int file = -1;
    int sectorBytes = kRawSectorBytes;
    bool data = false;
    bool mode2 = false;
    // Bits: 1 pre-emphasis, 2 copying allowed, 4 data, 8 four channels.
    int control = 0;
    long pregapSilence = 0;  // PREGAP: sectors not in the file
    long index0 = -1;        // frames from the start of the file
    long index1 = -1;
};

// Carries a finished message, with the sheet's name in it, out of parseCue() to loadDiscImage().
struct ParseError
{
    std::string message;
};

// What a sheet says of the disc besides its layout.
struct CueText
{
    std::map<int, cdaudio::cdtext::Texts> texts;  // 0 is the album
    std::string catalogue;
    std::string textFile;
};

bool isUtf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes follow it; 9 marks a byte that cannot lead, such as a
        // stray A9.
        const std::size_t extra = c < 0x80 ? 0 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 9;
        // A sequence cut off by the end of the text is no UTF-8: a last byte C3 wants one more,
        // and i + 1 then equals the size.
        if (extra == 9 || i + extra >= text.size() + (extra == 0 ? 1 : 0))
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

// A sheet that is not UTF-8 is taken as Latin-1.
std::string sheetText(const std::string &word, bool latin1)
{
    if (!latin1)
        return word;
    std::string out;
    for (const char byte : word) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            out += byte;
        } else {
            // The eight bits are spread over two bytes: E9 becomes C3 A9.
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// The packs a burning tool writes for the sheet's texts: one block, in
// ISO 8859-1 when every text fits it, else in MS-JIS.
std::vector<unsigned char> packsOf(const std::map<int, cdaudio::cdtext::Texts> &texts,
                                   int firstTrack, int lastTrack)
{
    bool latin1 = true;
    // A block has one charset, so a single text outside Latin-1 moves all of them to MS-JIS: é, C3
    // A9, fits, while œ, C5 93, does not. The texts have to be UTF-8 by now for this test to mean
    // anything.
    for (const auto &[track, text] : texts) {
        for (const std::string *field :
             {&text.title, &text.performer, &text.songwriter, &text.composer}) {
            for (std::size_t i = 0; i < field->size(); ++i) {
                const auto c = static_cast<unsigned char>((*field)[i]);
                // Two-byte UTF-8 sequences of U+0080..U+00FF start with C2 or C3.
                if (c >= 0x80 && c != 0xc2 && c != 0xc3 && (c & 0xc0) != 0x80)
                    latin1 = false;
            }
        }
    }
    cdaudio::cdtext::Block block;
    block.language = latin1 ? cdaudio::cdtext::LanguageEnglish : cdaudio::cdtext::LanguageJapanese;
    block.charset = latin1 ? cdaudio::cdtext::Charset::Latin1 : cdaudio::cdtext::Charset::MsJis;
    block.tracks = texts;
    return cdaudio::cdtext::encode({block}, firstTrack, lastTrack);
}

std::vector<CueTrack> parseCue(const std::string &cuePath, const std::string &text,
                               std::vector<std::string> &files, CueText &said)
{
    // The encoding is settled on the whole sheet before the first line is read, as one stray byte
    // anywhere decides how all its texts are taken.
    const bool latin1 = !isUtf8(text);
    std::vector<CueTrack> tracks;
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    // Throws, so it does not come back: the lines after a check may use w[1] or w[2] without
    // testing again.
    auto fail = [&](const std::string &what) {
        throw ParseError{"« " + cuePath + " », ligne " + std::to_string(lineNumber) + " : " + what};
    };
    while (std::getline(lines, line)) {
        ++lineNumber;
        const auto w = words(line);
        if (w.empty())
            continue;
        std::string keyword = w[0];
        // Just the keyword is folded to capitals, by hand so that the locale has no say. A
        // small-letter "file" is understood, but "binary" after it is not.
        std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                       [](unsigned char c) { return char(c >= 'a' && c <= 'z' ? c - 32 : c); });
        if (keyword == "FILE") {
            if (w.size() < 2)
                fail("FILE sans nom de fichier");
            // The type is checked and then dropped. Whether a file is WAVE is found out later from
            // its own first bytes.
            if (w.size() > 2 && w[2] != "BINARY" && w[2] != "WAVE")
                fail("type de fichier non pris en charge : " + w[2]
                     + " (seuls BINARY et WAVE le sont)");
            files.push_back(w[1]);
        } else if (keyword == "TRACK") {
            if (files.empty())
                fail("TRACK avant toute ligne FILE");
            long number = 0;
            if (w.size() < 3 || !parseNumber(w[1], number) || number < 1 || number > 99)
                fail("numéro de piste invalide");
            CueTrack track;
            track.number = int(number);
            track.file = int(files.size()) - 1;
            const std::string &mode = w[2];
            if (mode == "AUDIO") {
            } else if (mode == "MODE1/2352" || mode == "MODE2/2352") {
                track.data = true;
                track.mode2 = mode[4] == '2';
            } else if (mode == "MODE1/2048") {
                track.data = true;
                track.sectorBytes = kDataSectorBytes;
            } else {
                fail("type de piste non pris en charge : " + mode);
            }
            // Set before any FLAGS line of this track is read, since those add their bits to it.
            track.control = track.data ? 4 : 0;
            // The first track may have any number from 1 to 99, the others go up by one. The first
            // and last numbers thus describe the whole range, which is how packsOf() is given it.
            if (!tracks.empty() && track.number != tracks.back().number + 1)
                fail("les pistes doivent se suivre (piste " + std::to_string(track.number)
                     + " après la piste " + std::to_string(tracks.back().number) + ")");
            tracks.push_back(track);
        } else if (keyword == "INDEX") {
            long number = 0, frames = 0;
            if (tracks.empty())
                fail("INDEX hors d'une piste");
            if (w.size() < 3 || !parseNumber(w[1], number) || !parseMsf(w[2], frames))
                fail("INDEX invalide");
            // A track keeps a single file, so a sheet that puts INDEX 00 at the end of one file
            // and INDEX 01 in the next is refused.
            if (tracks.back().file != int(files.size()) - 1)
                fail("INDEX dans un autre fichier que sa piste : non pris en charge");
            // Indexes from 02 up are checked for form and then dropped.
            if (number == 0)
                tracks.back().index0 = frames;
            else if (number == 1)
                tracks.back().index1 = frames;
        } else if (keyword == "PREGAP") {
            long frames = 0;
            if (tracks.empty() || w.size() < 2 || !parseMsf(w[1], frames))
                fail("PREGAP invalide");
            tracks.back().pregapSilence = frames;
        } else if (keyword == "FLAGS") {
            if (tracks.empty())
                fail("FLAGS hors d'une piste");
            for (std::size_t i = 1; i < w.size(); ++i) {
                if (w[i] == "DCP")
                    tracks.back().control |= 2;
                else if (w[i] == "PRE")
                    tracks.back().control |= 1;
                else if (w[i] == "4CH")
                    tracks.back().control |= 8;
            }
        } else if (keyword == "POSTGAP") {
            // Refused and not skipped like unknown keywords, because it would move all that comes
            // after it on the disc.
            fail("POSTGAP non pris en charge");
        } else if ((keyword == "TITLE" || keyword == "PERFORMER" || keyword == "SONGWRITER"
                    || keyword == "COMPOSER")
                   && w.size() == 2) {
            // Before the first TRACK line a text belongs to the album; after it, to the latest
            // track. The same keyword given twice keeps the last text. An unquoted text of several
            // words makes more than two words on its line and does not get here.
            cdaudio::cdtext::Texts &texts = said.texts[tracks.empty() ? 0 : tracks.back().number];
            (keyword == "TITLE"            ? texts.title
                 : keyword == "PERFORMER"  ? texts.performer
                 : keyword == "SONGWRITER" ? texts.songwriter
                                           : texts.composer) = sheetText(w[1], latin1);
        } else if (keyword == "CATALOG" && w.size() == 2) {
            said.catalogue = w[1];
        } else if (keyword == "ISRC" && w.size() == 2 && !tracks.empty()) {
            tracks.back().isrc = w[1];
        } else if (keyword == "CDTEXTFILE" && w.size() == 2) {
            said.textFile = w[1];
        }
        // REM and the rest do not shape the disc.
    }
    lineNumber = 0;
    if (tracks.empty())
        throw ParseError{"« " + cuePath + " » ne décrit aucune piste"};
    // The indexes come after their TRACK line, so they are judged at the end of the sheet. A
    // missing INDEX 00 is -1 and passes the second test.
    for (const CueTrack &track : tracks) {
        if (track.index1 < 0)
            throw ParseError{"« " + cuePath + " » : la piste " + std::to_string(track.number)
                             + " n'a pas d'INDEX 01"};
        if (track.index0 > track.index1)
            throw ParseError{"« " + cuePath + " » : INDEX 00 après INDEX 01 sur la piste "
                             + std::to_string(track.number)};
    }
    return tracks;
}

// Where a FILE line's data really is. libcdio opens the bin named after the
// cue whatever the FILE line says; do the same when the named file is
// missing, so that every image libcdio plays plays here too.
std::string resolveFile(const std::string &cuePath, const std::string &name, std::string &error)
{
    long long size = 0;
    const std::string named = !name.empty() && name[0] == '/' ? name : directoryOf(cuePath) + name;
    if (fileSize(named, size))
        return named;
    std::string fallback = cuePath;
    const auto dot = fallback.rfind('.');
    // The dot has to come after the first character of the file name: /d/x.cue becomes /d/x.bin,
    // while /d/.cue keeps its name and becomes /d/.cue.bin.
    if (dot != std::string::npos && dot > fallback.rfind('/') + 1)
        fallback.resize(dot);
    fallback += ".bin";
    if (fileSize(fallback, size))
        return fallback;
    error = "fichier de données introuvable : « " + named + " »";
    if (fallback != named)
        error += " (ni « " + fallback + " »)";
    return {};
}

// A toc's quoted text: \ooo is a byte, \x the character x; bytes that are
// no UTF-8 are Latin-1, as cdrdao writes them. Returned as UTF-8.
std::string tocText(const std::string &word)
{
    std::string bytes;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '3'
            && word[i + 2] >= '0' && word[i + 2] <= '7' && word[i + 3] >= '0'
            && word[i + 3] <= '7') {
            // Three octal digits, the first of them 3 or less, fit in a byte: \351 is 3 * 64 + 5 *
            // 8 + 1 = 233, or E9.
            bytes += char((word[i + 1] - '0') * 64 + (word[i + 2] - '0') * 8 + (word[i + 3] - '0'));
            i += 3;
        } else if (word[i] == '\\' && i + 1 < word.size()) {
            bytes += word[++i];
        } else {
            bytes += word[i];
        }
    }
    bool ascii = true;
    for (const char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return bytes;
    std::string utf8;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += char(0xc0 | byte >> 6);
            utf8 += char(0x80 | (byte & 0x3f));
        }
    }
    return utf8;
}

// Where a WAVE file's samples start, and (in `end`) where they stop; -1
// for a file that is no WAVE file.
long long waveData(const std::string &path, long long &end)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[12] = {};
    if (!in.read(reinterpret_cast<char *>(head), 12) || std::memcmp(head, "RIFF", 4) != 0
        || std::memcmp(head + 8, "WAVE", 4) != 0)
        return -1;
    long long at = 12;
    for (int chunk = 0; chunk < 1000; ++chunk) {
        unsigned char header[8] = {};
        in.seekg(at);
        if (!in.read(reinterpret_cast<char *>(header), 8))
            return -1;
        // Little-endian whatever the machine. The top byte is widened before its shift, as in an
        // int a length of 2 GiB or more would come out negative.
        const long long length =
            header[4] | header[5] << 8 | header[6] << 16 | (long long)(header[7]) << 24;
        if (std::memcmp(header, "data", 4) == 0) {
            // `end` comes in as the size of the file, and a header that promises more than the
            // file holds is cut to it. When -1 is returned it is left alone.
            end = std::min(end, at + 8 + length);
            return at + 8;
        }
        // RIFF chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + length + (length & 1);
    }
    return -1;
}

// A cdrdao toc file: each track lists where its sectors come from, in
// order (FILE/AUDIOFILE and DATAFILE from a file, SILENCE and ZERO
// generated), START marks its INDEX 01 and PREGAP is silence up to it.
bool parseToc(const std::string &tocPath, const std::string &text, DiscImage &image,
              std::string &error)
{
    // A line end does nothing in a toc but end a comment or an unclosed quote, so the text is
    // first flattened into one list of words.
    std::vector<std::string> tokens;
    {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            bool quoted = false;
            for (std::size_t i = 0; i + 1 < line.size(); ++i) {
                if (line[i] == '"')
                    quoted = !quoted;
                if (!quoted && line[i] == '/' && line[i + 1] == '/') {
                    line.resize(i);
                    break;
                }
            }
            for (std::string &word : words(line))
                tokens.push_back(std::move(word));
        }
    }
    auto fail = [&](const std::string &what) {
        error = "« " + tocPath + " » : " + what;
        return false;
    };
    // Sectors of a time: MM:SS:FF, or a count of samples.
    auto sectorsOf = [](const std::string &token, long &sectors) {
        // A sector holds 588 samples, so 1176 is 2 sectors and 100 is refused. A bare 0 is 0
        // sectors.
        long samples = 0;
        if (parseMsf(token, sectors))
            return true;
        if (!parseNumber(token, samples) || samples % 588 != 0)
            return false;
        sectors = samples / 588;
        return true;
    };

    // Next free sector of the disc. Whatever adds an extent also moves it on, which keeps the
    // extents sorted and without gaps.
    long lba = 0;
    std::size_t i = 0;
    bool inTrack = false;
    std::map<int, cdaudio::cdtext::Texts> texts;
    DiscTrack track;
    int sectorBytes = kRawSectorBytes;
    bool startSeen = false;
    // A track can be judged and stored once the next TRACK or the end of the toc is reached. An
    // empty track, or a START past its last sector, leaves lba at or below track.start and is
    // refused.
    auto finishTrack = [&]() {
        if (!inTrack)
            return true;
        if (lba <= track.start)
            return fail("la piste " + std::to_string(track.number) + " est vide");
        image.tracks.push_back(track);
        return true;
    };
    while (i < tokens.size()) {
        const std::string keyword = tokens[i++];
        auto next = [&](std::string &value) {
            if (i >= tokens.size())
                return false;
            value = tokens[i++];
            return true;
        };
        if (keyword == "TRACK") {
            std::string mode;
            if (!finishTrack() || !next(mode))
                return fail("TRACK sans mode");
            track = DiscTrack();
            track.number = int(image.tracks.size()) + 1;
            track.start = track.pregapStart = lba;
            startSeen = false;
            inTrack = true;
            if (mode == "AUDIO") {
                sectorBytes = kRawSectorBytes;
            } else if (mode == "MODE1_RAW" || mode == "MODE2_RAW") {
                sectorBytes = kRawSectorBytes;
                track.data = true;
                track.mode2 = mode == "MODE2_RAW";
            } else if (mode == "MODE1" || mode == "MODE2_FORM1") {
                sectorBytes = kDataSectorBytes;
                track.data = true;
                track.mode2 = mode == "MODE2_FORM1";
            } else if (mode == "MODE2" || mode == "MODE2_FORM_MIX" || mode == "MODE2_FORM2") {
                sectorBytes = mode == "MODE2_FORM2" ? 2324 : 2336;
                track.data = true;
                track.mode2 = true;
            } else {
                return fail("mode de piste non pris en charge : " + mode);
            }
            track.control = track.data ? 4 : 0;
            if (i < tokens.size() && (tokens[i] == "RW" || tokens[i] == "RW_RAW"))
                ++i;
        } else if (keyword == "NO") {
            // The second word must be taken here; left to the main loop, the COPY of NO COPY would
            // set the copy bit.
            std::string what;
            next(what);  // NO COPY, NO PRE_EMPHASIS: the defaults
        } else if (keyword == "COPY") {
            track.control |= 2;
        } else if (keyword == "PRE_EMPHASIS") {
            track.control |= 1;
        } else if (keyword == "FOUR_CHANNEL_AUDIO") {
            track.control |= 8;
        } else if (keyword == "CD_TEXT" || keyword == "{") {
            // The texts of the first language block; binary items such as
            // SIZE_INFO { 1, 2, 0} are skipped, their braces counted
            // wherever they stand in a word.
            int depth = keyword == "{" ? 1 : 0;
            long block = -1;
            while (i < tokens.size()) {
                const std::string &t = tokens[i++];
                if (t == "LANGUAGE" && i < tokens.size() && parseNumber(tokens[i], block)) {
                    ++i;
                    continue;
                }
                static const std::pair<const char *, std::string cdaudio::cdtext::Texts::*>
                    fields[] = {{"TITLE", &cdaudio::cdtext::Texts::title},
                                {"PERFORMER", &cdaudio::cdtext::Texts::performer},
                                {"SONGWRITER", &cdaudio::cdtext::Texts::songwriter},
                                {"COMPOSER", &cdaudio::cdtext::Texts::composer}};
                bool field = false;
                for (const auto &[name, member] : fields) {
                    // Texts wait for a LANGUAGE 0, since block starts at -1. The text is taken
                    // together with its keyword, so a brace in a title is not counted.
                    if (t == name && block == 0 && i < tokens.size()) {
                        std::string text = tocText(tokens[i++]);
                        if (!text.empty())
                            texts[inTrack ? track.number : 0].*member = std::move(text);
                        field = true;
                    }
                }
                if (field)
                    continue;
                const long opened = std::count(t.begin(), t.end(), '{');
                const long closed = std::count(t.begin(), t.end(), '}');
                // CD_TEXT leaves its own brace to this loop, while a bare { has been read already.
                // CD_TEXT { LANGUAGE 0 { SIZE_INFO { 1, 2, 0} } } takes the depth through 1, 2, 3,
                // 2, 1, 0. Depth is also 0 before the first brace, hence the test below that this
                // word closed something.
                depth += int(opened - closed);
                if (depth <= 0 && closed > 0)
                    break;
            }
        } else if (keyword == "CATALOG" || keyword == "ISRC") {
            std::string code;
            next(code);
            if (keyword == "CATALOG" && !inTrack)
                image.catalogue = code;
            else if (keyword == "ISRC" && inTrack)
                track.isrc = code;
        } else if (keyword == "FILE" || keyword == "AUDIOFILE" || keyword == "DATAFILE") {
            std::string name, start;
            if (!inTrack || !next(name))
                return fail(keyword + " hors d'une piste ou sans nom");
            const std::string file =
                !name.empty() && name[0] == '/' ? name : directoryOf(tocPath) + name;
            long long size = 0;
            if (!fileSize(file, size))
                return fail("fichier de données introuvable : « " + file + " »");
            // cdrdao's manual: a WAVE file holds little-endian samples
            // after its header, a raw audio file big-endian ones; SWAP after
            // the name reverses the order.
            bool swap = false;
            if (i < tokens.size() && tokens[i] == "SWAP") {
                swap = true;
                ++i;
            }
            long long offset = 0;
            long long dataEnd = size;
            // waveData() also lowers dataEnd to the end of the samples, so chunks that follow them
            // are not played. Data tracks are not examined.
            const long long wave = track.data ? -1 : waveData(file, dataEnd);
            // From here on swap no longer says what the toc said but whether readRawSector() must
            // exchange bytes to get little-endian samples: a raw audio file without SWAP is
            // exchanged, one with it is not, and data is left alone.
            if (wave >= 0)
                offset = wave;
            else
                swap = !swap && !track.data;
            if (i < tokens.size() && !tokens[i].empty() && tokens[i][0] == '#') {
                long bytes = 0;
                if (!parseNumber(tokens[i++].substr(1), bytes))
                    return fail("décalage invalide après " + keyword);
                offset += bytes;
            }
            long skip = 0;
            if (keyword != "DATAFILE") {
                if (!next(start) || !sectorsOf(start, skip))
                    return fail("début invalide après " + keyword + " « " + name + " »");
            }
            offset += static_cast<long long>(skip) * sectorBytes;
            long sectors = dataEnd > offset ? long((dataEnd - offset) / sectorBytes) : 0;
            long length = 0;
            // The length is optional, so the next word is tried as a time and stays in the list
            // when it is none. A length beyond the end of the file is cut to what is there.
            if (i < tokens.size() && sectorsOf(tokens[i], length)) {
                ++i;
                sectors = std::min(sectors, length);
            }
            // A file used by several tracks is listed once, so that one descriptor serves them
            // all.
            int index = -1;
            for (std::size_t f = 0; f < image.files.size(); ++f) {
                if (image.files[f] == file)
                    index = int(f);
            }
            if (index < 0) {
                image.files.push_back(file);
                index = int(image.files.size()) - 1;
            }
            image.extents.push_back({lba, sectors, index, offset, sectorBytes, track.data, swap});
            lba += sectors;
        } else if (keyword == "SILENCE" || keyword == "ZERO" || keyword == "PREGAP") {
            std::string value;
            long sectors = 0;
            // ZERO may name the mode of its sectors first.
            if (keyword == "ZERO" && i < tokens.size() && tokens[i].rfind("MODE", 0) == 0)
                ++i;
            if (!inTrack || !next(value) || !sectorsOf(value, sectors))
                return fail(keyword + " invalide");
            image.extents.push_back({lba, sectors, -1, 0, kRawSectorBytes, track.data});
            lba += sectors;
            if (keyword == "PREGAP") {
                track.start = lba;
                startSeen = true;
            }
        } else if (keyword == "START") {
            if (!inTrack || startSeen)
                return fail("START hors d'une piste ou répété");
            long sectors = 0;
            // A START with a time counts from the first sector of the track; without one it marks
            // the place reached so far. After SILENCE 00:02:00, a bare START puts INDEX 01 150
            // sectors in.
            if (i < tokens.size() && sectorsOf(tokens[i], sectors)) {
                ++i;
                track.start = track.pregapStart + sectors;
            } else {
                track.start = lba;
            }
            startSeen = true;
        } else if (keyword == "INDEX") {
            std::string ignored;
            next(ignored);
        } else if (keyword == "CD_DA" || keyword == "CD_ROM" || keyword == "CD_ROM_XA"
                   || keyword == "CD_I" || keyword == "TWO_CHANNEL_AUDIO" || keyword == "}") {
        } else {
            // Unlike an unknown keyword in a cue, an unknown word is an error here: with no line
            // ends to go by, there is no telling how many words belong to it.
            return fail("mot inconnu : « " + keyword + " »");
        }
        // The list holds finished tracks, so it reaches 99 inside the loop when a hundredth TRACK
        // closes the one before it. A toc of exactly 99 tracks stores its last one after the loop
        // and passes.
        if (image.tracks.size() >= 99)
            return fail("plus de 99 pistes");
    }
    if (!finishTrack())
        return false;
    if (image.tracks.empty())
        return fail("aucune piste");
    if (!texts.empty())
        image.cdText = packsOf(texts, image.firstTrack(), image.lastTrack());
    image.leadout = lba;
    if (lba > kMaxLba)
        return fail("disque trop long");
    return true;
}

// Audio followed by a data track is an enhanced CD: the data track is a
// second session, as CD-Extra discs are pressed.
void markSessions(DiscImage &image)
{
    // The last track alone can form the second session: audio, audio, data gives track 3 session
    // 2, and a data track followed by audio changes nothing.
    if (image.tracks.size() > 1 && image.tracks.back().data) {
        bool audio = false;
        for (std::size_t i = 0; i + 1 < image.tracks.size(); ++i)
            audio = audio || !image.tracks[i].data;
        if (audio)
            image.tracks.back().session = 2;
    }
}

}  // namespace

const DiscTrack *DiscImage::trackAt(long lba) const
{
    const DiscTrack *found = nullptr;
    // Tracks are in disc order, so the last one that starts at or before lba wins. Pregap sectors
    // thus count for the track before them: with track 2 starting at 1000 after a pregap from 850,
    // sector 900 is in track 1. Before the first start, and from the lead-out on, there is no
    // track.
    for (const DiscTrack &track : tracks) {
        if (track.start <= lba)
            found = &track;
    }
    return lba < leadout ? found : nullptr;
}

int DiscImage::discType() const
{
    for (const DiscTrack &track : tracks) {
        if (track.mode2)
            return 0x20;
    }
    return 0x00;
}

const DiscTrack *DiscImage::trackNumbered(int number) const
{
    // The pointer leads into `tracks` and holds as long as that list is not changed.
    for (const DiscTrack &track : tracks) {
        if (track.number == number)
            return &track;
    }
    return nullptr;
}

bool loadDiscImage(const std::string &path, DiscImage &image, std::string &error)
{
    // Starts from an empty image, so nothing of a disc loaded before remains. After a failure the
    // image may be half filled and is not to be used.
    image = DiscImage();
    image.path = path;
    const auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (extension != ".cue" && extension != ".toc") {
        error =
            "image non prise en charge : « " + path + " » (une feuille .cue ou .toc est attendue)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "impossible d'ouvrir l'image « " + path + " » : " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (content.str().size() > (1 << 20)) {
        error = "« " + path + " » est trop gros pour une feuille cue";
        return false;
    }

    if (extension == ".toc") {
        if (!parseToc(path, content.str(), image, error))
            return false;
        markSessions(image);
        return true;
    }

    try {
        std::vector<std::string> names;
        CueText said;
        const std::vector<CueTrack> tracks = parseCue(path, content.str(), names, said);
        image.catalogue = said.catalogue;
        // A CDTEXTFILE line wins over the sheet's own titles, even when the file is missing or
        // holds no usable pack: the disc then has no CD-Text, and loading goes on.
        if (!said.textFile.empty()) {
            // A burning tool's packs, served as they are (after the four
            // bytes of a drive's answer, when the file has them).
            const std::string packsPath =
                said.textFile[0] == '/' ? said.textFile : directoryOf(path) + said.textFile;
            std::ifstream packs(packsPath, std::ios::binary);
            std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(packs)),
                                             std::istreambuf_iterator<char>());
            // A file of packs may start with the four bytes of a drive's
            // answer (its first two the length of what follows them, plus
            // two) and end with a stray byte: only whole packs are served.
            const auto isPackType = [](unsigned char c) { return c >= 0x80 && c <= 0x8f; };
            // 22 bytes are a header and one pack. A pack starts with its type, so a type in byte 4
            // shows that a header may stand before it.
            if (bytes.size() >= 4 + 18 && isPackType(bytes[4])) {
                const std::size_t said = std::size_t(bytes[0]) << 8 | bytes[1];
                // A first byte that is no pack type has to be a header. Otherwise the length
                // decides: 80 0C reads as 32780, and 32780 - 2 is 1821 packs of 18 bytes, so that
                // is taken for a header as well.
                if (!isPackType(bytes[0]) || (said >= 2 && (said - 2) % 18 == 0))
                    bytes.erase(bytes.begin(), bytes.begin() + 4);
            }
            bytes.resize(bytes.size() - bytes.size() % 18);
            // 8 * 256 packs are the limit; a longer file is ignored whole, not cut.
            if (!packs.bad() && !bytes.empty() && bytes.size() <= 8 * 256 * 18)
                image.cdText = std::move(bytes);
        } else if (!said.texts.empty()) {
            image.cdText = packsOf(said.texts, tracks.front().number, tracks.back().number);
        }
        // A WAVE file's samples lie in its data chunk; a BINARY file is
        // samples from its first byte.
        std::vector<long long> bases, ends;
        // One entry for each FILE line, in order and with repeats, because CueTrack::file indexes
        // files, bases and ends alike.
        for (const std::string &name : names) {
            const std::string file = resolveFile(path, name, error);
            if (file.empty())
                return false;
            image.files.push_back(file);
            long long size = 0;
            fileSize(file, size);
            const long long wave = waveData(file, size);
            bases.push_back(wave >= 0 ? wave : 0);
            ends.push_back(size);
        }

        // Each file's frames from one track's first index to the next one's
        // belong to the first of them, in that track's sector size.
        long lba = 0;
        // lba is a place on the disc and byte one in the current file. Both move on together,
        // except over PREGAP silence, which takes no bytes.
        long long byte = 0;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const CueTrack &track = tracks[i];
            const bool firstInFile = i == 0 || tracks[i - 1].file != track.file;
            const bool lastInFile = i + 1 == tracks.size() || tracks[i + 1].file != track.file;
            const long first = track.index0 >= 0 ? track.index0 : track.index1;
            const long long base = bases[std::size_t(track.file)];
            if (firstInFile) {
                byte = base;
                // With INDEX 01 at 00:02:00 and no INDEX 00 on the first track, 150 sectors go in
                // here and the track starts at 150, not at 0.
                if (first > 0) {
                    // Sectors before the file's first track: the previous
                    // track's tail, or no track's on the first file.
                    image.extents.push_back(
                        {lba, first, track.file, base, track.sectorBytes, track.data});
                    lba += first;
                    byte = base + static_cast<long long>(first) * track.sectorBytes;
                }
            }
            if (track.pregapSilence > 0) {
                image.extents.push_back(
                    {lba, track.pregapSilence, -1, 0, kRawSectorBytes, track.data});
                lba += track.pregapSilence;
            }
            long sectors = 0;
            // The last track in a file ends where the file's samples do, less any incomplete
            // sector; another one ends at the first index of the track after it.
            if (lastInFile) {
                const long long size = ends[std::size_t(track.file)];
                sectors = size > byte ? long((size - byte) / track.sectorBytes) : 0;
            } else {
                const CueTrack &next = tracks[i + 1];
                sectors = (next.index0 >= 0 ? next.index0 : next.index1) - first;
            }
            DiscTrack disc;
            disc.number = track.number;
            disc.data = track.data;
            disc.mode2 = track.mode2;
            disc.control = track.control;
            disc.isrc = track.isrc;
            // lba has passed the silence by now, so the silence is taken back off.
            disc.pregapStart = track.pregapSilence > 0 ? lba - track.pregapSilence : lba;
            disc.start = lba + (track.index1 - first);
            // At least one sector must remain from INDEX 01 on. This also stops indexes that run
            // backwards from one track to the next, which can make sectors negative.
            if (sectors <= track.index1 - first) {
                error = "« " + path + " » : la piste " + std::to_string(track.number)
                    + " est vide ou dépasse la fin de son fichier";
                return false;
            }
            image.extents.push_back(
                {lba, sectors, track.file, byte, track.sectorBytes, track.data});
            lba += sectors;
            // Added up and not computed from the index, because tracks in one file may differ in
            // sector size: data of 2048 bytes can be followed by audio of 2352.
            byte += static_cast<long long>(sectors) * track.sectorBytes;
            if (lba > kMaxLba) {
                error = "« " + path + " » : disque trop long";
                return false;
            }
            image.tracks.push_back(disc);
        }
        image.leadout = lba;
    } catch (const ParseError &failure) {
        error = failure.message;
        return false;
    }

    markSessions(image);
    return true;
}

void readRawSector(const DiscImage &image, const std::vector<int> &fds, long lba,
                   unsigned char *out)
{
    // `out` must have room for a raw sector. The early returns below rely on this clearing to
    // leave silence. It also covers what a short read does not reach and the zero bytes at both
    // ends of the sync field.
    std::memset(out, 0, kRawSectorBytes);
    // upper_bound() finds the first extent that starts after lba, so the one before it is the sole
    // candidate. This holds as long as the extents are sorted by start.
    const auto extent =
        std::upper_bound(image.extents.begin(), image.extents.end(), lba,
                         [](long value, const Extent &e) { return value < e.start; });
    if (extent == image.extents.begin())
        return;
    const Extent &e = *(extent - 1);
    if (lba >= e.start + e.count || e.file < 0 || std::size_t(e.file) >= fds.size())
        return;
    // Sector 1010, in an extent that starts at 1000 with offset 44 and 2352 bytes a sector, is
    // read at 44 + 10 * 2352 = 23564.
    const long long offset = e.offset + static_cast<long long>(lba - e.start) * e.sectorBytes;
    if (e.sectorBytes == kRawSectorBytes) {
        // pread() leaves the descriptor's position alone, so one read does not disturb the next.
        // After an error the buffer is cleared again.
        if (::pread(fds[std::size_t(e.file)], out, kRawSectorBytes, offset) < 0)
            std::memset(out, 0, kRawSectorBytes);
        if (e.swap) {
            for (int i = 0; i + 1 < kRawSectorBytes; i += 2)
                std::swap(out[i], out[i + 1]);
        }
        return;
    }
    // A cooked data sector: rebuild sync and header around the user data
    // (mode 2 sectors keep their sub-header in the file).
    std::memset(out + 1, 0xff, 10);
    // The header holds a time in BCD: an address of 4512 gives 01:00:12, and a value of 59 is
    // written 0x59.
    const long address = lba + kMsfOffset;
    auto bcd = [](long v) { return static_cast<unsigned char>((v / 10) << 4 | (v % 10)); };
    out[12] = bcd(address / (60 * 75));
    out[13] = bcd(address / 75 % 60);
    out[14] = bcd(address % 75);
    out[15] = e.sectorBytes == kDataSectorBytes ? 1 : 2;
    // User data may fill at most what is left after the 16 header bytes. A 2048-byte sector leaves
    // the last 288 bytes zero, with no error correction codes.
    const int user = std::min(e.sectorBytes, kRawSectorBytes - 16);
    if (::pread(fds[std::size_t(e.file)], out + 16, std::size_t(user), offset) < 0)
        std::memset(out + 16, 0, std::size_t(user));
}

bool parseBadRange(const std::string &text, BadRange &range)
{
    range = BadRange();
    // Read from the right, cutting off each part once it is understood: 1000+5:3 gives tries 3,
    // count 5 and first 1000. Missing parts keep the defaults of BadRange, and after a false the
    // range may be half filled.
    std::string rest = text;
    const auto colon = rest.find(':');
    if (colon != std::string::npos) {
        long tries = 0;
        if (!parseNumber(rest.substr(colon + 1), tries) || tries < 1)
            return false;
        range.tries = int(tries);
        rest.resize(colon);
    }
    const auto plus = rest.find('+');
    if (plus != std::string::npos) {
        if (!parseNumber(rest.substr(plus + 1), range.count) || range.count < 1)
            return false;
        rest.resize(plus);
    }
    return parseNumber(rest, range.first);
}

namespace {

// Seconds as "12" or "1.5", parsed by hand: the program under test may have
// set a locale where the decimal separator is a comma.
bool parseSeconds(const std::string &text, double &seconds)
{
    const auto dot = text.find('.');
    long whole = 0, part = 0;
    const std::string wholeText = text.substr(0, dot);
    const std::string partText = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    if (!parseNumber(wholeText, whole)
        || (dot != std::string::npos && !parseNumber(partText, part)))
        return false;
    // The number of digits sets the scale, so 1.05 is 1 + 5 / 100 and not 1.5. ".5" and "1." are
    // refused, since a dot needs a digit on both sides.
    double scale = 1;
    for (std::size_t i = 0; i < partText.size(); ++i)
        scale *= 10;
    seconds = double(whole) + double(part) / scale;
    return true;
}

}  // namespace

bool loadEvents(const std::string &path, std::vector<DriveEvent> &events, std::string &error)
{
    events.clear();
    std::ifstream in(path);
    if (!in) {
        error = "impossible d'ouvrir le fichier d'événements « " + path
            + " » : " + std::strerror(errno);
        return false;
    }
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        const auto w = words(line);
        // Blank lines and comments have been counted by now, so a message names the line an editor
        // shows.
        if (w.empty() || w[0][0] == '#')
            continue;
        DriveEvent event;
        bool ok = w.size() >= 2 && parseSeconds(w[0], event.seconds);
        if (ok && w[1] == "eject" && w.size() == 2) {
            event.kind = DriveEvent::Kind::Eject;
        } else if (ok && w[1] == "remove" && w.size() == 2) {
            event.kind = DriveEvent::Kind::Remove;
        } else if (ok && w[1] == "insert" && w.size() == 3) {
            event.kind = DriveEvent::Kind::Insert;
            // A fixture names its images next to itself.
            event.image = w[2][0] == '/' ? w[2] : directoryOf(path) + w[2];
        } else {
            ok = false;
        }
        if (!ok) {
            error = "« " + path + " », ligne " + std::to_string(lineNumber)
                + " : attendu « SECONDES eject », « SECONDES insert IMAGE » ou « SECONDES remove »";
            return false;
        }
        events.push_back(event);
    }
    // Lines may stand in any order in the file. The sort is stable, so an eject and an insert at
    // the same second stay in the order they are written.
    std::stable_sort(events.begin(), events.end(), [](const DriveEvent &a, const DriveEvent &b) {
        return a.seconds < b.seconds;
    });
    return true;
}

std::string msfText(long lba)
{
    const long address = lba + kMsfOffset;
    // Two digits are a minimum: a time of 100 minutes or more takes more, and 64 bytes hold three
    // longs of any size.
    char text[64];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", address / (60 * 75), address / 75 % 60,
                  address % 75);
    return text;
}

}  // namespace fakedrive
