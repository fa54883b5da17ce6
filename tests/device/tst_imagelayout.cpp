// SPDX-License-Identifier: GPL-3.0-or-later
// The two checks between the image helper and the player: the description
// it sends is read strictly, and the table of contents it describes must be
// one a disc can have before anything is shown.

#include "cdaudio/imagelayout.h"

#include <QTest>

#include <functional>

using namespace cdaudio::image;

// QTest can carry a type of one's own in a table column, and QFETCH can take it out again, only
// once the type is known to Qt's meta-type system.
Q_DECLARE_METATYPE(cdaudio::image::GateError)

namespace {

// Three audio tracks in one file of 525 sectors, as short3 is.
Layout short3()
{
    Layout layout;
    layout.files = {{"short3.bin"}};
    // Number, audio or data, first sector. A track runs up to the next start, the last one to the
    // lead-out: 150, 225 and 150 sectors.
    layout.tracks = {{1, true, 0}, {2, true, 150}, {3, true, 375}};
    // One extent serves all three tracks: from sector 0, 525 sectors out of file 0 from byte 0,
    // 2352 bytes each, with no silent tail.
    layout.extents = {{0, 525, 0, 0, 2352, true, false, 0}};
    layout.leadout = 525;
    return layout;
}

std::vector<FileFacts> short3Files()
{
    // Exactly the 1,234,800 bytes the extent needs, so a row that takes away a single byte makes
    // the file too short.
    return {{525 * 2352, 1, 10}};
}

using Change = std::function<void(Layout &, std::vector<FileFacts> &)>;

}  // namespace

Q_DECLARE_METATYPE(Change)

class TestImageLayout : public QObject
{
    Q_OBJECT
private slots:
    void gate_data();
    void gate();
    void roundTrip();
    void refusedMessages_data();
    void refusedMessages();
};

