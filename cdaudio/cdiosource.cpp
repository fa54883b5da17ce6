// SPDX-License-Identifier: GPL-3.0-or-later
#include "cdiowrappers.h"
#include "cdtext.h"
#include "discsource.h"
#include "dynamiclibrary.h"
#include "exception.h"
#include "imagesource.h"
#include "packedtime.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <cdio/mmc.h>
#include <cdio/mmc_ll_cmds.h>
#include <cdio/paranoia/cdda.h>
#include <cdio/paranoia/paranoia.h>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace cdaudio {

namespace {

// libcdio and its paranoia libraries are opened at the first drive, never
// for an image: an idle window, or one playing an image, maps none of them.
#define TRAMELO_CDIO_FUNCTIONS(X) \
    X(cdio_cddap_close_no_free_cdio) \
    X(cdio_cddap_identify_cdio) \
    X(cdio_cddap_open) \
    X(cdio_cddap_speed_set) \
    X(cdio_destroy) \
    X(cdio_eject_media_drive) \
    X(cdio_free) \
    X(cdio_get_cdtext_raw) \
    X(cdio_get_default_device) \
    X(cdio_get_driver_name) \
    X(cdio_get_first_track_num) \
    X(cdio_get_mcn) \
    X(cdio_get_media_changed) \
    X(cdio_get_num_tracks) \
    X(cdio_get_track_channels) \
    X(cdio_get_track_copy_permit) \
    X(cdio_get_track_format) \
    X(cdio_get_track_isrc) \
    X(cdio_get_track_lsn) \
    X(cdio_get_track_preemphasis) \
    X(cdio_log_set_handler) \
    X(cdio_open_am) \
    X(cdio_paranoia_cachemodel_size) \
    X(cdio_paranoia_free) \
    X(cdio_paranoia_init) \
    X(cdio_paranoia_modeset) \
    X(cdio_paranoia_read_limited) \
    X(cdio_paranoia_seek) \
    X(cdio_read_audio_sectors) \
    X(cdio_set_speed) \
    X(mmc_mode_sense_10)

struct Libcdio
{
    TRAMELO_DL_MEMBERS(TRAMELO_CDIO_FUNCTIONS)
    bool loaded = false;
};

Libcdio loadLibcdio()
{
    Libcdio lib;
    // The paranoia library needs the other two, which come with it.
    if (lib.load(TRAMELO_LIBCDIO_PARANOIA)) {
        lib.cdio_log_set_handler(cdio::quietLog);
        lib.loaded = true;
    }
    return lib;
}

// Loaded once, at the first call; the sources call it only once a drive is
// open, so it is loaded by then.
const Libcdio &libcdio()
{
    static const Libcdio loaded = loadLibcdio();
    return loaded;
}

using CdioHandle = cdio::Handle<libcdio>;

// The paranoia drive borrows the CdIo_t handle, so it is closed without
// freeing it.
struct DriveDeleter
{
    void operator()(cdrom_drive_t *drive) const { libcdio().cdio_cddap_close_no_free_cdio(drive); }
};
using DriveHandle = std::unique_ptr<cdrom_drive_t, DriveDeleter>;

struct ParanoiaDeleter
{
    void operator()(cdrom_paranoia_t *paranoia) const { libcdio().cdio_paranoia_free(paranoia); }
};
using ParanoiaHandle = std::unique_ptr<cdrom_paranoia_t, ParanoiaDeleter>;

std::optional<Toc> tocOf(CdIo_t *cdio)
{
    const std::optional<cdio::Toc> read = cdio::tocOf<libcdio>(cdio);
    if (!read)
        return std::nullopt;
    Toc toc;
    for (const cdio::Track &entry : read->tracks) {
        TrackInfo track(entry.number, entry.audio, entry.start);
        const auto number = track_t(entry.number);
        // The control nibble of the track's entry, which the kernel's
        // table of contents carries: no command of its own.
        track.control.preEmphasis =
            libcdio().cdio_get_track_preemphasis(cdio, number) == CDIO_TRACK_FLAG_TRUE;
        track.control.copyPermitted =
            libcdio().cdio_get_track_copy_permit(cdio, number) == CDIO_TRACK_FLAG_TRUE;
        track.control.fourChannel = libcdio().cdio_get_track_channels(cdio, number) == 4;
        toc.tracks.push_back(std::move(track));
    }
    toc.leadout = read->leadout;
    if (toc.leadout < toc.tracks.back().start)
        return std::nullopt;
    for (std::size_t i = 1; i < toc.tracks.size(); ++i) {
        if (toc.tracks[i].start < toc.tracks[i - 1].start)
            return std::nullopt;
    }
    return toc;
}

// A string libcdio allocated, as text.
QString takeCdioString(char *text)
{
    if (!text)
        return {};
    QString out = QString::fromLatin1(text);
    libcdio().cdio_free(text);
    return out;
}

// What the disc says of itself beyond its table of contents: CD-TEXT
// (READ TOC format 5), the catalogue number and the ISRCs (READ
// SUB-CHANNEL). A drive may refuse any of these commands, or a disc have
// none of it: what is refused is simply absent.
void readDiscInfo(CdIo_t *cdio, Toc &toc)
{
    if (std::uint8_t *raw = libcdio().cdio_get_cdtext_raw(cdio)) {
        // Four bytes of header, the first two the length that follows them.
        const std::size_t length = std::size_t(raw[0] << 8 | raw[1]);
        if (length > 2)
            applyCdText(toc, cdtext::decode(raw + 4, length - 2));
        libcdio().cdio_free(raw);
    }
    const QString catalogue = takeCdioString(libcdio().cdio_get_mcn(cdio));
    if (isCatalogueNumber(catalogue))
        toc.catalogue = catalogue;
    for (TrackInfo &track : toc.tracks) {
        if (!track.audio)
            continue;
        const QString isrc =
            takeCdioString(libcdio().cdio_get_track_isrc(cdio, track_t(track.number)));
        if (isIsrc(isrc))
            track.isrc = isrc;
    }
}

// A physical drive, slowed down so that it stays quiet while playing.
//
// A drive that says it streams audio accurately (its capabilities page,
// MODE SENSE 2Ah) starts each read exactly at the sector asked for, and its
// sectors are taken as they come: cdparanoia's overlap search would find
// nothing to correct, at a cost of several times the whole play's CPU time.
// The claim is checked all along the play, for nothing: each command that
// follows on from the last one starts a sector early, and that sector must
// be the one the last command ended with, to the byte. From the first that
// is not, every command is matched so, and taken from where the sector it
// starts on is found again within the jitter (readChecked()); so are the
// sectors around a read error. cdparanoia would do the same at several
// commands a sector, more than a slow drive has time for.
//
// A drive that makes no such claim is read the same way, and through
// paranoia wherever two of its commands do not line up. paranoia is no
// safer than the check where they do: on audio that repeats itself within
// the drive's jitter (a steady tone, silence) its overlap search takes a
// match a period away as readily as the right one, and carries it up to the
// next change in the sound, so that it gives the samples of a track's end
// shifted even from reads that were exact; and that search is what costs.
//
// paranoia is kept on a short leash. Left to itself, it goes round a hard
// read error again and again (each time over its whole read window, and the
// cdda layer below retries each failed command up to thirty times), and it
// reads a window of 1,200 sectors twice before it gives out the first one,
// which a slow drive takes many seconds over. So its window is shortened, the
// cdda layer's retries are off, and every command it sends comes through
// boundedRead(), which gives up for it, at once, after the first failed
// command, past a budget of commands and time, or when the read is no longer
// wanted. The device then reads the sectors around the failure itself, a
// bounded number of times.
class DriveSource final : public DiscSource
{
public:
    DriveSource(QByteArray path, CdioHandle cdio) : m_path(std::move(path)), m_cdio(std::move(cdio))
    {
    }

