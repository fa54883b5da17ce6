// SPDX-License-Identifier: GPL-3.0-or-later
// CD-TEXT packs as burning tools write them, read back: character codes,
// the block a French listener gets, and damaged packs that lose only the
// texts running through them; and the UTF-8 its texts are given in.

#include "cdaudio/cdtext.h"
#include "cdaudio/utf8.h"

#include <QTest>

#include <functional>

using namespace cdaudio::cdtext;

namespace {

using Packs = std::vector<std::uint8_t>;
using Damage = std::function<void(Packs &)>;
using Expected = std::map<int, Texts>;

// Sets a byte of a pack and gives the pack its right CRC again.
void rewrite(Packs &packs, std::size_t pack, std::size_t byte, std::uint8_t value)
{
    // Packs lie back to back, so pack n starts at byte n * PackBytes. Nothing checks the range:
    // the pack must lie within the vector, and the byte before 16, since 16 and 17 are overwritten
    // below.
    std::uint8_t *p = packs.data() + pack * PackBytes;
    p[byte] = value;
    // Taken after the new byte is stored; a CRC of the old contents would get the pack dropped as
    // damaged.
    const std::uint16_t crc = packCrc(p);
    p[16] = std::uint8_t(crc >> 8);
    p[17] = std::uint8_t(crc & 0xff);
}

// Returning a Block lets the rows write std::vector{block(...)} and have the element type deduced.
Block block(int language, Charset charset, Expected tracks)
{
    return {language, charset, std::move(tracks)};
}

// Serves both as input and as expected result. Track 0 carries the disc's own texts. An empty
// text, such as track 2's performer, must come back empty and not take the one before; only a tab
// does that.
const Expected latin1 = {
    {0, {"Chansons d'été", "Hélène Ségara", "", ""}},
    {1, {"À la claire fontaine", "Hélène Ségara", "Traditionnel", "Anonyme"}},
    {2, {"Ça ira", "", "Ladré", "Bécourt"}},
};
const Expected japanese = {
    {0, {"夜空ノムコウ", "スマップ", "", ""}},
    {1, {"東京の空", "", "", "坂本龍一"}},
};
// The English and French titles differ throughout, so picking the wrong block cannot pass
// unnoticed.
const Expected english = {{0, {"Summer songs", "Helen", "", ""}},
                          {1, {"Clear spring", "", "", ""}}};
const Expected french = {{0, {"Chansons", "Hélène", "", ""}}, {1, {"Claire fontaine", "", "", ""}}};

}  // namespace

// Needed to carry these types in test data columns. The macro splits its arguments at commas, so
// the map has to go in under its alias.
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Expected)

class TestCdText : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs these by the _data suffix and runs decode() once for each row.
    void decode_data();
    void decode();
    void utf8_data();
    void utf8();
};

// Each row gives the blocks to encode, the damage done to the packs, and then the tracks, language
// and number of dropped packs that decoding must report.
void TestCdText::decode_data()
{
    QTest::addColumn<std::vector<Block>>("blocks");
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<Expected>("expected");
    QTest::addColumn<int>("language");
    QTest::addColumn<int>("dropped");

    // Declared as Damage because a row's value must have exactly its column's type, which a bare
    // lambda has not.
    const Damage none = [](Packs &) {};
    QTest::newRow("Latin-1 accents, texts across packs")
        << std::vector{block(LanguageFrench, Charset::Latin1, latin1)} << none << latin1
        << LanguageFrench << 0;
    QTest::newRow("MS-JIS, double-byte")
        << std::vector{block(LanguageJapanese, Charset::MsJis, japanese)} << none << japanese
        << LanguageJapanese << 0;
    // French stands last here, so neither the order of the blocks nor English ahead of it may
    // decide.
    QTest::newRow("French before English before the first")
        << std::vector{block(LanguageJapanese, Charset::MsJis, japanese),
                       block(LanguageEnglish, Charset::Ascii, english),
                       block(LanguageFrench, Charset::Latin1, french)}
        << none << french << LanguageFrench << 0;
    QTest::newRow("English before the first")
        << std::vector{block(LanguageJapanese, Charset::MsJis, japanese),
                       block(LanguageEnglish, Charset::Ascii, english)}
        << none << english << LanguageEnglish << 0;
    // 0x08 is neither French nor English, so the choice falls back to the order of the blocks.
    QTest::newRow("the first block when neither")
        << std::vector{block(LanguageJapanese, Charset::MsJis, japanese),
                       block(0x08, Charset::Ascii, english)}
        << none << japanese << LanguageJapanese << 0;
    // Track 2's performer comes back as "Band", taken from track 1, while its own title stays.
    QTest::newRow("a tab repeats the track before")
        << std::vector{block(LanguageEnglish, Charset::Ascii,
                             {{1, {"One", "Band", "", ""}}, {2, {"Two", "\t", "", ""}}})}
        << none << Expected{{1, {"One", "Band", "", ""}}, {2, {"Two", "Band", "", ""}}}
        << LanguageEnglish << 0;
    // In a double-byte block the mark is one double-byte character.
    QTest::newRow("MS-JIS, two tabs repeat the track before")
        << std::vector{block(
               LanguageJapanese, Charset::MsJis,
               {{1, {"東京の空", "スマップ", "", ""}}, {2, {"夜空", "\t\t", "", ""}}})}
        << none
        << Expected{{1, {"東京の空", "スマップ", "", ""}}, {2, {"夜空", "スマップ", "", ""}}}
        << LanguageJapanese << 0;
    // Some burning tools write no CRC: a pack whose CRC is all zeros counts.
    QTest::newRow("packs without CRCs read alike")
        << std::vector{block(LanguageFrench, Charset::Latin1, latin1)} << Damage([](Packs &packs) {
               for (std::size_t at = 0; at < packs.size(); at += PackBytes)
                   packs[at + 16] = packs[at + 17] = 0;
           })
        << latin1 << LanguageFrench << 0;

    // Titles "Album", "Premier titre long", "Deux", "Trois" fill three
    // packs exactly: the second holds only the middle of track 1's.
    const Expected titles = {{0, {"Album", "", "", ""}},
                             {1, {"Premier titre long", "", "", ""}},
                             {2, {"Deux", "", "", ""}},
                             {3, {"Trois", "", "", ""}}};
    // With their end zeros the titles take 6 + 19 + 5 + 6 = 36 bytes, 12 to a pack. The second
    // pack holds "r titre long"; flipping a bit in it without renewing the CRC drops that pack,
    // and track 1 goes with it. "Album" ends in the first pack and "Deux" starts in the third, so
    // both survive.
    QTest::newRow("a bad CRC loses only the text through it")
        << std::vector{block(LanguageEnglish, Charset::Latin1, titles)}
        << Damage([](Packs &packs) { packs[PackBytes + 6] ^= 0x20; })
        << Expected{{0, {"Album", "", "", ""}},
                    {2, {"Deux", "", "", ""}},
                    {3, {"Trois", "", "", ""}}}
        << LanguageEnglish << 1;
    // Every text with an accent goes, which leaves tracks 0 and 2 with nothing and so without an
    // entry. The packs themselves are intact, hence 0 dropped.
    QTest::newRow("bytes not in the block's code dropped")
        << std::vector{block(LanguageFrench, Charset::Latin1, latin1)}
        // The size information now says ASCII, which has no accents.
        << Damage([](Packs &packs) {
               // The last three packs are the block's size information, and byte 4 of the first of
               // them names the character code. It goes through rewrite() so that the pack is
               // still accepted.
               const std::size_t size = packs.size() / PackBytes - 3;
               rewrite(packs, size, 4, std::uint8_t(Charset::Ascii));
           })
        << Expected{{1, {"", "", "Traditionnel", "Anonyme"}}} << LanguageFrench << 0;
    // Seven bytes are less than a pack; they are not counted as a dropped one either.
    QTest::newRow("a trailing part of a pack ignored")
        << std::vector{block(LanguageEnglish, Charset::Ascii, english)}
        << Damage([](Packs &packs) { packs.resize(packs.size() + 7, 0x80); }) << english
        << LanguageEnglish << 0;
}

