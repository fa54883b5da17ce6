// SPDX-License-Identifier: GPL-3.0-or-later
// The web service's answers read into a disc's titles: the release chosen
// among several that share the disc id, the medium of a two-disc release,
// an enhanced CD with hidden audio, and answers that are not to be trusted.

#include "lookup/answer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using lookup::DiscFacts;

namespace {

// Each id serves twice: answer() uses it as the name of the recorded file, and facts() as the id
// to look for among the release's media. The two uses must stay the same string, or no medium
// would match.
constexpr char Aerial[] = "IeldkVfIh1wep_M8CMuDvA0nQ7Q-";
constexpr char Enhanced[] = "7v3LmtkMIT49mHs7LobaAwBNsck-";

// Reads a recorded answer whole. A file that cannot be opened ends the test program at once,
// because an empty body would otherwise pass for one of the bad answers tested below.
QByteArray answer(const char *discId)
{
    QFile file(QStringLiteral(TRAMELO_ANSWERS_DIR "/%1.json").arg(QLatin1String(discId)));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("no answer %s", discId);
    return file.readAll();
}

// The catalogue number and the ISRCs are left unset; a test that needs them adds them to the
// result.
DiscFacts facts(const char *discId, int tracks)
{
    DiscFacts out;
    out.discId = QLatin1String(discId);
    out.audioTracks = tracks;
    return out;
}

// The same answer with only the releases whose index is kept.
QByteArray keeping(const QByteArray &body, std::vector<int> kept)
{
    // The releases come out in the order of `kept`, not in that of the body, so {1, 0} also swaps
    // the first two. The other members of the root object stay as they were.
    QJsonObject root = QJsonDocument::fromJson(body).object();
    const QJsonArray all = root.value(QLatin1String("releases")).toArray();
    QJsonArray releases;
    for (const int index : kept)
        releases.append(all.at(index));
    root.insert(QLatin1String("releases"), releases);
    return QJsonDocument(root).toJson();
}

}  // namespace

// Feeds lookup::readAnswer() recorded or hand-written bodies together with the facts of a disc,
// and looks at its two-level result. No value at all means the body could not be read as an
// answer; a value without titles means it could, but nothing in it fits the disc. The last test
// goes one step further, with fillTitles() merging such titles into a table of contents.
class TestAnswer : public QObject
{
    Q_OBJECT
private slots:
    void choice_data();
    void choice();
    void twoDiscRelease();
    void enhancedCd();
    void noFit_data();
    void noFit();
    void untrusted_data();
    void untrusted();
    void cdTextFirst();
};

// The rows fix the order of the criteria: the catalogue number, then a track's ISRC, then the
// official status, then the earliest date. Each row names the one release id that must come out.
void TestAnswer::choice_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("catalogue");
    QTest::addColumn<QString>("isrc2");
    QTest::addColumn<QString>("release");
    const QByteArray all = answer(Aerial);
    // Listed: 2008 (barcode 5099934405627), 2007 (track 2's ISRC), 2005 (official).
    QTest::newRow("official first")
        << all << QString() << QString() << QStringLiteral("3a1e5f8c-31a3-4d2c-8f0e-a1b2c3d4e5f6");
    // The release expected is the 2008 one, neither the official one nor the earliest, so only its
    // barcode can have singled it out.
    QTest::newRow("catalogue number wins over the first listed and the official one")
        << all << QStringLiteral("5099934405627") << QString()
        << QStringLiteral("9b3d9383-3d2a-417f-bfbb-56f7c15f075b");
    // A UPC has twelve digits and the EAN form of it has a zero in front: 0094634060026 is the UPC
    // 094634060026.
    QTest::newRow("UPC barcode of the disc's EAN")
        << all << QStringLiteral("0094634060026") << QString()
        << QStringLiteral("3a1e5f8c-31a3-4d2c-8f0e-a1b2c3d4e5f6");
    // The ISRC points to the 2007 release, although the 2005 one is both official and older.
    QTest::newRow("ISRC wins over official")
        << all << QString() << QStringLiteral("GBAYE0500522")
        << QStringLiteral("f205627f-b70a-409d-adbe-66289b614e80");
    QTest::newRow("catalogue number wins over ISRC")
        << all << QStringLiteral("5099934405627") << QStringLiteral("GBAYE0500522")
        << QStringLiteral("9b3d9383-3d2a-417f-bfbb-56f7c15f075b");
    // Without index 2, the official release, the date is left to decide between 2008 and 2007.
    QTest::newRow("earliest date, whatever the order")
        << keeping(all, {0, 1}) << QString() << QString()
        << QStringLiteral("f205627f-b70a-409d-adbe-66289b614e80");
    // With the same two releases swapped, the result must not move: the place in the list does not
    // count.
    QTest::newRow("earliest date, the other order")
        << keeping(all, {1, 0}) << QString() << QString()
        << QStringLiteral("f205627f-b70a-409d-adbe-66289b614e80");
}

