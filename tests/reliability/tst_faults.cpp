// SPDX-License-Identifier: GPL-3.0-or-later
// Faults under the device layer: sectors that will not read, a drive that
// stalls, an image that changes under the player, an output that dies.
// A fault-injecting DiscSource wraps the real image source.

#include "cdaudio/packedtime.h"
#include "tests/support/testdiscs.h"
#include "tests/support/testsource.h"
#include "tests/support/timing.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <set>
#include <thread>

using namespace cdaudio;
using fixtures::binSectors;
using fixtures::copyOfDisc;
using fixtures::DeviceRig;
using fixtures::disc;

namespace {

// What a test's source does wrong.
struct FaultPlan
{
    std::set<int> badSectors;  // never read
    double readShare = 0;      // each read takes this share of the sound it brings
    int stallAt = -1;          // the read of this sector takes stallMs
    int stallMs = 0;
    std::atomic<int> reads{0};
    std::atomic<bool> stalling{false};
};

// Image sources that follow `plan`, which outlives the device.
SourceOpener faulty(FaultPlan &plan)
{
    return [&plan](const QByteArray &source) {
        return std::make_unique<fixtures::TestSource>(
            openCdioSource(source), [&plan](int lsn, int count) {
                ++plan.reads;
                if (plan.readShare > 0) {
                    plan.stalling = true;
                    std::this_thread::sleep_for(std::chrono::microseconds(
                        qint64(plan.readShare * count * 1'000'000 / FramesPerSecond)));
                    plan.stalling = false;
                }
                if (plan.stallAt >= lsn && plan.stallAt < lsn + count) {
                    plan.stalling = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(plan.stallMs));
                    plan.stallAt = -1;
                    plan.stalling = false;
                }
                for (int i = lsn; i < lsn + count; ++i) {
                    if (plan.badSectors.count(i))
                        return false;
                }
                return true;
            });
    };
}

}  // namespace

class TestFaults : public QObject
{
    Q_OBJECT
private slots:
    void unreadableSectorsBecomeSilence();
    void stalledDriveNeverHoldsTheCaller();
    void imageTruncatedWhilePlaying();
    void imageRemovedWhilePlaying();
    void releaseWhilePlaying();
    void closeLeavesAStuckReadBehind();
    void outputDiesAndComesBack();
    void readAheadGrowsForSlowReads_data();
    void readAheadGrowsForSlowReads();
    void underrunSaidOncePerPlay();
    void longPlayStaysFlat();
};

void TestFaults::unreadableSectorsBecomeSilence()
{
    FaultPlan plan;
    plan.badSectors = {10, 160, 161};  // one in track 1, two at the start of track 2's second frame
    DeviceRig rig(disc("short3"), faulty(plan));
    QCOMPARE(rig.device->play(1), Result::Ok);
    rig.capture->runToEnd();
    QByteArray expected = binSectors(disc("short3"), 0, 525);
    for (int bad : plan.badSectors)
        expected.replace(bad * BytesPerSector, BytesPerSector, QByteArray(BytesPerSector, '\0'));
    QCOMPARE(rig.capture->recording().size(), expected.size());
    QVERIFY(rig.capture->recording() == expected);
    QTRY_COMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
}

void TestFaults::stalledDriveNeverHoldsTheCaller()
{
    FaultPlan plan;
    plan.stallAt = 40;
    plan.stallMs = 2000;
    DeviceRig rig(disc("sample"), faulty(plan));
    QCOMPARE(rig.device->play(1), Result::Ok);
    QTRY_VERIFY(plan.stalling.load());

    // While the drive thread sleeps, the caller's event loop keeps its pace
    // and every reading and command answers.
    qint64 worst = 0;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(5);
    connect(&timer, &QTimer::timeout, this, [&] {
        const BlockedClock blocked;
        const auto measured = qScopeGuard([&] { worst = std::max(worst, blocked.blockedMs()); });
        rig.device->position();
        rig.device->mode();
        rig.device->trackCount();
        rig.device->length();
        if (++ticks == 100)
            QCOMPARE(rig.device->pause(), Result::Ok);
        if (ticks == 150)
            QCOMPARE(rig.device->resume(), Result::Ok);
    });
    timer.start();
    QTRY_VERIFY_WITH_TIMEOUT(!plan.stalling.load(), 5000);
    timer.stop();
    // Counted only in the timing case, alone on the machine, and only what
    // the calls waited on.
    if (timingChecked())
        QVERIFY2(worst < BlockedLimitMs,
                 qPrintable(QStringLiteral("a call waited %1 ms").arg(worst)));
    QCOMPARE(rig.device->stop(), Result::Ok);
    QCOMPARE(rig.device->seek(3), Result::Ok);
    QCOMPARE(rig.device->position(), packTmsf(3, 0, 0, 0));
}

