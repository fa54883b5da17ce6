// SPDX-License-Identifier: GPL-3.0-or-later
// The ring between the drive thread and the sound output, driven by scripts
// of writes, reads, clears, growths and writes made in two steps (reserved
// under the owner's lock, filled without it, committed). Writes offer the next letters of one
// running alphabet, so a read shows both how much came out and in what order.

#include "cdaudio/ringbuffer.h"

#include <QTest>

#include <algorithm>
#include <string>

using cdaudio::RingBuffer;

class TestRingBuffer : public QObject
{
    Q_OBJECT
private slots:
    void script_data();
    void script();
};

void TestRingBuffer::script_data()
{
    // "wN" offers N bytes and answers how many went in; "rN" asks for N and
    // answers the bytes it got ("-" for none); "c" clears and "gN" grows the
    // capacity to N, and neither answers; "pN" reserves N bytes and fills
    // them, answering how many it got, and "k" commits them, answering 1 if
    // they were kept and 0 if a clear dropped them.
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QString>("operations");
    QTest::addColumn<QString>("answers");

    QTest::newRow("in and out") << 8 << "w3 r3"
                                << "3 abc";
    QTest::newRow("partial reads") << 8 << "w5 r2 r2 r2"
                                   << "5 ab cd e";
    QTest::newRow("zero-byte read") << 8 << "w3 r0 r3"
                                    << "3 - abc";
    QTest::newRow("empty from the start") << 4 << "r4"
                                          << "-";
    QTest::newRow("emptied") << 4 << "w2 r2 r1"
                             << "2 ab -";
    QTest::newRow("full cuts a write") << 4 << "w6 r6"
                                       << "4 abcd";
    QTest::newRow("full takes nothing") << 4 << "w4 w1 r4 w1 r1"
                                        << "4 0 abcd 1 e";
    QTest::newRow("fills to the very end") << 4 << "w4 r4 w4 r4"
                                           << "4 abcd 4 efgh";
    QTest::newRow("write wraps") << 8 << "w6 r4 w5 r7"
                                 << "6 abcd 5 efghijk";
    QTest::newRow("read wraps") << 8 << "w8 r6 w4 r6"
                                << "8 abcdef 4 ghijkl";
    QTest::newRow("full across the end") << 8 << "w6 r5 w7 w1 r8"
                                         << "6 abcde 7 0 fghijklm";
    QTest::newRow("many laps") << 5 << "w3 r2 w3 r3 w3 r4 w4 r5"
                               << "3 ab 3 cde 3 fghi 4 jklm";
    QTest::newRow("clear drops the rest") << 8 << "w5 r2 c r8 w3 r8"
                                          << "5 ab - 3 fgh";
    // After a clear in mid-ring the whole capacity is there again, in order.
    QTest::newRow("clear gives all the room") << 4 << "w3 r1 c w4 w1 r4"
                                              << "3 a 4 0 defg";
    // A slow drive's read-ahead grows while the output is reading from it.
    QTest::newRow("grow keeps wrapped bytes in order") << 4 << "w4 r2 w2 g8 w4 r8"
                                                       << "4 ab 2 4 cdefghij";
    QTest::newRow("grow never shrinks") << 8 << "w3 g4 w6 r9"
                                        << "3 5 abcdefgh";
    QTest::newRow("reserved bytes show once committed") << 8 << "p5 r8 k r8"
                                                        << "5 - 1 abcde";
    QTest::newRow("reservation wraps") << 8 << "w6 r4 p5 k r7"
                                       << "6 abcd 5 1 efghijk";
    QTest::newRow("reservation cut to the room") << 4 << "w3 p4 k r4"
                                                 << "3 1 1 abcd";
    QTest::newRow("reader reads on while reserved") << 8 << "w3 p3 r2 k r8"
                                                    << "3 3 ab 1 cdef";
    QTest::newRow("clear drops a reservation") << 8 << "w2 p3 c k r8 w2 r2"
                                               << "2 3 0 - 2 fg";
}

void TestRingBuffer::script()
{
    QFETCH(int, capacity);
    QFETCH(QString, operations);
    QFETCH(QString, answers);

    RingBuffer ring{std::size_t(capacity)};
    std::size_t size = std::size_t(capacity);
    std::size_t held = 0;
    char next = 'a';
    RingBuffer::Reservation reserved;
    QStringList got;
    for (const QString &op : operations.split(QLatin1Char(' '))) {
        const std::size_t n = op.mid(1).toUInt();
        if (op.startsWith(QLatin1Char('w'))) {
            std::string offered;
            for (std::size_t i = 0; i < n; ++i)
                offered += char(next + char(i));
            const std::size_t written = ring.write(offered.data(), n);
            next = char(next + char(written));
            held += written;
            got << QString::number(written);
        } else if (op.startsWith(QLatin1Char('r'))) {
            // Guard bytes on both sides: a read writes where it says and no further.
            std::string out(n + 2, '#');
            const std::size_t read = ring.read(out.data() + 1, n);
            QCOMPARE(out.front(), '#');
            QCOMPARE(out.substr(read + 1), std::string(n + 1 - read, '#'));
            held -= read;
            got << (read ? QString::fromLatin1(out.data() + 1, qsizetype(read))
                         : QStringLiteral("-"));
        } else if (op.startsWith(QLatin1Char('p'))) {
            reserved = ring.reserve(n);
            std::string offered;
            for (std::size_t i = 0; i < reserved.bytes(); ++i)
                offered += char(next + char(i));
            reserved.fill(offered.data());
            next = char(next + char(reserved.bytes()));
            got << QString::number(reserved.bytes());
        } else if (op == QLatin1String("k")) {
            const bool kept = ring.commit(reserved);
            held += kept ? reserved.bytes() : 0;
            got << QString::number(int(kept));
        } else if (op.startsWith(QLatin1Char('g'))) {
            ring.grow(RingBuffer::block(n), n);
            size = std::max(size, n);
        } else {
            ring.clear();
            held = 0;
        }
        QCOMPARE(ring.size(), held);
        QCOMPARE(ring.capacity(), size);
        QCOMPARE(ring.room(), size - held);
        QCOMPARE(ring.isEmpty(), held == 0);
    }
    QCOMPARE(got.join(QLatin1Char(' ')), answers);
}

QTEST_APPLESS_MAIN(TestRingBuffer)
#include "tst_ringbuffer.moc"
