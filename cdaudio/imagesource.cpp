// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagesource.h"

#include "exception.h"
#include "flacdecoder.h"
#include "imagelayout.h"
#include "packedtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

// Opens a disc image as a DiscSource by having a separate helper process read it and then checking
// the answer here. openImageSource() runs the helper through runScanner(), which takes over a scan
// already started by prescanImage() if helper and path match, and collectScanner() gathers its
// text under time and size limits. The parsed layout is then checked by checkLayout() against
// facts taken from descriptors this process opened itself, and ImageSource goes on reading from
// those same descriptors. Every refusal is thrown as an EMCIDeviceError with a French message. Two
// pieces of state are shared behind mutexes: the pending early scan and the wait handler.
extern char **environ;

namespace cdaudio {

namespace {

// The helper's time of its own, that is every moment it is not waiting
// for storage: a parser that spins is also stopped by its CPU limit, one
// that waits for nothing is stopped here. Waiting for a slow file system (a
// network share, a USB disk waking up) is not counted, up to StorageLimit.
constexpr auto ScanBudget = std::chrono::milliseconds(2000);
constexpr auto StorageLimit = std::chrono::seconds(60);
constexpr auto ProgressAfter = std::chrono::seconds(1);
// The limits are looked at after a poll that brought no data, so this is also their precision: a
// silent helper that uses up its 2000 ms is stopped roughly one tick later at most.
constexpr auto Tick = std::chrono::milliseconds(100);

// Sole owner of a file descriptor, with -1 standing for none. Moving leaves -1 behind, so a
// descriptor that passes from a function into a Scan or an ImageSource is closed once, by its last
// owner.
class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        // Without this test, assigning an object to itself would close the descriptor and lose it.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The [[noreturn]] matters to the callers: the switches in openImageSource() have cases with no
// break after fail(), and would fall into the next message if it could return.
[[noreturn]] void fail(const QString &message)
{
    throw EMCIDeviceError(message);
}

QString quoted(const QString &path)
{
    return QStringLiteral("« %1 »").arg(path);
}

// For messages only. Files are opened with the original bytes, because decoding a name that is not
// valid in the local encoding can change it.
QString shownPath(const std::string &bytes)
{
    return QString::fromLocal8Bit(bytes.data(), qsizetype(bytes.size()));
}

[[noreturn]] void failDamaged(const QString &shown, const QString &why = {})
{
    QString message =
        QStringLiteral("L'image de disque %1 est illisible ou endommagée").arg(quoted(shown));
    if (!why.isEmpty())
        message += QStringLiteral(" : ") + why;
    fail(message);
}

std::string baseName(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "48000 24 1 pcm" as the user reads it: "du son en 48 000 Hz, 24 bits, mono".
QString soundDescription(const std::string &facts)
{
    // Five words are expected, for example "WAV 48000 24 1 pcm": container, rate, bits, channels,
    // codec. Another count gives the vague wording rather than reading past the list.
    const QStringList parts = QString::fromStdString(facts).split(QLatin1Char(' '));
    if (parts.size() != 5)
        return QStringLiteral("du son dans un autre format");
    const QString &codec = parts[4];
    if (codec != QLatin1String("pcm") && codec != QLatin1String("float"))
        return QStringLiteral("du son compressé (format %1 %2)").arg(parts[0], codec);
    QString rate = parts[1];
    // Works from the right, so an insertion does not move the places still to be done: "48000"
    // gets one space at 2, and "1000000" gets one at 4 and then one at 1.
    for (qsizetype at = rate.size() - 3; at > 0; at -= 3)
        rate.insert(at, QChar(0x202f));  // a narrow no-break space
    const int channels = parts[3].toInt();
    const QString layout = channels == 1 ? QStringLiteral("mono")
        : channels == 2                  ? QStringLiteral("stéréo")
                                         : QStringLiteral("%1 canaux").arg(channels);
    const QString bits = codec == QLatin1String("float")
        ? QStringLiteral("%1 bits à virgule flottante").arg(parts[2])
        : QStringLiteral("%1 bits").arg(parts[2]);
    return QStringLiteral("du son en %1 Hz, %2, %3").arg(rate, bits, layout);
}

// "WAV short": what is wrong with a WAV or FLAC file.
QString badAudioText(const QString &file, const QString &image, const std::string &facts)
{
    // With no space, the whole string is the format and the fault is empty, which ends in the
    // general "incomplete or inconsistent header" text below, as does a fault word not listed
    // here.
    const std::size_t space = facts.find(' ');
    const QString format = QString::fromStdString(facts.substr(0, space));
    const std::string_view fault =
        space == std::string::npos ? std::string_view() : std::string_view(facts).substr(space + 1);
    if (fault == image::AudioNoHeader)
        return QStringLiteral("Le fichier de données %1 de l'image %2 n'est pas un fichier %3, "
                              "contrairement à ce qu'annonce sa feuille de pistes")
            .arg(file, image, format);
    QString why = QStringLiteral("son en-tête est incomplet ou incohérent");
    if (fault == image::AudioNoData)
        why = QStringLiteral("il ne contient aucun son");
    else if (fault == image::AudioTruncated)
        why = QStringLiteral("il est tronqué, son en-tête annonce plus de son qu'il n'en contient");
    else if (fault == image::AudioPastEnd)
        why = QStringLiteral("sa feuille de pistes y lit plus de son que son en-tête n'en annonce");
    else if (fault == image::AudioNoLength)
        why = QStringLiteral("son en-tête ne dit pas la durée du son");
    // All values go into one arg() call, which replaces the markers in a single pass: a "%4"
    // inside a file name stays as it is instead of taking the next value.
    return QStringLiteral("Le fichier %1 %2 de l'image %3 est endommagé : %4")
        .arg(format, file, image, why);
}

// The folder part without its final slash: "/usr/bin/x" gives "/usr/bin", "/x" gives "/" (hence
// the minimum of 1), and a name with no slash, even an empty one, gives ".".
QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : path.left(std::max<qsizetype>(slash, 1));
}

// A helper started on an image, its output not read yet.
struct Scan
{
    // Helper and path are kept so that runScanner() can tell whether an early scan answers the
    // open being made.
    QByteArray helper;
    QByteArray path;
    // Destroying a Scan closes the pipe but does not collect the process. Whoever holds one must
    // pass it to collectScanner() or discard(), or a zombie is left.
    pid_t pid = -1;
    UniqueFd readEnd;
};

// Starts the helper with the image path as its single argument, its output on a pipe and its other
// two standard streams on /dev/null. Gives nothing if the pipe or the process cannot be made. The
// parent's copy of the write end closes when this returns; while it stayed open, the reader would
// not see the end of the output.
std::optional<Scan> spawnScanner(const QByteArray &helper, const QByteArray &path)
{
    int fds[2];
    // Close-on-exec keeps both ends out of the helper and out of programs other threads may start
    // meanwhile. The copy made by dup2 on standard output does not inherit the flag, so that one
    // survives.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv takes pointers to non-const char, so it points into copies of its own.
    QByteArray program = helper;
    QByteArray image = path;
    char *argv[] = {program.data(), image.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, helper.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    return Scan{helper, path, pid, std::move(readEnd)};
}

void reap(pid_t pid, int &status)
{
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Kills the helper and collects it; one stuck in the kernel on a dead file
// system dies only when its call returns, and is then left to a thread of
// its own rather than held up for.
void killAndReap(pid_t pid, int &status)
{
    ::kill(pid, SIGKILL);
    // Twenty tries 10 ms apart: the caller is held for about 200 ms at worst. After that status is
    // left unset by the helper's end, which does no harm to callers, as they use it only after a
    // complete answer.
    for (int i = 0; i < 20; ++i) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Somebody still has to wait for the process, or it would stay a zombie once it dies. The
    // thread gets the pid by value, since it can outlive this call.
    std::thread([pid] {
        int ignored = 0;
        reap(pid, ignored);
    }).detach();
}

void discard(Scan &scan)
{
    int status = 0;
    killAndReap(scan.pid, status);
}

// Whether the helper is waiting for storage now: asleep in the kernel
// uninterruptibly (a disk), or blocked in a call that reads the file
// system (a network share is often an interruptible wait in such a call).
bool waitingForStorage(pid_t pid)
{
    // A file that cannot be opened or read gives an empty string, which both tests below take as
    // "not waiting", so the time is charged to the helper itself.
    const auto readProc = [pid](const char *what) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/%s", int(pid), what);
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
        char text[256] = {};
        const ssize_t got = fd.get() < 0 ? -1 : ::read(fd.get(), text, sizeof text - 1);
        return got > 0 ? std::string(text, std::size_t(got)) : std::string();
    };
    const std::string stat = readProc("stat");
    // The program name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is looked for. The state letter is two places on: in "12 (a) D 1" the parenthesis is at 5
    // and the D at 7.
    const std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'D')
        return true;
    const std::string call = readProc("syscall");
    if (call.empty() || call[0] < '0' || call[0] > '9')
        return false;  // running, or not in a call
    // Call numbers depend on the architecture, so the system's names are used. Newer architectures
    // lack the older calls such as open and stat, hence the condition around them.
    static const long fileCalls[] = {
        SYS_read,   SYS_pread64,    SYS_readv,      SYS_close,      SYS_fstat,    SYS_lseek,
        SYS_openat, SYS_newfstatat, SYS_getdents64, SYS_readlinkat, SYS_statx,    SYS_faccessat,
        SYS_chdir,  SYS_fchdir,
#ifdef SYS_open
        SYS_open,   SYS_stat,       SYS_lstat,      SYS_access,     SYS_readlink, SYS_getdents,
#endif
    };
    const long number = std::strtol(call.c_str(), nullptr, 10);
    return std::find(std::begin(fileCalls), std::end(fileCalls), number) != std::end(fileCalls);
}

// Guards waitHandler, which may be replaced by one thread while another is collecting a scan.
std::mutex waitHandlerMutex;
ImageWaitHandler waitHandler;

bool tellWaiting(const QString &shown, int seconds)
{
    // The handler is copied under the lock and called outside it, so it may itself call
    // setImageWaitHandler() without a deadlock, and a slow one does not hold up others. With no
    // handler set the scan simply goes on.
    ImageWaitHandler handler;
    {
        std::lock_guard lock(waitHandlerMutex);
        handler = waitHandler;
    }
    return !handler || handler(shown, seconds);
}

// Misbehaved is the starting value in Collected, so every way out of the reading loop that sets no
// other end counts as a failure, as does a helper that could not be started.
enum class ScanEnd { Answered, Misbehaved, StorageTooSlow, Cancelled };

struct Collected
{
    ScanEnd end = ScanEnd::Misbehaved;
    std::string text;
};

// Reads what the helper writes, until it ends, misbehaves (crashes, fails,
// answers too much, or takes more than its time of its own), or storage
// keeps it waiting too long.
Collected collectScanner(Scan scan, const QString &shown)
{
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds limit = StorageLimit;
    // Given in seconds, fractions allowed: "0.5" gives 500 ms. Text that is not a number converts
    // to 0 and is raised to 1 ms.
    if (const QByteArray forced = qgetenv("TRAMELO_STORAGE_WAIT_LIMIT"); !forced.isEmpty())
        limit = std::chrono::milliseconds(std::max(1, int(forced.toDouble() * 1000)));
    Collected collected;
    std::string &out = collected.text;
    bool complete = false;
    // The clocks start here and not when the helper was spawned, so the time an early scan spent
    // before the open took it counts against neither limit.
    const auto started = Clock::now();
    auto last = started;
    Clock::duration own{};
    Clock::duration storage{};
    int shownSeconds = 0;
    for (;;) {
        pollfd poller{scan.readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&poller, 1, int(Tick.count()));
        // The whole time since the last turn goes to one of the two accounts, according to what
        // the helper is doing at this moment. It is a sample, not a measure: a turn of 100 ms that
        // ends while the helper sleeps on a disk adds 100 ms to storage and nothing to own.
        const auto now = Clock::now();
        (waitingForStorage(scan.pid) ? storage : own) += now - last;
        last = now;
        // An interrupted poll is not an error: it goes on to the limits below like a turn without
        // data.
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            char buffer[65536];
            const ssize_t got = ::read(scan.readEnd.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            // Zero is the end of the pipe, the one outcome that marks the answer complete. A read
            // error leaves it incomplete, and the helper is then killed.
            if (got <= 0) {
                complete = got == 0;
                break;
            }
            out.append(buffer, std::size_t(got));
            // Tested after the append, so the text can pass the maximum by up to one buffer before
            // the helper is given up. It is then incomplete, and openImageSource() does not parse
            // it.
            if (out.size() > image::MaxMessageBytes)
                break;
            continue;
        }
        if (own > ScanBudget)
            break;
        if (storage > limit) {
            collected.end = ScanEnd::StorageTooSlow;
            break;
        }
        // Counts all the time elapsed, the helper's own included. From the first second on, the
        // handler is called at each silent turn, so several times with the same number of seconds;
        // returning false cancels the open.
        if (now - started >= ProgressAfter) {
            shownSeconds =
                int(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
            if (!tellWaiting(shown, shownSeconds)) {
                collected.end = ScanEnd::Cancelled;
                break;
            }
        }
    }
    // A handler that was told of the wait is told 0 when it is over, however it ended, so that it
    // can take its notice down. The return value no longer matters.
    if (shownSeconds > 0)
        tellWaiting(shown, 0);
    int status = 0;
    // At the end of the pipe the helper is expected to be exiting, so a plain wait collects it and
    // its real exit status. On the other ways out it may still be running and is killed first.
    // Text from a helper that crashed or returned non-zero is not taken as an answer.
    if (complete)
        reap(scan.pid, status);
    else
        killAndReap(scan.pid, status);
    if (complete && WIFEXITED(status) && WEXITSTATUS(status) == 0
        && collected.end != ScanEnd::Cancelled)
        collected.end = ScanEnd::Answered;
    return collected;
}

// The scan started by prescanImage(), until an open takes it.
std::mutex pendingMutex;
std::optional<Scan> pendingScan;

std::optional<Scan> takePendingScan()
{
    std::lock_guard lock(pendingMutex);
    // Taking the scan also empties the slot under the lock, so two opens at once cannot both read
    // the same pipe.
    return std::exchange(pendingScan, std::nullopt);
}

Collected runScanner(const QByteArray &helper, const QByteArray &path, const QString &shown)
{
    // An early scan is used up by the next open whatever its path: if it was for another image or
    // helper, it is killed and a fresh one is started.
    if (std::optional<Scan> early = takePendingScan()) {
        if (early->helper == helper && early->path == path)
            return collectScanner(std::move(*early), shown);
        discard(*early);
    }
    std::optional<Scan> scan = spawnScanner(helper, path);
    if (!scan)
        return {};
    return collectScanner(std::move(*scan), shown);
}

struct OpenedFile
{
    UniqueFd fd;
    image::FileFacts facts;
};

// Opens one data file and takes its facts from the open descriptor, so they describe the very file
// that will be read even if the path is later pointed elsewhere. Device and inode let two paths to
// one file be recognised.
OpenedFile openDataFile(const std::string &file, const QString &shown)
{
    // Made before the open, so that nothing comes between the call and the test of errno.
    const QString name = quoted(shownPath(file));
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the fstat below
    // then turns it away.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            fail(QStringLiteral("Le fichier de données %1 de l'image %2 est introuvable")
                     .arg(name, quoted(shown)));
        fail(QStringLiteral("Le fichier de données %1 de l'image %2 ne peut pas être lu")
                 .arg(name, quoted(shown)));
    }
    struct stat info
    {
    };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        fail(QStringLiteral("Le fichier de données %1 de l'image %2 n'est pas un fichier ordinaire")
                 .arg(name, quoted(shown)));
    return {std::move(fd),
            {std::int64_t(info.st_size), std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)}};
}