// Each row holds a change to the valid short3 disc and the verdict expected after it. Where a
// change breaks several rules at once, the row also fixes which check must answer first.
void TestImageLayout::gate_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<GateError>("error");
    QTest::addColumn<int>("track");

    // A row that names no track expects 0 in the verdict's track.
    auto row = [](const char *name, Change change, GateError error, int track = 0) {
        QTest::newRow(name) << change << error << track;
    };
    row(
        "short3 as it is", [](Layout &, auto &) {}, GateError::None);
    row(
        "no tracks", [](Layout &l, auto &) { l.tracks.clear(); }, GateError::NoTracks);
    row(
        "100 tracks",
        [](Layout &l, auto &) {
            l.tracks.clear();
            // Starts 0 to 495 rise and stay below the lead-out, but the last number, 100, is
            // itself out of range: the count has to be checked before the numbers.
            for (int i = 0; i < 100; ++i)
                l.tracks.push_back({i + 1, true, i * 5});
        },
        GateError::TooManyTracks);
    row(
        "track 0",
        [](Layout &l, auto &) {
            // The numbers become 0, 1, 2, still in sequence, so only the lower bound can refuse
            // them.
            for (auto &t : l.tracks)
                --t.number;
        },
        GateError::TrackNumbers, 0);
    row(
        "track 100 after 99",
        [](Layout &l, auto &) {
            // Two tracks are few enough and 100 does follow 99, so this tests the limit on the
            // number itself, apart from the limit on the count.
            l.tracks = {{99, true, 0}, {100, true, 150}};
        },
        GateError::TrackNumbers, 100);
    // The verdict names the number found, 4, not the missing 3.
    row(
        "a number skipped", [](Layout &l, auto &) { l.tracks[2].number = 4; },
        GateError::TrackNumbers, 4);
    row(
        "descending numbers",
        [](Layout &l, auto &) {
            l.tracks = {{75, true, 0}, {74, true, 150}};
        },
        GateError::TrackNumbers, 74);
    row(
        "negative start", [](Layout &l, auto &) { l.tracks[0].start = -1; }, GateError::TrackStarts,
        1);
    row(
        "starts going backwards", [](Layout &l, auto &) { l.tracks[2].start = 100; },
        GateError::TrackStarts, 3);
    // Starts must strictly rise: an equal one would leave track 2 without a sector.
    row(
        "two tracks on one sector", [](Layout &l, auto &) { l.tracks[2].start = 150; },
        GateError::TrackStarts, 3);
    // The extent now runs past the lead-out too, yet the answer must be Leadout, so that check
    // comes before those on extents.
    row(
        "lead-out on the last start", [](Layout &l, auto &) { l.leadout = 375; },
        GateError::Leadout);
    row(
        "lead-out past 100 minutes", [](Layout &l, auto &) { l.leadout = MaxDiscSectors + 1; },
        GateError::Leadout);
    // The missing byte belongs to sector 524, which lies in track 3, hence the track named.
    row(
        "extent past its file", [](Layout &, auto &f) { f[0].size -= 1; }, GateError::Truncated, 3);
    // 526 sectors are also more than the file holds; BadExtent must win over Truncated.
    row(
        "extent past the lead-out", [](Layout &l, auto &) { l.extents[0].sectors = 526; },
        GateError::BadExtent);
    row(
        "extents overlapping",
        [](Layout &l, auto &) {
            // Sectors 150 to 199 would be covered twice.
            l.extents = {{0, 200, 0, 0, 2352, true, false, 0},
                         {150, 375, 0, 0, 2352, true, false, 0}};
        },
        GateError::BadExtent);
    row(
        "audio in 2048-byte sectors", [](Layout &l, auto &) { l.extents[0].sectorBytes = 2048; },
        GateError::BadExtent);
    row(
        "extent naming no file", [](Layout &l, auto &) { l.extents[0].file = 1; },
        GateError::BadExtent);
    row(
        "audio track reading a data track's bytes",
        [](Layout &l, auto &f) {
            l.files = {{"d.bin"}, {"d.bin"}};
            // Both entries have the same facts, so file 1 is file 0 listed again, and track 2
            // would play the first 150 sectors of the data track. Different indices must not hide
            // that.
            f = {{525 * 2352, 1, 10}, {525 * 2352, 1, 10}};
            l.tracks = {{1, false, 0}, {2, true, 525}};
            l.extents = {{0, 525, 0, 0, 2352, false, false, 0},
                         {525, 150, 1, 0, 2352, true, false, 0}};
            l.leadout = 675;
        },
        GateError::AudioOverData, 2);
    row(
        "same bytes, other file",
        [](Layout &l, auto &f) {
            l.files = {{"d.bin"}, {"a.bin"}};
            // The extents are those of the row above; the second file's name and last number now
            // differ, which makes the same byte range harmless.
            f = {{525 * 2352, 1, 10}, {525 * 2352, 1, 11}};
            l.tracks = {{1, false, 0}, {2, true, 525}};
            l.extents = {{0, 525, 0, 0, 2352, false, false, 0},
                         {525, 150, 1, 0, 2352, true, false, 0}};
            l.leadout = 675;
        },
        GateError::None);
    row(
        "a file that ends inside its last sector",
        [](Layout &l, auto &f) {
            // The last 100 bytes of sector 524 are silence instead of file bytes, so the file
            // needs only 1,234,700 bytes, just what the next line leaves it.
            l.extents[0].silentTail = 100;
            f[0].size -= 100;
        },
        GateError::None);
    // A tail must be shorter than a sector, or the last sector would take nothing from the file.
    row(
        "a silent tail of a whole sector",
        [](Layout &l, auto &) { l.extents[0].silentTail = 2352; }, GateError::BadExtent);
    row(
        "a data track in a FLAC file",
        [](Layout &l, auto &) {
            l.files[0].encoding = Encoding::Flac;
            l.tracks[0].audio = false;
            // The extent is split at track 2's start so that its audio flags agree with the
            // tracks; what remains wrong is data in a FLAC file.
            l.extents = {{0, 150, 0, 0, 2352, false, false, 0},
                         {150, 375, 0, 0, 2352, true, false, 0}};
        },
        GateError::BadExtent);
    row(
        "audio track over a data extent", [](Layout &l, auto &) { l.extents[0].audio = false; },
        GateError::AudioOverData, 1);
}

void TestImageLayout::gate()
{
    QFETCH(Change, change);
    QFETCH(GateError, error);
    QFETCH(int, track);
    Layout layout = short3();
    std::vector<FileFacts> files = short3Files();
    change(layout, files);
    const GateVerdict verdict = checkLayout(layout, files);
    QCOMPARE(verdict.error, error);
    // For an accepted layout the verdict's track is left unchecked.
    if (error != GateError::None)
        QCOMPARE(verdict.track, track);
}

