// SPDX-License-Identifier: GPL-3.0-or-later
// How the three windows look and feel on the desktop: tooltip timing, the
// faces that draw their texts, texts that fit their fixed-size controls, and
// colours under light and dark desktop palettes; a message box's long path
// wrapped at its separators.

#include "app/application.h"
#include "app/desktopstyle.h"
#include "cdaudio/packedtime.h"
#include "info/plaine.h"
#include "info/plaine3.h"
#include "player/main.h"
#include "resources/syscolours.h"
#include "statustext/statustext.h"
#include "tests/support/guitest.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QRawFont>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QToolButton>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>

class TestLook : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void toolTipTiming();
    void trackListFaceIsHeavy();
    void textsFit_data();
    void textsFit();
    void aboutKeepsItsMargin();
    void longPathsWrapAtSeparators_data();
    void longPathsWrapAtSeparators();
    void contrastIsWcags_data();
    void contrastIsWcags();
    void coloursFollowTheDesktop();

private:
    void makeWindows();

    std::unique_ptr<FakeFactory> m_factory;
    std::unique_ptr<WindowSet> m_windows;
    TTramelo *m_window = nullptr;
};

void TestLook::init()
{
    m_factory = std::make_unique<FakeFactory>();
}

void TestLook::cleanup()
{
    QToolTip::hideText();
    m_windows.reset();
    m_window = nullptr;
    m_factory.reset();
}

void TestLook::makeWindows()
{
    m_windows = std::make_unique<WindowSet>(m_factory->setup());
    m_window = m_windows->player();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void TestLook::toolTipTiming()
{
    makeWindows();
    auto *about = child<QToolButton>(m_window, "SpeedButton4");
    QTest::mouseMove(m_window, QPoint(300, 95));
    QTest::qWait(50);
    QElapsedTimer rest;
    QTest::mouseMove(about, about->rect().center());
    rest.start();

    QTest::qWait(400);
    QVERIFY2(!QToolTip::isVisible(), "the tooltip came before 500 ms of rest");
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 2000);
    const qint64 shownAfter = rest.elapsed();
    QCOMPARE(QToolTip::text(), QStringLiteral("A propos de"));
    // Qt's own delay is 700 ms; a loaded machine may add a little to ours.
    QVERIFY2(shownAfter < 690, qPrintable(QStringLiteral("shown after %1 ms").arg(shownAfter)));

    QTest::qWait(2000);
    QVERIFY2(QToolTip::isVisible(), "the tooltip went before 2500 ms");
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 1500);
}

void TestLook::trackListFaceIsHeavy()
{
    makeWindows();
    auto *list = child<QComboBox>(m_window, "listcd");
    // The face that draws, not the one asked for: Qt reports the weight
    // asked for, so the face's style name tells. Arial Black names its one
    // face Regular.
    const QRawFont face = QRawFont::fromFont(list->font());
    const QRegularExpression heavy(QStringLiteral("black|heavy|extra ?bold|ultra ?bold"),
                                   QRegularExpression::CaseInsensitiveOption);
    QVERIFY2(face.familyName() == QLatin1String("Arial Black")
                 || heavy.match(face.styleName()).hasMatch(),
             qPrintable(face.familyName() + QLatin1Char(' ') + face.styleName()));
    QCOMPARE(QRawFont::fromFont(list->view()->font()).styleName(), face.styleName());
}

// The about window's right-hand texts end the designed 6 pixels short of
// its edge, however wide the face that stands in for the designed one.
void TestLook::aboutKeepsItsMargin()
{
    makeWindows();
    showForm(Form1);
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    const QImage about = Form1->grab().toImage();
    const QColor face = Form1->palette().color(QPalette::Window);
    for (const char *name : {"Label1", "Label2"}) {
        auto *label = child<QLabel>(Form1, name);
        const QRect band(label->mapTo(Form1, QPoint(0, 0)), label->size());
        int rightmost = -1;
        for (int y = band.top(); y <= band.bottom(); ++y) {
            for (int x = about.width() - 1; x > rightmost; --x) {
                if (about.pixelColor(x, y) != face) {
                    rightmost = x;
                    break;
                }
            }
        }
        QVERIFY2(rightmost >= 0, name);
        QVERIFY2(about.width() - 1 - rightmost >= 6,
                 qPrintable(QStringLiteral("%1 inks column %2 of %3")
                                .arg(QLatin1String(name))
                                .arg(rightmost)
                                .arg(about.width())));
    }
}

