// SPDX-License-Identifier: GPL-3.0-or-later
// The texts of the status lines and of the track list, and the readings
// they are made of.

#include "cdaudio/packedtime.h"
#include "statustext/statustext.h"

#include <QTest>

#include <stdexcept>

using cdaudio::packMsf;
using cdaudio::packTmsf;

namespace {

// Readings as a test sets them; it notes which it was asked for, in order,
// and can fail one of them as a device that is not open does.
struct FakePlayer
{
    // These defaults are an empty disc: trackCount() gives 0 - 1 + 1, which wraps round to 0 in
    // unsigned arithmetic.
    quint32 first = 1;
    quint32 last = 0;
    quint32 length_ = 0;
    quint32 position_ = 0;
    // The exact name of the reading to refuse, such as "last" or "length 2". Empty, it matches
    // none, since each reading has a name.
    QString failing;
    QStringList asked;

    quint32 read(const QString &what, quint32 value)
    {
        // Noted before the refusal, so a reading that throws is still the last entry of `asked`.
        asked << what;
        if (what == failing)
            throw std::runtime_error("refused");
        return value;
    }
    quint32 firstTrack() { return read(QStringLiteral("first"), first); }
    quint32 lastTrack() { return read(QStringLiteral("last"), last); }
    quint32 length() { return read(QStringLiteral("length"), length_); }
    quint32 position() { return read(QStringLiteral("position"), position_); }
    // Uses the fields and not firstTrack() and lastTrack(), which would add "first" and "last" to
    // `asked`.
    quint32 trackCount() { return read(QStringLiteral("count"), last - first + 1); }
    // Track n lasts n minutes and 2n seconds.
    quint32 trackLength(quint32 track)
    {
        // The track number is part of the name, which tells these readings from the disc's
        // "length" and lets a test refuse a single track. Track 12 lasts 12:24.
        return read(QStringLiteral("length %1").arg(track), packMsf(int(track), int(2 * track), 0));
    }
};

// Makes the expected lists. The items go through fromUtf8() because they hold accented letters.
QStringList texts(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

}  // namespace

// QTest runs each slot once for every row its `_data` slot adds. The first slots give packed
// values straight to the text functions; the last two go through FakePlayer, and so also check
// which readings are made and in what order.
class TestStatusText : public QObject
{
    Q_OBJECT
private slots:
    void fields_data();
    void fields();
    void lines_data();
    void lines();
    void trackListLine();
    void sensibleTracks_data();
    void sensibleTracks();
    void statusLinesFromReadings();
    void trackListFromReadings_data();
    void trackListFromReadings();
};

void TestStatusText::fields_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("padded");  // "%2d"
    QTest::addColumn<QString>("plain");   // "%d"

    // The rows go round the padding's edge: one digit gains a space, two fill the field, three
    // widen it without being cut.
    QTest::newRow("0") << 0 << QStringLiteral(" 0") << QStringLiteral("0");
    QTest::newRow("5") << 5 << QStringLiteral(" 5") << QStringLiteral("5");
    QTest::newRow("12") << 12 << QStringLiteral("12") << QStringLiteral("12");
    QTest::newRow("99") << 99 << QStringLiteral("99") << QStringLiteral("99");
    QTest::newRow("100") << 100 << QStringLiteral("100") << QStringLiteral("100");
    QTest::newRow("255") << 255 << QStringLiteral("255") << QStringLiteral("255");
}

void TestStatusText::fields()
{
    // The track number is plain, the minutes and seconds padded.
    QFETCH(int, value);
    QFETCH(QString, padded);
    QFETCH(QString, plain);
    // One value serves as track, minutes and seconds: 5 must give "Piste n°5 - durée :  5: 5".
    QCOMPARE(statustext::trackListLine(value, packMsf(value, value, 0)),
             QStringLiteral("Piste n°") + plain + QStringLiteral(" - durée : ") + padded
                 + QLatin1Char(':') + padded);
}

