// SPDX-License-Identifier: GPL-3.0-or-later
// tramelo-makedisc: writes a cue/bin disc image for tests and the demo.
//
//   tramelo-makedisc [--first N] [--pregap TRACK:SECTORS]... [--data TRACK]...
//                    [--noise TRACK]... OUT.cue LENGTH...
//
// One LENGTH per track: seconds ("25", "2.5", rounded to the nearest sector)
// or a sector count ("150f"). The image is one BINARY file of 2352-byte raw
// sectors; sector 0 of the bin is LSN 0 of the disc.
//
// What the image holds, so that the bin itself is the reference for
// bit-exact tests:
// - An audio track numbered n carries a sine tone of 300 + 100 n Hz on both
//   channels, amplitude 8000, 16-bit signed little-endian stereo at 44.1 kHz.
//   Sample k (k = 0 at the track's INDEX 01) is
//       lround(8000 * sin(2 pi * ((f * k) mod 44100) / 44100))
//   The integer reduction keeps the phase exact however long the track.
// - An audio track given to --noise carries noise instead: a tone matches
//   itself one period away, noise nowhere but in place, which is what a test
//   of jitter correction needs. Channel c (0 left, 1 right) of sample k of
//   track n is (h mod 16001) - 8000 with h = splitmix64(n << 40 | k << 1 | c),
//   splitmix64 being the usual mixer:
//       z = x + 0x9e3779b97f4a7c15
//       z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9
//       z = (z ^ (z >> 27)) * 0x94d049bb133111eb
//       h = z ^ (z >> 31)
// - A data track is MODE1/2352: sync 00 FF*10 00, the sector's absolute
//   address (LSN + 150) as BCD minutes/seconds/frames, mode byte 1, then a
//   fixed filler (no EDC/ECC: nothing here reads the user data).
// - A pregap (--pregap) is all-zero sectors stored in the bin before the
//   track's INDEX 01 and announced as INDEX 00.
//
// How libcdio 2.1 reads these images (checked with cd-info 2.1.0 and the
// cdio_* calls the device layer uses; it relies on this):
// - It opens the bin named after the cue (X.cue -> X.bin) whatever the FILE
//   line says, and fails to open the image when that bin is missing; so the
//   bin is always written next to the cue under that name.
// - TRACK numbers are taken as written: with --first 5,
//   cdio_get_first_track_num() is 5, cdio_get_last_track_num() is 7,
//   cdio_get_num_tracks() is 3 and cd-info lists "Track List (5 - 7)".
//   cdio_get_track_sec_count() returns 0 for every track of such a disc (it
//   compares the track number with the track count), so lengths have to be
//   taken from the next track's start LSN, never from that call.
// - A track's start LSN (cdio_get_track_lsn, cd-info's LSN column) is its
//   INDEX 01. The INDEX 00 sectors count in the preceding track:
//   cdio_get_track_last_lsn() of track 1 of "2 2 2" with 75 pregap sectors
//   on track 2 is 224, track 2 starts at 225. cdio_get_track_pregap_lsn()
//   gives the INDEX 00 LSN (150 there) and CDIO_INVALID_LSN for a track
//   without INDEX 00.
// - A pregap on the first track moves its start: INDEX 00 at 00:00:00 and
//   INDEX 01 at S puts track 1 at LSN S (pregap LSN 0), and sectors 0..S-1
//   belong to no track.
// - The lead-out LSN is the bin's size in sectors, and
//   cdio_get_track_lsn(first track + track count) answers it as well.
// - cd-info prints addresses as MSF with the usual 150-sector offset
//   (LSN 0 is 00:02:00). A disc whose last track is data is reported as
//   "CD-ROM Mixed" with a second session at that track (CD-Plus/Extra);
//   a data track first is "CD-ROM Mixed" too.

#include "trameloversion.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

// Its own CD figures, apart from the player's (cdaudio/cdformat.h) on
// purpose: the discs it makes check the player.
constexpr int kSectorBytes = 2352;
constexpr int kFramesPerSecond = 75;
constexpr int kSampleRate = 44100;
constexpr int kSamplesPerSector = kSectorBytes / 4;
// Cue sheets write MM:SS:FF with two-digit minutes.
constexpr long kMaxSectors = 100L * 60 * kFramesPerSecond - 1;

constexpr const char *kUsage =
    "Utilisation : tramelo-makedisc [--first N] [--pregap PISTE:SECTEURS]... "
    "[--data PISTE]... [--noise PISTE]... SORTIE.cue DUREE...";