void TestLook::textsFit_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QStringList>("texts");  // none: the control's own text

    const auto row = [](const char *window, const char *control, const QStringList &texts = {}) {
        QTest::addRow("%s %s", window, control)
            << QString::fromLatin1(window) << QString::fromLatin1(control) << texts;
    };
    // The status lines with the widest texts they can get on an audio disc.
    row("player", "Label1",
        {QStringLiteral("Veuillez insérer un CD et cliquer sur l'icône CHARGER"),
         QStringLiteral("Veuillez insérer un CD et appuyer sur l'icône CHARGER"),
         statustext::infoLine(cdaudio::packMsf(99, 59, 74), 99),
         statustext::infoLine(cdaudio::packMsf(100, 59, 74), 99)});
    row("player", "Label2", {statustext::trackLine(cdaudio::packTmsf(99, 0, 0, 0))});
    row("player", "Label3",
        {statustext::timeLine(cdaudio::packTmsf(99, 99, 59, 74), cdaudio::packMsf(99, 59, 0))});
    row("player", "StatusPanel");
    row("player", "listcd",
        {statustext::trackListLine(99, cdaudio::packMsf(99, 59, 0)),
         statustext::trackListLine(88, cdaudio::packMsf(88, 48, 0))});
    for (const char *control : {"Label1", "Label2", "Label3", "Panel1", "Panel2", "Panel3",
                                "Panel4", "Panel5", "Button2", "BitBtn1"})
        row("about", control);
    row("history", "BitBtn1");
}

namespace {

// Width and height the text needs, and the room the control gives it, in
// the font the control draws with.
struct Fit
{
    QSize needed;
    QSize room;
};

Fit fitOf(QWidget *control, const QString &text)
{
    const QFontMetrics metrics(control->font());
    const QSize textSize(metrics.horizontalAdvance(QString(text).remove(QLatin1Char('&'))),
                         metrics.height());
    if (auto *label = qobject_cast<QLabel *>(control)) {
        QRect room = label->contentsRect().marginsRemoved(
            QMargins(label->margin(), label->margin(), label->margin(), label->margin()));
        // A framed label keeps half an x from its edge on the side it is
        // aligned to.
        int indent = label->indent();
        if (indent < 0)
            indent = label->frameWidth() > 0 ? metrics.horizontalAdvance(QLatin1Char('x')) / 2 : 0;
        if (label->alignment() & (Qt::AlignLeft | Qt::AlignRight))
            room.setWidth(room.width() - indent);
        return {textSize, room.size()};
    }
    if (auto *button = qobject_cast<QPushButton *>(control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = text;
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        if (button->isDefault())
            option.features |= QStyleOptionButton::DefaultButton;
        const QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        QSize needed = textSize;
        if (!option.icon.isNull()) {
            // The icon, the gap the style leaves after it, then the text.
            needed.rwidth() += option.iconSize.width() + 4;
            needed.setHeight(qMax(needed.height(), option.iconSize.height()));
        }
        return {needed, room.size()};
    }
    if (auto *combo = qobject_cast<QComboBox *>(control)) {
        // The edit field, less the margins a line edit keeps around its text.
        QLineEdit *edit = combo->lineEdit();
        const QRect room = edit->contentsRect().marginsRemoved(edit->textMargins());
        return {QSize(QFontMetrics(edit->font()).horizontalAdvance(text) + 4,
                      QFontMetrics(edit->font()).height()),
                room.size()};
    }
    qFatal("no fit rule for %s", qPrintable(control->objectName()));
}

QString ownText(QWidget *control)
{
    if (auto *label = qobject_cast<QLabel *>(control))
        return label->text();
    return qobject_cast<QAbstractButton *>(control)->text();
}

}  // namespace

void TestLook::textsFit()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QStringList, texts);

    makeWindows();
    QWidget *form = window == QLatin1String("player") ? static_cast<QWidget *>(m_window)
        : window == QLatin1String("about")            ? static_cast<QWidget *>(Form1)
                                                      : static_cast<QWidget *>(Form3);
    showForm(form);
    QVERIFY(QTest::qWaitForWindowExposed(form));
    auto *widget = child<QWidget>(form, control.toLatin1().constData());
    if (texts.isEmpty())
        texts << ownText(widget);
    for (const QString &text : std::as_const(texts)) {
        const Fit fit = fitOf(widget, text);
        QVERIFY2(fit.needed.width() <= fit.room.width() && fit.needed.height() <= fit.room.height(),
                 qPrintable(QStringLiteral("\"%1\" in %2 needs %3 x %4, has %5 x %6")
                                .arg(text, QFontInfo(widget->font()).family())
                                .arg(fit.needed.width())
                                .arg(fit.needed.height())
                                .arg(fit.room.width())
                                .arg(fit.room.height())));
    }
}