void TestFaults::imageTruncatedWhilePlaying()
{
    QTemporaryDir dir;
    const QString cue = copyOfDisc(dir, "short3");
    QVERIFY(!cue.isEmpty());
    const QByteArray original = binSectors(cue, 0, 525);
    DeviceRig rig(cue);
    QCOMPARE(rig.device->play(1), Result::Ok);
    rig.capture->advance(20 * SamplesPerSector);
    QVERIFY(QFile::resize(dir.filePath(QStringLiteral("copie.bin")), qint64(200) * BytesPerSector));
    rig.capture->runToEnd();
    // What was there plays; what is gone is silence; the play reaches the end.
    const QByteArray &heard = rig.capture->recording();
    QCOMPARE(heard.size(), original.size());
    QVERIFY(heard.left(150 * BytesPerSector) == original.left(150 * BytesPerSector));
    QVERIFY(heard.mid(300 * BytesPerSector) == QByteArray(225 * BytesPerSector, '\0'));
    QTRY_COMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
}

void TestFaults::imageRemovedWhilePlaying()
{
    QTemporaryDir dir;
    const QString cue = copyOfDisc(dir, "short3");
    QVERIFY(!cue.isEmpty());
    const QByteArray original = binSectors(cue, 0, 525);
    DeviceRig rig(cue);
    QCOMPARE(rig.device->play(1), Result::Ok);
    rig.capture->advance(20 * SamplesPerSector);
    QVERIFY(QFile::remove(cue));
    QVERIFY(QFile::remove(dir.filePath(QStringLiteral("copie.bin"))));
    // The open image keeps playing to the end: nothing is lost.
    rig.capture->runToEnd();
    QVERIFY(rig.capture->recording() == original);
}

void TestFaults::releaseWhilePlaying()
{
    DeviceRig rig(disc("short3"));
    QSignalSpy notified(rig.device.get(), &CdDevice::notify);
    QCOMPARE(rig.device->play(2), Result::Ok);
    rig.capture->advance(10 * SamplesPerSector);
    // Release seeks to 0: the music stops and the player is at the start.
    QCOMPARE(rig.device->seek(0), Result::Ok);
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
    QCOMPARE(rig.device->position(), packTmsf(1, 0, 0, 0));
    QVERIFY(!rig.capture->isActive());
    QTRY_COMPARE(notified.size(), 1);
}

void TestFaults::closeLeavesAStuckReadBehind()
{
    // A read that keeps the drive 1.5 s: close() does not wait for it, and
    // the drive thread, once the read returns, leaves at once without
    // touching the device (gone by then: the sanitizers watch), freeing the
    // source on its way out.
    std::atomic<bool> stuck{false};
    std::atomic<bool> returned{false};
    std::atomic<int> readsAfter{0};
    std::weak_ptr<int> watched;  // held by the source's hook
    const SourceOpener opener = [&](const QByteArray &source) {
        const auto token = std::make_shared<int>();
        watched = token;
        return std::make_unique<fixtures::TestSource>(
            openCdioSource(source), [&, token](int lsn, int) {
                if (returned)
                    ++readsAfter;
                if (lsn > 0 && !stuck.exchange(true)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    returned = true;
                }
                return true;
            });
    };
    {
        DeviceRig rig(disc("sample"), opener);
        QCOMPARE(rig.device->play(1), Result::Ok);
        QTRY_VERIFY(stuck.load());
        QElapsedTimer clock;
        clock.start();
        rig.device.reset();
        QVERIFY2(clock.elapsed() < 1000,
                 qPrintable(QStringLiteral("close() waited %1 ms").arg(clock.elapsed())));
        QVERIFY(!returned);
    }
    QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 5000);
    // The source, and the hook with it, go with the thread.
    QTRY_VERIFY(watched.expired());
    QCOMPARE(readsAfter.load(), 0);
}