    QString driverName() const override
    {
        return m_cdio ? QString::fromUtf8(libcdio().cdio_get_driver_name(m_cdio.get()))
                      : QStringLiteral("GNU/Linux");
    }
    bool canEject() const override { return true; }

    DriveStatus status() override
    {
        // A descriptor of its own: the kernel answers this without a medium,
        // where libcdio's handle may be gone after an eject.
        const int fd = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return DriveStatus::NotReady;
        const int answer = ::ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
        ::close(fd);
        switch (answer) {
        case CDS_DISC_OK:
            return DriveStatus::DiscOk;
        case CDS_NO_DISC:
            return DriveStatus::NoDisc;
        case CDS_TRAY_OPEN:
            return DriveStatus::TrayOpen;
        default:
            return DriveStatus::NotReady;
        }
    }

    bool mediaChanged() override
    {
        if (!m_cdio) {
            // After an eject the handle is gone; a disc is back once it opens.
            reopen();
            return m_cdio != nullptr;
        }
        return libcdio().cdio_get_media_changed(m_cdio.get()) == 1;
    }

    std::optional<Toc> readToc() override
    {
        // libcdio caches the table of contents per handle: a new disc needs a new one.
        closeParanoia();
        reopen();
        if (!m_cdio)
            return std::nullopt;
        std::optional<Toc> toc = tocOf(m_cdio.get());
        if (toc)
            readDiscInfo(m_cdio.get(), *toc);
        m_leadout = toc ? toc->leadout : -1;
        return toc;
    }

