// SPDX-License-Identifier: GPL-3.0-or-later
// The MusicBrainz disc id of real discs' tables of contents, as other
// projects' tests give them with the id they expect, and each one checked
// against libdiscid's own computation of the same table.

#include "lookup/discid.h"

#include <discid/discid.h>

#include <QTest>

using cdaudio::Toc;
using cdaudio::TrackInfo;

Q_DECLARE_METATYPE(cdaudio::Toc)

namespace {

// A table from absolute offsets (LSN + 150), as the projects write them;
// `data` names data tracks, which come after the audio ones or first.
Toc tableOf(int first, std::vector<int> offsets, int leadout, std::vector<int> data = {})
{
    std::vector<TrackInfo> tracks;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const int number = first + int(i);
        const bool audio = std::find(data.begin(), data.end(), number) == data.end();
        tracks.emplace_back(number, audio, offsets[i] - 150);
    }
    return Toc(std::move(tracks), leadout - 150);
}

QString libdiscidId(const lookup::MusicBrainzToc &toc)
{
    // libdiscid's array: the lead-out, then the offset of track n at n.
    std::vector<int> offsets(100, 0);
    offsets[0] = toc.leadout;
    for (std::size_t i = 0; i < toc.offsets.size(); ++i)
        offsets[std::size_t(toc.first) + i] = toc.offsets[i];
    std::unique_ptr<DiscId, void (*)(DiscId *)> disc(discid_new(), discid_free);
    if (!discid_put(disc.get(), toc.first, toc.last, offsets.data()))
        return {};
    return QString::fromLatin1(discid_get_id(disc.get()));
}

}  // namespace

class TestDiscId : public QObject
{
    Q_OBJECT
private slots:
    void realDiscs_data();
    void realDiscs();
    void tocParameter();
    void noAudio();
};

void TestDiscId::realDiscs_data()
{
    QTest::addColumn<Toc>("toc");
    QTest::addColumn<QString>("expected");
    // libdiscid's test/test_put.c.
    QTest::newRow("libdiscid 22 tracks") << tableOf(
        1, {150,    9700,   25887,  39297,  53795,  63735,  77517,  94877,  107270, 123552, 135522,
            148422, 161197, 174790, 192022, 205545, 218010, 228700, 239590, 255470, 266932, 288750},
        303602) << QStringLiteral("xUp1F2NkfP8s8jaeFn_Av3jNEI4-");
    // musicbrainz-server's LookupDiscID test: the second disc of a two-disc release.
    QTest::newRow("musicbrainz-server Aerial disc 2")
        << tableOf(1, {150, 6614, 32287, 54041, 61236, 88129, 92729, 115276, 153877}, 189343)
        << QStringLiteral("IeldkVfIh1wep_M8CMuDvA0nQ7Q-");
    // Picard's media_pregap.json: an enhanced CD with audio hidden before
    // track 1; its data track starts 11 400 sectors after the audio's end.
    QTest::newRow("Picard enhanced CD, hidden track")
        << tableOf(1, {6824, 18966, 37134, 52930, 69024, 80329, 98814, 117353, 134481 + 11400},
                   160000, {9})
        << QStringLiteral("7v3LmtkMIT49mHs7LobaAwBNsck-");
    // eAlvaBrainz's recorded release: sixteen tracks.
    QTest::newRow("eAlvaBrainz 16 tracks")
        << tableOf(1,
                   {150, 21575, 39942, 58565, 81955, 101570, 119870, 140530, 159690, 182100, 201092,
                    219107, 240642, 261172, 277040, 297177},
                   314420)
        << QStringLiteral("xPsTmtG8PyTHkEF7luY2VrZw.9E-");
    // MediaPortal's recorded disc: track 1 after a short gap.
    QTest::newRow("MediaPortal, track 1 at 197") << tableOf(
        1, {197, 19430, 51860, 65960, 87067, 106445, 124757, 147382, 176332, 207470}, 230747)
                                                 << QStringLiteral("1H8ozo72BOtL._vrJwfqzeU6zqk-");
    // ARver's tests: three tracks.
    QTest::newRow("ARver 3 tracks") << tableOf(1, {150, 75408, 130223}, 336103)
                                    << QStringLiteral("dUmct3Sk4dAt1a98qUKYKC0ZjYU-");
    // A data track first (mixed mode) stays in the id, as libdiscid keeps it.
    QTest::newRow("data track first")
        << tableOf(1, {150, 20000, 40000, 60000}, 80000, {1}) << QString();
    // A disc whose first track is not 1 (a second session, a disc cut short).
    QTest::newRow("first track 3") << tableOf(3, {150, 15000, 30000}, 45000) << QString();
}

void TestDiscId::realDiscs()
{
    QFETCH(Toc, toc);
    QFETCH(QString, expected);
    const auto mb = lookup::musicBrainzToc(toc);
    QVERIFY(mb);
    const QString id = lookup::discId(*mb);
    QCOMPARE(id, libdiscidId(*mb));
    if (!expected.isEmpty())
        QCOMPARE(id, expected);
}

void TestDiscId::tocParameter()
{
    const auto mb = lookup::musicBrainzToc(tableOf(
        1, {150, 6614, 32287, 54041, 61236, 88129, 92729, 115276, 153877, 200743}, 260000, {10}));
    QVERIFY(mb);
    QCOMPARE(lookup::tocParameter(*mb),
             QStringLiteral("1 9 189343 150 6614 32287 54041 61236 88129 92729 115276 153877"));
}

void TestDiscId::noAudio()
{
    QVERIFY(!lookup::musicBrainzToc(tableOf(1, {150}, 30000, {1})));
    QVERIFY(!lookup::musicBrainzToc(Toc()));
}

QTEST_APPLESS_MAIN(TestDiscId)
#include "tst_discid.moc"