void TestStatusText::lines_data()
{
    QTest::addColumn<quint32>("length");
    QTest::addColumn<quint32>("position");
    QTest::addColumn<quint32>("trackLength");
    QTest::addColumn<quint32>("trackCount");
    QTest::addColumn<QString>("info");
    QTest::addColumn<QString>("track");
    QTest::addColumn<QString>("time");

    // The position packs track, minutes, seconds and frames: 12, 3, 9, 0 gives track 12 and the
    // time 3: 9. The total length shows its frames, the time line does not.
    QTest::newRow("track 12 at 3:09 of 4:30, 14 tracks, 52:03:40")
        << packMsf(52, 3, 40) << packTmsf(12, 3, 9, 0) << packMsf(4, 30, 0) << 14u
        << QStringLiteral("Durée totale du CD : 52: 3:40 - Nb de pistes : 14")
        << QStringLiteral("Piste en cours : 12") << QStringLiteral("Durée :  3: 9/ 4:30");
    // The position's 74 frames must appear nowhere in the texts. The track count is padded, the
    // current track is not.
    QTest::newRow("100 minutes or more widen the first field")
        << packMsf(100, 0, 5) << packTmsf(3, 10, 0, 74) << packMsf(12, 0, 0) << 3u
        << QStringLiteral("Durée totale du CD : 100: 0: 5 - Nb de pistes :  3")
        << QStringLiteral("Piste en cours : 3") << QStringLiteral("Durée : 10: 0/12: 0");
    // A field taken as a signed byte would show -1 here.
    QTest::newRow("bytes read as 0 to 255")
        << packMsf(255, 255, 255) << packTmsf(255, 255, 255, 255) << packMsf(255, 255, 0) << 0u
        << QStringLiteral("Durée totale du CD : 255:255:255 - Nb de pistes :  0")
        << QStringLiteral("Piste en cours : 255") << QStringLiteral("Durée : 255:255/255:255");
}

void TestStatusText::lines()
{
    QFETCH(quint32, length);
    QFETCH(quint32, position);
    QFETCH(quint32, trackLength);
    QFETCH(quint32, trackCount);
    QFETCH(QString, info);
    QFETCH(QString, track);
    QFETCH(QString, time);
    QCOMPARE(statustext::infoLine(length, trackCount), info);
    QCOMPARE(statustext::trackLine(position), track);
    QCOMPARE(statustext::timeLine(position, trackLength), time);
}

void TestStatusText::trackListLine()
{
    // The 60 frames are dropped, not rounded up to another second.
    QCOMPARE(statustext::trackListLine(3, packMsf(4, 5, 60)),
             QStringLiteral("Piste n°3 - durée :  4: 5"));
    QCOMPARE(statustext::trackListLine(14, packMsf(12, 34, 0)),
             QStringLiteral("Piste n°14 - durée : 12:34"));
}

void TestStatusText::sensibleTracks_data()
{
    QTest::addColumn<quint32>("first");
    QTest::addColumn<quint32>("last");
    QTest::addColumn<int>("count");
    // Last minus first plus one would make this one track, so the zeros have to be refused on
    // their own.
    QTest::newRow("no disc") << 0u << 0u << 0;
    QTest::newRow("1-14") << 1u << 14u << 14;
    QTest::newRow("4-5") << 4u << 5u << 2;
    QTest::newRow("one track, 7") << 7u << 7u << 1;
    QTest::newRow("1-99") << 1u << 99u << 99;
    // One track beyond the highest accepted number empties the whole range; it is not cut down to
    // 1-99.
    QTest::newRow("1-100") << 1u << 100u << 0;
    QTest::newRow("last before first") << 5u << 4u << 0;
    // As unsigned, -1 is 4294967295, far above the limit.
    QTest::newRow("negative") << 1u << quint32(-1) << 0;
}

void TestStatusText::sensibleTracks()
{
    QFETCH(quint32, first);
    QFETCH(quint32, last);
    QFETCH(int, count);
    const statustext::TrackRange range = statustext::sensibleTracks(first, last);
    QCOMPARE(range.count(), count);
    // For an empty range only the count is checked here; the "no disc" row of
    // trackListFromReadings_data() expects its ends to be 1 and 0.
    if (count > 0) {
        QCOMPARE(range.first, int(first));
        QCOMPARE(range.last, int(last));
    }
}

