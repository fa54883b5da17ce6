// SPDX-License-Identifier: GPL-3.0-or-later
// Every text the programs can show, read from the sources where it lives
// (each string literal of the programs' C++ files, adjacent literals
// joined, each string of the window definitions, and the lines of the menu
// entry and the software-centre page, the prose of the README and of the
// French manual pages), so that a text added later is held to the same
// rules:
// - French spacing: a narrow no-break space (or a no-break space) before
//   « : ; ! ? » », after « « », inside a number written in groups and
//   between a number and its unit;
// - no line of a box or a page may end inside a number, before a unit or
//   before one of those marks: the places Qt may break a line (the Unicode
//   line breaking rules, as QTextBoundaryFinder gives them) are checked,
//   with each placeholder filled with a number.
// The designed texts of the windows and status lines keep their own
// spacing, character for character; only they are left out.

#include <algorithm>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QTextBoundaryFinder>

namespace {

struct Text
{
    QString file;
    int line = 0;
    QString text;
};

// The designed texts' own pieces, kept as they are written.
const QStringList Designed = {
    QStringLiteral("Durée totale du CD : "),
    QStringLiteral(" - Nb de pistes : "),
    QStringLiteral("Piste en cours : "),
    QStringLiteral("Durée : "),
    QStringLiteral(" - durée : "),
    QStringLiteral("Distro Sites :"),
    QStringLiteral("Historique :"),
    QStringLiteral("version 1.00 : "),
    QStringLiteral("version 1.51 : "),
    QStringLiteral("Internet : "),
    QStringLiteral("email : "),
};

const QString Units =
    QStringLiteral("(?:kHz|Hz|ms|µs|min|s|bits?|octets?|Ko|Mo|Go|Kio|Mio|Gio|o|dB|%)(?![\\w'’])");
// A number, or a placeholder that stands for one.
const QString Number = QStringLiteral("(?:\\d|%\\d|%l?[du]|%2d|%s)");

QString unescaped(const QString &literal)
{
    QString out;
    for (qsizetype i = 0; i < literal.size(); ++i) {
        const QChar c = literal.at(i);
        if (c != u'\\' || i + 1 == literal.size()) {
            out += c;
            continue;
        }
        const QChar next = literal.at(++i);
        out += next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t') : next;
    }
    return out;
}

// The string literals of a C++ file, adjacent ones joined, comments and
// character literals left out.
QList<Text> literalsOf(const QString &file, const QString &source)
{
    QList<Text> found;
    qsizetype lastEnd = -1;
    int line = 1;
    for (qsizetype i = 0; i < source.size(); ++i) {
        const QChar c = source.at(i);
        if (c == u'\n') {
            ++line;
        } else if (c == u'/' && source.mid(i, 2) == QLatin1String("//")) {
            i = source.indexOf(u'\n', i) - 1;
            if (i < 0)
                break;
        } else if (c == u'/' && source.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = source.indexOf(QLatin1String("*/"), i + 2);
            line += int(source.mid(i, end - i).count(u'\n'));
            i = end + 1;
        } else if (c == u'\'') {
            i += source.at(i + 1) == u'\\' ? 3 : 2;
        } else if (c == u'"') {
            qsizetype end = i + 1;
            while (end < source.size() && source.at(end) != u'"')
                end += source.at(end) == u'\\' ? 2 : 1;
            const QString text = unescaped(source.mid(i + 1, end - i - 1));
            const bool joined = lastEnd >= 0 && !found.isEmpty()
                && source.mid(lastEnd, i - lastEnd).trimmed().isEmpty();
            if (joined)
                found.last().text += text;
            else
                found.append({file, line, text});
            lastEnd = end + 1;
            i = end;
        }
    }
    return found;
}

QList<Text> windowStringsOf(const QString &file, const QString &source)
{
    QList<Text> found;
    static const QRegularExpression string(QStringLiteral("<string[^>]*>(.*?)</string>"),
                                           QRegularExpression::DotMatchesEverythingOption);
    for (auto it = string.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString text = m.captured(1);
        text.replace(QLatin1String("&lt;"), QLatin1String("<"))
            .replace(QLatin1String("&gt;"), QLatin1String(">"))
            .replace(QLatin1String("&quot;"), QLatin1String("\""))
            .replace(QLatin1String("&apos;"), QLatin1String("'"))
            .replace(QLatin1String("&amp;"), QLatin1String("&"));
        found.append({file, int(source.left(m.capturedStart()).count(u'\n')) + 1, text});
    }
    return found;
}

// Stands for a piece of code inside prose (a command, an option, a file
// name): its own characters are not French, but the spaces around it are.
const QString Code = QStringLiteral("code");

// The prose of a Markdown document, one text per paragraph, heading or list
// item, its source line breaks read as the spaces they render as; code
// blocks left out, code spans standing as one word, links as their words.
QList<Text> markdownProseOf(const QString &file, const QString &source)
{
    QList<Text> found;
    bool inFence = false;
    bool inCode = false;
    bool blankBefore = true;
    Text paragraph;
    const auto close = [&] {
        if (!paragraph.text.isEmpty())
            found.append(paragraph);
        paragraph = {};
    };
    static const QRegularExpression start(QStringLiteral("^(#+ |\\s*[-*] |\\s*\\d+\\. )"));
    static const QRegularExpression codeSpan(QStringLiteral("`[^`]*`"));
    static const QRegularExpression link(QStringLiteral("!?\\[([^\\]]*)\\]\\([^)]*\\)"));
    const QStringList lines = source.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.trimmed().startsWith(QLatin1String("```"))) {
            close();
            inFence = !inFence;
            continue;
        }
        const bool blank = line.trimmed().isEmpty();
        inCode = !blank && line.startsWith(QLatin1String("    ")) && (blankBefore || inCode);
        blankBefore = blank;
        if (inFence || inCode || blank) {
            close();
            continue;
        }
        if (start.match(line).hasMatch())
            close();
        if (paragraph.text.isEmpty())
            paragraph = {file, i + 1, QString()};
        else
            paragraph.text += u' ';
        paragraph.text += QString(line).remove(start).trimmed();
    }
    close();
    for (Text &each : found) {
        // A code span may run over a line break, so only now.
        each.text.replace(codeSpan, Code).replace(link, QStringLiteral("\\1"));
        each.text.remove(u'*');
    }
    return found;
}

