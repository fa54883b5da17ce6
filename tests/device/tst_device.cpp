// SPDX-License-Identifier: GPL-3.0-or-later
// The device layer on generated disc images, played into the capture output
// so that samples and positions can be checked exactly and without waiting.

#include "cdaudio/captureoutput.h"
#include "cdaudio/digitalcddevice.h"
#include "cdaudio/imagesource.h"
#include "cdaudio/packedtime.h"
#include "tests/support/testdiscs.h"
#include "tests/support/testsource.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

using namespace cdaudio;
using fixtures::binSectors;
using fixtures::DeviceRig;
using fixtures::disc;

Q_DECLARE_METATYPE(cdaudio::Result)
Q_DECLARE_METATYPE(cdaudio::DriveStatus)

namespace {

// An image whose table of contents flags track 2 as pre-emphasised, and
// track 3 too if asked.
class FlaggedImage final : public DiscSource
{
public:
    FlaggedImage(const QByteArray &path, bool third) : m_image(openCdioSource(path)), m_third(third)
    {
    }
    QString driverName() const override { return m_image->driverName(); }
    bool canEject() const override { return false; }
    bool mediaChanged() override { return false; }
    std::optional<Toc> readToc() override
    {
        auto toc = m_image->readToc();
        toc->tracks[1].control.preEmphasis = true;
        toc->tracks[2].control.preEmphasis = m_third;
        return toc;
    }
    bool readAudio(int lsn, int count, char *dst) override
    {
        return m_image->readAudio(lsn, count, dst);
    }
    bool eject() override { return false; }

private:
    std::unique_ptr<DiscSource> m_image;
    bool m_third;
};

// The largest step from one sample to the next, on either channel.
int largestStep(const QByteArray &pcm, qsizetype from, qsizetype to)
{
    const auto *samples = reinterpret_cast<const qint16 *>(pcm.constData());
    int largest = 0;
    for (qsizetype i = std::max<qsizetype>(from, 1); i < to; ++i) {
        for (int c = 0; c < 2; ++c)
            largest = std::max(largest, std::abs(samples[2 * i + c] - samples[2 * (i - 1) + c]));
    }
    return largest;
}

}  // namespace

class TestDevice : public QObject
{
    Q_OBJECT
private slots:
    void readings_data();
    void readings();
    void notOpen();
    void openFailures_data();
    void openFailures();
    void emptyDrive_data();
    void emptyDrive();
    void seekAndPosition_data();
    void seekAndPosition();
    void bitExactAcrossTrackBoundary();
    void deemphasisOnFlaggedTracksOnly_data();
    void deemphasisOnFlaggedTracksOnly();
    void positionFollowsOutputClock();
    void pauseResumeKeepPosition();
    void endOfPlayNotifies();
    void playSkipsDataTracks();
    void noAudioServerRefusesPlay();
    void outputFailureKeepsPosition();
    void imagesCannotEject();
    void earlyScan_data();
    void earlyScan();
};

void TestDevice::readings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("firstTrack");
    QTest::addColumn<int>("discSectors");
    QTest::addColumn<QList<int>>("trackSectors");

    QTest::newRow("short3") << "short3" << 3 << 1 << 525 << QList<int>{150, 225, 150};
    // The pregap of track 2 belongs to track 1's length.
    QTest::newRow("pregap") << "pregap" << 3 << 1 << 525 << QList<int>{225, 150, 150};
    QTest::newRow("datafirst") << "datafirst" << 3 << 1 << 450 << QList<int>{150, 150, 150};
    QTest::newRow("first5") << "first5" << 3 << 5 << 450 << QList<int>{150, 150, 150};
    QTest::newRow("many99") << "many99" << 99 << 1 << 990 << QList<int>(99, 10);
}

