// SPDX-License-Identifier: GPL-3.0-or-later
// The programs as a user starts them: help, version and wrong command lines,
// no display to show on, and the fatal error, on the standard error stream
// and in a box that waits for the user, when the device cannot be opened,
// whatever else the command line holds. (The box's OK ending the program with
// code 1 is pressed in tst_player and, on a desktop, in e2e.no_drive.)

#include "tests/support/testdiscs.h"
#include "trameloversion.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

// Starts the built programs as child processes and compares exit code, standard output and
// standard error with what is expected. A row from commandLine_data() goes through run(), which
// waits for the program to end; the fatal-error tests go through runToFatalBox(), because there
// the program stays up in its box and has to be killed. Both launchers take their environment from
// offscreen(), so that a desktop is not needed. The tests share no state: a launch has its own
// QProcess and hands back a Run by value.
class TestPrograms : public QObject
{
    Q_OBJECT
private slots:
    void commandLine_data();
    void commandLine();
    void helpListsEveryOption();
    void imageThatCannotOpen_data();
    void imageThatCannotOpen();
    void fatalAddressIsTheSameEachRun();

private:
    struct Run
    {
        // run() puts negative values here for a program that gave no exit code of its own: -1 when
        // the wait failed, -2 when it crashed. No expected code is negative, so neither can pass
        // for a right answer.
        int code;
        QString out;
        QString err;
    };
    static Run run(const QStringList &arguments,
                   const QString &program = QStringLiteral("tramelo-image"),
                   const QStringList &unset = {});
    // tramelo-image on `arguments` until its fatal error is written out;
    // `code` is 0 when the program then waits in its box, as it must.
    static Run runToFatalBox(const QStringList &arguments);
    static QProcessEnvironment offscreen();
};

QProcessEnvironment TestPrograms::offscreen()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