    bool readAudio(int lsn, int count, char *dst) override
    {
        if (!m_cdio || interrupted())
            return false;
        if (m_reading.load(std::memory_order_relaxed) == Reading::NotYet)
            m_reading = streamsAccurately() ? Reading::Plain : Reading::NotAccurate;
        // Near sectors that failed, paranoia's reads, which reach well
        // beyond the sectors asked for, would fail with them.
        if ((lsn < m_badTo && lsn + count > m_badFrom)
            || m_reading.load(std::memory_order_relaxed) == Reading::Misaligned)
            return readAround(lsn, count, dst);
        if (readsPlainly(lsn, count))
            return readPlain(lsn, count, dst);
        if (m_reading.load(std::memory_order_relaxed) == Reading::Plain)
            m_reading = Reading::AroundError;
        if (!m_paranoia && !openParanoia()) {
            m_tailLsn = -1;
            return command(lsn, count, dst);
        }
        if (lsn != m_nextLsn)
            libcdio().cdio_paranoia_seek(m_paranoia.get(), lsn, SEEK_SET);
        // Whatever happens below, the next read starts paranoia afresh
        // unless this one ends well.
        m_nextLsn = -1;
        {
            const ReadScope scope(this, count);
            int i = 0;
            for (; i < count; ++i) {
                const int16_t *sector = libcdio().cdio_paranoia_read_limited(
                    m_paranoia.get(), &onParanoiaEvent, ParanoiaRetries);
                // A failed command anywhere: paranoia's answer for the sectors
                // of that command is not the disc's.
                if (!sector || m_readFailed)
                    break;
                std::memcpy(dst + std::ptrdiff_t(i) * BytesPerSector, sector, BytesPerSector);
            }
            if (i == count) {
                m_nextLsn = lsn + count;
                if (lsn + count != m_leadout) {
                    // A plain read that follows is checked against it.
                    std::memcpy(m_tail, dst + std::ptrdiff_t(count - 1) * BytesPerSector,
                                BytesPerSector);
                    m_tailLsn = lsn + count - 1;
                    return true;
                }
                return readDiscEnd(lsn, count, dst);
            }
        }
        // A drive that failed a command: the caller reads around the failure
        // itself. One that is only slower than paranoia's budget allows still
        // gives its sectors, read plainly.
        if (m_hardError) {
            markBad(lsn, count);
            return false;
        }
        if (interrupted())
            return false;
        m_tailLsn = -1;
        return readSectors(lsn, count, dst);
    }

