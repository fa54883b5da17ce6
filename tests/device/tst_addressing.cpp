// SPDX-License-Identifier: GPL-3.0-or-later
// Packed time values and what they mean on a disc, on tables of contents
// written out here: no image, no drive.

#include "cdaudio/addressing.h"

#include <QTest>

using namespace cdaudio;
using Format = CdDevice::TimeFormat;

// Checks the conversions between sector numbers and packed MSF or TMSF values, and what such
// values mean on a given table of contents: lengths, positions, play targets and the stretch of
// audio to play. Each test reads its rows from a table; rows that need a disc carry only its name,
// which disc() turns into a Toc. Expected values are mostly written as minutes, seconds and
// frames, at 75 frames to the second. The declarations here let the project's own types serve as
// table columns.
Q_DECLARE_METATYPE(cdaudio::Result)
Q_DECLARE_METATYPE(cdaudio::CdDevice::TimeFormat)
Q_DECLARE_METATYPE(std::optional<cdaudio::SectorRange>)

namespace {

// The discs the tables use, by name.
//   plain:     three audio tracks
//   first5:    tracks 5 to 7, the first one 150 sectors into the disc
//   enhanced:  two audio tracks, then a data track (a second session)
//   datafirst: a data track, then two audio tracks (mixed mode)
//   long:      one track of ten minutes, where a second count of 60 would
//              alias a place on the disc
Toc disc(const QByteArray &name)
{
    // Each entry gives the track number, whether it is audio, and its first sector; the number
    // after the list is the lead-out, one past the last sector.
    if (name == "plain")
        return {{{1, true, 0}, {2, true, 1000}, {3, true, 2500}}, 4000};
    if (name == "first5")
        return {{{5, true, 150}, {6, true, 900}, {7, true, 1650}}, 2400};
    if (name == "enhanced")
        return {{{1, true, 0}, {2, true, 900}, {3, false, 1800}}, 3000};
    if (name == "datafirst")
        return {{{1, false, 0}, {2, true, 600}, {3, true, 1200}}, 2000};
    // 45000 sectors, so sector 4500, where a second count of 60 would land, is well inside the
    // disc.
    if (name == "long")
        return {{{1, true, 0}}, 10 * 60 * FramesPerSecond};
    // Ends the whole run on a mistyped name, so that no row is tested against a disc nobody
    // described.
    qFatal("no disc %s", name.constData());
}

}  // namespace

// Qt Test pairs each slot with the one of the same name ending in _data and runs it once per row,
// so the two names must change together.
class TestAddressing : public QObject
{
    Q_OBJECT
private slots:
    void packing_data();
    void packing();
    void readings_data();
    void readings();
    void position_data();
    void position();
    void target_data();
    void target();
    void audioRange_data();
    void audioRange();
};

// roundTrips is false where packing loses the count, so that converting back cannot give the same
// number of sectors.
void TestAddressing::packing_data()
{
    QTest::addColumn<qint64>("sectors");
    QTest::addColumn<quint32>("msf");
    QTest::addColumn<bool>("roundTrips");

    QTest::newRow("zero") << qint64(0) << packMsf(0, 0, 0) << true;
    QTest::newRow("last frame of a second") << qint64(74) << packMsf(0, 0, 74) << true;
    QTest::newRow("one second") << qint64(75) << packMsf(0, 1, 0) << true;
    QTest::newRow("last frame of a minute") << qint64(4499) << packMsf(0, 59, 74) << true;
    QTest::newRow("one minute") << qint64(4500) << packMsf(1, 0, 0) << true;
    QTest::newRow("a full disc") << qint64(80 * 4500 + 17 * 75 + 3) << packMsf(80, 17, 3) << true;
    QTest::newRow("255 minutes") << qint64(255 * 4500 + 4499) << packMsf(255, 59, 74) << true;
    // 300 minutes do not fit the minutes byte, which stays at 255 while the second is kept;
    // converting back would give 255 * 4500 + 75 sectors.
    QTest::newRow("minutes saturate") << qint64(300 * 4500 + 75) << packMsf(255, 1, 0) << false;
    QTest::newRow("negative is zero") << qint64(-5) << packMsf(0, 0, 0) << false;
}