constexpr const char *kHelp =
    "Écrit une image de disque audio (SORTIE.cue et SORTIE.bin) de pistes sinusoïdales :\n"
    "la piste n sonne à 300 + 100 n Hz. Une DUREE est en secondes (25, 2.5) ou en secteurs (150f).\n"
    "  --first N               numéro de la première piste (1 par défaut)\n"
    "  --pregap PISTE:SECTEURS prégap avant la piste\n"
    "  --data PISTE            piste de données au lieu d'audio\n"
    "  --noise PISTE           piste de bruit au lieu d'une sinusoïde\n"
    "  --help                  affiche cette aide et quitte\n"
    "  --version               affiche la version et quitte\n";

struct UsageError
{
    std::string message;
};

struct IoError
{
    std::string message;
};

struct Track
{
    int number = 0;
    long sectors = 0;  // from INDEX 01 to the next track's INDEX 00 (or the end)
    long pregap = 0;   // sectors before INDEX 01
    bool data = false;
    bool noise = false;
};

struct Options
{
    int first = 1;
    std::map<int, long> pregaps;
    std::set<int> dataTracks;
    std::set<int> noiseTracks;
    std::string cuePath;
    std::vector<long> lengths;
};

std::optional<long> parseInteger(const std::string &text)
{
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "150f" is a sector count; "25" or "2.5" are seconds rounded to sectors.
// Parsed by hand so the result does not depend on the locale.
std::optional<long> parseLength(const std::string &text)
{
    if (!text.empty() && text.back() == 'f')
        return parseInteger(text.substr(0, text.size() - 1));

    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    if (whole.empty() && fraction.empty())
        return std::nullopt;
    if (dot != std::string::npos && fraction.empty())
        return std::nullopt;
    if (fraction.size() > 6)
        return std::nullopt;
    const auto seconds = whole.empty() ? std::optional<long>(0) : parseInteger(whole);
    const auto part = fraction.empty() ? std::optional<long>(0) : parseInteger(fraction);
    if (!seconds || !part)
        return std::nullopt;
    long scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i)
        scale *= 10;
    // sectors = round((seconds + part / scale) * 75), in integers.
    const long long numerator =
        (static_cast<long long>(*seconds) * scale + *part) * kFramesPerSecond;
    return static_cast<long>((numerator * 2 + scale) / (2 * scale));
}

int parseTrackNumber(const std::string &text, const char *option)
{
    const auto value = parseInteger(text);
    if (!value || *value < 1 || *value > 99)
        throw UsageError{std::string("numéro de piste invalide pour ") + option + " : « " + text
                         + " »"};
    return static_cast<int>(*value);
}

Options parseArguments(int argc, char **argv)
{
    Options options;
    std::vector<std::string> positional;
    bool firstSeen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError{"l'option " + arg + " attend une valeur"};
            return argv[++i];
        };
        if (arg == "--first") {
            if (firstSeen)
                throw UsageError{"--first donné deux fois"};
            firstSeen = true;
            options.first = parseTrackNumber(value(), "--first");
        } else if (arg == "--pregap") {
            const std::string pregap = value();
            const auto colon = pregap.find(':');
            if (colon == std::string::npos)
                throw UsageError{"--pregap attend PISTE:SECTEURS, pas « " + pregap + " »"};
            const int track = parseTrackNumber(pregap.substr(0, colon), "--pregap");
            const auto sectors = parseInteger(pregap.substr(colon + 1));
            if (!sectors || *sectors < 1)
                throw UsageError{"nombre de secteurs de prégap invalide : « " + pregap + " »"};
            if (!options.pregaps.emplace(track, *sectors).second)
                throw UsageError{"prégap donné deux fois pour la piste " + std::to_string(track)};
        } else if (arg == "--data") {
            const int track = parseTrackNumber(value(), "--data");
            if (!options.dataTracks.insert(track).second)
                throw UsageError{"--data donné deux fois pour la piste " + std::to_string(track)};
        } else if (arg == "--noise") {
            const int track = parseTrackNumber(value(), "--noise");
            if (!options.noiseTracks.insert(track).second)
                throw UsageError{"--noise donné deux fois pour la piste " + std::to_string(track)};
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            throw UsageError{"option inconnue : " + arg};
        } else {
            positional.push_back(arg);
        }
    }

    if (positional.empty())
        throw UsageError{"fichier .cue manquant"};
    options.cuePath = positional.front();
    const std::filesystem::path cue(options.cuePath);
    if (cue.extension() != ".cue" || cue.stem().empty())
        throw UsageError{"le fichier de sortie doit finir par .cue : « " + options.cuePath + " »"};
    if (positional.size() < 2)
        throw UsageError{"aucune durée de piste"};

    for (std::size_t i = 1; i < positional.size(); ++i) {
        const auto sectors = parseLength(positional[i]);
        if (!sectors)
            throw UsageError{"durée invalide : « " + positional[i]
                             + " » (secondes, ou secteurs suivis de f)"};
        if (*sectors < 1)
            throw UsageError{"durée trop courte : « " + positional[i] + " » (au moins un secteur)"};
        options.lengths.push_back(*sectors);
    }

    const int last = options.first + static_cast<int>(options.lengths.size()) - 1;
    if (last > 99)
        throw UsageError{"trop de pistes : la dernière serait la piste " + std::to_string(last)
                         + " (99 au plus)"};
    auto checkTrack = [&](int track, const char *option) {
        if (track < options.first || track > last)
            throw UsageError{std::string(option) + " : le disque n'a pas de piste "
                             + std::to_string(track)};
    };
    for (const auto &[track, sectors] : options.pregaps)
        checkTrack(track, "--pregap");
    for (int track : options.dataTracks)
        checkTrack(track, "--data");
    for (int track : options.noiseTracks) {
        checkTrack(track, "--noise");
        if (options.dataTracks.count(track))
            throw UsageError{"la piste " + std::to_string(track)
                             + " ne peut pas être à la fois --data et --noise"};
    }
    return options;
}