    bool readAround(int lsn, int count, char *dst) override
    {
        if (!m_cdio || interrupted())
            return false;
        if (readChecked(lsn, count, dst))
            return true;
        markBad(lsn, count);
        return false;
    }

    bool readable(int lsn) override
    {
        if (!m_cdio || interrupted())
            return false;
        m_nextLsn = -1;
        m_scratch.resize(std::size_t(MaxSectorsPerCommand) * BytesPerSector);
        if (command(lsn, 1, m_scratch.data()))
            return true;
        markBad(lsn, 1);
        return false;
    }

    bool eject() override
    {
        closeParanoia();
        m_cdio.reset();
        return libcdio().cdio_eject_media_drive(m_path.constData()) == DRIVER_OP_SUCCESS;
    }

    void setInterruption(Interruption interrupted) override
    {
        m_interrupted = std::move(interrupted);
    }

    QString readingMode() const override
    {
        switch (m_reading.load()) {
        case Reading::NotYet:
            break;
        case Reading::Plain:
            return QStringLiteral("Lecture directe : le lecteur lit le son exactement");
        case Reading::AroundError:
            return QStringLiteral("Lecture directe, et par cdparanoia autour des erreurs de "
                                  "lecture");
        case Reading::NotAccurate:
            return QStringLiteral("Lecture recoupée : le lecteur ne garantit pas l'exactitude du "
                                  "son, chaque lecture est vérifiée sur la précédente et lue par "
                                  "cdparanoia là où elles diffèrent");
        case Reading::Misaligned:
            return QStringLiteral("Lecture recalée : deux lectures du lecteur ne se "
                                  "recouvraient pas exactement, chacune est recalée sur la "
                                  "précédente");
        }
        return {};
    }

private:
    using Clock = std::chrono::steady_clock;

    // paranoia's own count, which it checks only at multiples of five; the
    // command budget below is what bounds it.
    static constexpr int ParanoiaRetries = 20;
    // Sectors paranoia reads in one window (twice, in the overlap mode):
    // two seconds, so a slow drive hands over its first sectors within a
    // second or so. paranoia's own is 1,200.
    static constexpr int ParanoiaWindow = 150;
    // A clean read costs about two commands per 25 sectors plus one that
    // empties the drive's cache; paranoia matching a jittering drive reads
    // a few times more. Past this, it is going round in circles.
    static constexpr int CommandsPerSector = 1;
    static constexpr int CommandsSlack = 24;
    static constexpr auto TimeBudget = std::chrono::seconds(12);
    // A command moves at most what the drive's host takes in one transfer:
    // 128 KiB for the sr driver, 120 KiB for many USB bridges.
    static constexpr int MaxSectorsPerCommand = 50;
    static constexpr int DiscEndSectors = 8;
    // A shifted read is matched on at least this many bytes of the sector
    // before it: jitter up to nearly a sector is found again.
    static constexpr int MinAgreement = 256;

    // The read under way on this thread, for boundedRead(), which paranoia
    // calls with no context of ours.
    class ReadScope
    {
    public:
        ReadScope(DriveSource *source, int count)
        {
            source->m_readFailed = false;
            source->m_hardError = false;
            source->m_commandsLeft = CommandsPerSector * count + CommandsSlack;
            source->m_deadline = Clock::now() + TimeBudget;
            t_reading = source;
        }
        ~ReadScope() { t_reading = nullptr; }
        ReadScope(const ReadScope &) = delete;
        ReadScope &operator=(const ReadScope &) = delete;
    };
    static inline thread_local DriveSource *t_reading = nullptr;

    bool interrupted() const { return m_interrupted && m_interrupted(); }