void TestDevice::readings()
{
    QFETCH(QString, name);
    QFETCH(int, count);
    QFETCH(int, firstTrack);
    QFETCH(int, discSectors);
    QFETCH(QList<int>, trackSectors);

    DeviceRig rig(disc(name.toLatin1().constData()));
    DigitalCdDevice &device = *rig.device;
    QCOMPARE(device.timeFormat(), CdDevice::TimeFormat::Tmsf);
    QCOMPARE(device.trackCount(), quint32(count));
    QCOMPARE(device.length(), msfFromSectors(discSectors));
    for (int i = 0; i < count; ++i)
        QCOMPARE(device.trackLength(quint32(firstTrack + i)), msfFromSectors(trackSectors[i]));
    // Tracks the disc does not have are refused readings: 0.
    QCOMPARE(device.trackLength(quint32(firstTrack + count)), 0u);
    QCOMPARE(device.trackLength(0), 0u);
    QCOMPARE(device.mode(), CdDevice::Mode::Stopped);
}

void TestDevice::notOpen()
{
    DigitalCdDevice device(QFile::encodeName(disc("short3")), std::make_unique<CaptureOutput>());
    const QString expected = QStringLiteral("Aucun périphérique MCI ouvert");
    auto expectThrow = [&](auto reading) {
        try {
            reading();
        } catch (const EMCIDeviceError &error) {
            return error.message() == expected;
        }
        return false;
    };
    QVERIFY(expectThrow([&] { device.length(); }));
    QVERIFY(expectThrow([&] { device.trackLength(1); }));
    QVERIFY(expectThrow([&] { device.trackCount(); }));
    QVERIFY(expectThrow([&] { device.seek(1); }));
    QCOMPARE(device.position(), 0u);  // not checked, answers 0
    QCOMPARE(device.play(), Result::NotOpen);
    QCOMPARE(device.mode(), CdDevice::Mode::NotReady);
}

void TestDevice::openFailures_data()
{
    QTest::addColumn<QString>("file");  // created in a scratch folder; empty: none
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("open");     // what is opened, relative to the folder
    QTest::addColumn<QString>("message");  // expected start of the message

    QTest::newRow("missing") << "" << QByteArray() << "absent.cue"
                             << "Le fichier ou périphérique « %1/absent.cue » est introuvable";
    QTest::newRow("directory") << "" << QByteArray() << "."
                               << "« %1/. » est un dossier";
    QTest::newRow("empty") << "vide.cue" << QByteArray() << "vide.cue"
                           << "Le fichier « %1/vide.cue » est vide";
    QTest::newRow("not an image") << "notes.txt" << QByteArray("bonjour\n") << "notes.txt"
                                  << "Le fichier « %1/notes.txt » n'est pas une image de disque";
    QTest::newRow("cue without bin")
        << "seul.cue"
        << QByteArray("FILE \"seul.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n")
        << "seul.cue"
        << "Le fichier de données « seul.bin » de l'image « %1/seul.cue » est introuvable dans le "
           "dossier « %1 »";
}

void TestDevice::openFailures()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, open);
    QFETCH(QString, message);

    QTemporaryDir dir;
    if (!file.isEmpty()) {
        QFile f(dir.filePath(file));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    DigitalCdDevice device(QFile::encodeName(dir.filePath(open)),
                           std::make_unique<CaptureOutput>());
    try {
        device.open();
        QFAIL("open succeeded");
    } catch (const EMCIDeviceError &error) {
        QVERIFY2(error.message().startsWith(message.arg(dir.path())), qPrintable(error.message()));
    }
    QVERIFY(!device.isOpen());
}

void TestDevice::emptyDrive_data()
{
    QTest::addColumn<DriveStatus>("status");
    QTest::addColumn<CdDevice::Mode>("mode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no disc")
        << DriveStatus::NoDisc << CdDevice::Mode::NotReady
        << QStringLiteral("Le lecteur ne contient pas de disque. Insérez un CD audio, puis "
                          "recommencez");
    QTest::newRow("tray open")
        << DriveStatus::TrayOpen << CdDevice::Mode::Open
        << QStringLiteral("Le tiroir du lecteur est ouvert. Fermez-le, avec un CD audio "
                          "dedans, puis recommencez");
}

