// SPDX-License-Identifier: GPL-3.0-or-later
// The device on the machine's default CD drive. Run under tramelo-fakedrive:
// the drive is simulated below libcdio, which is the real one, so everything
// above the kernel's interface runs as it does with a real drive. Each case
// of drive_cases.py starts this program with its drive options and one test
// function; the image the drive holds is named by TRAMELO_TEST_IMAGE (and
// the disc inserted later, if any, by TRAMELO_TEST_IMAGE2).

#include "cdaudio/packedtime.h"
#include "tests/support/testdiscs.h"
#include "tests/support/timing.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <functional>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace cdaudio;

namespace {

QByteArray imageName(const char *variable)
{
    return qgetenv(variable);
}

// What the image itself holds, read through the image path of the device layer.
struct Image
{
    explicit Image(const QByteArray &path) : source(openCdioSource(path)), toc(*source->readToc())
    {
    }

    QByteArray sectors(int from, int to) const
    {
        QByteArray bytes(qsizetype(to - from) * BytesPerSector, '\0');
        for (int lsn = from; lsn < to; lsn += 25) {
            const int count = std::min(25, to - lsn);
            if (!source->readAudio(lsn, count,
                                   bytes.data() + qsizetype(lsn - from) * BytesPerSector))
                return {};
        }
        return bytes;
    }

    std::unique_ptr<DiscSource> source;
    Toc toc;
};

// The device on the default drive.
struct Drive : fixtures::DeviceRig
{
    Drive() : DeviceRig(QString()) {}
    // Waits until the drive has read its disc (or found none).
    bool settled(int timeoutMs = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            if (device->toc() || device->mode() == CdDevice::Mode::Open)
                return true;
            QTest::qWait(20);
        }
        return false;
    }
};

// What the drive is told while one lives: under --trace the simulated drive
// writes a line for each call it gets to this process's standard error,
// which goes to a file meanwhile.
class DriveTrace
{
public:
    DriveTrace()
    {
        if (!m_file.open())
            qFatal("no file for the drive's trace");
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    ~DriveTrace()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    DriveTrace(const DriveTrace &) = delete;
    DriveTrace &operator=(const DriveTrace &) = delete;

    // The lines written since the last call.
    QList<QByteArray> take()
    {
        std::fflush(stderr);
        m_file.seek(m_read);
        const QByteArray text = m_file.readAll();
        m_read += text.size();
        return text.split('\n');
    }

private:
    QTemporaryFile m_file;
    qint64 m_read = 0;
    int m_saved = -1;
};

struct Gaps
{
    qint64 loop = 0;     // between two runs of the body: what a window would feel
    qint64 call = 0;     // inside the body: what the device itself cost
    qint64 blocked = 0;  // of that, off the processor without waiting for one
};

// Runs `body` every 5 ms on the event loop for `ms`, and on until it
// returns false (a busy machine runs fewer rounds in the time); the worst gaps.
Gaps worstGapsWhile(int ms, const std::function<bool()> &body)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    Gaps worst;
    bool more = true;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        const qint64 now = clock.elapsed();
        worst.loop = std::max(worst.loop, now - last);
        last = now;
        const BlockedClock blocked;
        more = body();
        worst.call = std::max(worst.call, clock.elapsed() - now);
        worst.blocked = std::max(worst.blocked, blocked.blockedMs());
    });
    timer.start();
    while (clock.elapsed() < ms || more)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return worst;
}

}  // namespace

class TestDrive : public QObject
{
    Q_OBJECT
private slots:
    void tableOfContents();
    void untouchedUntilLoad();
    void bitExactRip();
    void discEndBitExact();
    void unreadableSector();
    void pauseWhileSpinningUp();
    void commandsNeverWait();
    void ejectWhilePlaying();
    void discRemovedWhilePlaying();
    void discChangedWhilePlaying();
    void discChangedUnderARead();
    void emptyAtStart();
    void trayOpenAtStart();
};