    // Whether the drive says its audio reads start exactly where asked:
    // the "CD-DA stream is accurate" bit of its capabilities page.
    bool streamsAccurately()
    {
        unsigned char answer[64] = {};
        if (libcdio().mmc_mode_sense_10(m_cdio.get(), answer, sizeof answer,
                                        CDIO_MMC_CAPABILITIES_PAGE)
            != DRIVER_OP_SUCCESS)
            return false;
        // An 8-byte header, the block descriptors it announces, the page.
        const std::size_t page = 8 + std::size_t((answer[6] << 8) | answer[7]);
        return page + 6 <= sizeof answer && (answer[page] & 0x3f) == CDIO_MMC_CAPABILITIES_PAGE
            && (answer[page + 5] & 0x02) != 0;
    }

    bool readsPlainly(int lsn, int count)
    {
        if (m_reading.load(std::memory_order_relaxed) == Reading::Misaligned)
            return false;
        return lsn + count <= m_errorFrom || lsn >= m_errorTo;
    }

    bool readSectors(int lsn, int count, char *dst)
    {
        for (int done = 0; done < count;) {
            const int part = std::min(count - done, MaxSectorsPerCommand);
            if (interrupted()
                || !command(lsn + done, part, dst + std::ptrdiff_t(done) * BytesPerSector))
                return false;
            done += part;
        }
        return true;
    }

    // paranoia checks each stretch against a read that overlaps it, and no
    // read follows the disc's last sectors: on a tone, whose periods all
    // look alike, it gives silence for them. A read that ends at the lead-out
    // is one the drive starts afresh, where asked; those sectors are taken
    // from it.
    bool readDiscEnd(int lsn, int count, char *dst)
    {
        const int from = std::max(lsn, m_leadout - DiscEndSectors);
        m_nextLsn = -1;
        return readSectors(from, lsn + count - from,
                           dst + std::ptrdiff_t(from - lsn) * BytesPerSector);
    }

    // Sectors as the drive gives them, in commands each of which starts at
    // the sector the last one ended with when there is one: it must come
    // again the same. The commands of one read are checked so too, since
    // the drive resumes its stream between any two of them.
    bool readPlain(int lsn, int count, char *dst)
    {
        if (!m_speedSet) {
            libcdio().cdio_set_speed(m_cdio.get(), 4);
            m_speedSet = true;
        }
        m_nextLsn = -1;
        m_scratch.resize(std::size_t(MaxSectorsPerCommand) * BytesPerSector);
        for (int done = 0; done < count;) {
            const int at = lsn + done;
            const bool overlap = m_tailLsn >= 0 && m_tailLsn == at - 1;
            const int part = std::min(count - done, MaxSectorsPerCommand - (overlap ? 1 : 0));
            char *out = dst + std::ptrdiff_t(done) * BytesPerSector;
            bool ok = !interrupted();
            if (ok && overlap) {
                ok = command(at - 1, part + 1, m_scratch.data());
                if (ok && std::memcmp(m_scratch.data(), m_tail, BytesPerSector) != 0) {
                    // The drive's reads do not line up. One that said they
                    // do is matched read by read from this command on; one
                    // that made no such claim is read through paranoia
                    // about here. paranoia takes
                    // its first read as the place its corrections start
                    // from; a drive asked for sectors it has just streamed
                    // resumes that stream, as far off, so a sector elsewhere
                    // is read first and paranoia's read is located afresh.
                    if (m_reading.load(std::memory_order_relaxed) == Reading::NotAccurate) {
                        m_errorFrom = at - ParanoiaWindow;
                        m_errorTo = lsn + count + ParanoiaWindow;
                    } else {
                        m_reading = Reading::Misaligned;
                    }
                    m_tailLsn = -1;
                    const int away =
                        at + part < m_leadout ? at + part : std::max(0, at - 2 * ParanoiaWindow);
                    if (!readSectors(away, 1, m_scratch.data()))
                        return false;
                    return readAudio(at, count - done, out);
                }
                if (ok)
                    std::memcpy(out, m_scratch.data() + BytesPerSector,
                                std::size_t(part) * BytesPerSector);
            } else if (ok) {
                ok = command(at, part, out);
            }
            if (!ok) {
                // The caller reads around the failure; the last sector read
                // still checks the reads about it.
                if (!interrupted())
                    markBad(at, count - done);
                return false;
            }
            std::memcpy(m_tail, out + std::ptrdiff_t(part - 1) * BytesPerSector, BytesPerSector);
            m_tailLsn = at + part - 1;
            done += part;
        }
        return true;
    }