void TestDevice::emptyDrive()
{
    QFETCH(DriveStatus, status);
    QFETCH(CdDevice::Mode, mode);
    QFETCH(QString, reason);
    DigitalCdDevice device(
        QByteArray(), std::make_unique<CaptureOutput>(), [status](const QByteArray &) {
            return std::make_unique<fixtures::TestSource>(std::chrono::milliseconds(200), status);
        });
    QSignalSpy notified(&device, &CdDevice::notify);
    QSignalSpy failures(&device, &CdDevice::failure);
    device.open();
    // Before the drive has answered, a play is remembered, and nothing is
    // said; on an empty drive it then ends as a failed play, which says
    // why, once.
    QCOMPARE(device.play(), Result::Ok);
    QCOMPARE(failures.size(), 0);
    QTRY_COMPARE(notified.size(), 1);
    QCOMPARE(notified.at(0).at(0).value<CdDevice::NotifyValue>(), CdDevice::NotifyValue::Failure);
    QTRY_COMPARE(failures.size(), 1);
    QCOMPARE(failures.at(0).at(0).toString(), reason);
    QCOMPARE(device.seek(0), Result::NotReady);
    QCOMPARE(device.mode(), mode);
    QCOMPARE(device.refusalReason(Result::NotReady), reason);
    QCOMPARE(device.trackCount(), 0u);
    QCOMPARE(device.length(), 0u);
    QCOMPARE(device.position(), 0u);
    QCOMPARE(device.play(), Result::NotReady);
    QCOMPARE(device.stop(), Result::NotReady);
    QCOMPARE(device.eject(), Result::Ok);
    QCOMPARE(device.mode(), CdDevice::Mode::Open);
}

void TestDevice::seekAndPosition_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("to");
    QTest::addColumn<Result>("result");
    QTest::addColumn<quint32>("position");  // TMSF after the seek

    const quint32 start = packTmsf(1, 0, 0, 0);
    QTest::newRow("0 is the start of the disc") << "short3" << 0u << Result::Ok << start;
    QTest::newRow("track 2") << "short3" << 2u << Result::Ok << packTmsf(2, 0, 0, 0);
    QTest::newRow("inside track 2")
        << "short3" << packTmsf(2, 0, 1, 10) << Result::Ok << packTmsf(2, 0, 1, 10);
    QTest::newRow("past track 1's end lands in track 2")
        << "short3" << packTmsf(1, 0, 2, 5) << Result::Ok << packTmsf(2, 0, 0, 5);
    QTest::newRow("beyond the last track") << "short3" << 4u << Result::OutOfRange << start;
    QTest::newRow("past the lead-out")
        << "short3" << packTmsf(3, 0, 2, 0) << Result::OutOfRange << start;
    QTest::newRow("frames 75") << "short3" << packTmsf(2, 0, 0, 75) << Result::OutOfRange << start;
    QTest::newRow("data track") << "datafirst" << 1u << Result::DataTrack << start;
    QTest::newRow("pregap track starts at INDEX 01")
        << "pregap" << 2u << Result::Ok << packTmsf(2, 0, 0, 0);
    QTest::newRow("first track 5") << "first5" << 6u << Result::Ok << packTmsf(6, 0, 0, 0);
    QTest::newRow("track 1 on a disc starting at 5")
        << "first5" << 1u << Result::OutOfRange << packTmsf(5, 0, 0, 0);
}

void TestDevice::seekAndPosition()
{
    QFETCH(QString, name);
    QFETCH(quint32, to);
    QFETCH(Result, result);
    QFETCH(quint32, position);

    DeviceRig rig(disc(name.toLatin1().constData()));
    QCOMPARE(rig.device->seek(to), result);
    QCOMPARE(rig.device->position(), position);
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
}

void TestDevice::bitExactAcrossTrackBoundary()
{
    DeviceRig rig(disc("short3"));
    // From half a second before the end of track 1 to the end of the disc.
    QCOMPARE(rig.device->seek(packTmsf(1, 0, 1, 38)), Result::Ok);
    QCOMPARE(rig.device->play(), Result::Ok);
    rig.capture->runToEnd();
    QCOMPARE(rig.capture->recording().size(), qsizetype(525 - 113) * BytesPerSector);
    QVERIFY(rig.capture->recording() == binSectors(disc("short3"), 113, 525 - 113));
}