void TestDrive::tableOfContents()
{
    const Image image(imageName("TRAMELO_TEST_IMAGE"));
    Drive drive;
    QCOMPARE(drive.device->driverName(), QStringLiteral("GNU/Linux"));
    QVERIFY(drive.device->canEject());
    QVERIFY(drive.settled());
    QCOMPARE(*drive.device->toc(), image.toc);
    const Toc &toc = image.toc;
    QCOMPARE(drive.device->trackCount(), quint32(toc.tracks.size()));
    QCOMPARE(drive.device->length(), msfFromSectors(toc.leadout - toc.tracks.front().start));
    for (std::size_t i = 0; i < toc.tracks.size(); ++i) {
        const TrackInfo &track = toc.tracks[i];
        QCOMPARE(drive.device->trackLength(quint32(track.number)),
                 msfFromSectors(toc.trackEnd(int(i)) - track.start));
    }
    QCOMPARE(drive.device->mode(), CdDevice::Mode::Stopped);
    QCOMPARE(drive.device->position(), packTmsf(toc.tracks.front().number, 0, 0, 0));
}

void TestDrive::untouchedUntilLoad()
{
    // Opening the device asks the drive only what it is, and a player
    // reading the device's mode meanwhile asks nothing more: the disc stays
    // still until Load's seek, which reads it.
    const Image image(imageName("TRAMELO_TEST_IMAGE"));
    DriveTrace trace;
    Drive drive;
    for (int i = 0; i < 15; ++i) {
        QCOMPARE(drive.device->mode(), CdDevice::Mode::NotReady);
        QTest::qWait(100);
    }
    QList<QByteArray> opening = trace.take();
    QVERIFY(!opening.isEmpty());
    for (const QByteArray &line : opening) {
        const QByteArray call = line.mid(line.indexOf(": ") + 2);
        // libcdio's open asks where the drive sits on its bus, too.
        const bool identifies = call.isEmpty() || call.startsWith("open") || call == "close"
            || call == "ioctl CDROM_GET_CAPABILITY" || call == "ioctl SCSI_IOCTL_GET_BUS_NUMBER"
            || call == "ioctl SCSI_IOCTL_GET_IDLUN";
        QVERIFY2(identifies, line.constData());
    }
    QCOMPARE(drive.device->seek(0), Result::Ok);
    QTRY_VERIFY_WITH_TIMEOUT(drive.device->toc() != nullptr, 10000);
    QCOMPARE(*drive.device->toc(), image.toc);
    QTRY_COMPARE(drive.device->mode(), CdDevice::Mode::Stopped);
    QCOMPARE(drive.device->position(), packTmsf(image.toc.tracks.front().number, 0, 0, 0));
    const QList<QByteArray> loading = trace.take();
    QVERIFY(std::any_of(loading.begin(), loading.end(),
                        [](const QByteArray &line) { return line.contains("READTOCHDR"); }));
}

void TestDrive::bitExactRip()
{
    // Read plainly or through cdparanoia, as TRAMELO_TEST_READING says the
    // drive's options call for, and the disc's samples either way.
    const Image image(imageName("TRAMELO_TEST_IMAGE"));
    Drive drive;
    QVERIFY(drive.settled());
    QCOMPARE(drive.device->play(), Result::Ok);
    drive.capture->runToEnd(20000);
    const QByteArray expected = image.sectors(image.toc.tracks.front().start, image.toc.leadout);
    QCOMPARE(drive.capture->recording().size(), expected.size());
    QVERIFY(drive.capture->recording() == expected);
    const QString reading = drive.device->readingMode();
    QVERIFY2(reading.startsWith(qEnvironmentVariable("TRAMELO_TEST_READING")), qPrintable(reading));
    QTRY_COMPARE(drive.device->mode(), CdDevice::Mode::Stopped);
}

void TestDrive::discEndBitExact()
{
    // The last track, read through paranoia as TRAMELO_TEST_READING says:
    // on a steady tone no read follows the disc's last sectors for paranoia
    // to check them on, so they must come from a plain read. (Elsewhere
    // paranoia may take a tone's period for the next.)
    const Image image(imageName("TRAMELO_TEST_IMAGE"));
    Drive drive;
    QVERIFY(drive.settled());
    QCOMPARE(drive.device->play(quint32(image.toc.lastTrack())), Result::Ok);
    drive.capture->runToEnd(20000);
    const QByteArray &heard = drive.capture->recording();
    const int second = FramesPerSecond;
    QCOMPARE(heard.size(),
             qsizetype(image.toc.leadout - image.toc.tracks.back().start) * BytesPerSector);
    QVERIFY(heard.right(qsizetype(second) * BytesPerSector)
            == image.sectors(image.toc.leadout - second, image.toc.leadout));
    const QString reading = drive.device->readingMode();
    QVERIFY2(reading.startsWith(qEnvironmentVariable("TRAMELO_TEST_READING")), qPrintable(reading));
}