    static void onParanoiaEvent(long, paranoia_cb_mode_t event)
    {
        if ((event == PARANOIA_CB_READERR || event == PARANOIA_CB_SKIP) && t_reading) {
            t_reading->m_readFailed = true;
            t_reading->m_hardError = true;
        }
    }

    static long boundedRead(cdrom_drive_t *drive, void *dst, lsn_t lsn, long sectors)
    {
        DriveSource *self = t_reading;
        if (sectors > drive->nsectors && drive->nsectors > 0)
            sectors = drive->nsectors;
        if (self
            && (self->m_readFailed || self->m_commandsLeft <= 0 || Clock::now() > self->m_deadline
                || self->interrupted())) {
            self->m_readFailed = true;
            // The one error on which paranoia gives up the read at once.
            errno = ENOMEDIUM;
            return -1;
        }
        if (self)
            --self->m_commandsLeft;
        if (!dst) {
            // paranoia's read that only moves the drive's head, to empty its
            // cache: what it brings is not kept, nor does its failure count.
            std::vector<char> scratch(std::size_t(sectors) * BytesPerSector);
            return libcdio().cdio_read_audio_sectors(drive->p_cdio, scratch.data(), lsn,
                                                     uint32_t(sectors))
                    == DRIVER_OP_SUCCESS
                ? sectors
                : -1;
        }
        if (self)
            self->m_lastCommand = {int(lsn), int(lsn + sectors)};
        if (libcdio().cdio_read_audio_sectors(drive->p_cdio, dst, lsn, uint32_t(sectors))
            == DRIVER_OP_SUCCESS)
            return sectors;
        if (self) {
            self->m_readFailed = true;
            self->m_hardError = true;
        }
        errno = ENOMEDIUM;
        return -1;
    }

    // One read command; the drive's stream is where it leaves it.
    bool command(int lsn, int count, char *dst)
    {
        m_lastCommand = {lsn, lsn + count};
        return libcdio().cdio_read_audio_sectors(m_cdio.get(), dst, lsn, uint32_t(count))
            == DRIVER_OP_SUCCESS;
    }

    // Sectors that failed, and those about them: read by readChecked(),
    // not paranoia.
    void markBad(int lsn, int count)
    {
        const int from = lsn - ParanoiaWindow, to = lsn + count + ParanoiaWindow;
        if (m_badTo <= m_badFrom || to < m_badFrom || from > m_badTo) {
            m_badFrom = from;
            m_badTo = to;
        } else {
            m_badFrom = std::min(m_badFrom, from);
            m_badTo = std::max(m_badTo, to);
        }
    }

    // Where, in bytes, the drive started the read in m_scratch that was
    // meant to begin with the sector in m_tail: 0 when it lines up, the
    // shift by which it is late (positive) or early (negative) within a
    // sector, or nothing when no shift makes the two agree.
    std::optional<int> alignment(int sectors) const
    {
        const char *read = m_scratch.data();
        if (std::memcmp(read, m_tail, BytesPerSector) == 0)
            return 0;
        constexpr int MaxShift = BytesPerSector - MinAgreement;
        for (int shift = BytesPerSampleFrame; shift <= MaxShift; shift += BytesPerSampleFrame) {
            // Late: the read begins `shift` bytes into the tail.
            if (std::memcmp(read, m_tail + shift, std::size_t(BytesPerSector - shift)) == 0)
                return shift;
            // Early: the tail begins `shift` bytes into the read.
            if (sectors > 1 && std::memcmp(read + shift, m_tail, BytesPerSector) == 0)
                return -shift;
        }
        return std::nullopt;
    }