void TestAddressing::packing()
{
    QFETCH(qint64, sectors);
    QFETCH(quint32, msf);
    QFETCH(bool, roundTrips);

    QCOMPARE(msfFromSectors(sectors), msf);
    if (roundTrips)
        QCOMPARE(sectorsFromMsf(msf), sectors);
    // The same time in a track's TMSF: the track in byte 0, the MSF one byte up.
    const quint32 tmsf = tmsfFromSectors(7, sectors);
    QCOMPARE(tmsf, packTmsf(7, byteOf(msf, 0), byteOf(msf, 1), byteOf(msf, 2)));
    // The same layout checked on raw bits: one second is 0x000100 as MSF and 0x00010007 in track
    // 7.
    QCOMPARE(tmsf, (msf << 8) | 7u);
    if (roundTrips)
        QCOMPARE(sectorsFromTmsfOffset(tmsf), sectors);
}

void TestAddressing::readings_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("discSectors");
    QTest::addColumn<QList<int>>("trackSectors");

    // A track's length runs to the start of the next one, and the last track's to the lead-out:
    // 1000 - 0, 2500 - 1000, 4000 - 2500.
    QTest::newRow("plain") << QByteArray("plain") << 1 << 3 << 4000 << QList<int>{1000, 1500, 1500};
    // The disc's length runs from its first track, not from sector 0.
    QTest::newRow("first5") << QByteArray("first5") << 5 << 7 << 2250 << QList<int>{750, 750, 750};
    // Data tracks count in the disc's length and as the last track, though they cannot be played.
    QTest::newRow("enhanced") << QByteArray("enhanced") << 1 << 3 << 3000
                              << QList<int>{900, 900, 1200};
    QTest::newRow("datafirst") << QByteArray("datafirst") << 1 << 3 << 2000
                               << QList<int>{600, 600, 800};
}

void TestAddressing::readings()
{
    QFETCH(QByteArray, name);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, discSectors);
    QFETCH(QList<int>, trackSectors);

    const Toc toc = disc(name);
    QCOMPARE(toc.firstTrack(), first);
    QCOMPARE(toc.lastTrack(), last);
    QCOMPARE(discLength(toc), msfFromSectors(discSectors));
    // The lengths are listed in track order from `first`: on first5, index 0 is track 5.
    for (int i = 0; i < trackSectors.size(); ++i)
        QCOMPARE(trackLength(toc, quint32(first + i)), msfFromSectors(trackSectors[i]));
    // Numbers the disc lacks read 0, including those that alias a track in a byte.
    for (quint32 missing : {0u, quint32(first - 1), quint32(last + 1), 100u, 256u + quint32(first)})
        QCOMPARE(trackLength(toc, missing), 0u);
}