void TestAnswer::choice()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, catalogue);
    QFETCH(QString, isrc2);
    QFETCH(QString, release);
    DiscFacts disc = facts(Aerial, 9);
    disc.catalogue = catalogue;
    // The key is the track number. A row without an ISRC leaves the map empty rather than holding
    // an empty string for track 2.
    if (!isrc2.isEmpty())
        disc.isrcs.emplace(2, isrc2);
    const auto read = lookup::readAnswer(body, disc);
    // Both levels are checked before use: QVERIFY leaves the function when it fails, so the last
    // line never reads through an empty value.
    QVERIFY(read);
    QVERIFY(read->titles);
    QCOMPARE(read->titles->releaseId, release);
}

void TestAnswer::twoDiscRelease()
{
    // The disc is the release's second medium: its nine tracks, the album's title.
    const auto read = lookup::readAnswer(keeping(answer(Aerial), {1}), facts(Aerial, 9));
    QVERIFY(read && read->titles);
    const lookup::DiscTitles &titles = *read->titles;
    QCOMPARE(titles.discNumber, 2);
    QCOMPARE(titles.discCount, 2);
    QCOMPARE(titles.album.title, QStringLiteral("Aerial"));
    QCOMPARE(titles.album.performer, QStringLiteral("Kate Bush"));
    // Tracks are keyed by their number on this medium, from 1 to 9, and do not continue the count
    // of the first disc.
    QCOMPARE(titles.tracks.size(), 9u);
    QCOMPARE(titles.tracks.at(1).title, QStringLiteral("Prelude"));
    QCOMPARE(titles.tracks.at(9).title, QStringLiteral("Aerial"));
    QCOMPARE(titles.tracks.at(9).performer, QStringLiteral("Kate Bush"));
    QVERIFY(titles.frontCover);
}

void TestAnswer::enhancedCd()
{
    // Eight audio tracks; the hidden track and the data track are not the disc's tracks.
    const auto read = lookup::readAnswer(answer(Enhanced), facts(Enhanced, 8));
    QVERIFY(read && read->titles);
    QCOMPARE(read->titles->tracks.size(), 8u);
    QCOMPARE(read->titles->tracks.at(1).title, QStringLiteral("Titre 1"));
    QCOMPARE(read->titles->tracks.at(8).title, QStringLiteral("Titre 8"));
    // Track 9 would be the data track: eight audio tracks come before it on this disc.
    QVERIFY(!read->titles->tracks.contains(9));
    QCOMPARE(read->titles->discCount, 1);
}

// These bodies are well formed, yet none gives titles. The first two rows differ from a good
// lookup in one fact each, the track count or the disc id, so both have to match.
void TestAnswer::noFit_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("discId");
    QTest::addColumn<int>("tracks");
    QTest::newRow("another track count") << answer(Aerial) << QString::fromLatin1(Aerial) << 7;
    QTest::newRow("no medium lists this id") << answer(Aerial) << QStringLiteral("x") << 9;
    QTest::newRow("no releases") << QByteArray(R"({"id":"x","releases":[]})") << QString() << 9;
    // The web service's CD stub, which cdstubs=no keeps away.
    QTest::newRow("CD stub") << QByteArray(
        R"({"id":"x","title":"T","artist":"A","track-count":1,"tracks":[{"title":"t"}]})")
                             << QStringLiteral("x") << 1;
}

void TestAnswer::noFit()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, discId);
    QFETCH(int, tracks);
    DiscFacts disc;
    disc.discId = discId;
    disc.audioTracks = tracks;
    const auto read = lookup::readAnswer(body, disc);
    // Having no titles is a valid outcome here and must stay distinct from an unreadable body, for
    // which readAnswer() returns nothing.
    QVERIFY(read);  // an answer, to be kept
    QVERIFY(!read->titles);
}