// The prose of a manual page, one text per paragraph, its source line
// breaks read as the spaces they render as: the synopsis and example
// blocks left out, what a font macro sets in bold or italics (commands,
// options, file names) standing as one word, its roman parts kept.
QList<Text> manProseOf(const QString &file, const QString &source)
{
    QList<Text> found;
    Text paragraph;
    const auto close = [&] {
        if (!paragraph.text.trimmed().isEmpty())
            found.append(paragraph);
        paragraph = {};
    };
    const auto add = [&](int line, const QString &text) {
        if (paragraph.text.isEmpty())
            paragraph = {file, line, text};
        else
            paragraph.text += u' ' + text;
    };
    static const QList<std::pair<QString, QString>> escapes = {
        {QStringLiteral("\\-"), QStringLiteral("-")},
        {QStringLiteral("\\&"), QString()},
        {QStringLiteral("\\|"), QString()},
        {QStringLiteral("\\^"), QString()},
        {QStringLiteral("\\~"), QStringLiteral("\u00a0")},
        {QStringLiteral("\\ "), QStringLiteral("\u00a0")},
        {QStringLiteral("\\(aq"), QStringLiteral("'")},
        {QStringLiteral("\\(em"), QStringLiteral("\u2014")},
        {QStringLiteral("\\e"), QStringLiteral("\\")},
    };
    const auto unescaped = [](QString text) {
        static const QRegularExpression font(QStringLiteral("\\\\f(?:[BIRP]|\\[\\w*\\])"));
        text.remove(font);
        for (const auto &[escape, character] : escapes)
            text.replace(escape, character);
        return text;
    };
    static const QRegularExpression argument(QStringLiteral("\"([^\"]*)\"?|(\\S+)"));
    static const QRegularExpression fontMacro(QStringLiteral("^\\.([BI]|[BIR][BIR])$"));
    bool skipping = false;
    const QStringList lines = source.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (!line.startsWith(u'.') && !line.startsWith(u'\'')) {
            if (!skipping && !line.trimmed().isEmpty())
                add(i + 1, unescaped(line));
            continue;
        }
        const qsizetype space = line.indexOf(u' ');
        const QString macro = space < 0 ? line : line.left(space);
        const QString rest = space < 0 ? QString() : line.mid(space + 1);
        const QRegularExpressionMatch fonts = fontMacro.match(macro);
        if (fonts.hasMatch() && !skipping) {
            // Alternating macros join their arguments without spaces;
            // the one-font ones set them all in that font.
            const QString faces = fonts.captured(1);
            QString text;
            int n = 0;
            for (auto it = argument.globalMatch(rest); it.hasNext(); ++n) {
                const QRegularExpressionMatch m = it.next();
                const QChar face = faces.at(faces.size() == 1 ? 0 : n % 2);
                text += face == u'R' ? unescaped(m.captured(1) + m.captured(2)) : Code;
                if (faces.size() == 1)
                    break;
            }
            add(i + 1, text);
            continue;
        }
        close();
        if (macro == QLatin1String(".SH") || macro == QLatin1String(".SS"))
            skipping = rest.contains(QLatin1String("SYNOPSIS"));
        else if (macro == QLatin1String(".EX") || macro == QLatin1String(".nf"))
            skipping = true;
        else if (macro == QLatin1String(".EE") || macro == QLatin1String(".fi"))
            skipping = false;
    }
    close();
    return found;
}

