// SPDX-License-Identifier: GPL-3.0-or-later
// The glyphs, icons and pictures drawn at build time are, pixel for pixel,
// what Qt's SVG icon engine and image reader draw from the same files at run
// time, in every mode a control asks for; sizes drawn in advance or not.

#include "resources/glyphs.h"

#include <QGuiApplication>
#include <QImage>
#include <QTest>

class TestGlyphs : public QObject
{
    Q_OBJECT
private slots:
    void iconsAsTheSvgEngineDrawsThem_data();
    void iconsAsTheSvgEngineDrawsThem();
    void picturesAsTheImageReaderReadsThem_data();
    void picturesAsTheImageReaderReadsThem();
    void programIconKeepsItsSizes();
};

namespace {

QImage imageOf(const QPixmap &pixmap)
{
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

void TestGlyphs::iconsAsTheSvgEngineDrawsThem_data()
{
    QTest::addColumn<QString>("glyph");  // a button glyph by name, or an SVG file
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("mode");
    const QString svgFile = QStringLiteral(":/tramelo/buttons/load.svg");
    const QString windowIcon = QStringLiteral(":/tramelo/icons/tramelo.svg");
    // Drawn in advance: the bar's glyphs, enabled and disabled (a file of
    // their own), and hovered (the enabled file again).
    for (const char *name : {"play", "eject"}) {
        for (int mode : {QIcon::Normal, QIcon::Active, QIcon::Disabled})
            QTest::newRow(QByteArray(name) + ' ' + QByteArray::number(mode))
                << QString::fromLatin1(name) << QSize(16, 12) << mode;
    }
    QTest::newRow("button") << svgFile << QSize(16, 16) << int(QIcon::Normal);
    // A mode with no file of its own goes through the style's look.
    QTest::newRow("button disabled") << svgFile << QSize(16, 16) << int(QIcon::Disabled);
    QTest::newRow("button focused") << svgFile << QSize(16, 16) << int(QIcon::Active);
    for (int side : {16, 32, 64, 128})
        QTest::addRow("window icon %d", side)
            << windowIcon << QSize(side, side) << int(QIcon::Normal);
    // Not drawn in advance: another scale factor.
    QTest::newRow("glyph at twice the size")
        << QStringLiteral("stop") << QSize(32, 24) << int(QIcon::Normal);
    QTest::newRow("window icon at 48") << windowIcon << QSize(48, 48) << int(QIcon::Normal);
}

void TestGlyphs::iconsAsTheSvgEngineDrawsThem()
{
    QFETCH(QString, glyph);
    QFETCH(QSize, size);
    QFETCH(int, mode);
    QIcon ours;
    QIcon svg;
    if (glyph.startsWith(QLatin1Char(':'))) {
        ours = glyphs::icon(glyph);
        svg.addFile(glyph);
    } else {
        ours = glyphs::playerButton(glyph);
        const QString base = QStringLiteral(":/tramelo/player/") + glyph;
        svg.addFile(base + QStringLiteral(".svg"), QSize(), QIcon::Normal);
        svg.addFile(base + QStringLiteral(".svg"), QSize(), QIcon::Active);
        svg.addFile(base + QStringLiteral("-disabled.svg"), QSize(), QIcon::Disabled);
    }
    const QImage expected = imageOf(svg.pixmap(size, QIcon::Mode(mode)));
    QVERIFY(!expected.isNull());
    QCOMPARE(imageOf(ours.pixmap(size, QIcon::Mode(mode))), expected);
    QCOMPARE(ours.actualSize(size, QIcon::Mode(mode)), expected.size());
    // A window manager is offered the sizes it is offered for a scalable icon.
    QCOMPARE(ours.availableSizes(), svg.availableSizes());
}

void TestGlyphs::picturesAsTheImageReaderReadsThem_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("about picture") << QStringLiteral(":/tramelo/about/picture.svg");
    QTest::newRow("program picture") << QStringLiteral(":/tramelo/icons/tramelo.svg");
    // Not drawn in advance: read as before.
    QTest::newRow("about icon") << QStringLiteral(":/tramelo/about/about-icon.svg");
}

void TestGlyphs::picturesAsTheImageReaderReadsThem()
{
    QFETCH(QString, file);
    const QImage expected = imageOf(QPixmap(file));
    QVERIFY(!expected.isNull());
    QCOMPARE(imageOf(glyphs::picture(file)), expected);
}

void TestGlyphs::programIconKeepsItsSizes()
{
    const QIcon icon = glyphs::programIcon();
    QCOMPARE(icon.availableSizes(),
             (QList<QSize>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}}));
    for (const QSize &size : icon.availableSizes()) {
        const QString file =
            QStringLiteral(":/tramelo/icons/hicolor/tramelo-%1.png").arg(size.width());
        QCOMPARE(imageOf(icon.pixmap(size)), imageOf(QPixmap(file)));
    }
}

QTEST_MAIN(TestGlyphs)
#include "tst_glyphs.moc"