void TestDevice::deemphasisOnFlaggedTracksOnly_data()
{
    QTest::addColumn<bool>("deemphasis");
    QTest::addColumn<int>("from");           // the sector the play starts from
    QTest::addColumn<bool>("playedBefore");  // sought to while track 2 plays
    QTest::addColumn<bool>("thirdFlagged");
    QTest::newRow("played") << true << 0 << false << false;
    QTest::newRow("extracted as the disc holds it") << false << 0 << false << false;
    // Into the middle of the flagged track, as a pick in the list or Previous
    // there lands: the filter starts afresh there. From these sectors the
    // reads of 75 end 12, 65 and 1 sectors past the track's end, never on it.
    QTest::newRow("from the middle of track 2") << true << 187 << false << false;
    QTest::newRow("from near the start of track 2") << true << 160 << false << false;
    QTest::newRow("picked while track 2 plays") << true << 224 << true << false;
    // A read across into another flagged track starts that one's filter.
    QTest::newRow("into a flagged track 3") << true << 187 << false << true;
}

void TestDevice::deemphasisOnFlaggedTracksOnly()
{
    QFETCH(bool, deemphasis);
    QFETCH(int, from);
    QFETCH(bool, playedBefore);
    QFETCH(bool, thirdFlagged);
    // short3: tracks of 150, 225 and 150 sectors; track 2 flagged.
    DeviceRig rig(disc("short3"), [thirdFlagged](const QByteArray &path) {
        return std::make_unique<FlaggedImage>(path, thirdFlagged);
    });
    rig.device->setDeemphasis(deemphasis);
    const auto tmsf = [](int lsn) {
        return lsn < 150 ? packTmsf(1, 0, lsn / 75, lsn % 75)
                         : packTmsf(2, 0, (lsn - 150) / 75, (lsn - 150) % 75);
    };
    if (playedBefore) {
        QCOMPARE(rig.device->play(2), Result::Ok);
        rig.capture->advance(40 * SamplesPerSector);
    }
    const qsizetype before = rig.capture->recording().size();
    QCOMPARE(rig.device->seek(tmsf(from)), Result::Ok);
    QCOMPARE(rig.device->play(), Result::Ok);
    rig.capture->runToEnd();
    const QByteArray heard = rig.capture->recording().mid(before);
    const QByteArray disc = binSectors(fixtures::disc("short3"), from, 525 - from);
    QCOMPARE(heard.size(), disc.size());
    // Parts of the disc by its sectors, in a recording from `from`.
    auto part = [from](const QByteArray &pcm, int first, int end) {
        first = std::clamp(first, from, end);
        return pcm.mid(qsizetype(first - from) * BytesPerSector,
                       qsizetype(end - first) * BytesPerSector);
    };
    QVERIFY(part(heard, 0, 150) == part(disc, 0, 150));
    // Each flagged track filtered from where the play enters it, the
    // others bit-exact, however the reads fall against the tracks' ends.
    const auto filtered = [&](int first, int end) {
        QByteArray pcm = part(disc, first, end);
        if (deemphasis) {
            const int at = std::max(from, first);
            Deemphasis filter;
            filter.startTrack(long(end - first) * SamplesPerSector,
                              long(at - first) * SamplesPerSector);
            filter.process(reinterpret_cast<std::int16_t *>(pcm.data()),
                           long(end - at) * SamplesPerSector);
        }
        return pcm;
    };
    QVERIFY(part(heard, 150, 375) == filtered(150, 375));
    QVERIFY(part(heard, 375, 525) == (thirdFlagged ? filtered(375, 525) : part(disc, 375, 525)));
    // No click where the filter starts or stops: no step larger than the
    // music's own.
    const qsizetype frames = heard.size() / 4;
    const int music = largestStep(disc, 0, frames);
    for (const int boundary : {150, 375}) {
        if (boundary <= from)
            continue;
        const qsizetype at = qsizetype(boundary - from) * SamplesPerSector;
        QVERIFY2(largestStep(heard, at - 1, at + 2) <= music,
                 qPrintable(QString::number(boundary)));
    }
}