void TestFaults::outputDiesAndComesBack()
{
    DeviceRig rig(disc("short3"));
    for (int round = 0; round < 3; ++round) {
        QCOMPARE(rig.device->play(), Result::Ok);
        rig.capture->advance(15 * SamplesPerSector);
        rig.capture->fail(QStringLiteral("Le son a été perdu"));
        QTRY_COMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
    }
    QCOMPARE(rig.device->position(), packTmsf(1, 0, 0, 45));
}

void TestFaults::readAheadGrowsForSlowReads_data()
{
    QTest::addColumn<double>("share");
    QTest::addColumn<bool>("grows");
    // A read that takes over a quarter of the sound it brings means a slow
    // drive; one that takes less leaves the read-ahead at two seconds.
    QTest::newRow("a seventh") << 0.15 << false;
    QTest::newRow("two fifths") << 0.4 << true;
}

void TestFaults::readAheadGrowsForSlowReads()
{
    QFETCH(double, share);
    QFETCH(bool, grows);
    FaultPlan plan;
    plan.readShare = share;
    DeviceRig rig(disc("sample"), faulty(plan));
    QCOMPARE(rig.device->readAheadSectors(), DigitalCdDevice::RingSectors);
    // Nothing is played: the drive thread only fills what the ring holds.
    QCOMPARE(rig.device->play(1), Result::Ok);
    if (grows) {
        QTRY_VERIFY(rig.device->readAheadSectors() >= 4 * DigitalCdDevice::RingSectors);
    } else {
        QTRY_VERIFY(plan.reads >= 2);
        QTest::qWait(500);
        QCOMPARE(rig.device->readAheadSectors(), DigitalCdDevice::RingSectors);
    }
    // A read longer than close() waits would leave the drive thread behind,
    // still in the plan's hook, past this test.
    QCOMPARE(rig.device->stop(), Result::Ok);
    QTRY_VERIFY(!plan.stalling.load());
}

void TestFaults::underrunSaidOncePerPlay()
{
    DeviceRig rig(disc("short3"));
    QSignalSpy failures(rig.device.get(), &CdDevice::failure);
    for (int play = 1; play <= 2; ++play) {
        QCOMPARE(rig.device->play(1), Result::Ok);
        rig.capture->advance(10 * SamplesPerSector);
        // The output's underruns come queued; each play says so once.
        emit rig.capture->underrun();
        emit rig.capture->underrun();
        QTRY_COMPARE(failures.size(), play);
        QTest::qWait(50);
        QCOMPARE(failures.size(), play);
        QVERIFY(failures.last().at(0).toString().startsWith(
            QStringLiteral("Le lecteur lit le disque trop lentement")));
    }
}

namespace {
qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}
}  // namespace

void TestFaults::longPlayStaysFlat()
{
    // A full 74-minute disc, played through the capture output as fast as
    // the image can be read.
    QTemporaryDir dir;
    const QString cue = dir.filePath(QStringLiteral("long.cue"));
    QStringList args{cue};
    for (int i = 0; i < 10; ++i)
        args << QStringLiteral("444");
    QCOMPARE(QProcess::execute(QStringLiteral(TRAMELO_MAKEDISC), args), 0);

    DeviceRig rig(cue);
    qint64 delivered = 0;
    rig.capture->setSink([&](const char *, qint64 bytes) { delivered += bytes; });
    QCOMPARE(rig.device->play(1), Result::Ok);
    rig.capture->advance(qint64(SampleRate) * 60);
    const qint64 earlyKb = residentKb();
    qint64 step = 0;
    do {
        step = rig.capture->advance(qint64(SampleRate) * 60);
        // The position is what was delivered, to the frame.
        const int heardSectors = int(delivered / BytesPerSector);
        QCOMPARE(rig.device->positionLsn(), std::min(heardSectors, 10 * 444 * 75));
    } while (step > 0);
    QCOMPARE(delivered, qint64(10) * 444 * 75 * BytesPerSector);
    QCOMPARE(rig.device->position(), packTmsf(10, 7, 24, 0));
    const qint64 lateKb = residentKb();
    QVERIFY2(
        lateKb - earlyKb < 2048,
        qPrintable(
            QStringLiteral("resident memory grew from %1 kB to %2 kB").arg(earlyKb).arg(lateKb)));
    QTRY_COMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
