// SPDX-License-Identifier: GPL-3.0-or-later
#include "cdtext.h"

#include "utf8.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace cdaudio::cdtext {

namespace {

// Type bytes that open a pack. decode() keeps only packs from Title to SizeInfo, and encode()
// counts packs at the type less Title, so the values must stay within those sixteen.
enum PackType : std::uint8_t {
    Title = 0x80,
    Performer = 0x81,
    Songwriter = 0x82,
    Composer = 0x83,
    Codes = 0x8e,  // UPC/EAN for track 0, ISRC for the others
    SizeInfo = 0x8f,
};
// The types decode() turns into texts. Packs of other types in the accepted range still count when
// a block is chosen, but yield nothing.
constexpr std::array<std::uint8_t, 5> TextTypes = {Title, Performer, Songwriter, Composer, Codes};
// An even number, so a two-byte character is never split between packs.
constexpr int TextBytes = 12;
constexpr int MaxBlocks = 8;

// The member of `texts` a pack type belongs to; const texts give a const pointer. Codes and
// SizeInfo give null, and callers dereference unchecked, so they must pass one of the four types
// listed here.
template<typename T>
auto field(T &texts, std::uint8_t type) -> decltype(&texts.title)
{
    switch (type) {
    case Title:
        return &texts.title;
    case Performer:
        return &texts.performer;
    case Songwriter:
        return &texts.songwriter;
    case Composer:
        return &texts.composer;
    default:
        return nullptr;
    }
}

// One pack taken apart by decode(). `text` points into the caller's buffer and owns nothing, so a
// Pack must not outlive that buffer.
struct Pack
{
    std::uint8_t type = 0;
    int track = 0;
    // Counted per block and running on across types, so the first pack of a type seldom has number
    // 0.
    int sequence = 0;
    int block = 0;
    bool doubleByte = false;
    // How many characters of the pack's first text lie in earlier packs; 0 means that the text
    // starts here. encode() caps it at 15, so only zero or not zero matters to textsOf().
    int position = 0;
    const std::uint8_t *text = nullptr;
};

// glibc's converter, opened per call: the Japanese code is rare enough.
std::optional<std::string> convert(const std::string &in, const char *to, const char *from)
{
    const iconv_t cd = ::iconv_open(to, from);
    if (cd == iconv_t(-1))
        return std::nullopt;
    // Four output bytes for each input byte leave room for the growth from CP932 to UTF-8, so one
    // call is enough. Should the room run out, iconv fails and the text is refused.
    std::string out(in.size() * 4 + 4, '\0');
    char *src = const_cast<char *>(in.data());
    std::size_t srcLeft = in.size();
    char *dst = out.data();
    std::size_t dstLeft = out.size();
    const std::size_t done = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    ::iconv_close(cd);
    // A text converted only in part counts as a failure. Neither encoding used here has a shift
    // state, so no closing call to flush one is needed.
    if (done == std::size_t(-1) || srcLeft != 0)
        return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
}

// Code points of a UTF-8 text, or nothing if it is not UTF-8.
std::optional<std::u32string> codePoints(std::string_view text)
{
    // Checks only how the bytes are built up. Surrogates and values above 0x10ffff pass through
    // here and are refused by isShowable().
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = std::uint8_t(text[i]);
        const int extra = lead < 0x80 ? 0
            : lead >= 0xf0            ? 3
            : lead >= 0xe0            ? 2
            : lead >= 0xc0            ? 1
                                      : -1;
        // A stray continuation byte gives -1. A sequence cut off by the end fails too: for "a"
        // followed by 0xc3, i is 1 and extra is 1, and 1 + 1 reaches the size of 2.
        if (extra < 0 || i + std::size_t(extra) >= text.size() + (extra == 0 ? 1 : 0))
            return std::nullopt;
        // The shifted mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for one, two or three
        // further bytes. So 0xc3 0xa9 gives 3, then 3 << 6 | 0x29 = 0xe9.
        char32_t c = extra == 0 ? lead : lead & (0x3f >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto next = std::uint8_t(text[i + std::size_t(k)]);
            if ((next & 0xc0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3f);
        }
        out += c;
        i += std::size_t(extra) + 1;
    }
    return out;
}

// A text as the disc stores it, to UTF-8; nothing when it is not valid in
// its character code or holds control characters.
std::optional<std::string> decodeText(const std::string &raw, Charset charset, bool doubleByte)
{
    // Two-byte texts are accepted in MS-JIS blocks only, and an odd length cannot be whole
    // characters.
    if (doubleByte) {
        if (charset != Charset::MsJis || raw.size() % 2 != 0)
            return std::nullopt;
        auto text = convert(raw, "UTF-8", "CP932");
        if (!text || !isShowable(*text))
            return std::nullopt;
        return text;
    }
    std::string out;
    for (const char byte : raw) {
        const auto c = std::uint8_t(byte);
        // Tab is refused here as well, so textsOf() has to recognise the "same as before" mark
        // before it calls this.
        if (c < 0x20 || c == 0x7f || (charset == Charset::Ascii && c > 0x7f)
            || (charset == Charset::Latin1 && c >= 0x80 && c < 0xa0))
            return std::nullopt;
        // An MS-JIS block's single-byte texts are its ASCII part.
        if (charset == Charset::MsJis && c > 0x7f)
            return std::nullopt;
        // An ASCII or Latin-1 byte equals its code point, so no table is needed: 0xe9 is U+00E9.
        appendUtf8(out, c);
    }
    if (!isShowable(out))
        return std::nullopt;
    return out;
}

// decode() must ask this before it casts the disc's byte to Charset, since the byte can hold any
// value.
bool knownCharset(int code)
{
    return code == int(Charset::Latin1) || code == int(Charset::Ascii)
        || code == int(Charset::MsJis);
}

// One pack type of one block, its packs in sequence order: the texts it
// holds, one per track from the pack's track on. A text that runs into a
// missing pack is lost; the next one starts afresh.
std::map<int, std::string> textsOf(const std::vector<Pack> &packs, Charset charset, bool codes)
{
    std::map<int, std::string> out;
    // `track` is the track of the text being gathered, and `whole` tells whether its beginning was
    // seen. Text left without an end mark after the last pack is dropped.
    int track = -1;
    bool whole = false;
    // With -2 the first pack cannot seem to follow on, whatever its number, so it sets the track
    // and `whole` itself.
    int lastSequence = -2;
    std::string current;
    const std::string *previous = nullptr;
    for (const Pack &pack : packs) {
        const int unit = pack.doubleByte ? 2 : 1;
        // A gap or a repeated number breaks the run. If pack 4 is missing and pack 5 says track 3,
        // position 7, the rest of track 3's text is skipped up to its zero, and track 4 is read
        // normally.
        if (pack.sequence != lastSequence + 1) {
            track = pack.track;
            whole = pack.position == 0;
            current.clear();
            previous = nullptr;
        }
        lastSequence = pack.sequence;
        for (int i = 0; i + unit <= TextBytes; i += unit) {
            // Zeros that pad the last pack also land here, as empty texts: they move `track` on
            // but store nothing.
            const bool end = pack.text[i] == 0 && (unit == 1 || pack.text[i + 1] == 0);
            if (!end) {
                current.append(reinterpret_cast<const char *>(pack.text + i), std::size_t(unit));
                continue;
            }
            if (whole && track >= 0 && track <= 99) {
                const std::string tab = unit == 1 ? "\t" : "\t\t";
                std::optional<std::string> text;
                // A lone tab (two in double-byte packs) stands for the text of the track before.
                // Without such a text it goes to decodeText(), which refuses it as a control
                // character.
                if (current == tab && previous)
                    text = *previous;
                else if (!current.empty())
                    text = decodeText(current, codes ? Charset::Ascii : charset,
                                      !codes && pack.doubleByte);
                if (text && !text->empty()) {
                    // Pointing into the map is sound because std::map does not move its elements
                    // when others are added.
                    previous = &(out[track] = std::move(*text));
                } else {
                    previous = nullptr;
                }
            }
            ++track;
            whole = true;
            current.clear();
        }
    }
    return out;
}

// CRC with polynomial 0x1021, starting from 0, highest bit first. packCrc() inverts the result, as
// the packs store it.
std::uint16_t crc16(const std::uint8_t *data, std::size_t bytes)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        crc ^= std::uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace

bool isShowable(std::string_view text)
{
    // The limit is in UTF-8 bytes, not characters. An empty text passes, so callers that want none
    // must check for it themselves.
    if (text.size() > MaxTextBytes)
        return false;
    const auto points = codePoints(text);
    return points && std::none_of(points->begin(), points->end(), [](char32_t c) {
               return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c > 0x10ffff
                   || (c >= 0xd800 && c < 0xe000);
           });
}

// Covers all of a pack but its last two bytes, where the value is stored high byte first. It must
// be computed after every other byte is set.
std::uint16_t packCrc(const std::uint8_t *pack)
{
    return std::uint16_t(~crc16(pack, PackBytes - 2));
}

Decoded decode(const std::uint8_t *data, std::size_t bytes)
{
    Decoded result;
    std::array<std::vector<Pack>, MaxBlocks> blocks;
    // Bytes at the end that do not fill a pack are ignored.
    for (std::size_t at = 0; at + PackBytes <= bytes; at += PackBytes) {
        const std::uint8_t *p = data + at;
        // A pack of zeros passes the check below as one without a CRC, but its type 0 then drops
        // it, uncounted.
        const std::uint16_t stored = std::uint16_t(p[16] << 8 | p[17]);
        // Some tools write no CRC at all; any other value must match.
        if (stored != 0 && stored != packCrc(p)) {
            ++result.droppedPacks;
            continue;
        }
        Pack pack;
        pack.type = p[0];
        pack.track = p[1] & 0x7f;
        pack.sequence = p[2];
        pack.doubleByte = (p[3] & 0x80) != 0;
        // Three bits, so the value always fits the array of eight blocks. A byte of 0x93 means
        // double-byte, block 1, position 3.
        pack.block = (p[3] >> 4) & 7;
        pack.position = p[3] & 0x0f;
        pack.text = p + 4;
        if (pack.type < Title || pack.type > SizeInfo)
            continue;
        blocks[std::size_t(pack.block)].push_back(pack);
    }

    // Each block's size information: three packs, 36 bytes.
    struct Size
    {
        // A block without complete size information is read as Latin-1.
        int charset = int(Charset::Latin1);
        std::array<int, MaxBlocks> languages{};
        bool known = false;
    };
    std::array<Size, MaxBlocks> sizes;
    std::array<int, MaxBlocks> languages;
    languages.fill(-1);
    for (int b = 0; b < MaxBlocks; ++b) {
        std::array<std::uint8_t, 36> info{};
        int found = 0;
        for (const Pack &pack : blocks[std::size_t(b)]) {
            // The track byte numbers the three size packs, and the limit of 2 keeps the copy
            // within the 36 bytes.
            if (pack.type == SizeInfo && pack.track <= 2) {
                std::copy(pack.text, pack.text + TextBytes, info.begin() + pack.track * TextBytes);
                found |= 1 << pack.track;
            }
        }
        // One bit per pack: 1 | 2 | 4 = 7 means all three came. A partial set is ignored, as the
        // missing bytes would read as zeros.
        if (found != 7)
            continue;
        sizes[std::size_t(b)].charset = info[0];
        sizes[std::size_t(b)].known = true;
        // Each size information lists the languages of all eight blocks, so one complete set can
        // name the language of a block that lost its own. Where sets differ, the highest code
        // wins; -1 remains if there is none.
        for (int k = 0; k < MaxBlocks; ++k)
            languages[std::size_t(k)] = std::max(languages[std::size_t(k)], int(info[28 + k]));
    }

    auto hasText = [&](int b) {
        return std::any_of(blocks[std::size_t(b)].begin(), blocks[std::size_t(b)].end(),
                           [](const Pack &pack) { return pack.type != SizeInfo; });
    };
    int chosen = -1;
    // French first, then English, then the lowest-numbered block with anything but size
    // information. One block is used whole; texts are not mixed between blocks.
    for (const int wanted : {LanguageFrench, LanguageEnglish}) {
        for (int b = 0; b < MaxBlocks && chosen < 0; ++b) {
            if (hasText(b) && languages[std::size_t(b)] == wanted)
                chosen = b;
        }
    }
    for (int b = 0; b < MaxBlocks && chosen < 0; ++b) {
        if (hasText(b))
            chosen = b;
    }
    if (chosen < 0)
        return result;
    // Set before the character code is checked, so the caller learns the language even when the
    // texts cannot be read.
    result.language = languages[std::size_t(chosen)];
    const int charset = sizes[std::size_t(chosen)].charset;
    if (!knownCharset(charset))
        return result;

    for (const std::uint8_t type : TextTypes) {
        std::vector<Pack> packs;
        for (const Pack &pack : blocks[std::size_t(chosen)]) {
            if (pack.type == type)
                packs.push_back(pack);
        }
        // textsOf() finds gaps by comparing neighbours, so the packs must be in order. Sorting
        // stably leaves packs with equal numbers as they came.
        std::stable_sort(packs.begin(), packs.end(),
                         [](const Pack &a, const Pack &b) { return a.sequence < b.sequence; });
        // Codes are decoded as ASCII whatever the block's character code.
        const bool codes = type == Codes;
        for (auto &[track, text] : textsOf(packs, Charset(charset), codes)) {
            if (codes)
                result.codes[track] = std::move(text);
            else
                *field(result.tracks[track], type) = std::move(text);
        }
    }
    return result;
}

// Writes each block's text packs, then its three size packs, and finally goes back to fill in
// where the blocks end. Blocks beyond the eighth are left out, and no blocks give an empty result.
// Codes are not written.
std::vector<std::uint8_t> encode(const std::vector<Block> &blocks, int firstTrack, int lastTrack)
{
    std::vector<std::uint8_t> out;
    int sequence = 0;
    std::array<int, MaxBlocks> lastSequence{};
    std::array<int, MaxBlocks> languages{};
    std::vector<std::size_t> sizePacks;
    const std::size_t count = std::min<std::size_t>(blocks.size(), MaxBlocks);
    for (std::size_t b = 0; b < count; ++b)
        languages[b] = blocks[b].language;

    for (std::size_t b = 0; b < count; ++b) {
        const Block &block = blocks[b];
        // Each block numbers its packs from zero.
        sequence = 0;
        const bool doubleByte = block.charset == Charset::MsJis;
        const int unit = doubleByte ? 2 : 1;
        std::array<int, 16> packCounts{};
        // Appends one finished pack and advances both the block's numbering and its count for the
        // type. `text` must hold twelve readable bytes.
        auto emit = [&](std::uint8_t type, int track, int position, bool wide,
                        const std::uint8_t *text) {
            std::uint8_t pack[PackBytes] = {};
            pack[0] = type;
            pack[1] = std::uint8_t(track);
            pack[2] = std::uint8_t(sequence++);
            pack[3] = std::uint8_t((wide ? 0x80 : 0) | (b << 4) | std::min(position, 15));
            std::copy(text, text + TextBytes, pack + 4);
            const std::uint16_t crc = packCrc(pack);
            pack[16] = std::uint8_t(crc >> 8);
            pack[17] = std::uint8_t(crc & 0xff);
            out.insert(out.end(), pack, pack + PackBytes);
            ++packCounts[type - Title];
        };
        for (const std::uint8_t type : {Title, Performer, Songwriter, Composer}) {
            // The texts in the disc's code; a type no track has is left out.
            std::vector<std::string> stored;
            bool any = false;
            // Track 0 holds the texts of the whole disc; numbers between it and firstTrack are
            // skipped.
            for (int t = 0; t <= lastTrack; ++t) {
                if (t > 0 && t < firstTrack)
                    continue;
                std::string text;
                const auto found = block.tracks.find(t);
                if (found != block.tracks.end())
                    text = *field(found->second, type);
                std::string raw;
                if (doubleByte) {
                    raw = convert(text, "CP932", "UTF-8").value_or(std::string());
                    // One two-byte character and one ASCII letter make 3 bytes, which cannot be
                    // cut into pairs, so such a text is left empty.
                    if (raw.size() % 2 != 0)
                        raw.clear();
                } else if (const auto points = codePoints(text)) {
                    const char32_t limit = block.charset == Charset::Ascii ? 0x80 : 0x100;
                    for (const char32_t c : *points) {
                        // One character outside the code empties the whole text, rather than
                        // storing it with a gap.
                        if (c >= limit) {
                            raw.clear();
                            break;
                        }
                        raw += char(c);
                    }
                }
                // An empty text is still added: its lone end mark keeps the following texts on
                // their own tracks.
                any = any || !raw.empty();
                stored.push_back(std::move(raw));
            }
            if (!any)
                continue;
            // One stream of texts, each ended by a zero character, cut into
            // packs that each name the track of their first character.
            std::vector<std::uint8_t> stream;
            std::vector<std::pair<int, int>> owner;  // per byte: track, characters before it
            for (std::size_t i = 0; i < stored.size(); ++i) {
                // Undoes the skip above and relies on firstTrack being at least 1. With tracks 3
                // to 5, `stored` holds 0, 3, 4, 5, and index 2 gives 3 + 2 - 1 = 4.
                const int track = i == 0 ? 0 : firstTrack + int(i) - 1;
                const std::string &raw = stored[i];
                for (std::size_t k = 0; k < raw.size() + std::size_t(unit); ++k) {
                    stream.push_back(k < raw.size() ? std::uint8_t(raw[k]) : 0);
                    owner.emplace_back(track, int(k) / unit);
                }
            }
            // A text of 17 single-byte characters at the start of the stream fills pack one at
            // position 0 and goes on in pack two at position 12; its end mark is byte 17, and the
            // next text starts right behind it. The last pack is padded with zeros.
            for (std::size_t at = 0; at < stream.size(); at += TextBytes) {
                std::uint8_t text[TextBytes] = {};
                std::copy(stream.begin() + std::ptrdiff_t(at),
                          stream.begin() + std::ptrdiff_t(std::min(stream.size(), at + TextBytes)),
                          text);
                emit(type, owner[at].first, owner[at].second, doubleByte, text);
            }
        }
        // The size information: three packs of twelve bytes.
        lastSequence[b] = sequence + 2;
        // Added by hand because the counts are copied into `info` before emit() counts these
        // packs.
        packCounts[SizeInfo - Title] += 3;
        std::array<std::uint8_t, 36> info{};
        info[0] = std::uint8_t(block.charset);
        info[1] = std::uint8_t(firstTrack);
        info[2] = std::uint8_t(lastTrack);
        for (int k = 0; k < 16; ++k)
            info[std::size_t(4 + k)] = std::uint8_t(packCounts[std::size_t(k)]);
        for (std::size_t k = 0; k < MaxBlocks; ++k)
            info[28 + k] = std::uint8_t(languages[k]);
        // An offset rather than a pointer, since `out` may move as it grows.
        sizePacks.push_back(out.size());
        for (int k = 0; k < 3; ++k)
            emit(SizeInfo, k, 0, false, info.data() + k * TextBytes);
    }
    // Each block's size information says where every block ends, which is
    // known only now.
    for (const std::size_t at : sizePacks) {
        std::array<std::uint8_t, 36> info{};
        std::copy(out.begin() + std::ptrdiff_t(at + 4),
                  out.begin() + std::ptrdiff_t(at + 4 + TextBytes), info.begin());
        std::copy(out.begin() + std::ptrdiff_t(at + PackBytes + 4),
                  out.begin() + std::ptrdiff_t(at + PackBytes + 4 + TextBytes),
                  info.begin() + TextBytes);
        std::copy(out.begin() + std::ptrdiff_t(at + 2 * PackBytes + 4),
                  out.begin() + std::ptrdiff_t(at + 2 * PackBytes + 4 + TextBytes),
                  info.begin() + 2 * TextBytes);
        // Bytes 20 to 27 straddle two packs: blocks 0 to 3 fall in the second, 4 to 7 in the
        // third.
        for (std::size_t k = 0; k < count; ++k)
            info[20 + k] = std::uint8_t(lastSequence[k]);
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint8_t *pack = out.data() + at + k * PackBytes;
            std::copy(info.begin() + std::ptrdiff_t(k * TextBytes),
                      info.begin() + std::ptrdiff_t((k + 1) * TextBytes), pack + 4);
            // The CRC that emit() wrote covered zeros in these places; left as it was, decode()
            // would drop the changed packs.
            const std::uint16_t crc = packCrc(pack);
            pack[16] = std::uint8_t(crc >> 8);
            pack[17] = std::uint8_t(crc & 0xff);
        }
    }
    return out;
}

}  // namespace cdaudio::cdtext