void TestDevice::positionFollowsOutputClock()
{
    DeviceRig rig(disc("short3"));
    QCOMPARE(rig.device->play(packTmsf(1, 0, 0, 0)), Result::Ok);
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Playing);
    QCOMPARE(rig.device->position(), packTmsf(1, 0, 0, 0));
    // 1 s 40 frames and a part of a frame: the position counts whole frames heard.
    QCOMPARE(rig.capture->advance(115 * SamplesPerSector + 300), 115 * SamplesPerSector + 300);
    QCOMPARE(rig.device->position(), packTmsf(1, 0, 1, 40));
    // Across the boundary the position counts from the start of track 2.
    rig.capture->advance(110 * SamplesPerSector - 300);
    QCOMPARE(rig.device->position(), packTmsf(2, 0, 1, 0));
    QCOMPARE(rig.device->stop(), Result::Ok);
    QCOMPARE(rig.device->position(), packTmsf(2, 0, 1, 0));
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
}

void TestDevice::pauseResumeKeepPosition()
{
    DeviceRig rig(disc("short3"));
    QCOMPARE(rig.device->play(2), Result::Ok);
    rig.capture->advance(30 * SamplesPerSector);
    QCOMPARE(rig.device->pause(), Result::Ok);
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Paused);
    QCOMPARE(rig.capture->advance(SampleRate), 0);  // the clock stands still
    QCOMPARE(rig.device->position(), packTmsf(2, 0, 0, 30));
    QCOMPARE(rig.device->pause(), Result::NotPlaying);
    QCOMPARE(rig.device->resume(), Result::Ok);
    rig.capture->advance(20 * SamplesPerSector);
    QCOMPARE(rig.device->position(), packTmsf(2, 0, 0, 50));
    // What was heard is the disc, with nothing lost or repeated at the pause.
    QVERIFY(rig.capture->recording() == binSectors(disc("short3"), 150, 50));
}

void TestDevice::endOfPlayNotifies()
{
    DeviceRig rig(disc("short3"));
    QSignalSpy notified(rig.device.get(), &CdDevice::notify);
    QCOMPARE(rig.device->play(3), Result::Ok);
    rig.capture->runToEnd();
    QTRY_COMPARE(notified.size(), 1);
    QCOMPARE(notified.at(0).at(0).value<CdDevice::NotifyValue>(),
             CdDevice::NotifyValue::Successful);
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
    QVERIFY(rig.device->atEnd());
    QCOMPARE(rig.device->position(), packTmsf(3, 0, 2, 0));
    // A stop during play is reported too, as cut short.
    QCOMPARE(rig.device->play(1), Result::Ok);
    QCOMPARE(rig.device->stop(), Result::Ok);
    QTRY_COMPARE(notified.size(), 2);
    QCOMPARE(notified.at(1).at(0).value<CdDevice::NotifyValue>(), CdDevice::NotifyValue::Aborted);
}

void TestDevice::playSkipsDataTracks()
{
    {
        DeviceRig rig(disc("datafirst"));
        QCOMPARE(rig.device->seek(0), Result::Ok);
        QCOMPARE(rig.device->play(), Result::Ok);
        QCOMPARE(rig.device->position(), packTmsf(2, 0, 0, 0));
        rig.capture->runToEnd();
        QVERIFY(rig.capture->recording() == binSectors(disc("datafirst"), 150, 300));
    }
    {
        // The audio session ends where the data track begins.
        DeviceRig rig(disc("enhanced"));
        QCOMPARE(rig.device->play(2), Result::Ok);
        rig.capture->runToEnd();
        QVERIFY(rig.capture->recording() == binSectors(disc("enhanced"), 150, 150));
        QCOMPARE(rig.device->play(3), Result::DataTrack);
    }
}

void TestDevice::noAudioServerRefusesPlay()
{
    // Play answers at once; the output finds out afterwards that there is no
    // server, and the device goes back to where it was and says why.
    DeviceRig rig(disc("short3"), openCdioSource, false);
    QSignalSpy notified(rig.device.get(), &CdDevice::notify);
    QSignalSpy failures(rig.device.get(), &CdDevice::failure);
    QCOMPARE(rig.device->seek(2), Result::Ok);
    QCOMPARE(rig.device->play(), Result::Ok);
    QTRY_COMPARE(failures.size(), 1);
    QCOMPARE(failures.at(0).at(0).toString(), CaptureOutput::unavailableText());
    QCOMPARE(notified.size(), 1);
    QCOMPARE(notified.at(0).at(0).value<CdDevice::NotifyValue>(), CdDevice::NotifyValue::Failure);
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
    QCOMPARE(rig.device->position(), packTmsf(2, 0, 0, 0));
}