void TestDrive::unreadableSector()
{
    // The drive fails the sectors of TRAMELO_TEST_BAD for good: runs of
    // LSN+COUNT, split by commas. The output takes the sound in steps of 37
    // sectors, so that the drive's reads start at ever other places against
    // the runs, as a real output's pace makes them.
    struct Run
    {
        int first;
        int count;
    };
    std::vector<Run> runs;
    for (const QString &run : qEnvironmentVariable("TRAMELO_TEST_BAD").split(QLatin1Char(','))) {
        const QStringList parts = run.split(QLatin1Char('+'));
        runs.push_back({parts.value(0).toInt(), parts.value(1, QStringLiteral("1")).toInt()});
    }
    const Image image(imageName("TRAMELO_TEST_IMAGE"));
    Drive drive;
    QSignalSpy errors(drive.device.get(), &CdDevice::failure);
    QVERIFY(drive.settled());
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(drive.device->play(), Result::Ok);
    while (drive.capture->advance(37 * SamplesPerSector, 10000) > 0 && clock.elapsed() < 60000) {}
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime)
        - seconds(before.ru_stime);
    QByteArray expected = image.sectors(image.toc.tracks.front().start, image.toc.leadout);
    for (const Run &run : runs)
        expected.replace(qsizetype(run.first) * BytesPerSector,
                         qsizetype(run.count) * BytesPerSector,
                         QByteArray(qsizetype(run.count) * BytesPerSector, '\0'));
    const QByteArray &heard = drive.capture->recording();
    QCOMPARE(heard.size(), expected.size());
    // Silence where the drive gave up, the music everywhere else.
    for (qsizetype at = 0; at < heard.size(); at += BytesPerSector) {
        if (heard.mid(at, BytesPerSector) != expected.mid(at, BytesPerSector))
            QFAIL(qPrintable(QStringLiteral("sector %1 differs").arg(at / BytesPerSector)));
    }
    // A drive going round a bad stretch costs as much as reading it a few
    // times over, not an unbounded loop.
    QVERIFY2(cpu < 10, qPrintable(QStringLiteral("%1 s of CPU").arg(cpu)));
    QTRY_COMPARE(drive.device->mode(), CdDevice::Mode::Stopped);
    // Once per play, whatever the number of runs and reads that failed.
    QTest::qWait(100);
    QCOMPARE(errors.size(), 1);
    const int index = image.toc.indexAt(runs.front().first);
    const QString track =
        QStringLiteral("piste %1").arg(image.toc.tracks[std::size_t(index)].number);
    QVERIFY2(errors.at(0).at(0).toString().contains(track),
             qPrintable(errors.at(0).at(0).toString()));
}

void TestDrive::pauseWhileSpinningUp()
{
    // The drive takes seconds over its first command: Pause pressed after
    // Play meanwhile holds, and Resume then plays from the start.
    const Image image(imageName("TRAMELO_TEST_IMAGE"));
    Drive drive;
    // A press made while the drive spins up is no refusal: nothing to say.
    QSignalSpy failures(drive.device.get(), &CdDevice::failure);
    QCOMPARE(drive.device->play(), Result::Ok);
    QCOMPARE(drive.device->mode(), CdDevice::Mode::Playing);
    QCOMPARE(drive.device->pause(), Result::Ok);
    QCOMPARE(drive.device->mode(), CdDevice::Mode::Paused);
    QTRY_VERIFY_WITH_TIMEOUT(drive.device->toc() != nullptr, 10000);
    QTest::qWait(300);
    QCOMPARE(drive.device->mode(), CdDevice::Mode::Paused);
    QCOMPARE(drive.capture->advance(75 * SamplesPerSector, 1000), 0);
    QCOMPARE(drive.device->resume(), Result::Ok);
    QCOMPARE(drive.device->mode(), CdDevice::Mode::Playing);
    drive.capture->advance(75 * SamplesPerSector);
    const int start = image.toc.tracks.front().start;
    QVERIFY(drive.capture->recording() == image.sectors(start, start + 75));
    QCOMPARE(failures.size(), 0);
}

