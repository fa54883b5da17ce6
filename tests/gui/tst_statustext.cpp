// SPDX-License-Identifier: GPL-3.0-or-later
// The texts of the status lines and of the track list.

#include "packedtime.h"
#include "statustext.h"

#include <QTest>

using cdaudio::packMsf;
using cdaudio::packTmsf;

// Compares whole strings, so a changed space, accent or colon fails a row. Times go in packed,
// through packMsf and packTmsf, as the functions under test take them; the numeric fields that are
// padded get spaces and not zeros.
class TestStatusText : public QObject
{
    Q_OBJECT
private slots:
    void format_data();
    void format();
    void lines_data();
    void lines();
    void trackListLine();
    void sensibleTracks_data();
    void sensibleTracks();
};

// The width in "%2d" is a minimum: 5 gains a space, while 100 and 255 keep their three digits.
// Each value carries both of its spellings, from which format() builds what it expects.
void TestStatusText::format_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("padded");  // "%2d"
    QTest::addColumn<QString>("plain");   // "%d"

    QTest::newRow("0") << 0 << QStringLiteral(" 0") << QStringLiteral("0");
    QTest::newRow("5") << 5 << QStringLiteral(" 5") << QStringLiteral("5");
    QTest::newRow("12") << 12 << QStringLiteral("12") << QStringLiteral("12");
    QTest::newRow("99") << 99 << QStringLiteral("99") << QStringLiteral("99");
    QTest::newRow("100") << 100 << QStringLiteral("100") << QStringLiteral("100");
    QTest::newRow("255") << 255 << QStringLiteral("255") << QStringLiteral("255");
}

// Three patterns cover a field between ASCII characters, one after a non-ASCII character, and two
// fields that take their values in order. For 5 they give "[ 5]", "n°5!" and "5: 5".
void TestStatusText::format()
{
    QFETCH(int, value);
    QFETCH(QString, padded);
    QFETCH(QString, plain);
    QCOMPARE(statustext::format("[%2d]", {value}), QLatin1Char('[') + padded + QLatin1Char(']'));
    QCOMPARE(statustext::format("n°%d!", {value}), QStringLiteral("n°") + plain + QLatin1Char('!'));
    QCOMPARE(statustext::format("%d:%2d", {value, value}), plain + QLatin1Char(':') + padded);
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

    QTest::newRow("track 12 at 3:09 of 4:30, 14 tracks, 52:03:40")
        << packMsf(52, 3, 40) << packTmsf(12, 3, 9, 0) << packMsf(4, 30, 0) << 14u
        << QStringLiteral("Durée totale du CD : 52: 3:40 - Nb de pistes : 14")
        << QStringLiteral("Piste en cours : 12") << QStringLiteral("Durée :  3: 9/ 4:30");
    // The position's 74 frames leave no trace in the text: 10:00:74 shows as "10: 0", not rounded
    // up to the next second. The count of 3 is padded in the first line, but the track number 3 in
    // the second is not.
    QTest::newRow("100 minutes or more widen the first field")
        << packMsf(100, 0, 5) << packTmsf(3, 10, 0, 74) << packMsf(12, 0, 0) << 3u
        << QStringLiteral("Durée totale du CD : 100: 0: 5 - Nb de pistes :  3")
        << QStringLiteral("Piste en cours : 3") << QStringLiteral("Durée : 10: 0/12: 0");
    // With every byte at its highest value, a byte taken as signed would show as -1, and one that
    // spilled into its neighbour would change the next field.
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
    // The same packed position feeds two lines: trackLine() shows its track number, timeLine() its
    // minutes and seconds.
    QCOMPARE(statustext::infoLine(length, trackCount), info);
    QCOMPARE(statustext::trackLine(position), track);
    QCOMPARE(statustext::timeLine(position, trackLength), time);
}

void TestStatusText::trackListLine()
{
    // The 60 frames are dropped, so 4:05:60 reads " 4: 5". The track number has no padding here,
    // unlike the minutes and seconds.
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
    // Zero is no track number: last - first + 1 would make one track of 0 to 0, yet the range must
    // count as empty.
    QTest::newRow("no disc") << 0u << 0u << 0;
    QTest::newRow("1-14") << 1u << 14u << 14;
    QTest::newRow("4-5") << 4u << 5u << 2;
    QTest::newRow("one track, 7") << 7u << 7u << 1;
    QTest::newRow("1-99") << 1u << 99u << 99;
    // A last track above 99 empties the whole range; it is not cut down to 1-99.
    QTest::newRow("1-100") << 1u << 100u << 0;
    QTest::newRow("last before first") << 5u << 4u << 0;
    // quint32(-1) is 4294967295. Counted without a check and narrowed to int, the range would come
    // to -1 instead of 0.
    QTest::newRow("negative") << 1u << quint32(-1) << 0;
}

void TestStatusText::sensibleTracks()
{
    QFETCH(quint32, first);
    QFETCH(quint32, last);
    QFETCH(int, count);
    const statustext::TrackRange range = statustext::sensibleTracks(first, last);
    QCOMPARE(range.count(), count);
    // For a refused range only the count is fixed; its first and last may hold anything.
    if (count > 0) {
        QCOMPARE(range.first, int(first));
        QCOMPARE(range.last, int(last));
    }
}

QTEST_APPLESS_MAIN(TestStatusText)
#include "tst_statustext.moc"
