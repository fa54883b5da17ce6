// SPDX-License-Identifier: GPL-3.0-or-later
// The data files of a cue sheet as people have them: named in another
// letter case than on disk (a sheet written on Windows, then copied),
// renamed with the sheet, written in Windows-1252, and holding WAV or FLAC
// rather than raw sectors.

#include "cdaudio/utf8.h"
#include "scanparts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace cdaudio::image {

namespace {

// Windows-1252's characters 0x80 to 0x9f; the five it leaves undefined
// read as the control characters of the same number.
constexpr char16_t Windows1252High[32] = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};

// Decodes one UTF-8 character at `i`; nothing when the bytes are no valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> nextUtf8(std::string_view text, std::size_t &i)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    int length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        c = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        c = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + std::size_t(length) > text.size())
        return std::nullopt;
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + std::size_t(k));
        if ((next & 0xc0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (next & 0x3f);
    }
    if ((length == 3 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff)))
        || (length == 4 && (c < 0x10000 || c > 0x10ffff)))
        return std::nullopt;
    i += std::size_t(length);
    return c;
}

bool exists(const std::string &path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

std::string baseName(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in `folder` equal to `name` but for the case of ASCII letters;
// nothing when the folder is there but cannot be listed.
std::optional<std::vector<std::string>> caseMatches(const std::string &folder,
                                                    const std::string &name)
{
    std::vector<std::string> found;
    struct DirCloser
    {
        void operator()(DIR *dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir && errno == EACCES)
        return std::nullopt;
    if (!dir || name.empty())
        return found;
    const std::string wanted = lower(name);
    // A folder of a million names is read once and no more.
    for (int seen = 0; seen < 1000000; ++seen) {
        const dirent *entry = ::readdir(dir.get());
        if (!entry)
            break;
        const std::string candidate = entry->d_name;
        if (candidate.size() == wanted.size() && lower(candidate) == wanted)
            found.push_back(candidate);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string joinLines(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &name : names)
        out += (out.empty() ? "" : "\n") + name;
    return out;
}

// `path` itself, else its one match in another letter case.
FoundFile lookIn(const std::string &path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) == 0)
        return {Failure::None, path, {}};
    const std::string folder = folderOf(path);
    // A folder that may not be searched hides whether the file is there.
    if (errno == EACCES)
        return {Failure::UnlistableFolder, path, shownFolder(folder)};
    const std::optional<std::vector<std::string>> listed = caseMatches(folder, baseName(path));
    if (!listed)
        return {Failure::UnlistableFolder, path, shownFolder(folder)};
    const std::vector<std::string> &matches = *listed;
    if (matches.size() == 1)
        return {Failure::None, folder + matches.front(), {}};
    if (matches.size() > 1)
        return {Failure::AmbiguousFile, path, joinLines(matches)};
    return {Failure::MissingFile, path, {}};
}

}  // namespace

std::string shownFolder(const std::string &folder)
{
    char real[PATH_MAX];
    if (::realpath(folder.empty() ? "." : folder.c_str(), real))
        return real;
    return folder.empty() ? std::string(".") : folder;
}

bool validUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (!nextUtf8(text, i))
            return false;
    }
    return true;
}

std::string windows1252ToUtf8(std::string_view text)
{
    std::string out;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        appendUtf8(out, c >= 0x80 && c < 0xa0 ? char32_t(Windows1252High[c - 0x80]) : c);
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(std::string_view text, bool bigEndian)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(text[i + 1]);
        return char32_t(bigEndian ? a << 8 | b : b << 8 | a);
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xdc00 && c <= 0xdfff)
            return std::nullopt;
        if (c >= 0xd800 && c <= 0xdbff) {
            if (i + 4 > text.size())
                return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xdc00 || low > 0xdfff)
                return std::nullopt;
            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
            i += 2;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::optional<std::string> utf8ToWindows1252(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = nextUtf8(text, i);
        if (!c)
            return std::nullopt;
        if (*c < 0x80 || (*c >= 0xa0 && *c <= 0xff)) {
            out += char(*c);
            continue;
        }
        const auto *found = std::find(std::begin(Windows1252High), std::end(Windows1252High), *c);
        if (found == std::end(Windows1252High))
            return std::nullopt;
        out += char(0x80 + (found - std::begin(Windows1252High)));
    }
    return out;
}