void TestDrive::commandsNeverWait()
{
    // A slow, spinning-up or stalling drive: every command and reading
    // answers at once, before and after the disc is read, and while playing.
    Drive drive;
    CdDevice &device = *drive.device;
    int step = 0;
    const Gaps worst = worstGapsWhile(6000, [&] {
        device.position();
        device.mode();
        device.trackCount();
        device.length();
        device.trackLength(1);
        device.atEnd();
        switch (step++) {
        case 0:
            device.seek(0);
            break;
        case 1:
            device.play();
            break;
        case 200:
            device.pause();
            break;
        case 260:
            device.resume();
            break;
        case 400:
            device.play(2);
            break;
        case 700:
            device.stop();
            break;
        case 720:
            device.seek(packTmsf(2, 0, 1, 0));
            break;
        case 740:
            device.play();
            break;
        }
        // The output plays as fast as the drive gives, up to the last play,
        // which is left where it starts.
        if (step <= 740)
            drive.capture->advance(SamplesPerSector, 0);
        return step <= 740;
    });
    // Only the time a call waited counts: on a busy machine the rest is
    // the machine's (the timing case, alone, checks it).
    const QString gaps =
        QStringLiteral("the event loop stalled %1 ms, the longest call took %2 ms, %3 ms blocked")
            .arg(worst.loop)
            .arg(worst.call)
            .arg(worst.blocked);
    qInfo("%s", qPrintable(gaps));
    if (timingChecked())
        QVERIFY2(worst.blocked < BlockedLimitMs, qPrintable(gaps));
    // The commands were not lost on the way: the last play runs from track 2.
    QTRY_VERIFY_WITH_TIMEOUT(drive.device->toc() != nullptr, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(device.position(), packTmsf(2, 0, 1, 0), 10000);
    QCOMPARE(device.mode(), CdDevice::Mode::Playing);
    QCOMPARE(device.stop(), Result::Ok);
}

void TestDrive::ejectWhilePlaying()
{
    Drive drive;
    QSignalSpy notified(drive.device.get(), &CdDevice::notify);
    QVERIFY(drive.settled());
    QCOMPARE(drive.device->play(), Result::Ok);
    drive.capture->advance(30 * SamplesPerSector);
    QCOMPARE(drive.device->eject(), Result::Ok);
    QVERIFY(!drive.capture->isActive());
    QTRY_COMPARE(notified.size(), 1);
    // The device says what the drive says: the tray is open, no disc to read.
    QCOMPARE(drive.device->mode(), CdDevice::Mode::Open);
    QCOMPARE(drive.device->trackCount(), 0u);
    QCOMPARE(drive.device->length(), 0u);
    QCOMPARE(drive.device->position(), 0u);
    QCOMPARE(drive.device->play(), Result::NotReady);
    QTest::qWait(1500);  // the drive's own answer after the next media poll
    QCOMPARE(drive.device->mode(), CdDevice::Mode::Open);
}

void TestDrive::discRemovedWhilePlaying()
{
    // The drive's events take the disc out at 2 s.
    Drive drive;
    QSignalSpy notified(drive.device.get(), &CdDevice::notify);
    QVERIFY(drive.settled());
    QCOMPARE(drive.device->play(), Result::Ok);
    QTRY_VERIFY_WITH_TIMEOUT(!drive.device->toc(), 10000);
    QTRY_COMPARE(notified.size(), 1);
    QCOMPARE(notified.at(0).at(0).value<CdDevice::NotifyValue>(), CdDevice::NotifyValue::Failure);
    QVERIFY(drive.device->mode() != CdDevice::Mode::Playing);
    QVERIFY(!drive.capture->isActive());
    QCOMPARE(drive.device->trackCount(), 0u);
    // Once the drive has looked again and found no disc, Play is refused.
    QVERIFY(drive.device->waitForDisc(std::chrono::seconds(10)));
    QCOMPARE(drive.device->play(), Result::NotReady);
}

void TestDrive::discChangedWhilePlaying()
{
    // The drive's events take the disc out and put TRAMELO_TEST_IMAGE2 in.
    const Image first(imageName("TRAMELO_TEST_IMAGE"));
    const Image second(imageName("TRAMELO_TEST_IMAGE2"));
    QVERIFY(!(first.toc == second.toc));
    Drive drive;
    QSignalSpy notified(drive.device.get(), &CdDevice::notify);
    QVERIFY(drive.settled());
    QCOMPARE(drive.device->play(), Result::Ok);
    drive.capture->advance(10 * SamplesPerSector);
    QTRY_COMPARE_WITH_TIMEOUT(notified.size(), 1, 10000);
    QVERIFY(!drive.capture->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(drive.device->toc() && *drive.device->toc() == second.toc, 10000);
    QCOMPARE(drive.device->trackCount(), quint32(second.toc.tracks.size()));
    // Load, then Play: the new disc, from its start, nothing of the old one.
    QCOMPARE(drive.device->seek(0), Result::Ok);
    const qsizetype before = drive.capture->recording().size();
    QCOMPARE(drive.device->play(), Result::Ok);
    drive.capture->runToEnd(20000);
    const QByteArray heard = drive.capture->recording().mid(before);
    const QByteArray expected = second.sectors(second.toc.tracks.front().start, second.toc.leadout);
    QCOMPARE(heard.size(), expected.size());
    for (qsizetype at = 0; at < heard.size(); at += BytesPerSector) {
        if (heard.mid(at, BytesPerSector) != expected.mid(at, BytesPerSector))
            QFAIL(qPrintable(QStringLiteral("sector %1 differs").arg(at / BytesPerSector)));
    }
}

void TestDrive::discChangedUnderARead()
{
    // The drive's events put TRAMELO_TEST_IMAGE2 in place of the disc at
    // 2 s, with no removal between, while the play reads as fast as the
    // drive gives: the new disc is too short for the sectors read, so the
    // read after the change fails before any media poll, and that failure
    // is the change, not a scratch.
    const Image second(imageName("TRAMELO_TEST_IMAGE2"));
    Drive drive;
    QSignalSpy failures(drive.device.get(), &CdDevice::failure);
    QSignalSpy notified(drive.device.get(), &CdDevice::notify);
    QVERIFY(drive.settled());
    QVERIFY(drive.device->toc()->tracks[1].start >= second.toc.leadout);
    QCOMPARE(drive.device->play(2), Result::Ok);
    QElapsedTimer clock;
    clock.start();
    while (drive.capture->advance(SamplesPerSector * 75, 3000) > 0 && clock.elapsed() < 8000) {}
    QTRY_VERIFY_WITH_TIMEOUT(drive.device->toc() && *drive.device->toc() == second.toc, 10000);
    QTRY_COMPARE(notified.size(), 1);
    QCOMPARE(notified.at(0).at(0).value<CdDevice::NotifyValue>(), CdDevice::NotifyValue::Failure);
    QTest::qWait(200);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.value(0).value(0).toString()));
}