void TestCdText::decode()
{
    QFETCH(std::vector<Block>, blocks);
    QFETCH(Damage, damage);
    QFETCH(Expected, expected);
    QFETCH(int, language);
    QFETCH(int, dropped);

    // The blocks are turned into packs first, so the damage acts on the bytes the decoder will
    // read.
    Packs packs = encode(blocks, 1, 3);
    damage(packs);
    // Qualified because this method's own name hides the library's decode().
    const Decoded decoded = cdaudio::cdtext::decode(packs.data(), packs.size());
    QCOMPARE(decoded.language, language);
    QCOMPARE(decoded.droppedPacks, dropped);
    // The loop below walks only the expected tracks, so this is what catches a track too many.
    QCOMPARE(decoded.tracks.size(), expected.size());
    for (const auto &[track, texts] : expected) {
        // at() throws on a missing track; this check ends the test with the track's number
        // instead.
        QVERIFY2(decoded.tracks.count(track), qPrintable(QStringLiteral("track %1").arg(track)));
        const Texts &got = decoded.tracks.at(track);
        QCOMPARE(QString::fromStdString(got.title), QString::fromStdString(texts.title));
        QCOMPARE(QString::fromStdString(got.performer), QString::fromStdString(texts.performer));
        QCOMPARE(QString::fromStdString(got.songwriter), QString::fromStdString(texts.songwriter));
        QCOMPARE(QString::fromStdString(got.composer), QString::fromStdString(texts.composer));
    }
}

// The rows sit where the encoded length changes: 0x7ff is the last code point to fit two bytes,
// 0x10000 the first to need four.
void TestCdText::utf8_data()
{
    // The values below carry a u suffix to match this column's type.
    QTest::addColumn<uint>("codePoint");
    QTest::newRow("one byte") << 0x41u;
    QTest::newRow("two bytes, the first") << 0x80u;
    QTest::newRow("two bytes, the last") << 0x7ffu;
    QTest::newRow("three bytes") << 0x20acu;
    QTest::newRow("four bytes, the first") << 0x10000u;
    QTest::newRow("four bytes") << 0x1f3b5u;
    QTest::newRow("the last code point") << 0x10ffffu;
}

void TestCdText::utf8()
{
    QFETCH(uint, codePoint);
    // Not empty, so that a function that overwrites the string instead of appending to it fails.
    std::string out = "x";
    cdaudio::appendUtf8(out, char32_t(codePoint));
    const auto c = char32_t(codePoint);
    // Qt's own encoder is the reference. Code points above 0xffff become a surrogate pair in the
    // QString, which toUtf8() joins again into four bytes.
    QCOMPARE(QByteArray::fromStdString(out), "x" + QString::fromUcs4(&c, 1).toUtf8());
}

QTEST_APPLESS_MAIN(TestCdText)
#include "tst_cdtext.moc"