void TestImageLayout::roundTrip()
{
    ScanResult good;
    good.layout = short3();
    good.layout.kind = Kind::Toc;
    // The \xe9 bytes are not valid UTF-8 and the name has a space: a path must come back byte for
    // byte.
    good.layout.files = {{std::string("\xe9t\xe9/dis que.bin")}, {"/b", Encoding::Flac, 4704}};
    // Sectors 525 to 599 belong to no extent. That does not matter here, as parse() is tested
    // without checkLayout().
    good.layout.extents.push_back({600, 10, 1, 4096, 2352, true, false, 100});
    good.layout.leadout = 700;
    QVERIFY(parse(serialize(good)) == good);

    // What the image says of itself: texts in any script, codes, flags.
    good.layout.about = {
        {0, "3700123456789", false, false, false, {"Chansons d'été", "Hélène", "", ""}},
        {2, "FRZ039800212", true, true, false, {"夜空ノムコウ", "", "", "坂本"}},
        {3, "", false, false, true, {}}};
    const std::string described = serialize(good);
    QVERIFY(parse(described) == good);
    // Each about line's fields are checked as the scanner checks them.
    const std::pair<std::string, std::string> spoiled[] = {
        {"FRZ039800212", "FRZ03980021"},  // an ISRC one digit short
        {"3700123456789", "370012345678X"},
        {" pc ", " cp "},  // the bits out of their order
    };
    for (const auto &[from, to] : spoiled) {
        std::string bad = described;
        // The text to spoil must occur in the message: replace() throws if find() came back with
        // npos.
        bad.replace(bad.find(from), from.size(), to);
        QVERIFY2(!parse(bad), to.c_str());
    }
    ScanResult control = good;
    control.layout.about[1].text.title = "tab\there";
    // serialize() writes the tab without complaint; it is parse() that must refuse a control
    // character.
    QVERIFY(!parse(serialize(control)));

    // The sheet's lines passed over, in order, after all the rest.
    ScanResult skipping = good;
    skipping.layout.skippedLines = {3, 6, 85};
    const std::string withSkipped = serialize(skipping);
    QVERIFY(parse(withSkipped) == skipping);
    // The first change gives 3, 2, 85, which no longer rises; the second gives 0, 6, 85, which
    // rises but starts with a line number of 0.
    for (const auto &[from, to] :
         {std::pair{"skipped 6", "skipped 2"}, {"skipped 3", "skipped 0"}}) {
        std::string bad = withSkipped;
        bad.replace(bad.find(from), std::string_view(from).size(), to);
        QVERIFY2(!parse(bad), to);
    }
    std::string early = withSkipped;
    // The 10 is the length of "skipped 3" with its newline. The line is moved, not altered, so
    // only its place before the about lines is wrong.
    early.erase(early.find("skipped 3\n"), 10);
    early.insert(early.find("about "), "skipped 3\n");
    QVERIFY(!parse(early));

    ScanResult refused;
    refused.failure = Failure::Malformed;
    refused.line = 12;
    refused.detail = "x.bin";
    refused.extra = "WAV 48000 24 1 pcm";
    QVERIFY(parse(serialize(refused)) == refused);
}

void TestImageLayout::refusedMessages_data()
{
    QTest::addColumn<QByteArray>("text");
    // A valid beginning without its closing "end"; 61 is the path "a" in hex. Each row adds to it
    // or spoils one word of it.
    const QByteArray head = "tramelo-layout 2\nkind cue\nleadout 525\nfile 61 raw\n";
    QTest::newRow("empty") << QByteArray();
    // Without "end" a message cut off halfway could pass for a whole one.
    QTest::newRow("no end") << head + "track 1 audio 0\n";
    QTest::newRow("other version") << QByteArray(head).replace("layout 2", "layout 1") + "end\n";
    QTest::newRow("unknown kind") << QByteArray(head).replace("cue", "iso") + "end\n";
    QTest::newRow("negative start") << head + "track 1 audio -5\nend\n";
    QTest::newRow("leading zero") << head + "track 01 audio 0\nend\n";
    QTest::newRow("extra field") << head + "track 1 audio 0 x\nend\n";
    QTest::newRow("track number past 999") << head + "track 1000 audio 0\nend\n";
    // One more than the largest 32-bit int.
    QTest::newRow("start past int") << head + "track 1 audio 2147483648\nend\n";
    QTest::newRow("extent before a track")
        << head + "extent 0 525 0 0 2352 audio noswap 0\ntrack 1 audio 0\nend\n";
    QTest::newRow("extent naming no file")
        << head + "track 1 audio 0\nextent 0 525 1 0 2352 audio noswap 0\nend\n";
    QTest::newRow("file after a track") << head + "track 1 audio 0\nfile 62 raw\nend\n";
    QTest::newRow("odd hex") << QByteArray(head).replace("file 61 ", "file 616 ") + "end\n";
    QTest::newRow("upper-case hex") << QByteArray(head).replace("file 61 ", "file 6A ") + "end\n";
    // Decodes to "a" and a zero byte, at which C file functions would end the path.
    QTest::newRow("NUL in a path") << QByteArray(head).replace("file 61 ", "file 6100 ") + "end\n";
    QTest::newRow("unknown failure") << QByteArray("tramelo-layout 2\nfail sleepy 0  \nend\n");
    QTest::newRow("text after end") << head + "end\nend\n";
    // The newlines alone reach MaxMessageBytes, so the head takes the message over it.
    QTest::newRow("too long") << head + QByteArray(MaxMessageBytes, '\n') + "end\n";
}

void TestImageLayout::refusedMessages()
{
    QFETCH(QByteArray, text);
    // The length is passed along, so the view does not depend on a terminating zero.
    QVERIFY(!parse(std::string_view(text.constData(), std::size_t(text.size()))));
}

QTEST_APPLESS_MAIN(TestImageLayout)
#include "tst_imagelayout.moc"