void TestDrive::emptyAtStart()
{
    // An empty drive; the drive's events put TRAMELO_TEST_IMAGE in at 2 s.
    const Image image(imageName("TRAMELO_TEST_IMAGE"));
    Drive drive;
    QVERIFY(drive.device->waitForDisc(std::chrono::seconds(10)));
    QCOMPARE(drive.device->mode(), CdDevice::Mode::NotReady);
    QCOMPARE(drive.device->trackCount(), 0u);
    QCOMPARE(drive.device->length(), 0u);
    QCOMPARE(drive.device->position(), 0u);
    QCOMPARE(drive.device->seek(0), Result::NotReady);
    QCOMPARE(drive.device->play(), Result::NotReady);
    QTRY_VERIFY_WITH_TIMEOUT(drive.device->toc() != nullptr, 10000);
    QCOMPARE(*drive.device->toc(), image.toc);
    QCOMPARE(drive.device->play(2), Result::Ok);
    drive.capture->advance(75 * SamplesPerSector);
    const int start = image.toc.tracks[1].start;
    QVERIFY(drive.capture->recording() == image.sectors(start, start + 75));
}

void TestDrive::trayOpenAtStart()
{
    Drive drive;
    QVERIFY(drive.settled());
    QCOMPARE(drive.device->mode(), CdDevice::Mode::Open);
    QCOMPARE(drive.device->trackCount(), 0u);
    QCOMPARE(drive.device->play(), Result::NotReady);
    QCOMPARE(drive.device->stop(), Result::NotReady);
}

QTEST_GUILESS_MAIN(TestDrive)
#include "tst_drive.moc"
