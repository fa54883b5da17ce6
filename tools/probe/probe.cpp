// SPDX-License-Identifier: GPL-3.0-or-later
// tramelo-probe: what the player's device layer makes of a disc, as plain
// text, and extraction of one track to a WAV file through the same playback
// engine. Used by the tests and handy when a disc misbehaves.

#include "cdaudio/captureoutput.h"
#include "cdaudio/digitalcddevice.h"
#include "cdaudio/imagesource.h"
#include "cdaudio/packedtime.h"
#include "statustext/statustext.h"
#include "trameloversion.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <cstdio>

using namespace cdaudio;

namespace {

// fputs adds no line end, so the newline follows separately. The text is written as UTF-8 whatever
// the locale, and the temporary byte array lives until fputs has returned.
void printLine(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
}

// Bytes 0, 1 and 2 of the packed value are minutes, seconds and frames: bytes 3, 25 and 7 give
// "03:25:07".
QString msfText(quint32 msf)
{
    return QString::asprintf("%02d:%02d:%02d", byteOf(msf, 0), byteOf(msf, 1), byteOf(msf, 2));
}

constexpr char Usage[] =
    "Utilisation : tramelo-probe [SOURCE] [--lines | --wav PISTE SORTIE.wav [--deemphasis]]\n"
    "Ce que le lecteur Tramelo lit d'un disque, en texte ; ou l'extraction d'une piste en WAV.\n"
    "  SOURCE     une image de disque (cue/bin, toc, nrg) ou un lecteur ;\n"
    "             sans SOURCE, le lecteur de CD par défaut\n"
    "  --lines    les lignes d'état que la fenêtre afficherait\n"
    "  --wav PISTE SORTIE.wav\n"
    "             extrait la piste PISTE (1 à 99) dans SORTIE.wav, telle que le disque\n"
    "             la porte ; d'un lecteur, dit aussi comment il a été lu (directement\n"
    "             ou par cdparanoia)\n"
    "  --deemphasis\n"
    "             avec --wav : une piste à préaccentuation telle qu'on l'entend,\n"
    "             désaccentuée\n"
    "  --help     affiche cette aide et quitte\n"
    "  --version  affiche la version et quitte\n";

// Returns the exit code for a wrong command line, 2, so that main can report and leave in one
// statement. Scripts can tell it from the 1 of failure().
int usage(const QString &problem)
{
    std::fprintf(stderr, "tramelo-probe : %s\n%s", problem.toUtf8().constData(), Usage);
    return 2;
}

// The message goes to the error output, which keeps it out of a report being piped from standard
// output.
int failure(const QString &message)
{
    std::fputs(message.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    return 1;
}

// What the disc names, one line per text, as "<who> <field>: <text>".
void printTexts(const QString &who, const DiscText &text)
{
    // Pointers spare copying the strings. They point into text, which outlives this table, and the
    // order here is the order of the printed lines.
    const std::pair<const char *, const QString *> fields[] = {{"title", &text.title},
                                                               {"performer", &text.performer},
                                                               {"songwriter", &text.songwriter},
                                                               {"composer", &text.composer}};
    for (const auto &[name, value] : fields) {
        if (!value->isEmpty())
            printLine(QStringLiteral("%1 %2: %3").arg(who, QLatin1String(name), *value));
    }
}

// A line appears for a flag that is set and nothing for one that is not, so a plain track adds no
// output. Both the disc report and the extraction call this.
void printFlags(const TrackInfo &track)
{
    const QString who = QStringLiteral("track %1").arg(track.number);
    if (track.control.preEmphasis)
        printLine(who + QStringLiteral(" pre-emphasis: yes"));
    if (track.control.copyPermitted)
        printLine(who + QStringLiteral(" copy permitted: yes"));
    if (track.control.fourChannel)
        printLine(who + QStringLiteral(" channels: 4"));
}

// Needs a device that main has already opened and waited for. The files list is filled in by
// main's source opener, not by the device.
void printDisc(DigitalCdDevice &device, const std::vector<QByteArray> &files)
{
    printLine(QStringLiteral("driver: ") + device.driverName());
    printLine(QStringLiteral("eject: ")
              + (device.canEject() ? QStringLiteral("yes") : QStringLiteral("no")));
    printLine(QStringLiteral("tracks: %1").arg(device.trackCount()));
    printLine(QStringLiteral("length: ") + msfText(device.length()));
    // Without a table of contents the general lines above and the file lines below are still
    // printed.
    if (const auto toc = device.toc()) {
        if (!toc->catalogue.isEmpty())
            printLine(QStringLiteral("catalogue: ") + toc->catalogue);
        printTexts(QStringLiteral("album"), toc->album);
        for (const TrackInfo &track : toc->tracks) {
            // The start is a plain sector number, while the length is shown as minutes, seconds
            // and frames.
            printLine(QStringLiteral("track %1 %2 start %3 length %4")
                          .arg(track.number)
                          .arg(track.audio ? QStringLiteral("audio") : QStringLiteral("data"))
                          .arg(track.start)
                          .arg(msfText(device.trackLength(quint32(track.number)))));
            printFlags(track);
            if (!track.isrc.isEmpty())
                printLine(QStringLiteral("track %1 isrc: %2").arg(track.number).arg(track.isrc));
            printTexts(QStringLiteral("track %1").arg(track.number), track.text);
        }
    }
    // The file each FILE line of a sheet led to.
    for (const QByteArray &file : files)
        printLine(QStringLiteral("file: ") + QString::fromLocal8Bit(file));
}

// The list lines Refresh shows, then the status lines of a loaded player.
void printLines(DigitalCdDevice &device)
{
    // The range callback is required but of no use here, so it does nothing, and the line's index
    // is dropped.
    statustext::trackList(
        device, [](const statustext::TrackRange &) {},
        [](int, const QString &line) { printLine(line); });
    const statustext::StatusLines lines = statustext::statusLines(device);
    printLine(lines.info);
    printLine(lines.track);
    printLine(lines.time);
}

// Call open, then append as often as needed, then finish. The sizes in the header are not
// corrected afterwards, so the caller must append exactly the number of bytes it gave to open;
// extract checks its frame count before it calls finish.
class WavWriter
{
public:
    explicit WavWriter(const QString &path) : m_file(path) {}
    // The size is known before the first sample, so the header is written
    // once and the output may be a pipe or a device.
    bool open(qint64 dataBytes)
    {
        // The header is attempted only once the file is open. Either step can give false, and
        // errorString covers both.
        return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate) && writeHeader(dataBytes);
    }
    // Runs as the capture's sink and has no result to return, so a short write is remembered and
    // comes out in finish.
    void append(const char *data, qint64 bytes)
    {
        if (m_file.write(data, bytes) != bytes)
            m_failed = true;
    }
    // Flushing brings out errors in data still held in QFile's buffer. An earlier failed append
    // keeps the result false even if this flush succeeds.
    bool finish() { return !m_failed && m_file.flush(); }
    QString errorString() const { return m_file.errorString(); }

private:
    // Builds the 44-byte header: 12 bytes of RIFF and WAVE, 24 of format chunk and 8 opening the
    // data chunk.
    bool writeHeader(qint64 dataBytes)
    {
        QByteArray header;
        // Shifting out the low byte first gives little-endian order on any host: 44100, or 0xAC44,
        // becomes 44 AC 00 00.
        auto u32 = [&](quint32 v) {
            for (int i = 0; i < 4; ++i)
                header.append(char((v >> (8 * i)) & 0xff));
        };
        auto u16 = [&](quint16 v) {
            header.append(char(v & 0xff));
            header.append(char(v >> 8));
        };
        header.append("RIFF");
        // The RIFF size leaves out its own 8-byte start, so 44 - 8 = 36 is added to the samples:
        // 176400 bytes of sound give 176436.
        u32(quint32(36 + dataBytes));
        header.append("WAVEfmt ");
        u32(16);
        // Tag 1 is PCM. Then come two channels, the sample rate, the bytes per second, 4 bytes per
        // stereo sample and 16 bits per channel.
        u16(1);
        u16(2);
        u32(SampleRate);
        u32(SampleRate * 4);
        u16(4);
        u16(16);
        header.append("data");
        u32(quint32(dataBytes));
        return m_file.write(header) == header.size();
    }

    QFile m_file;
    bool m_failed = false;
};

// Returns the process's exit code. The track is checked before the output is opened, because
// opening truncates: a wrong number leaves an existing file as it was.
int extract(DigitalCdDevice &device, CaptureOutput &capture, int track, const QString &outPath)
{
    const auto toc = device.toc();
    // A disc without a table of contents and a track that is not in it both end as a negative
    // index, with the same message.
    const int index = toc ? toc->indexOf(track) : -1;
    if (index < 0)
        return failure(QStringLiteral("La piste %1 n'existe pas sur ce disque").arg(track));
    if (!toc->tracks[std::size_t(index)].audio)
        return failure(QStringLiteral("La piste %1 est une piste de données, sans son").arg(track));
    printFlags(toc->tracks[std::size_t(index)]);
    // A frame is one stereo sample of 4 bytes. A track of 150 sectors has 150 * 588 = 88200
    // frames, two seconds, so the header announces 352800 bytes.
    const qint64 frames =
        qint64(toc->trackEnd(index) - toc->tracks[std::size_t(index)].start) * SamplesPerSector;
    WavWriter wav(outPath);
    if (!wav.open(frames * 4))
        return failure(
            QStringLiteral("Impossible d'écrire « %1 » : %2").arg(outPath, wav.errorString()));
    // Set before play so that the first samples have somewhere to go.
    capture.setSink([&wav](const char *data, qint64 bytes) { wav.append(data, bytes); });
    // What the window would show in its error box (sectors that could not
    // be read, and are silence in the file): a rip that is not exact.
    QString problem;
    // The first message is kept and later ones are dropped, so one bad stretch of disc ends in one
    // line of error.
    QObject::connect(&device, &CdDevice::failure, &device, [&problem](const QString &message) {
        if (problem.isEmpty())
            problem = message;
    });
    // Starts at the very beginning of the track. No end is passed; the frame count in the loop
    // below sets it.
    if (device.play(packTmsf(track, 0, 0, 0)) != Result::Ok)
        return failure(QStringLiteral("La lecture de la piste %1 a échoué").arg(track));
    qint64 done = 0;
    while (done < frames) {
        // Asks for at most one second at a time, then for the remainder: 88300 frames go as 44100,
        // 44100 and 100. Capping at what is left keeps the next track's samples out of the file.
        const qint64 step = capture.advance(std::min<qint64>(frames - done, SampleRate));
        // No progress means nothing more will come; without this the loop would not end. The
        // shortfall is caught by the comparison after it.
        if (step == 0)
            break;
        done += step;
    }
    device.stop();
    // Lets failure signals still waiting in the event queue reach the handler above before problem
    // is looked at.
    QCoreApplication::processEvents();
    // Read plainly or corrected by cdparanoia, by the same rule as a play.
    const QString reading = device.readingMode();
    if (!reading.isEmpty())
        std::printf("%s.\n", reading.toUtf8().constData());
    if (done != frames)
        return failure(QStringLiteral("La lecture de la piste %1 s'est interrompue").arg(track));
    if (!wav.finish())
        return failure(
            QStringLiteral("Impossible d'écrire « %1 » : %2").arg(outPath, wav.errorString()));
    // A file of full length still gives exit code 1 when the device reported trouble on the way.
    return problem.isEmpty() ? 0 : failure(problem);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The source keeps the bytes it was given: a file name need not be text
    // in the locale's encoding.
    QList<QByteArray> raw;
    for (int i = 1; i < argc; ++i)
        raw.append(QByteArray(argv[i]));
    // Decoded copies, index for index with raw, serve for comparing options, for messages and for
    // the output path.
    QStringList args;
    for (const QByteArray &arg : raw)
        args.append(QString::fromLocal8Bit(arg));

    // Disc also stands for "no mode chosen yet", which is why a second --lines or --wav is
    // refused, even the same one twice.
    enum class Mode { Disc, Lines, Wav } mode = Mode::Disc;
    bool deemphasis = false;
    int track = 0;
    QString outPath;
    QByteArray source;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h")) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == QStringLiteral("--version")) {
            std::printf("tramelo-probe (%s)\n", TRAMELO_TITLE);
            return 0;
        }
        if ((arg == QStringLiteral("--lines") || arg == QStringLiteral("--wav"))
            && mode != Mode::Disc)
            return usage(QStringLiteral("--lines et --wav ne vont pas ensemble"));
        if (arg == QStringLiteral("--deemphasis")) {
            deemphasis = true;
        } else if (arg == QStringLiteral("--lines")) {
            mode = Mode::Lines;
        } else if (arg == QStringLiteral("--wav")) {
            // Both values must exist: with --wav at index i, the last one read is i + 2.
            if (i + 2 >= args.size())
                return usage(QStringLiteral("--wav attend une PISTE et un fichier SORTIE.wav"));
            bool ok = false;
            track = args[i + 1].toInt(&ok);
            if (!ok || track < 1 || track > 99)
                return usage(QStringLiteral("numéro de piste invalide pour --wav : « %1 » "
                                            "(un nombre de 1 à 99)")
                                 .arg(args[i + 1]));
            outPath = args[i + 2];
            mode = Mode::Wav;
            // Steps over the two values, which would otherwise be taken for a source or an option.
            i += 2;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            return usage(QStringLiteral("option inconnue : « %1 »").arg(arg));
        } else if (!source.isEmpty()) {
            return usage(QStringLiteral("une seule SOURCE, pas « %1 » en plus de « %2 »")
                             .arg(arg, QString::fromLocal8Bit(source)));
        } else {
            source = raw[i];
        }
    }
    // Checked after the loop because --deemphasis may stand before --wav.
    if (deemphasis && mode != Mode::Wav)
        return usage(QStringLiteral("--deemphasis ne va qu'avec --wav"));
    if (const std::optional<QString> refusal = dataFileRefusal(source))
        return usage(*refusal);

    auto capture = std::make_unique<CaptureOutput>();
    // Ownership moves into the device on construction, so this plain pointer is kept for extract
    // to drive the capture.
    CaptureOutput *output = capture.get();
    std::vector<QByteArray> files;
    // Wrapping the opener gives access to the source before the device takes it over. The files
    // list is captured by reference and declared before the device, so it outlives it.
    DigitalCdDevice device(source, std::move(capture), [&files](const QByteArray &name) {
        std::unique_ptr<DiscSource> opened = openCdioSource(name);
        files = opened->dataFiles();
        // A line of the sheet that could not be read, passed over as the
        // window passes it over: said once, on the error output.
        for (const int line : opened->skippedLines())
            std::fprintf(stderr, "tramelo-probe\u202f: ligne %d de «\u202f%s\u202f» ignorée\n",
                         line, QString::fromLocal8Bit(name).toUtf8().constData());
        return opened;
    });
    // The disc's own samples, unless asked for them as they are heard.
    device.setDeemphasis(deemphasis);
    try {
        device.open();
        // A tool may wait for a drive to read its disc, as the window never does.
        device.waitForDisc(std::chrono::seconds(60));
        device.seek(0);  // as Load does
        switch (mode) {
        case Mode::Disc:
            printDisc(device, files);
            break;
        case Mode::Lines:
            printLines(device);
            break;
        case Mode::Wav:
            return extract(device, *output, track, outPath);
        }
    } catch (const Exception &error) {
        return failure(error.message());
    }
    // A buffered report can still fail to reach its destination, on a full disk for instance; the
    // flush turns that into exit code 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