std::string msf(long lsn)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", lsn / (60 * kFramesPerSecond),
                  lsn / kFramesPerSecond % 60, lsn % kFramesPerSecond);
    return text;
}

unsigned char bcd(long value)
{
    return static_cast<unsigned char>((value / 10) << 4 | (value % 10));
}

class Output
{
public:
    explicit Output(std::string path) : m_path(std::move(path))
    {
        m_file = std::fopen(m_path.c_str(), "wb");
        if (!m_file)
            throw IoError{"impossible de créer « " + m_path + " » : " + std::strerror(errno)};
    }
    ~Output()
    {
        if (m_file)
            std::fclose(m_file);
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void write(const void *data, std::size_t size)
    {
        if (std::fwrite(data, 1, size, m_file) != size)
            throw IoError{"écriture impossible dans « " + m_path + " » : " + std::strerror(errno)};
    }
    void close()
    {
        FILE *file = m_file;
        m_file = nullptr;
        if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
            const int error = errno;
            std::fclose(file);
            throw IoError{"écriture impossible dans « " + m_path + " » : " + std::strerror(error)};
        }
        if (std::fclose(file) != 0)
            throw IoError{"écriture impossible dans « " + m_path + " » : " + std::strerror(errno)};
    }

private:
    std::string m_path;
    FILE *m_file = nullptr;
};

void writeAudioSector(Output &out, int frequency, long sector)
{
    unsigned char buffer[kSectorBytes];
    const long long firstSample = static_cast<long long>(sector) * kSamplesPerSector;
    for (int i = 0; i < kSamplesPerSector; ++i) {
        const long long phase = (frequency * (firstSample + i)) % kSampleRate;
        const long value =
            std::lround(8000.0 * std::sin(2.0 * M_PI * static_cast<double>(phase) / kSampleRate));
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
        for (int channel = 0; channel < 2; ++channel) {
            buffer[i * 4 + channel * 2] = static_cast<unsigned char>(bits & 0xff);
            buffer[i * 4 + channel * 2 + 1] = static_cast<unsigned char>(bits >> 8);
        }
    }
    out.write(buffer, sizeof buffer);
}

std::uint64_t splitmix64(std::uint64_t x)
{
    std::uint64_t z = x + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void writeNoiseSector(Output &out, int number, long sector)
{
    unsigned char buffer[kSectorBytes];
    const auto firstSample = static_cast<std::uint64_t>(sector) * kSamplesPerSector;
    for (int i = 0; i < kSamplesPerSector; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            const std::uint64_t h = splitmix64(static_cast<std::uint64_t>(number) << 40
                                               | (firstSample + static_cast<std::uint64_t>(i)) << 1
                                               | static_cast<std::uint64_t>(channel));
            const auto value = static_cast<std::int16_t>(static_cast<long>(h % 16001) - 8000);
            const auto bits = static_cast<std::uint16_t>(value);
            buffer[i * 4 + channel * 2] = static_cast<unsigned char>(bits & 0xff);
            buffer[i * 4 + channel * 2 + 1] = static_cast<unsigned char>(bits >> 8);
        }
    }
    out.write(buffer, sizeof buffer);
}