// The French prose written for users beside the programs: the README and
// the French manual pages. The English pages hold no French.
QList<Text> documentTexts(const QString &root)
{
    QList<Text> texts;
    QFile readme(root + QStringLiteral("/README.md"));
    if (readme.open(QIODevice::ReadOnly))
        texts += markdownProseOf(QStringLiteral("README.md"), QString::fromUtf8(readme.readAll()));
    QDirIterator pages(root + QStringLiteral("/packaging/man/fr"), {QStringLiteral("*.1")},
                       QDir::Files);
    while (pages.hasNext()) {
        const QString path = pages.next();
        QFile page(path);
        if (page.open(QIODevice::ReadOnly))
            texts += manProseOf(path.mid(root.size() + 1), QString::fromUtf8(page.readAll()));
    }
    return texts;
}

QList<Text> allTexts()
{
    QList<Text> texts;
    const QString root = QStringLiteral(TRAMELO_SOURCE_DIR);
    for (const char *folder :
         {"app", "cdaudio", "info", "mediaplayer", "player", "statustext", "tools"}) {
        QDirIterator it(root + QLatin1Char('/') + QLatin1String(folder),
                        {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.ui")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString source = QString::fromUtf8(file.readAll());
            const QString shown = path.mid(root.size() + 1);
            texts += path.endsWith(QLatin1String(".ui")) ? windowStringsOf(shown, source)
                                                         : literalsOf(shown, source);
        }
    }
    // The desktop's words for the program: its menu entry, and the French
    // parts of its software-centre page.
    QFile entry(root + QStringLiteral("/app/tramelo.desktop"));
    if (entry.open(QIODevice::ReadOnly)) {
        static const QRegularExpression key(
            QStringLiteral("^(Comment|GenericName|Keywords)[^=]*="));
        int line = 0;
        for (const QByteArray &bytes : entry.readAll().split('\n')) {
            ++line;
            QString text = QString::fromUtf8(bytes);
            if (key.match(text).hasMatch())
                texts.append({QStringLiteral("app/tramelo.desktop"), line, text.remove(key)});
        }
    }
    QFile page(root + QStringLiteral("/app/tramelo.metainfo.xml.in"));
    if (page.open(QIODevice::ReadOnly)) {
        const QString source = QString::fromUtf8(page.readAll());
        static const QRegularExpression french(
            QStringLiteral("<(\\w+) xml:lang=\"fr\">(.*?)</\\1>"),
            QRegularExpression::DotMatchesEverythingOption);
        // Not simplified(): a no-break space is a space to it.
        static const QRegularExpression lineBreaks(QStringLiteral("\\s*\\n\\s*"));
        for (auto it = french.globalMatch(source); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            texts.append({QStringLiteral("app/tramelo.metainfo.xml.in"),
                          int(source.left(m.capturedStart()).count(u'\n')) + 1,
                          m.captured(2).replace(lineBreaks, QStringLiteral(" ")).trimmed()});
        }
    }
    return texts + documentTexts(root);
}

// The text with the designed pieces taken out, each leaving a line break.
QString ownPart(QString text)
{
    for (const QString &piece : Designed)
        text.replace(piece, QStringLiteral("\n"));
    return text;
}

// What breaks the spacing rules, or nothing.
QString spacingFault(const QString &text)
{
    static const QList<std::pair<QRegularExpression, const char *>> rules = {
        {QRegularExpression(QStringLiteral("(?<=\\S) (?=[:;!?»])|^ (?=[:;!?»])")),
         "a plain space before a high mark"},
        {QRegularExpression(QStringLiteral("«(?![\\x{202f}\\x{a0}])")),
         "no no-break space after «"},
        {QRegularExpression(QStringLiteral("(?<=[^\\s\\x{202f}\\x{a0}])(?=[;!?»])")),
         "no space before ; ! ? »"},
        {QRegularExpression(QStringLiteral("\\d (?=\\d{3}(?!\\d))")), "a plain space in a number"},
        {QRegularExpression(Number + QStringLiteral(" (?=") + Units + QStringLiteral(")")),
         "a plain space before a unit"},
    };
    for (const auto &[rule, what] : rules) {
        const QRegularExpressionMatch m = rule.match(text);
        if (m.hasMatch())
            return QStringLiteral("%1 at %2").arg(QLatin1String(what)).arg(m.capturedStart());
    }
    return {};
}

// A place where Qt may end a line that the rules forbid, or nothing.
QString breakFault(QString text)
{
    static const QRegularExpression placeholder(QStringLiteral("%(?:\\d|l?[dus]|2d)"));
    text.replace(placeholder, QStringLiteral("12"));
    static const QRegularExpression unitAhead(QStringLiteral("^") + Units);
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    for (qsizetype at = breaks.toNextBoundary(); at > 0 && at < text.size();
         at = breaks.toNextBoundary()) {
        if (!(breaks.boundaryReasons() & QTextBoundaryFinder::BreakOpportunity))
            continue;
        qsizetype before = at - 1;
        while (before > 0 && text.at(before).isSpace() && text.at(before) != u'\n')
            --before;
        const QChar last = text.at(before);
        const QChar next = text.at(at);
        const QString ahead = text.mid(at);
        if (last == u'\n')
            continue;
        if (last.isDigit() && next.isDigit())
            return QStringLiteral("a break inside a number at %1").arg(at);
        if (last.isDigit() && unitAhead.match(ahead).hasMatch())
            return QStringLiteral("a break before a unit at %1").arg(at);
        if (QStringLiteral(":;!?»").contains(next))
            return QStringLiteral("a break before %1 at %2").arg(next).arg(at);
        if (last == u'«')
            return QStringLiteral("a break after « at %1").arg(at);
    }
    return {};
}

bool isProse(const QString &text)
{
    // Words in French, or at least a mark the rules speak of: a name, a
    // key or a format of the code has neither.
    static const QRegularExpression prose(QStringLiteral("[a-zA-Zéèàç]{2,}[ \\x{a0}\\x{202f}]"));
    return prose.match(text).hasMatch() || text.contains(u'«') || text.contains(u'»');
}

}  // namespace

