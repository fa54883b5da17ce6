// The programs as a user starts them: usage, and the fatal-error box with
// exit code 1 when the device cannot be opened, whatever else the command
// line holds.

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

// Starts the built tramelo-image as a child process and judges it from outside, by its exit code
// and the text on its standard error. Every test goes through run(), which folds a normal exit, a
// crash and a timeout into one Run, so a test compares a single number first and then the text.
// The last test also feeds the printed address to addr2line, which reads the same binary that was
// run.
class TestPrograms : public QObject
{
    Q_OBJECT
private slots:
    void usage();
    void imageThatCannotOpen_data();
    void imageThatCannotOpen();
    void fatalAddressIsTheFailingCall();

private:
    // code is the program's own exit code, or a negative value that no expected code equals: -1
    // when the wait failed, -2 when the program crashed.
    struct Run
    {
        int code;
        QString err;
    };
    static Run run(const QStringList &arguments);
};

TestPrograms::Run TestPrograms::run(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TRAMELO_DISMISS_FATAL_BOX"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TRAMELO_BIN_DIR "/tramelo-image"), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Waits again after the kill, so that the child has ended before its QProcess is
        // destroyed.
        process.waitForFinished();
        return {-1, QStringLiteral("timed out")};
    }
    // exitCode() means something only after a normal exit, hence the test of exitStatus() first.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2,
            QString::fromLocal8Bit(process.readAllStandardError())};
}

void TestPrograms::usage()
{
    const Run result = run({});
    QCOMPARE(result.code, 2);
    QVERIFY2(result.err.startsWith(QStringLiteral("Utilisation : ")), qPrintable(result.err));
    QVERIFY(result.err.contains(QStringLiteral("IMAGE")));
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
    const Run result = run(QStringList{QStringLiteral("/nonexistent/disc.cue")} + extra);
    QCOMPARE(result.code, 1);
    const QString prefix = QStringLiteral("Exception EMCIDeviceError dans le module tramelo-image à ");
    const qsizetype at = result.err.indexOf(prefix);
    QVERIFY2(at >= 0, qPrintable(result.err));
    const QString rest = result.err.mid(at + prefix.size());
    // After the prefix come eight upper-case hex digits, a full stop and a new line, then one line
    // of message that also ends in a full stop.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{8}\\.\\n\\S.*\\.\\n")).match(rest).hasMatch(),
             qPrintable(rest));
}

void TestPrograms::fatalAddressIsTheFailingCall()
{
    static const QRegularExpression address(QStringLiteral(" à ([0-9A-F]{8})\\.\\n"));
    QStringList seen;
    for (int i = 0; i < 2; ++i) {
        const Run result = run({QStringLiteral("/nonexistent/disc.cue")});
        const QRegularExpressionMatch match = address.match(result.err);
        QVERIFY2(match.hasMatch(), qPrintable(result.err));
        seen << match.captured(1);
    }
    // Loaded at a new place each run, the program still names one address.
    QCOMPARE(seen.at(1), seen.at(0));

    // It is code of the program: the start-up's call that failed.
    const QString addr2line = QStandardPaths::findExecutable(QStringLiteral("addr2line"));
    if (addr2line.isEmpty())
        QSKIP("no addr2line to read the address back");
    QProcess lookup;
    // A return address points just after its call, possibly at the next source line; one byte less
    // falls within the call, so 00012345 is looked up as 0x12344.
    const quint64 callSite = seen.at(0).toULongLong(nullptr, 16) - 1;  // inside the call
    lookup.start(addr2line, {QStringLiteral("-e"), QStringLiteral(TRAMELO_BIN_DIR "/tramelo-image"),
                             QStringLiteral("0x") + QString::number(callSite, 16)});
    QVERIFY(lookup.waitForFinished(30000));
    const QString line = QString::fromLocal8Bit(lookup.readAllStandardOutput());
    QVERIFY2(line.contains(QLatin1String("startup.cpp:")), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestPrograms)
#include "tst_programs.moc"