void TestLook::longPathsWrapAtSeparators_data()
{
    QTest::addColumn<bool>("fatal");
    QTest::addColumn<QString>("message");
    const auto image = [](const char *path) {
        return QStringLiteral("L'image de disque « %1 » est illisible ou endommagée")
            .arg(QString::fromUtf8(path));
    };
    // Paths whose pieces fall across the box's width in different places:
    // Qt alone breaks each one inside a name, after the opening "« /", or
    // after an "« " with its path on the next line.
    QTest::newRow("hyphens and spaces")
        << false
        << image("/home/utilisateur/Mes disques/une-collection-très-longue/Disques/"
                 "album-de-démonstration/disque.cue");
    QTest::newRow("opening slash")
        << false
        << image("/Compilations_de_la_maison_de_disques_indépendante/Années 80/disque.cue");
    QTest::newRow("spaces")
        << false
        << image("/home/utilisateur/Musique/Jean Jacques Goldman/Entre gris clair et gris "
                 "foncé/CD 1/disque.cue");
    QTest::newRow("two paths")
        << false
        << QStringLiteral("Le fichier de données « /media/utilisateur/disque-dur-externe/Musique/"
                          "Rock-progressif/a.bin » de l'image « /media/utilisateur/"
                          "disque-dur-externe/Musique/Rock-progressif/a.cue » est introuvable");
    QTest::newRow("fatal box")
        << true
        << QStringLiteral(
               "Le fichier ou périphérique « /home/utilisateur/Téléchargements/"
               "compilation-de-l-été-quatre-vingt-cinq/face-B/disque.cue » est introuvable");
}

namespace {

// The lines a label lays its text out in: a document in the label's face at
// its width, as QLabel lays out its rich text; each line as where it ends in
// the text the box was given (a word joiner is none of it).
struct LaidOut
{
    QString text;  // the text shown, joiners left out
    QList<qsizetype> lineEnds;
    qreal widest = 0;
    qreal height = 0;
};

LaidOut layOut(const QLabel *label)
{
    QTextDocument document;
    document.setDefaultFont(label->font());
    document.setDocumentMargin(0);
    if (label->textFormat() == Qt::RichText)
        document.setHtml(label->text());
    else
        document.setPlainText(label->text());
    document.setTextWidth(label->contentsRect().width());
    LaidOut laidOut;
    laidOut.height = document.size().height();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin())
            laidOut.text += u'\n';
        const QString shown = block.text();
        QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            laidOut.widest = qMax(laidOut.widest, line.naturalTextWidth());
            for (int at = line.textStart(); at < line.textStart() + line.textLength(); ++at) {
                const QChar c = shown.at(at);
                if (c == QChar::LineSeparator)
                    laidOut.text += u'\n';
                else if (c == QChar::Nbsp)
                    laidOut.text += u' ';
                else if (c != QChar(0x2060))
                    laidOut.text += c;
            }
            laidOut.lineEnds.append(laidOut.text.size());
        }
    }
    return laidOut;
}

QString shownLines(const LaidOut &laidOut)
{
    QString lines;
    qsizetype start = 0;
    for (const qsizetype end : laidOut.lineEnds) {
        lines += laidOut.text.mid(start, end - start).replace(u'\n', u' ') + QLatin1String(" | ");
        start = end;
    }
    return lines;
}

}  // namespace