class TestTypography : public QObject
{
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void rules_data();
    void rules();
    void documents_data();
    void documents();
};

void TestTypography::texts_data()
{
    QTest::addColumn<QString>("text");
    const QList<Text> texts = allTexts();
    // The sources were found and read: a moved tree must not pass empty.
    QVERIFY(texts.size() > 300);
    for (const QString &document :
         {QStringLiteral("README.md"), QStringLiteral("packaging/man/fr/")}) {
        QVERIFY2(std::ranges::any_of(
                     texts, [&](const Text &each) { return each.file.startsWith(document); }),
                 qPrintable(document));
    }
    for (const Text &each : texts) {
        if (isProse(each.text))
            QTest::addRow("%s:%d", qPrintable(each.file), each.line) << each.text;
    }
}

void TestTypography::texts()
{
    QFETCH(QString, text);
    const QString own = ownPart(text);
    const QString spacing = spacingFault(own);
    QVERIFY2(spacing.isEmpty(), qPrintable(spacing + QStringLiteral(": ") + text));
    const QString breaking = breakFault(own);
    QVERIFY2(breaking.isEmpty(), qPrintable(breaking + QStringLiteral(": ") + text));
}

// The rules themselves, on texts of both kinds: what they let pass, what
// they catch.
void TestTypography::rules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("good");
    QTest::newRow("good") << QStringLiteral(
        "Le son en 44\u202f100\u202fHz, 16\u202fbits\u202f: «\u202fx\u202f»\u202f; "
        "fin\u202f!") << true;
    QTest::newRow("no-break space") << QStringLiteral("Attention\u00a0: «\u00a0x\u00a0»") << true;
    QTest::newRow("time") << QStringLiteral("Durée totale du CD : %2d:%2d:%2d") << true;
    QTest::newRow("space before colon")
        << QStringLiteral("Le tiroir est ouvert : fermez-le") << false;
    QTest::newRow("grouped number") << QStringLiteral("en 48 000\u202fHz") << false;
    QTest::newRow("unit") << QStringLiteral("en 44\u202f100 Hz") << false;
    QTest::newRow("placeholder and unit") << QStringLiteral("lent (%2 s)") << false;
    QTest::newRow("quote") << QStringLiteral("l'image « x\u202f»") << false;
    QTest::newRow("no space at all") << QStringLiteral("vraiment?") << false;
}