    // Sectors as the drive gives them, each command starting a sector
    // early, on the sector last read, and taken from where that sector is
    // found again: a drive that does not stream accurately picks its stream
    // up a few samples off, and this puts them back in their place. With no
    // sector read just before, the command is one the drive starts where
    // asked: one that would carry on its last stream is preceded by a read
    // elsewhere.
    bool readChecked(int lsn, int count, char *dst)
    {
        m_nextLsn = -1;
        m_scratch.resize(std::size_t(MaxSectorsPerCommand) * BytesPerSector);
        for (int done = 0; done < count;) {
            if (interrupted())
                return false;
            const int at = lsn + done;
            char *out = dst + std::ptrdiff_t(done) * BytesPerSector;
            if (m_tailLsn < 0 || m_tailLsn != at - 1) {
                const int part = std::min(count - done, MaxSectorsPerCommand);
                if (at >= m_lastCommand.first && at <= m_lastCommand.second) {
                    const int away =
                        m_badFrom > 0 ? m_badFrom - 1 : std::min(m_badTo, m_leadout - 1);
                    if (away >= 0 && (away < at - 1 || away > at + part))
                        (void)command(away, 1, m_scratch.data());
                }
                if (!command(at, part, out))
                    return false;
                std::memcpy(m_tail, out + std::ptrdiff_t(part - 1) * BytesPerSector,
                            BytesPerSector);
                m_tailLsn = at + part - 1;
                done += part;
                continue;
            }
            const int part = std::min(count - done, MaxSectorsPerCommand - 1);
            if (!command(at - 1, part + 1, m_scratch.data()))
                return false;
            const std::optional<int> shift = alignment(part + 1);
            // Whole sectors only: a read that started early ends early.
            const int whole = !shift ? 0 : *shift < 0 ? part - 1 : part;
            if (whole == 0) {
                // Read again from afresh.
                m_tailLsn = -1;
                continue;
            }
            std::memcpy(out, m_scratch.data() + BytesPerSector - *shift,
                        std::size_t(whole) * BytesPerSector);
            std::memcpy(m_tail, out + std::ptrdiff_t(whole - 1) * BytesPerSector, BytesPerSector);
            m_tailLsn = at + whole - 1;
            done += whole;
        }
        return true;
    }

    void reopen()
    {
        closeParanoia();
        m_tailLsn = -1;
        m_badFrom = m_badTo = 0;
        m_lastCommand = {-1, -1};
        m_speedSet = false;
        m_cdio.reset(libcdio().cdio_open_am(m_path.constData(), DRIVER_DEVICE, nullptr));
    }

    bool openParanoia()
    {
        DriveHandle drive(
            libcdio().cdio_cddap_identify_cdio(m_cdio.get(), CDDA_MESSAGE_FORGETIT, nullptr));
        if (!drive || libcdio().cdio_cddap_open(drive.get()) != 0)
            return false;
        libcdio().cdio_cddap_speed_set(drive.get(), 4);
        drive->read_audio = &DriveSource::boundedRead;
        drive->error_retry = 0;
        ParanoiaHandle paranoia(libcdio().cdio_paranoia_init(drive.get()));
        if (!paranoia)
            return false;
        libcdio().cdio_paranoia_modeset(paranoia.get(), PARANOIA_MODE_OVERLAP);
        libcdio().cdio_paranoia_cachemodel_size(paranoia.get(), ParanoiaWindow);
        m_drive = std::move(drive);
        m_paranoia = std::move(paranoia);
        m_nextLsn = -1;
        return true;
    }

    void closeParanoia()
    {
        m_paranoia.reset();
        m_drive.reset();
        m_nextLsn = -1;
    }

    QByteArray m_path;
    CdioHandle m_cdio;
    DriveHandle m_drive;
    ParanoiaHandle m_paranoia;
    int m_nextLsn = -1;
    Interruption m_interrupted;
    // The read under way; its thread only.
    bool m_readFailed = false;
    bool m_hardError = false;  // the drive failed a command, not just the budget
    int m_commandsLeft = 0;
    Clock::time_point m_deadline;