void TestAnswer::untrusted_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("answer");  // reads as an answer at all
    QTest::addColumn<QString>("title1");
    QTest::newRow("empty") << QByteArray() << false << QString();
    QTest::newRow("malformed") << QByteArray(R"({"releases":[)") << false << QString();
    QTest::newRow("not an object") << QByteArray("[1,2]") << false << QString();
    // The type of "releases" matters when it is present: an object in its place spoils the answer,
    // whereas the CD stub of noFit_data(), which has no such member, still reads as one.
    QTest::newRow("releases not a list") << QByteArray(R"({"releases":{}})") << false << QString();
    QTest::newRow("over 2 MB") << QByteArray(lookup::MaxAnswerBytes + 1, ' ') << false << QString();
    // Texts that are not fit to show are left out, the rest is kept.
    const auto withTitle = [](const QString &title) {
        // Qt's JSON objects and arrays hand out copies, so the way down to releases[1], media[1],
        // tracks[0] is unpacked level by level and must be put back from the inside out. A level
        // not written back would silently lose the new title.
        QJsonObject root = QJsonDocument::fromJson(answer(Aerial)).object();
        QJsonArray releases = root.value(QLatin1String("releases")).toArray();
        QJsonObject release = releases.at(1).toObject();
        QJsonArray media = release.value(QLatin1String("media")).toArray();
        QJsonObject medium = media.at(1).toObject();
        QJsonArray tracks = medium.value(QLatin1String("tracks")).toArray();
        QJsonObject track = tracks.at(0).toObject();
        track.insert(QLatin1String("title"), title);
        QJsonObject recording = track.value(QLatin1String("recording")).toObject();
        // The title stands both in the track and in its recording. Both are replaced, or the good
        // one left behind could be used in place of the bad.
        recording.insert(QLatin1String("title"), title);
        track.insert(QLatin1String("recording"), recording);
        tracks.replace(0, track);
        medium.insert(QLatin1String("tracks"), tracks);
        media.replace(1, medium);
        release.insert(QLatin1String("media"), media);
        // Only the changed release is kept, so the choice between releases cannot fall on an
        // untouched one.
        root.insert(QLatin1String("releases"), QJsonArray{release});
        return QJsonDocument(root).toJson();
    };
    QTest::newRow("control character")
        << withTitle(QStringLiteral("a\x1b[2Jb")) << true << QString();
    QTest::newRow("too long") << withTitle(QString(2000, QLatin1Char('x'))) << true << QString();
    // U+D800 is the first half of a surrogate pair and stands for no character without the second.
    QTest::newRow("lone surrogate") << withTitle(QString(QChar(0xd800))) << true << QString();
    // Guards against too strict a filter: accents and guillemets lie outside ASCII but are fit to
    // show.
    QTest::newRow("accents kept") << withTitle(QStringLiteral("Été « indien »")) << true
                                  << QStringLiteral("Été « indien »");
}

void TestAnswer::untrusted()
{
    QFETCH(QByteArray, body);
    // This local bool hides the function answer() for the rest of the test.
    QFETCH(bool, answer);
    QFETCH(QString, title1);
    const auto read = lookup::readAnswer(body, facts(Aerial, 9));
    QCOMPARE(read.has_value(), answer);
    if (!read || !read->titles)
        return;
    const auto &tracks = read->titles->tracks;
    // A refused title may leave track 1 out altogether or keep it with an empty title; both count
    // as the same.
    QCOMPARE(tracks.contains(1) ? tracks.at(1).title : QString(), title1);
    // The next track's title must survive, which shows that one bad text does not cost the others.
    QCOMPARE(tracks.at(2).title, QStringLiteral("Prologue"));
}

// The disc's own text wins field by field, not track by track: track 2 keeps its performer from
// the disc and still gets the missing title from the lookup.
void TestAnswer::cdTextFirst()
{
    // Each track is given as number, audio or not, and first sector; 60000 is the lead-out. Track
    // 3 is data.
    cdaudio::Toc toc({{1, true, 0}, {2, true, 6464}, {3, false, 40000}}, 60000);
    toc.album.title = QStringLiteral("Du disque");
    toc.tracks[1].text.performer = QStringLiteral("Interprète du disque");
    lookup::DiscTitles titles;
    titles.album = {QStringLiteral("Aerial"), QStringLiteral("Kate Bush"), {}, {}};
    // These keys are track numbers, while toc.tracks is indexed from 0: titles.tracks[1] ends up
    // in toc.tracks[0].
    titles.tracks[1] = {QStringLiteral("Prelude"), QStringLiteral("Kate Bush"), {}, {}};
    titles.tracks[2] = {QStringLiteral("Prologue"), QStringLiteral("Kate Bush"), {}, {}};
    titles.tracks[3] = {QStringLiteral("Données"), {}, {}, {}};
    lookup::fillTitles(toc, titles);
    QCOMPARE(toc.album.title, QStringLiteral("Du disque"));
    QCOMPARE(toc.album.performer, QStringLiteral("Kate Bush"));
    QCOMPARE(toc.tracks[0].text.title, QStringLiteral("Prelude"));
    QCOMPARE(toc.tracks[1].text.title, QStringLiteral("Prologue"));
    QCOMPARE(toc.tracks[1].text.performer, QStringLiteral("Interprète du disque"));
    // The data track gets no text, even though the titles hold an entry under its number.
    QVERIFY(toc.tracks[2].text.isEmpty());
}

QTEST_APPLESS_MAIN(TestAnswer)
#include "tst_answer.moc"