// A disc made of the layout and the open data files. It needs a layout that has passed
// checkLayout(), with files in the same order as layout.files, because reading uses an extent's
// file number as an index without checking it again.
class ImageSource final : public DiscSource
{
public:
    ImageSource(image::Layout layout, std::vector<UniqueFd> files)
        : m_layout(std::move(layout)), m_files(std::move(files)), m_decoders(m_files.size())
    {
        // The tracks must be in place first: the texts further down look their track up in m_toc.
        for (const image::LayoutTrack &track : m_layout.tracks)
            m_toc.tracks.push_back({track.number, track.audio, track.start});
        m_toc.leadout = m_layout.leadout;
        // What the image says of itself, checked by parse() already.
        auto text = [](const cdtext::Texts &texts) {
            return DiscText{
                QString::fromStdString(texts.title), QString::fromStdString(texts.performer),
                QString::fromStdString(texts.songwriter), QString::fromStdString(texts.composer)};
        };
        for (const image::About &about : m_layout.about) {
            // Track 0 stands for the disc as a whole. Texts for a number that is not in the
            // contents are skipped.
            if (about.track == 0) {
                m_toc.album = text(about.text);
                m_toc.catalogue = QString::fromStdString(about.code);
                continue;
            }
            const int index = m_toc.indexOf(about.track);
            if (index < 0)
                continue;
            TrackInfo &track = m_toc.tracks[std::size_t(index)];
            track.text = text(about.text);
            track.isrc = QString::fromStdString(about.code);
            track.control = {about.preEmphasis, about.copyPermitted, about.fourChannel};
        }
    }