void writeDataSector(Output &out, long lsn)
{
    unsigned char buffer[kSectorBytes];
    buffer[0] = 0x00;
    std::memset(buffer + 1, 0xff, 10);
    buffer[11] = 0x00;
    const long address = lsn + 150;
    buffer[12] = bcd(address / (60 * kFramesPerSecond));
    buffer[13] = bcd(address / kFramesPerSecond % 60);
    buffer[14] = bcd(address % kFramesPerSecond);
    buffer[15] = 0x01;
    for (int i = 16; i < kSectorBytes; ++i)
        buffer[i] = static_cast<unsigned char>(i & 0xff);
    out.write(buffer, sizeof buffer);
}

void writeSilence(Output &out, long sectors)
{
    static const unsigned char zeros[kSectorBytes] = {};
    for (long i = 0; i < sectors; ++i)
        out.write(zeros, sizeof zeros);
}

std::vector<Track> layout(const Options &options)
{
    std::vector<Track> tracks;
    long total = 0;
    for (std::size_t i = 0; i < options.lengths.size(); ++i) {
        Track track;
        track.number = options.first + static_cast<int>(i);
        track.sectors = options.lengths[i];
        const auto pregap = options.pregaps.find(track.number);
        track.pregap = pregap == options.pregaps.end() ? 0 : pregap->second;
        track.data = options.dataTracks.count(track.number) != 0;
        track.noise = options.noiseTracks.count(track.number) != 0;
        total += track.pregap + track.sectors;
        if (total > kMaxSectors)
            throw UsageError{"disque trop long : plus de 99:59:74"};
        tracks.push_back(track);
    }
    return tracks;
}

std::string cueSheet(const std::vector<Track> &tracks, const std::string &binName)
{
    std::string cue = "FILE \"" + binName + "\" BINARY\n";
    long lsn = 0;
    for (const Track &track : tracks) {
        char line[64];
        std::snprintf(line, sizeof line, "  TRACK %02d %s\n", track.number,
                      track.data ? "MODE1/2352" : "AUDIO");
        cue += line;
        if (track.pregap > 0) {
            cue += "    INDEX 00 " + msf(lsn) + "\n";
            lsn += track.pregap;
        }
        cue += "    INDEX 01 " + msf(lsn) + "\n";
        lsn += track.sectors;
    }
    return cue;
}

void removeQuietly(const std::filesystem::path &path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void renameOrThrow(const std::filesystem::path &from, const std::filesystem::path &to)
{
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (error)
        throw IoError{"impossible de renommer « " + from.string() + " » en « " + to.string()
                      + " » : " + error.message()};
}

void writeDisc(const Options &options)
{
    const std::vector<Track> tracks = layout(options);
    const std::filesystem::path cuePath(options.cuePath);
    std::filesystem::path binPath = cuePath;
    binPath.replace_extension(".bin");

    const std::string suffix = ".part" + std::to_string(getpid());
    const std::filesystem::path binTemp = binPath.string() + suffix;
    const std::filesystem::path cueTemp = cuePath.string() + suffix;

    try {
        Output bin(binTemp.string());
        long lsn = 0;
        for (const Track &track : tracks) {
            writeSilence(bin, track.pregap);
            lsn += track.pregap;
            const int frequency = 300 + 100 * track.number;
            for (long sector = 0; sector < track.sectors; ++sector, ++lsn) {
                if (track.data)
                    writeDataSector(bin, lsn);
                else if (track.noise)
                    writeNoiseSector(bin, track.number, sector);
                else
                    writeAudioSector(bin, frequency, sector);
            }
        }
        bin.close();

        Output cue(cueTemp.string());
        const std::string sheet = cueSheet(tracks, binPath.filename().string());
        cue.write(sheet.data(), sheet.size());
        cue.close();

        // The cue goes away first and comes back last: whenever a cue is
        // there, the bin beside it is complete and belongs to it.
        std::error_code error;
        std::filesystem::remove(cuePath, error);
        if (error)
            throw IoError{"impossible de remplacer « " + cuePath.string()
                          + " » : " + error.message()};
        renameOrThrow(binTemp, binPath);
        renameOrThrow(cueTemp, cuePath);
    } catch (...) {
        removeQuietly(binTemp);
        removeQuietly(cueTemp);
        throw;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s\n%s", kUsage, kHelp);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tramelo-makedisc (%s)\n", TRAMELO_TITLE);
        return 0;
    }
    try {
        writeDisc(parseArguments(argc, argv));
        return 0;
    } catch (const UsageError &error) {
        std::fprintf(stderr, "tramelo-makedisc : %s\n%s\n", error.message.c_str(), kUsage);
        return 2;
    } catch (const IoError &error) {
        std::fprintf(stderr, "tramelo-makedisc : %s\n", error.message.c_str());
        return 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "tramelo-makedisc : erreur inattendue : %s\n", error.what());
        return 1;
    }
}
