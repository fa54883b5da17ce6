/*
 * Each line function picks bytes out of packed readings and passes them in placeholder order to
 * format, which collects UTF-8 bytes and decodes them only once complete, so accented letters
 * copied bytewise stay whole.
 */
#include "statustext.h"

#include <QByteArray>

namespace statustext {

namespace {

int byteOf(quint32 value, int index)
{
    // For 0x00032D02, indexes 0, 1 and 2 give 2, 45 and 3.
    return int((value >> (8 * index)) & 0xff);
}

}  // namespace

QString format(const char *format, std::initializer_list<int> values)
{
    QByteArray out;
    const int *value = values.begin();
    for (const char *p = format; *p; ++p) {
        int width = 0;
        if (p[0] == '%' && p[1] == 'd') {
            p += 1;
        } else if (p[0] == '%' && p[1] == '2' && p[2] == 'd') {
            width = 2;
            p += 2;
        } else {
            out += *p;
            continue;
        }
        Q_ASSERT(value != values.end());
        // Q_ASSERT is compiled out of release builds; there this test stops a surplus placeholder
        // from reading past the list, and it prints nothing.
        if (value == values.end())
            continue;
        const QByteArray digits = QByteArray::number(*value++);
        if (digits.size() < width)
            out += QByteArray(width - digits.size(), ' ');
        out += digits;
    }
    return QString::fromUtf8(out);
}

QString infoLine(quint32 length, quint32 trackCount)
{
    return format("Durée totale du CD : %2d:%2d:%2d - Nb de pistes : %2d",
                  {byteOf(length, 0), byteOf(length, 1), byteOf(length, 2), int(trackCount)});
}

QString trackLine(quint32 position)
{
    return format("Piste en cours : %d", {byteOf(position, 0)});
}

QString timeLine(quint32 position, quint32 trackLength)
{
    // The position holds its track in byte 0, so minutes start at byte 1; the length has them in
    // byte 0.
    return format("Durée : %2d:%2d/%2d:%2d", {byteOf(position, 1), byteOf(position, 2),
                                              byteOf(trackLength, 0), byteOf(trackLength, 1)});
}

QString trackListLine(int track, quint32 trackLength)
{
    return format("Piste n°%d - durée : %2d:%2d",
                  {track, byteOf(trackLength, 0), byteOf(trackLength, 1)});
}

TrackRange sensibleTracks(quint32 firstReading, quint32 lastReading)
{
    // A first above 99 needs no test of its own: 120 with last 99 fails the final comparison.
    if (firstReading < 1 || lastReading > 99 || lastReading < firstReading)
        return {};
    return {int(firstReading), int(lastReading)};
}

}  // namespace statustext