FoundFile findDataFile(const std::string &sheet, const std::string &name, bool windows1252,
                       bool onlyFile)
{
    // The name as the sheet means it, then in the other encoding.
    std::vector<std::string> names;
    if (windows1252) {
        names = {windows1252ToUtf8(name), name};
    } else {
        names = {name};
        if (auto other = utf8ToWindows1252(name); other && *other != name)
            names.push_back(*other);
    }
    // A path written on Windows: its folders as ours, else its last part
    // beside the sheet.
    for (std::size_t i = 0, count = names.size(); i < count; ++i) {
        const std::string written = names[i];  // names grows below
        const std::size_t backslash = written.rfind('\\');
        if (backslash == std::string::npos)
            continue;
        std::string slashes = written;
        std::replace(slashes.begin(), slashes.end(), '\\', '/');
        if (slashes.size() < 2 || slashes[1] != ':')
            names.push_back(slashes);
        names.push_back(written.substr(backslash + 1));
    }

    for (const std::string &each : names) {
        if (exists(resolve(sheet, each)))
            return {Failure::None, resolve(sheet, each), {}};
    }
    for (const std::string &each : names) {
        FoundFile found = lookIn(resolve(sheet, each));
        if (found.failure != Failure::MissingFile)
            return found;
    }
    const std::string missing = resolve(sheet, names.front());
    if (onlyFile) {
        // Renamed with its sheet: named like it, with the named file's
        // extension or with .bin.
        const std::string sheetName = baseName(sheet);
        const std::size_t sheetDot = sheetName.rfind('.');
        const std::string stem = folderOf(sheet) + sheetName.substr(0, sheetDot);
        const std::string named = baseName(names.front());
        const std::size_t dot = named.rfind('.');
        std::vector<std::string> candidates;
        if (dot != std::string::npos && dot > 0)
            candidates.push_back(stem + named.substr(dot));
        if (candidates.empty() || lower(candidates.front().substr(stem.size())) != ".bin")
            candidates.push_back(stem + ".bin");
        for (const std::string &candidate : candidates) {
            if (sheetDot == std::string::npos || candidate == sheet)
                break;
            FoundFile found = lookIn(candidate);
            if (found.failure != Failure::MissingFile)
                return found;
        }
    }
    return {Failure::MissingFile, missing, shownFolder(folderOf(missing))};
}

DataContents badAudio(std::string_view format, std::string_view fault)
{
    DataContents contents;
    contents.failure = Failure::BadAudioFile;
    contents.extra = std::string(format) + ' ' + std::string(fault);
    return contents;
}

DataContents readDataContents(const std::string &path, std::int64_t size,
                              const std::string &typeWord)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DataContents refused;
        refused.failure = errno == ENOENT ? Failure::MissingFile : Failure::UnreadableFile;
        refused.extra = shownFolder(folderOf(path));
        return refused;
    }
    struct FdCloser
    {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    const std::string head =
        readAt(fd, 0, std::size_t(std::min<std::int64_t>(size, 12))).value_or(std::string());
    const auto startsWith = [&](std::string_view prefix, std::size_t at = 0) {
        return head.size() >= at + prefix.size() && head.compare(at, prefix.size(), prefix) == 0;
    };
    const auto unsupported = [](std::string what) {
        DataContents contents;
        contents.failure = Failure::UnsupportedFile;
        contents.extra = std::move(what);
        return contents;
    };

    if (startsWith("fLaC"))
        return readFlac(fd, size, 0);
    if (startsWith("ID3") && head.size() >= 10) {
        // An ID3v2 tag, as some taggers put before a FLAC file's signature.
        std::int64_t tag = 0;
        for (std::size_t i = 6; i < 10; ++i)
            tag = tag * 128 + (static_cast<unsigned char>(head[i]) & 0x7f);
        // Its header, and its footer when the flags say it has one.
        tag += 10 + ((static_cast<unsigned char>(head[5]) & 0x10) ? 10 : 0);
        if (readAt(fd, tag, 4).value_or(std::string()) == "fLaC")
            return readFlac(fd, size, tag);
        return unsupported("MP3");
    }
    if (startsWith("RIFF") && startsWith("WAVE", 8))
        return readWav(fd, size);
    DataContents raw;
    raw.bytes = size;
    if (typeWord == "BINARY" || typeWord == "MOTOROLA")
        return raw;
    static const struct
    {
        const char *signature;
        std::size_t at;
        const char *format;
    } others[] = {{"RIFF", 0, "RIFF"},    {"RF64", 0, "RF64"}, {"RIFX", 0, "RIFX"},
                  {"FORM", 0, "AIFF"},    {"OggS", 0, "Ogg"},  {"MAC ", 0, "APE"},
                  {"wvpk", 0, "WavPack"}, {"TTA1", 0, "TTA"},  {"ftyp", 4, "MP4"}};
    for (const auto &other : others) {
        if (startsWith(other.signature, other.at))
            return unsupported(other.format);
    }
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff
        && (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0)
        return unsupported("MP3");
    // A sheet typing as WAVE or FLAC what is raw samples: taken for what
    // its first bytes say (a bin renamed with its sheet, say).
    if (typeWord == "WAVE" || typeWord == "FLAC")
        return raw;
    return unsupported(typeWord);
}

}  // namespace cdaudio::image