    // How sectors are read: set at the first read, then only ever moved to
    // paranoia; asked from any thread.
    enum class Reading { NotYet, Plain, AroundError, NotAccurate, Misaligned };
    std::atomic<Reading> m_reading = Reading::NotYet;
    bool m_speedSet = false;
    // Plain reads: the last sector read and where it lies, or -1; the
    // sectors about the last read error, which paranoia reads.
    char m_tail[BytesPerSector] = {};
    int m_tailLsn = -1;
    int m_leadout = -1;
    int m_errorFrom = 0;
    int m_errorTo = 0;
    // The sectors about the failed reads, or an empty range; the last
    // command's sectors.
    int m_badFrom = 0;
    int m_badTo = 0;
    std::pair<int, int> m_lastCommand{-1, -1};
    std::vector<char> m_scratch;
};

[[noreturn]] void fail(const QString &message)
{
    throw EMCIDeviceError(message);
}

void requireLibcdio()
{
    if (!libcdio().loaded)
        fail(QStringLiteral("La bibliothèque de lecture des CD (libcdio) manque : les lecteurs "
                            "sont inaccessibles"));
}

QString quoted(const QString &path)
{
    return QStringLiteral("« %1 »").arg(path);
}

}  // namespace

std::unique_ptr<DiscSource> openCdioSource(const QByteArray &source)
{
    QByteArray path = source;
    if (source.isEmpty()) {
        requireLibcdio();
        char *name = libcdio().cdio_get_default_device(nullptr);
        if (!name)
            fail(QStringLiteral("Aucun lecteur de CD n'a été trouvé sur cette machine. "
                                "Branchez un lecteur, ou ouvrez une image de disque avec "
                                "tramelo-image"));
        path = name;
        libcdio().cdio_free(name);
    }
    const QString shown = QString::fromLocal8Bit(path);

    struct stat info
    {
    };
    if (::stat(path.constData(), &info) != 0) {
        const int error = errno;
        if (source.isEmpty())
            fail(QStringLiteral("Aucun lecteur de CD n'a été trouvé sur cette machine. "
                                "Branchez un lecteur, ou ouvrez une image de disque avec "
                                "tramelo-image"));
        if (error == EACCES)
            fail(QStringLiteral("Accès refusé à %1").arg(quoted(shown)));
        fail(QStringLiteral("Le fichier ou périphérique %1 est introuvable").arg(quoted(shown)));
    }
    if (S_ISDIR(info.st_mode))
        fail(QStringLiteral("%1 est un dossier, pas une image de disque ni un lecteur")
                 .arg(quoted(shown)));
    if (::access(path.constData(), R_OK) != 0)
        fail(QStringLiteral("Accès refusé à %1 : droits de lecture insuffisants")
                 .arg(quoted(shown)));

    if (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode)) {
        // Any device node opens; only a CD-ROM drive answers this request
        // (/dev/zero, /dev/null or a disk partition do not).
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const bool drive = fd >= 0 && ::ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0;
        if (fd >= 0)
            ::close(fd);
        if (drive)
            requireLibcdio();
        // Opened without exclusive access, so other programs can share the drive.
        CdioHandle cdio(drive ? libcdio().cdio_open_am(path.constData(), DRIVER_DEVICE, nullptr)
                              : nullptr);
        if (!cdio)
            fail(QStringLiteral("Le périphérique %1 n'est pas un lecteur de CD utilisable")
                     .arg(quoted(shown)));
        return std::make_unique<DriveSource>(path, std::move(cdio));
    }

    if (!S_ISREG(info.st_mode))
        fail(QStringLiteral("%1 n'est ni une image de disque ni un lecteur").arg(quoted(shown)));
    if (info.st_size == 0)
        fail(QStringLiteral("Le fichier %1 est vide").arg(quoted(shown)));
    return openImageSource(path, shown);
}

}  // namespace cdaudio
