// SPDX-License-Identifier: GPL-3.0-or-later
#include "scanparts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace cdaudio::image {

// Holds the low-level steps the sheet parsers build on. Files are reached through POSIX
// descriptors that are tested with fstat once open, since a path can change between two calls.
// Text goes from words to wideNumber, then smallNumber, then msf, each adding a tighter limit to
// the one below it. Problems come back as values: an empty optional for text or bytes that do not
// fit, a FileCheck for a file, and a ScanResult built by failure for the whole scan.
ScanResult failure(Failure why, std::string detail, int line, std::string extra)
{
    ScanResult result;
    result.failure = why;
    result.detail = std::move(detail);
    result.extra = std::move(extra);
    result.line = line;
    return result;
}

FileCheck checkRegular(const std::string &path)
{
    struct stat info
    {
    };
    // stat follows symbolic links, so a link to a regular file passes. EACCES here means a folder
    // on the way cannot be searched, not that the file itself is unreadable.
    if (::stat(path.c_str(), &info) != 0)
        return {errno == EACCES ? Failure::UnlistableFolder : Failure::MissingFile};
    if (!S_ISREG(info.st_mode))
        return {Failure::NotRegularFile};
    // Opening is the real test of read permission. ENOENT at this point means the file went away
    // after stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {errno == ENOENT ? Failure::MissingFile : Failure::UnreadableFile};
    struct stat opened
    {
    };
    // The type and the size come from the open descriptor, so they describe the same file even if
    // the path was replaced since stat.
    const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    ::close(fd);
    if (!regular)
        return {Failure::NotRegularFile};
    return {Failure::None, std::int64_t(opened.st_size)};
}

std::optional<std::string> readSmallFile(const std::string &path, std::size_t max)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info
    {
    };
    std::string data;
    // The size limit is tested before the string is sized, so a huge file costs no memory. An
    // empty file gives an empty string, not nullopt.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::size_t(info.st_size) <= max) {
        data.resize(std::size_t(info.st_size));
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t got = ::pread(fd, data.data() + done, data.size() - done, off_t(done));
            if (got <= 0)
                break;
            done += std::size_t(got);
        }
        // A file that shrank since fstat ends the loop early; the cut removes the zero bytes left
        // by the first resize.
        data.resize(done);
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return data;
}

std::string folderOf(const std::string &path)
{
    // The slash stays in the result, so resolve can join by plain concatenation: "/m/a.toc" and
    // "b.bin" give "/m/b.bin".
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string resolve(const std::string &sheet, const std::string &name)
{
    return !name.empty() && name[0] == '/' ? name : folderOf(sheet) + name;
}

bool endsWithNoCase(const std::string &text, std::string_view suffix)
{
    // Without this test the index below would wrap round for a text shorter than the suffix.
    if (text.size() < suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        // Only the text is lowered, so callers must pass the suffix in lower case.
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i]))
            != suffix[i])
            return false;
    }
    return true;
}

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        // ASCII letters only, whatever the locale, so the bytes of a UTF-8 character pass
        // unchanged.
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> readAt(int fd, std::int64_t at, std::size_t bytes)
{
    std::string data(bytes, '\0');
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got =
            ::pread(fd, data.data() + done, bytes - done, off_t(at + std::int64_t(done)));
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 is the end of the file: unlike readSmallFile, this gives nothing rather than
        // a short string.
        if (got <= 0 || at < 0)
            return std::nullopt;
        done += std::size_t(got);
    }
    return data;
}

std::optional<std::vector<std::string>> words(std::string_view line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        if (line[i] == '"') {
            const std::size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            // An empty pair of quotes still gives a word, an empty one. A quote inside a bare word
            // is an ordinary character.
            out.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            ++end;
        out.emplace_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

std::optional<std::int64_t> wideNumber(std::string_view text, std::size_t digits)
{
    // Leading zeros count as digits, so "007" needs a limit of at least 3.
    if (text.empty() || text.size() > digits || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<int> smallNumber(std::string_view text, std::size_t digits)
{
    const auto value = wideNumber(text, std::min<std::size_t>(digits, 9));
    return value ? std::optional<int>(int(*value)) : std::nullopt;
}

std::optional<int> msf(std::string_view text)
{
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    // Both colons are required; a third one would end up in the last part, where smallNumber
    // refuses it.
    if (second == std::string_view::npos)
        return std::nullopt;
    const auto m = smallNumber(text.substr(0, first), 2);
    const auto s = smallNumber(text.substr(first + 1, second - first - 1), 2);
    const auto f = smallNumber(text.substr(second + 1), 2);
    if (!m || !s || !f || *s >= 60 || *f >= FramesPerSecond)
        return std::nullopt;
    // At 75 frames a second, "02:30:15" is (2 * 60 + 30) * 75 + 15 = 11265.
    return (*m * 60 + *s) * FramesPerSecond + *f;
}

}  // namespace cdaudio::image