    QString driverName() const override
    {
        switch (m_layout.kind) {
        case image::Kind::Cue:
            return QStringLiteral("BIN/CUE");
        case image::Kind::Toc:
            return QStringLiteral("CDRDAO");
        case image::Kind::Nrg:
            return QStringLiteral("NRG");
        }
        return {};
    }
    bool canEject() const override { return false; }
    // The contents are fixed when the source is built, so changing the files afterwards is not
    // reported as a new disc.
    bool mediaChanged() override { return false; }
    std::optional<Toc> readToc() override { return m_toc; }
    bool eject() override { return false; }
    std::vector<QByteArray> dataFiles() const override
    {
        std::vector<QByteArray> paths;
        for (const image::DataFile &file : m_layout.files)
            paths.emplace_back(file.path.data(), qsizetype(file.path.size()));
        return paths;
    }
    std::vector<int> skippedLines() const override { return m_layout.skippedLines; }

    // Fills dst with count sectors from lsn on, going through the extents one run at a time. The
    // range must lie between 0 and the leadout; comparing count with leadout - lsn avoids the
    // overflow that lsn + count could have. A count of 0 succeeds without touching dst. On failure
    // dst may be partly written.
    bool readAudio(int lsn, int count, char *dst) override
    {
        if (lsn < 0 || count < 0 || count > m_layout.leadout - lsn)
            return false;
        // The search needs extents sorted by lsn and not overlapping. With extents covering 0 to
        // 99 and 150 to 249, sector 100 finds the second one, which starts later: sectors 100 to
        // 149 are a gap.
        const auto &extents = m_layout.extents;
        while (count > 0) {
            // The first extent that ends after lsn.
            const auto it = std::upper_bound(
                extents.begin(), extents.end(), lsn,
                [](int value, const image::Extent &e) { return value < e.lsn + e.sectors; });
            int run = count;
            // In a gap the run stops where the next extent starts, in a data extent at its end,
            // and past the last extent it covers all that is left. In the example above, 80
            // sectors asked from 100 give 50 of silence, then 30 from the file on the next turn.
            if (it == extents.end() || it->lsn > lsn || !it->audio) {
                // Silence the sheet made up (or a data track, never played).
                if (it != extents.end() && it->lsn > lsn)
                    run = std::min(run, it->lsn - lsn);
                else if (it != extents.end())
                    run = std::min(run, it->lsn + it->sectors - lsn);
                std::memset(dst, 0, std::size_t(run) * BytesPerSector);
            } else {
                run = std::min(run, it->lsn + it->sectors - lsn);
                std::size_t bytes = std::size_t(run) * BytesPerSector;
                // Widened to 64 bits before multiplying, as offsets in a large file can pass the
                // range of int. Ten sectors into an extent at offset 44, this is 44 + 10 *
                // BytesPerSector.
                const std::int64_t at = it->offset + std::int64_t(lsn - it->lsn) * BytesPerSector;
                // The end of a file that stops inside its last sector.
                const std::int64_t end =
                    it->offset + std::int64_t(it->sectors) * BytesPerSector - it->silentTail;
                // The part of the run the file really holds; the rest is zeroed. With a silentTail
                // of 1000, a run reaching the extent's end reads all but its last 1000 bytes. This
                // relies on silentTail being at most one sector, or end - at could go negative.
                const std::size_t held = std::size_t(std::min<std::int64_t>(bytes, end - at));
                std::memset(dst + held, 0, bytes - held);
                bytes = held;
                if (!readSamples(std::size_t(it->file), dst, bytes, at))
                    return false;
                // Exchanges the two bytes of each 16-bit sample for files stored in the other byte
                // order. The silent tail needs none, being zero either way.
                if (it->swap) {
                    for (std::size_t i = 0; i + 1 < bytes; i += 2)
                        std::swap(dst[i], dst[i + 1]);
                }
            }
            lsn += run;
            count -= run;
            dst += std::ptrdiff_t(run) * BytesPerSector;
        }
        return true;
    }

private:
    bool readSamples(std::size_t file, char *dst, std::size_t bytes, std::int64_t at)
    {
        // For FLAC, at counts decoded bytes and not a place in the compressed file, so the decoder
        // has to turn it into one. Other files are read directly at that offset.
        if (m_layout.files[file].encoding != image::Encoding::Flac)
            return readFully(m_files[file].get(), dst, bytes, off_t(at));
        // Decoded here, on the drive thread, from the first read on.
        if (!m_decoders[file])
            m_decoders[file] = std::make_unique<FlacDecoder>(m_files[file].get());
        return m_decoders[file]->read(at, dst, bytes);
    }