void TestAddressing::position_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("lsn");
    QTest::addColumn<Format>("format");
    QTest::addColumn<quint32>("position");

    const QByteArray plain("plain");
    QTest::newRow("disc start") << plain << 0 << Format::Tmsf << packTmsf(1, 0, 0, 0);
    // The sector works out as 75 * 2 + 3 = 153, which is 2 seconds and 3 frames.
    QTest::newRow("into track 1") << plain << 4500 / 60 * 2 + 3 << Format::Tmsf
                                  << packTmsf(1, 0, 2, 3);
    QTest::newRow("last sector of track 1")
        << plain << 999 << Format::Tmsf << packTmsf(1, 0, 13, 24);
    QTest::newRow("first sector of track 2")
        << plain << 1000 << Format::Tmsf << packTmsf(2, 0, 0, 0);
    // Where a finished play stops: the end of the last track.
    QTest::newRow("lead-out") << plain << 4000 << Format::Tmsf << packTmsf(3, 0, 20, 0);
    QTest::newRow("first5 start") << QByteArray("first5") << 150 << Format::Tmsf
                                  << packTmsf(5, 0, 0, 0);
    // Sector 0 comes 150 sectors ahead of track 5; it reads as that track's start, never as a
    // negative offset.
    QTest::newRow("before the first track")
        << QByteArray("first5") << 0 << Format::Tmsf << packTmsf(5, 0, 0, 0);
    QTest::newRow("on a data track")
        << QByteArray("enhanced") << 1875 << Format::Tmsf << packTmsf(3, 0, 1, 0);
    // MSF counts from the lead-in, two seconds before sector 0.
    QTest::newRow("msf disc start") << plain << 0 << Format::Msf << packMsf(0, 2, 0);
    // 1000 + 150 sectors of lead-in make 1150, which is 15 * 75 + 25.
    QTest::newRow("msf track 2") << plain << 1000 << Format::Msf << packMsf(0, 15, 25);
}

void TestAddressing::position()
{
    QFETCH(QByteArray, name);
    QFETCH(int, lsn);
    QFETCH(Format, format);
    QFETCH(quint32, position);

    QCOMPARE(positionAt(disc(name), lsn, format), position);
}

void TestAddressing::target_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<Format>("format");
    QTest::addColumn<Result>("result");
    QTest::addColumn<int>("lsn");

    const QByteArray plain("plain");
    // Fixes the type of every column, since Qt Test wants exact matches. Refused rows leave lsn at
    // 0, which target() does not look at.
    const auto row = [](const char *tag, const QByteArray &name, quint32 value, Format format,
                        Result result, int lsn = 0) {
        QTest::newRow(tag) << name << value << format << result << lsn;
    };
    const Result ok = Result::Ok;
    const Result out = Result::OutOfRange;

    row("0 is the disc start", plain, 0, Format::Tmsf, ok, 0);
    row("0 on a disc from track 5", "first5", 0, Format::Tmsf, ok, 150);
    // The track is the lowest byte, so the plain number 2 equals packTmsf(2, 0, 0, 0).
    row("a track number alone", plain, 2, Format::Tmsf, ok, 1000);
    row("into a track", plain, packTmsf(2, 0, 2, 3), Format::Tmsf, ok, 1153);
    // Track 1 has 1000 sectors and 20 seconds is 1500, so the place lies in track 2; it is
    // accepted all the same.
    row("past a track's end, on the disc", plain, packTmsf(1, 0, 20, 0), Format::Tmsf, ok, 1500);
    row("last sector", plain, packTmsf(3, 0, 19, 74), Format::Tmsf, ok, 3999);
    row("at the lead-out", plain, packTmsf(3, 0, 20, 0), Format::Tmsf, out);
    row("far past the lead-out", plain, packTmsf(3, 255, 59, 74), Format::Tmsf, out);
    row("59 seconds", "long", packTmsf(1, 0, 59, 74), Format::Tmsf, ok, 4499);
    // Taken as plain arithmetic this would be sector 4500, which the disc has, so only a check of
    // the seconds field can refuse it.
    row("60 seconds", "long", packTmsf(1, 0, 60, 0), Format::Tmsf, out);
    row("75 frames", plain, packTmsf(1, 0, 0, 75), Format::Tmsf, out);
    row("no such track", plain, 4, Format::Tmsf, out);
    row("track 1 on a disc from 5", "first5", 1, Format::Tmsf, out);
    row("track 7 on a disc from 5", "first5", packTmsf(7, 0, 1, 0), Format::Tmsf, ok, 1725);
    // A place on the disc but in a data track has its own result, distinct from OutOfRange.
    row("a data track last", "enhanced", 3, Format::Tmsf, Result::DataTrack);
    row("a data track first", "datafirst", packTmsf(1, 0, 1, 0), Format::Tmsf, Result::DataTrack);
    row("msf disc start", plain, packMsf(0, 2, 0), Format::Msf, ok, 0);
    row("msf into the disc", plain, packMsf(0, 15, 25), Format::Msf, ok, 1000);
    row("msf in the lead-in", plain, packMsf(0, 1, 74), Format::Msf, out);
    // 3 * 75 + 74 - 150 = 149, one sector short of track 5.
    row("msf before a later first track", "first5", packMsf(0, 3, 74), Format::Msf, out);
    row("msf at the lead-out", plain, msfFromSectors(4000 + MsfLeadIn), Format::Msf, out);
    // Again a place the long disc has, 4500 - 150 = 4350, so the field itself must be refused.
    row("msf 60 seconds", "long", packMsf(0, 60, 0), Format::Msf, out);
    row("msf 75 frames", plain, packMsf(0, 5, 75), Format::Msf, out);
}