void TestDevice::outputFailureKeepsPosition()
{
    DeviceRig rig(disc("short3"));
    QSignalSpy notified(rig.device.get(), &CdDevice::notify);
    QSignalSpy failures(rig.device.get(), &CdDevice::failure);
    QCOMPARE(rig.device->play(2), Result::Ok);
    rig.capture->advance(75 * SamplesPerSector);
    const QString lost = QStringLiteral("Le son a été perdu");
    rig.capture->fail(lost);
    QTRY_COMPARE(rig.device->mode(), CdDevice::Mode::Stopped);
    QCOMPARE(rig.device->position(), packTmsf(2, 0, 1, 0));
    QTRY_COMPARE(failures.size(), 1);
    QCOMPARE(failures.at(0).at(0).toString(), lost);
    QCOMPARE(notified.size(), 1);
    QCOMPARE(notified.at(0).at(0).value<CdDevice::NotifyValue>(), CdDevice::NotifyValue::Failure);
    // A failure that comes after the play was stopped belongs to no play.
    QCOMPARE(rig.device->play(), Result::Ok);
    QCOMPARE(rig.device->stop(), Result::Ok);
    rig.capture->fail(lost);
    QTest::qWait(20);
    QCOMPARE(failures.size(), 1);
    // Once the server is back, playing reconnects.
    QCOMPARE(rig.device->play(), Result::Ok);
    QCOMPARE(rig.device->position(), packTmsf(2, 0, 1, 0));
    // Nor does a failure sent just before a new play replaced the old one.
    QCOMPARE(rig.device->stop(), Result::Ok);
    rig.capture->fail(lost);
    QCOMPARE(rig.device->play(3), Result::Ok);
    QTest::qWait(20);
    QCOMPARE(failures.size(), 1);
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Playing);
    QVERIFY(rig.capture->advance(SamplesPerSector) > 0);
}

void TestDevice::imagesCannotEject()
{
    DeviceRig rig(disc("short3"));
    QVERIFY(!rig.device->canEject());
    QCOMPARE(rig.device->play(1), Result::Ok);
    QCOMPARE(rig.device->eject(), Result::CannotEject);
    QCOMPARE(rig.device->mode(), CdDevice::Mode::Playing);
}

void TestDevice::earlyScan_data()
{
    QTest::addColumn<QString>("early");   // the image scanned at start-up
    QTest::addColumn<QString>("opened");  // the image the device then opens
    QTest::addColumn<quint32>("tracks");  // the opened image's
    QTest::addColumn<bool>("reused");     // the early scan serves the open

    QTest::newRow("same image: its scan is used") << "short3"
                                                  << "short3" << 3u << true;
    QTest::newRow("another image: scanned again") << "short3"
                                                  << "many99" << 99u << false;
}

void TestDevice::earlyScan()
{
    QFETCH(QString, early);
    QFETCH(QString, opened);
    QFETCH(quint32, tracks);
    QFETCH(bool, reused);

    // A stand-in that counts its runs and hands over to the real helper.
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("runs"));
    const QString helper = dir.filePath(QStringLiteral("helper.sh"));
    QFile script(helper);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho run >> '" + QFile::encodeName(log) + "'\nexec '"
                 + imageScannerPath() + "' \"$@\"\n");
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    qputenv("TRAMELO_IMAGESCAN", QFile::encodeName(helper));

    prescanImage(QFile::encodeName(disc(qPrintable(early))));
    DigitalCdDevice device(QFile::encodeName(disc(qPrintable(opened))),
                           std::make_unique<CaptureOutput>());
    device.open();
    qunsetenv("TRAMELO_IMAGESCAN");
    QCOMPARE(device.trackCount(), tracks);

    // The early helper of another image may be killed before it logs.
    if (reused) {
        QFile counted(log);
        QVERIFY(counted.open(QIODevice::ReadOnly));
        QCOMPARE(counted.readAll().count('\n'), 1);
    }
}

QTEST_GUILESS_MAIN(TestDevice)
#include "tst_device.moc"