    // Repeats pread until the whole block is there, since one call may return less. It takes its
    // own offset each time and does not depend on the descriptor's position.
    static bool readFully(int fd, char *dst, std::size_t bytes, off_t at)
    {
        while (bytes > 0) {
            const ssize_t got = ::pread(fd, dst, bytes, at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;  // the file shrank since it was opened
            dst += got;
            bytes -= std::size_t(got);
            at += got;
        }
        return true;
    }

    image::Layout m_layout;
    // The order of these members matters: m_decoders is sized from m_files, which must already be
    // filled, and is destroyed before it, so the decoders go while their descriptors are still
    // open.
    std::vector<UniqueFd> m_files;
    std::vector<std::unique_ptr<FlacDecoder>> m_decoders;  // one per FLAC file, once read
    Toc m_toc;
};

}  // namespace

// May be called during a scan: collectScanner() fetches the handler anew for each notice, so the
// new one serves from the next. An empty handler ends the notices.
void setImageWaitHandler(ImageWaitHandler handler)
{
    std::lock_guard lock(waitHandlerMutex);
    waitHandler = std::move(handler);
}

// Finds the helper, in this order: the environment variable, the installed place relative to this
// program, then a build tree above it. The variable is returned unchecked; callers test that the
// result can be run.
QByteArray imageScannerPath()
{
    const QByteArray forced = qgetenv("TRAMELO_IMAGESCAN");
    if (!forced.isEmpty())
        return forced;
    char self[4096];
    // readlink adds no final zero, so the length it returns is used. If it fails, the folder
    // becomes ".", and the search for a build tree below is not entered.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const QByteArray exe = length > 0 ? QByteArray(self, length) : QByteArray();
    const QByteArray exeDir = folderOf(exe);
    const QByteArray installed = exeDir + '/' + TRAMELO_IMAGESCAN_RELPATH;
    if (::access(installed.constData(), X_OK) == 0)
        return installed;
    // Programs of a build tree (tests live a folder or two below its top)
    // use the helper built there. The tree is found by its CMake cache
    // rather than by a path written into the program, which would make
    // every build folder give different bytes.
    QByteArray folder = exeDir;
    // Looks in the program's folder and two above it: for /b/tests/unit/t that is /b/tests/unit,
    // /b/tests and /b. It stops at "/" or ".", both one character long.
    for (int up = 0; up < 3 && folder.size() > 1; ++up, folder = folderOf(folder)) {
        if (::access((folder + "/CMakeCache.txt").constData(), F_OK) == 0)
            return folder + '/' + TRAMELO_IMAGESCAN_BUILD_RELPATH;
    }
    // Returned although it cannot be run, so that openImageSource() can name the expected place in
    // its message.
    return installed;
}