void TestAddressing::target()
{
    QFETCH(QByteArray, name);
    QFETCH(quint32, value);
    QFETCH(Format, format);
    QFETCH(Result, result);
    QFETCH(int, lsn);

    const Toc toc = disc(name);
    const Target target = targetOf(toc, value, format);
    QCOMPARE(target.result, result);
    if (result != Result::Ok)
        return;
    QCOMPARE(target.lsn, lsn);
    // A place named within its own track reads back as that same value.
    const int index = toc.indexOf(byteOf(value, 0));
    // Byte 0 is a track only in TMSF; in MSF it holds minutes, so the format is tested first. The
    // value 0 names no track and is skipped, as its place reads back as the first track's number.
    if (format == Format::Msf || (index >= 0 && lsn < toc.trackEnd(index)))
        QCOMPARE(positionAt(toc, lsn, format), value);
}

// A range's end is exclusive, so the last sector of a 4000-sector disc is {3999, 4000}. An empty
// Range{} means no audio is left from that sector on.
void TestAddressing::audioRange_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("from");
    QTest::addColumn<std::optional<SectorRange>>("range");

    using Range = std::optional<SectorRange>;
    const QByteArray plain("plain");
    QTest::newRow("whole disc") << plain << 0 << Range{{0, 4000}};
    QTest::newRow("mid disc") << plain << 1234 << Range{{1234, 4000}};
    QTest::newRow("last sector") << plain << 3999 << Range{{3999, 4000}};
    QTest::newRow("at the lead-out") << plain << 4000 << Range{};
    QTest::newRow("before the first track") << QByteArray("first5") << 10 << Range{{150, 2400}};
    // Play ends where the data track begins, at 1800, not at the lead-out.
    QTest::newRow("stops before data") << QByteArray("enhanced") << 0 << Range{{0, 1800}};
    QTest::newRow("last audio sector") << QByteArray("enhanced") << 1799 << Range{{1799, 1800}};
    QTest::newRow("on the last data track") << QByteArray("enhanced") << 1800 << Range{};
    // Sector 17 is inside the data track, so the start moves forward to the first audio track at
    // 600.
    QTest::newRow("skips a first data track")
        << QByteArray("datafirst") << 17 << Range{{600, 2000}};
}

void TestAddressing::audioRange()
{
    QFETCH(QByteArray, name);
    QFETCH(int, from);
    QFETCH(std::optional<SectorRange>, range);

    // The namespace is spelled out because the plain name would find this test slot instead.
    const auto found = cdaudio::audioRange(disc(name), from);
    // A failed QCOMPARE returns from the slot, so `found` is not dereferenced below when only
    // `range` has a value.
    QCOMPARE(found.has_value(), range.has_value());
    if (range) {
        QCOMPARE(found->start, range->start);
        QCOMPARE(found->end, range->end);
    }
}

// No application object is made, as nothing here needs an event loop. The moc file is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestAddressing)
#include "tst_addressing.moc"