void TestStatusText::statusLinesFromReadings()
{
    FakePlayer player;
    player.first = 1;
    player.last = 14;
    player.length_ = packMsf(52, 3, 40);
    player.position_ = packTmsf(12, 3, 9, 0);
    const statustext::StatusLines lines = statustext::statusLines(player);
    QCOMPARE(lines.info, QStringLiteral("Durée totale du CD : 52: 3:40 - Nb de pistes : 14"));
    QCOMPARE(lines.track, QStringLiteral("Piste en cours : 12"));
    // The length is that of the position's track, byte 0 alone.
    QCOMPARE(lines.time, QStringLiteral("Durée :  3: 9/12:24"));
    // The whole list is compared, so a reading made twice, added or moved fails the test even when
    // the texts are right.
    QCOMPARE(player.asked, texts({"length", "position", "length 12", "count"}));
}

void TestStatusText::trackListFromReadings_data()
{
    QTest::addColumn<quint32>("first");
    QTest::addColumn<quint32>("last");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("asked");

    // "begin 1-3" is not a reading: the test's own callback notes it, which shows that the list is
    // begun after both ends are known and before any length is read.
    QTest::newRow("tracks 1 to 3")
        << 1u << 3u << QString()
        << texts({"1 Piste n°1 - durée :  1: 2", "2 Piste n°2 - durée :  2: 4",
                  "3 Piste n°3 - durée :  3: 6"})
        << texts({"first", "last", "begin 1-3", "length 1", "length 2", "length 3"});
    // Lines keep the disc's own track numbers; they are not counted again from 1.
    QTest::newRow("a disc from track 5")
        << 5u << 6u << QString()
        << texts({"5 Piste n°5 - durée :  5:10", "6 Piste n°6 - durée :  6:12"})
        << texts({"first", "last", "begin 5-6", "length 5", "length 6"});
    // A refused reading still empties the list, and reads no lengths.
    QTest::newRow("no disc") << 0u << 0u << QString() << QStringList()
                             << texts({"first", "last", "begin 1-0"});
    // The exception comes before the "begin" entry, so whoever shows the list has not yet been
    // told to clear it.
    QTest::newRow("a failing count leaves the list as it was")
        << 1u << 3u << QStringLiteral("last") << QStringList() << texts({"first", "last"});
    QTest::newRow("a failing length keeps the lines before it")
        << 1u << 3u << QStringLiteral("length 2") << texts({"1 Piste n°1 - durée :  1: 2"})
        << texts({"first", "last", "begin 1-3", "length 1", "length 2"});
}

void TestStatusText::trackListFromReadings()
{
    QFETCH(quint32, first);
    QFETCH(quint32, last);
    QFETCH(QString, failing);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, asked);

    FakePlayer player;
    player.first = first;
    player.last = last;
    player.failing = failing;
    QStringList got;
    try {
        statustext::trackList(
            player,
            [&](const statustext::TrackRange &tracks) {
                // Put among the readings in `asked`, so that one comparison checks the order of
                // both.
                player.asked << QStringLiteral("begin %1-%2").arg(tracks.first).arg(tracks.last);
            },
            [&](int track, const QString &line) { got << QString::number(track) + u' ' + line; });
        // Reached only when nothing was thrown, so a row that names a failing reading must not get
        // here: the exception has to come out of trackList() and not be swallowed.
        QVERIFY(failing.isEmpty());
    } catch (const std::runtime_error &) {
        QVERIFY(!failing.isEmpty());
    }
    // Compared after a failure too, since what was read and listed before the exception is part of
    // what the rows expect.
    QCOMPARE(got, lines);
    QCOMPARE(player.asked, asked);
}

// No application object is created, so these tests must not come to need an event loop or a
// window.
QTEST_APPLESS_MAIN(TestStatusText)
#include "tst_statustext.moc"