TestPrograms::Run TestPrograms::run(const QStringList &arguments, const QString &program,
                                    const QStringList &unset)
{
    QProcess process;
    QProcessEnvironment env = offscreen();
    // Removal comes after offscreen() has inserted its platform, so naming QT_QPA_PLATFORM in
    // `unset` takes the offscreen one away too. In the other order the no-display rows would still
    // find a platform.
    for (const QString &name : unset)
        env.remove(name);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TRAMELO_BIN_DIR "/") + program, arguments);
    // waitForFinished() also returns false for a program that could not be started, so a wrong
    // binary path ends here as well, without the 60 seconds passing first.
    if (!process.waitForFinished(60000)) {
        process.kill();
        // The second wait collects the killed child before the QProcess is destroyed.
        process.waitForFinished();
        return {-1, QString(), QStringLiteral("timed out")};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

TestPrograms::Run TestPrograms::runToFatalBox(const QStringList &arguments)
{
    // Two complete lines are asked for, the one with "Exception " and the one below it. Both line
    // ends are in the pattern, so a text caught half written does not stop the loop early.
    static const QRegularExpression fatal(QStringLiteral("Exception [^\\n]*\\n[^\\n]*\\n"));
    QProcess process;
    process.setProcessEnvironment(offscreen());
    process.start(QStringLiteral(TRAMELO_BIN_DIR "/tramelo-image"), arguments);
    QString err;
    QElapsedTimer clock;
    clock.start();
    while (!fatal.match(err).hasMatch() && process.state() != QProcess::NotRunning
           && clock.elapsed() < 60000) {
        // The result does not matter: standard error is read after the wait whether or not it was
        // announced, and 100 ms bounds one pass of the loop.
        process.waitForReadyRead(100);
        err += QString::fromLocal8Bit(process.readAllStandardError());
    }
    // Written out first, then shown: the box is up once the loop has run.
    const bool waits = !process.waitForFinished(300);
    err += QString::fromLocal8Bit(process.readAllStandardError());
    // The box waits for a click that nobody gives, so the program has to be ended from here.
    process.kill();
    process.waitForFinished();
    return {waits ? 0 : process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
            err};
}

void TestPrograms::commandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("noDisplay");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");  // what stdout holds, or empty
    QTest::addColumn<QString>("err");  // what stderr holds, or empty

    const QString image = QStringLiteral("tramelo-image");
    const QString player = QStringLiteral("tramelo");
    const QString probe = QStringLiteral("tramelo-probe");
    const QString makedisc = QStringLiteral("tramelo-makedisc");
    const QString fakedrive = QStringLiteral("tramelo-fakedrive");
    // The two "bin of a pair" rows pass `bin` and expect `cue` in the error text, so both paths
    // must belong to the same pair in the same directory.
    const QString cue = fixtures::disc("sample");
    const QString bin = fixtures::discDir() + QStringLiteral("/sample.bin");
    const QString version =
        QStringLiteral("(") + QStringLiteral(TRAMELO_TITLE) + QStringLiteral(")");
    const QString usage = QStringLiteral("Utilisation : ");
    // The return type is written out because a deduced one would drop the reference, and QTestData
    // cannot be copied.
    auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };

    // Help and version never need a display: they come before any window.
    for (const QString &program : {image, probe, makedisc, fakedrive}) {
        QTest::addRow("%s --help", qPrintable(program))
            << program << QStringList{QStringLiteral("--help")} << true << 0 << usage << QString();
        QTest::addRow("%s --version", qPrintable(program))
            << program << QStringList{QStringLiteral("--version")} << true << 0 << version
            << QString();
    }
    row("makedisc --version") << makedisc << QStringList{QStringLiteral("--version")} << true << 0
                              << version << QString();

    // Code 2 stands for a wrong command line. These rows run on the offscreen platform and expect
    // an empty standard output: the complaint goes to standard error alone.
    row("image: nothing") << image << QStringList() << false << 2 << QString()
                          << QStringLiteral("nom de l'image manquant");
    row("image: unknown option") << image << QStringList{QStringLiteral("--wav"), cue} << false << 2
                                 << QString() << QStringLiteral("option inconnue : « --wav »");
    row("image: the bin of a pair") << image << QStringList{bin} << false << 2 << QString()
                                    << QStringLiteral("« %1 » par exemple").arg(cue);
    // 0 is a number but no track, abc is no number: both are refused with the same sentence, which
    // quotes the word that was given.
    row("probe: track 0") << probe
                          << QStringList{cue, QStringLiteral("--wav"), QStringLiteral("0"),
                                         QStringLiteral("out.wav")}
                          << false << 2 << QString()
                          << QStringLiteral("numéro de piste invalide pour --wav : « 0 »");
    row("probe: track abc") << probe
                            << QStringList{cue, QStringLiteral("--wav"), QStringLiteral("abc"),
                                           QStringLiteral("out.wav")}
                            << false << 2 << QString()
                            << QStringLiteral("numéro de piste invalide pour --wav : « abc »");
    row("probe: no output") << probe
                            << QStringList{cue, QStringLiteral("--wav"), QStringLiteral("3")}
                            << false << 2 << QString() << QStringLiteral("--wav attend");
    row("probe: unknown option") << probe << QStringList{QStringLiteral("--tracks")} << false << 2
                                 << QString() << QStringLiteral("option inconnue : « --tracks »");
    row("probe: --lookup with --lines")
        << probe << QStringList{cue, QStringLiteral("--lookup"), QStringLiteral("--lines")} << false
        << 2 << QString() << QStringLiteral("--lookup ne va ni avec --lines ni avec --wav");
    row("probe: the bin of a pair") << probe << QStringList{bin} << false << 2 << QString()
                                    << QStringLiteral("« %1 » par exemple").arg(cue);

    // No display: a French sentence and 1, never Qt's abort.
    row("image, no display") << image << QStringList{cue} << true << 1 << QString()
                             << QStringLiteral("tramelo-image : aucun affichage");
    // A missing display gives 1, where a wrong command line gives 2. The player needs no argument
    // to come that far.
    row("player, no display") << player << QStringList() << true << 1 << QString()
                              << QStringLiteral("tramelo : aucun affichage");
}