// Starts the helper ahead of an open and returns without waiting for its answer. Failures are
// silent here, because the open meets the same conditions and reports them.
void prescanImage(const QByteArray &path)
{
    // Only what the open would hand to the helper: a readable, non-empty
    // regular file. Anything else (a drive above all) is left untouched.
    struct stat info
    {
    };
    if (path.isEmpty() || ::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_size == 0 || ::access(path.constData(), R_OK) != 0)
        return;
    const QByteArray helper = imageScannerPath();
    if (::access(helper.constData(), X_OK) != 0)
        return;
    std::optional<Scan> scan = spawnScanner(helper, path);
    if (!scan)
        return;
    // There is one slot, so a newer scan replaces an older one, which must be killed and collected
    // rather than just overwritten.
    std::lock_guard lock(pendingMutex);
    if (pendingScan)
        discard(*pendingScan);
    pendingScan = std::move(scan);
}

// Throws on any failure and otherwise returns a source ready to read. The steps depend on each
// other: the helper's answer gives the file paths, the opened files give the facts, and the layout
// is judged against those facts before an ImageSource is built.
std::unique_ptr<DiscSource> openImageSource(const QByteArray &path, const QString &shown)
{
    const QByteArray helper = imageScannerPath();
    if (::access(helper.constData(), X_OK) != 0)
        fail(QStringLiteral("Le programme d'analyse des images %1 est introuvable : "
                            "l'installation de Tramelo est incomplète")
                 .arg(quoted(QString::fromLocal8Bit(helper))));
    const Collected scanned = runScanner(helper, path, shown);
    if (scanned.end == ScanEnd::StorageTooSlow)
        fail(QStringLiteral("Le support de l'image de disque %1 ne répond pas : sa lecture n'a "
                            "pas abouti en %2 s (un disque réseau ou amovible qui ne répond "
                            "plus ?)")
                 .arg(quoted(shown))
                 .arg(qgetenv("TRAMELO_STORAGE_WAIT_LIMIT").isEmpty()
                          ? QString::number(StorageLimit.count())
                          : QString::fromLatin1(qgetenv("TRAMELO_STORAGE_WAIT_LIMIT"))));
    if (scanned.end == ScanEnd::Cancelled)
        fail(QStringLiteral("L'ouverture de l'image de disque %1 a été annulée pendant "
                            "que son support tardait à répondre")
                 .arg(quoted(shown)));
    // An answer that arrived whole can still fail to parse; both cases end in the same "damaged"
    // message.
    const std::optional<image::ScanResult> result =
        scanned.end == ScanEnd::Answered ? image::parse(scanned.text) : std::nullopt;
    if (!result)
        failDamaged(shown);

    const QString detail = quoted(shownPath(result->detail));
    switch (result->failure) {
    case image::Failure::None:
        break;
    case image::Failure::NotAnImage:
        fail(QStringLiteral("Le fichier %1 n'est pas une image de disque reconnue "
                            "(cue/bin, toc ou nrg)")
                 .arg(quoted(shown)));
    case image::Failure::Malformed:
        fail(QStringLiteral("La feuille de pistes %1 est mal formée (ligne %2)")
                 .arg(quoted(shown))
                 .arg(result->line));
    case image::Failure::Unreadable:
        failDamaged(shown);
    case image::Failure::MissingFile:
        fail(QStringLiteral("Le fichier de données %1 de l'image %2 est introuvable dans le "
                            "dossier %3")
                 .arg(quoted(shownPath(baseName(result->detail))), quoted(shown),
                      quoted(shownPath(result->extra))));
    case image::Failure::UnreadableFile:
        fail(QStringLiteral("Le fichier de données %1 de l'image %2 ne peut pas être lu : "
                            "ses droits ne le permettent pas")
                 .arg(detail, quoted(shown)));
    case image::Failure::UnlistableFolder:
        fail(QStringLiteral("Le fichier de données %1 de l'image %2 n'a pas pu être cherché : "
                            "le dossier %3 ne peut pas être parcouru")
                 .arg(quoted(shownPath(baseName(result->detail))), quoted(shown),
                      quoted(shownPath(result->extra))));
    case image::Failure::NotRegularFile:
        fail(QStringLiteral("Le fichier de données %1 de l'image %2 n'est pas un fichier ordinaire")
                 .arg(detail, quoted(shown)));
    case image::Failure::NotSectors:
        fail(QStringLiteral("Le fichier de données %1 n'est pas une suite de secteurs de CD "
                            "(sa taille n'est pas un multiple de 2352 octets)")
                 .arg(detail));
    case image::Failure::AmbiguousFile: {
        QStringList names;
        // Here extra holds several names, one per line: "a.bin" and "A.BIN" are each quoted and
        // then joined with commas.
        for (const QString &name : shownPath(result->extra).split(QLatin1Char('\n')))
            names.append(quoted(name));
        fail(QStringLiteral("Le fichier de données %1 de l'image %2 n'existe pas sous ce nom, et "
                            "plusieurs fichiers de son dossier n'en diffèrent que par la casse : "
                            "%3 ; renommez celui qui convient")
                 .arg(quoted(shownPath(baseName(result->detail))), quoted(shown),
                      names.join(QStringLiteral(", "))));
    }
    case image::Failure::UnsupportedFile:
        fail(QStringLiteral("Le fichier de données %1 de l'image %2 est au format %3, que Tramelo "
                            "ne lit pas : il lit les fichiers binaires (BIN), WAV et FLAC")
                 .arg(detail, quoted(shown), shownPath(result->extra)));
    case image::Failure::NotCdAudio:
        fail(QStringLiteral("Le fichier %1 de l'image %2 contient %3 ; un CD audio demande du son "
                            "PCM en 44 100 Hz, 16 bits, stéréo")
                 .arg(detail, quoted(shown), soundDescription(result->extra)));
    case image::Failure::BadAudioFile:
        fail(badAudioText(detail, quoted(shown), result->extra));
    }
    const image::Layout &layout = result->layout;
    std::vector<UniqueFd> files;
    std::vector<image::FileFacts> facts;
    // Opened in the order of layout.files, so one index serves for files, facts and, later, the
    // decoders.
    for (const image::DataFile &file : layout.files) {
        OpenedFile opened = openDataFile(file.path, shown);
        // The size on disk is that of the compressed data, while the extents of a FLAC file count
        // decoded bytes. The facts must carry the decoded size for checkLayout() to compare like
        // with like.
        if (file.encoding == image::Encoding::Flac) {
            if (!flacAvailable())
                fail(QStringLiteral("L'image %1 est en FLAC, mais la bibliothèque libFLAC est "
                                    "introuvable : l'installation de Tramelo est incomplète")
                         .arg(quoted(shown)));
            // Its samples once decoded; the decoder finds any lie out.
            opened.facts.size = file.decodedBytes;
        }
        files.push_back(std::move(opened.fd));
        facts.push_back(opened.facts);
    }

    // The last check before reading: sizes and identities come from the descriptors held here, not
    // from the helper's answer.
    const image::GateVerdict verdict = image::checkLayout(layout, facts);
    const QString track = QString::number(verdict.track);
    switch (verdict.error) {
    case image::GateError::None:
        break;
    case image::GateError::NoTracks:
        fail(QStringLiteral("L'image de disque %1 ne contient aucune piste lisible")
                 .arg(quoted(shown)));
    case image::GateError::TooManyTracks:
        failDamaged(shown, QStringLiteral("elle annonce plus de 99 pistes"));
    case image::GateError::TrackNumbers:
        failDamaged(shown,
                    QStringLiteral("ses pistes ne sont pas numérotées à la suite de 1 à 99 "
                                   "(piste %1)")
                        .arg(track));
    case image::GateError::TrackStarts:
        failDamaged(shown,
                    QStringLiteral("la piste %1 ne commence pas après la précédente").arg(track));
    case image::GateError::Leadout:
        failDamaged(shown,
                    QStringLiteral("sa fin ne suit pas sa dernière piste, ou dépasse la "
                                   "durée d'un disque"));
    case image::GateError::BadExtent:
        failDamaged(shown,
                    QStringLiteral("la place de ses pistes dans ses fichiers de données "
                                   "est incohérente"));
    case image::GateError::Truncated:
        fail(QStringLiteral("L'image de disque %1 est tronquée : ses données s'arrêtent avant la "
                            "fin de ses pistes")
                 .arg(quoted(shown)));
    case image::GateError::AudioOverData:
        failDamaged(
            shown,
            QStringLiteral("la piste audio %1 lit les octets d'une piste de données").arg(track));
    }
    return std::make_unique<ImageSource>(layout, std::move(files));
}

// Gives a message when the user names the raw data instead of its sheet, and nothing for other
// names. The test ignores case and the last four characters are replaced: "/m/Disc.BIN" suggests
// "/m/Disc.cue", without checking that it exists.
std::optional<QString> dataFileRefusal(const QByteArray &source)
{
    if (!source.toLower().endsWith(".bin"))
        return std::nullopt;
    const QString shown = QString::fromLocal8Bit(source);
    return QStringLiteral("« %1 » ne contient que les données du disque ; donnez plutôt sa "
                          "feuille de pistes (« %2 » par exemple)")
        .arg(shown, shown.left(shown.size() - 4) + QStringLiteral(".cue"));
}

}  // namespace cdaudio