void TestLook::longPathsWrapAtSeparators()
{
    QFETCH(bool, fatal);
    QFETCH(QString, message);
    const QString text = fatal
        ? startup::fatalErrorText(QStringLiteral("EMCIDeviceError"),
                                  QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                                  0x4a2f10, message)
        : message + QLatin1Char('.');

    bool seen = false;
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        seen = true;
        const auto closeBox = qScopeGuard([box] { box->button(QMessageBox::Ok)->click(); });
        const QList<QLabel *> labels = box->findChildren<QLabel *>();
        const auto found = std::find_if(labels.cbegin(), labels.cend(), [](const QLabel *label) {
            return !label->text().isEmpty();
        });
        QVERIFY(found != labels.cend());
        const QLabel *label = *found;
        // What a screen reader reads, and what the box shows, is the text.
        QAccessibleInterface *read =
            QAccessible::queryAccessibleInterface(const_cast<QLabel *>(label));
        QCOMPARE(read->text(QAccessible::Name), text);
        const LaidOut laidOut = layOut(label);
        QCOMPARE(laidOut.text, text);
        QCOMPARE(qRound(laidOut.height), label->heightForWidth(label->contentsRect().width()));
        QVERIFY2(laidOut.widest <= label->contentsRect().width(), "a line wider than the box");

        int linesInPaths = 0;
        for (const qsizetype end : laidOut.lineEnds) {
            if (end == text.size() || text.at(end - 1) == u'\n')
                continue;
            const qsizetype open = text.lastIndexOf(u'«', end - 1);
            const qsizetype close = open < 0 ? -1 : text.indexOf(u'»', open);
            if (open < 0 || close < end)
                continue;
            ++linesInPaths;
            const QString name = text.mid(open + 1, end - open - 1).remove(u'/').trimmed();
            QVERIFY2(text.at(end - 1) == u'/' && text.at(end) != u'/' && !name.isEmpty(),
                     qPrintable(QStringLiteral("a path broken off after \"%1\" in \"%2\"")
                                    .arg(text.mid(open, end - open), shownLines(laidOut))));
        }
        QVERIFY2(linesInPaths > 0, "the path fits on one line: no wrap was tried");
    });
    if (fatal)
        startup::showFatalError(QStringLiteral("EMCIDeviceError"), 0x4a2f10, message);
    else
        static_cast<Application *>(qApp)->showError(message);
    QVERIFY(seen);
}

namespace {

// The area's most frequent colour, taken as its background, the pixel that
// stands out most from it, and the contrast between the area's darkest and
// lightest pixels: a text or an arrow drawn there (on a flat face or on a
// style's gradient) is legible when that reaches 3.
struct Ink
{
    QColor background;
    QColor ink;
    double spread = 1;
};

Ink inkIn(const QImage &image, const QRect &area)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    }
    QRgb background = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const int best = counts.value(background);
        if (it.value() > best || (it.value() == best && it.key() < background))
            background = it.key();
    }
    Ink ink{QColor(background), QColor(background), 1};
    QColor darkest = Qt::white;
    QColor lightest = Qt::black;
    double standsOut = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const QColor colour(it.key());
        if (const double c = syscolours::contrast(colour, ink.background); c > standsOut) {
            standsOut = c;
            ink.ink = colour;
        }
        if (syscolours::contrast(colour, Qt::black) < syscolours::contrast(darkest, Qt::black))
            darkest = colour;
        if (syscolours::contrast(colour, Qt::black) > syscolours::contrast(lightest, Qt::black))
            lightest = colour;
    }
    ink.spread = syscolours::contrast(darkest, lightest);
    return ink;
}

QRect areaOf(QWidget *control, QWidget *window, const QRect &within = {})
{
    const QRect local = within.isNull() ? control->rect() : within;
    return QRect(control->mapTo(window, local.topLeft()), local.size());
}

}  // namespace

void TestLook::contrastIsWcags_data()
{
    QTest::addColumn<QColor>("a");
    QTest::addColumn<QColor>("b");
    QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white);
    QTest::newRow("same colour") << QColor(128, 64, 200) << QColor(128, 64, 200);
    QTest::newRow("on the linear stretch") << QColor(10, 5, 0) << QColor(0, 0, 1);
    QTest::newRow("across the knee") << QColor(11, 10, 9) << QColor(9, 11, 10);
    QTest::newRow("classic faces") << QColor(192, 192, 192) << QColor(128, 128, 128);
    QTest::newRow("aqua on black") << QColor(0, 255, 255) << QColor(Qt::black);
    QTest::newRow("16-bit channels")
        << QColor::fromRgba64(1, 32769, 65534) << QColor::fromRgba64(65535, 257, 40000);
}