void TestTypography::rules()
{
    QFETCH(QString, text);
    QFETCH(bool, good);
    const QString own = ownPart(text);
    QCOMPARE(spacingFault(own).isEmpty() && breakFault(own).isEmpty(), good);
}

// How the documents are read: the prose is checked, with code spans and
// what a manual page sets in bold or italics counted as words, while code
// blocks, examples and the synopsis are left alone.
void TestTypography::documents_data()
{
    QTest::addColumn<bool>("manual");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("good");
    const auto markdown = [](const char *name, const char *source, bool good) {
        QTest::newRow(name) << false << QString::fromUtf8(source) << good;
    };
    const auto manual = [](const char *name, const char *source, bool good) {
        QTest::newRow(name) << true << QString::fromUtf8(source) << good;
    };
    markdown("markdown good",
             "# Titre\n\nVoir [l'aide](https://x/?a=1;b)\u202f: «\u202fCHARGER\u202f» "
             "en 44\u202f100\u202fHz.\n\n    make check   # rapide : une minute\n\n"
             "```\nx ; y\n```\n- `tramelo-probe --wav PISTE`\u202f: extrait\u202f;\n\n"
             "![La fenêtre «\u202fA propos de\u202f»](a.png)\n",
             true);
    markdown("markdown after a code span", "L'option `--lines` : les lignes.\n", false);
    markdown("markdown line break before a mark", "La fin\n; la suite.\n", false);
    markdown("markdown code span over lines", "Voir `make\ndemo ; make check` ici.\n", true);
    manual("manual good",
           ".TH T 1\n.SH SYNOPSIS\n.RB [ \\-\\-a \" : \" \\-\\-b ]\n.SH DESCRIPTION\n"
           "lit le disque\\~: tout\u202f; et\n.BR tramelo (1)\u202f;\n.PP\n.EX\n"
           "[musicbrainz] ; x : y\n.EE\n",
           true);
    manual("manual plain space", ".SH DESCRIPTION\nlit le disque : tout\n", false);
    manual("manual roman part of a macro", ".SH DESCRIPTION\nvoir\n.RB ( XDG \") :\"\n", false);
    manual("manual line break before a mark", "fin\n.B \\-\\-lines\n; suite\n", false);
}

void TestTypography::documents()
{
    QFETCH(bool, manual);
    QFETCH(QString, source);
    QFETCH(bool, good);
    const QList<Text> texts = manual ? manProseOf(QStringLiteral("t.1"), source)
                                     : markdownProseOf(QStringLiteral("t.md"), source);
    QVERIFY(!texts.isEmpty());
    QStringList faults;
    for (const Text &each : texts) {
        const QString own = ownPart(each.text);
        const QString fault = spacingFault(own) + breakFault(own);
        if (isProse(each.text) && !fault.isEmpty())
            faults << fault + QStringLiteral(": ") + each.text;
    }
    QVERIFY2(faults.isEmpty() == good, qPrintable(faults.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestTypography)
#include "tst_typography.moc"