void TestPrograms::commandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, noDisplay);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // All three have to go: QT_QPA_PLATFORM would still select offscreen, and either of the other
    // two would let Qt reach the desktop the tests are run from.
    const QStringList unset = noDisplay
        ? QStringList{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("DISPLAY"),
                      QStringLiteral("WAYLAND_DISPLAY")}
        : QStringList();
    const Run result = run(arguments, program, unset);
    QCOMPARE(result.code, code);
    // An empty expectation means the stream must be empty. It needs its own branch, since
    // contains() with an empty string is true for any output.
    if (out.isEmpty())
        QVERIFY2(result.out.isEmpty(), qPrintable(result.out));
    else
        QVERIFY2(result.out.contains(out), qPrintable(result.out));
    if (err.isEmpty())
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    else
        QVERIFY2(result.err.contains(err), qPrintable(result.err));
    // A wrong command line also shows how to write a right one.
    if (code == 2)
        QVERIFY2(result.err.contains(QStringLiteral("tilisation : ")), qPrintable(result.err));
}

void TestPrograms::helpListsEveryOption()
{
    // Each option of the usage line is told on a line of its own below it.
    for (const char *program : {"tramelo-image", "tramelo-probe", "tramelo-makedisc"}) {
        const Run result = run({QStringLiteral("--help")}, QString::fromLatin1(program), {});
        const QStringList lines = result.out.split(QLatin1Char('\n'));
        QVERIFY2(!lines.isEmpty(), program);
        static const QRegularExpression option(QStringLiteral("--[a-z]+"));
        for (auto it = option.globalMatch(lines.first()); it.hasNext();) {
            const QString name = it.next().captured();
            // The search starts after the usage line, which names the options itself. With
            // startsWith() on the trimmed line, a mention in the middle of another option's text
            // does not count.
            const bool told = std::any_of(lines.begin() + 1, lines.end(), [&](const QString &l) {
                return l.trimmed().startsWith(name);
            });
            QVERIFY2(told,
                     qPrintable(QStringLiteral("%1 --help: %2").arg(QLatin1String(program), name)));
        }
    }
}

void TestPrograms::imageThatCannotOpen_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::newRow("image alone") << QStringList();
    // Qt would die at once on an unknown platform: the options never reach it.
    QTest::newRow("with Qt options")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("nosuchplatform"),
                       QStringLiteral("-style"), QStringLiteral("nosuchstyle")};
}

void TestPrograms::imageThatCannotOpen()
{
    QFETCH(QStringList, extra);
    const Run result = runToFatalBox(QStringList{QStringLiteral("/nonexistent/disc.cue")} + extra);
    QVERIFY2(result.code == 0, qPrintable(result.err));
    const QString prefix =
        QStringLiteral("Exception EMCIDeviceError dans le module tramelo-image à ");
    const qsizetype at = result.err.indexOf(prefix);
    QVERIFY2(at >= 0, qPrintable(result.err));
    const QString rest = result.err.mid(at + prefix.size());
    // What follows the prefix must be eight capital hex digits, a full stop and a line end, then
    // one more line that starts with a visible character and ends with a full stop. The dot in the
    // pattern does not match a line end, which keeps that sentence to a single line.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^[0-9A-F]{8}\\.\\n\\S.*\\.\\n")).match(rest).hasMatch(),
        qPrintable(rest));
}

void TestPrograms::fatalAddressIsTheSameEachRun()
{
    static const QRegularExpression address(QStringLiteral(" à ([0-9A-F]{8})\\.\\n"));
    QStringList seen;
    for (int i = 0; i < 2; ++i) {
        const Run result = runToFatalBox({QStringLiteral("/nonexistent/disc.cue")});
        const QRegularExpressionMatch match = address.match(result.err);
        QVERIFY2(match.hasMatch(), qPrintable(result.err));
        seen << match.captured(1);
    }
    // Loaded at a new place each run, the program still names one address.
    QCOMPARE(seen.at(1), seen.at(0));
}

// A QCoreApplication is enough here, as the windows belong to the child processes; the test
// program itself needs no display.
QTEST_GUILESS_MAIN(TestPrograms)
#include "tst_programs.moc"