// Against the formula as written, with libm's pow.
void TestLook::contrastIsWcags()
{
    QFETCH(QColor, a);
    QFETCH(QColor, b);
    const auto luminance = [](const QColor &colour) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF())
            + 0.0722 * channel(colour.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    const double expected = (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    const double got = syscolours::contrast(a, b);
    QVERIFY2(
        std::abs(got - expected) <= 1e-12 * expected,
        qPrintable(QStringLiteral("%1 against %2").arg(got, 0, 'g', 17).arg(expected, 0, 'g', 17)));
}

void TestLook::coloursFollowTheDesktop()
{
    const QPalette original = QApplication::palette();
    // A light, a dark and a high-contrast desktop, with the text colours Qt
    // derives for them.
    QPalette highContrast(QColor(Qt::black));
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
        highContrast.setColor(role, QColor(Qt::yellow));
    const QList<QPair<QString, QPalette>> desktops = {
        {QStringLiteral("light"), QPalette(QColor(239, 239, 239))},
        {QStringLiteral("dark"), QPalette(QColor(53, 53, 53))},
        {QStringLiteral("high-contrast"), highContrast},
        {QStringLiteral("light again"), QPalette(QColor(239, 239, 239))},
    };
    QApplication::setPalette(desktops.first().second);
    makeWindows();
    auto *list = child<QComboBox>(m_window, "listcd");
    list->lineEdit()->setText(statustext::trackListLine(12, cdaudio::packMsf(4, 30, 0)));
    showForm(Form1);
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    // Loaded: the player's buttons show their enabled glyphs.
    child<QAbstractButton>(m_window, "SpeedButton5")->click();
    auto *play = child<QToolButton>(m_window, "btPlay");
    QTRY_VERIFY(play->isEnabled());

    for (const auto &[name, desktop] : desktops) {
        QApplication::setPalette(desktop);
        QTest::qWait(50);  // the palette change reaches every window
        const QImage player = m_window->grab().toImage();
        const QImage about = Form1->grab().toImage();
        const auto what = [&](const char *part) {
            return qPrintable(
                QStringLiteral("%1 on the %2 desktop").arg(QLatin1String(part), name));
        };

        // The list: the desktop's 3-D light behind legible lines and arrow.
        QLineEdit *edit = list->lineEdit();
        const QRect editArea = areaOf(edit, m_window);
        const Ink lines = inkIn(player, editArea);
        QVERIFY2(lines.background == desktop.color(QPalette::Midlight), what("the list's face"));
        QVERIFY2(lines.spread >= 3, what("the list's lines"));
        // Text of this size reads from 4.5:1, glyphs from 3:1.
        QVERIFY2(syscolours::contrast(lines.ink, lines.background) >= syscolours::TextContrast,
                 what("the list's text against its face"));
        const QRect glyph(play->rect().center() - QPoint(8, 6), QSize(16, 12));
        const Ink drawn = inkIn(player, areaOf(play, m_window, glyph));
        QVERIFY2(syscolours::contrast(drawn.ink, drawn.background) >= syscolours::GlyphContrast,
                 what("the Play glyph against its button"));
        QStyleOptionComboBox option;
        option.initFrom(list);
        option.editable = true;
        option.subControls = QStyle::SC_All;
        // Inside the arrow's button, clear of its frame.
        const QRect arrow =
            list->style()
                ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, list)
                .adjusted(3, 3, -3, -3);
        QVERIFY2(inkIn(player, areaOf(list, m_window, arrow)).spread >= 3,
                 what("the list's arrow"));

        // The status lines keep their black and aqua.
        auto *info = child<QLabel>(m_window, "Label1");
        const Ink status = inkIn(player, areaOf(info, m_window));
        QVERIFY2(status.background == QColor(Qt::black), what("the status line's background"));
        // Smoothed text reaches its full colour only in places: the ink is
        // aqua where it is strongest.
        QVERIFY2(status.ink.red() < 64 && status.ink.green() > 192 && status.ink.blue() > 192,
                 what("the status line's aqua text"));

        // The about window: the desktop's face, a legible title.
        QVERIFY2(about.pixelColor(2, about.height() - 2) == desktop.color(QPalette::Window),
                 what("the about window's face"));
        const Ink title = inkIn(about, areaOf(child<QLabel>(Form1, "Label1"), Form1));
        QVERIFY2(title.spread >= 3, what("the about window's title"));
    }
    QApplication::setPalette(original);
}

TRAMELO_GUI_TEST_MAIN(TestLook)
#include "tst_look.moc"
