// SPDX-License-Identifier: GPL-3.0-or-later
// The player window on generated disc images through the real device layer,
// played into the capture output so that positions move only when the test
// advances its clock.

#include "cdaudio/packedtime.h"
#include "player/main.h"
#include "tests/support/guitest.h"
#include "tests/support/testdiscs.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>

using namespace cdaudio;

using fixtures::disc;

// Drives one player window per test: a helper builds it on a named disc, buttons are worked, sound
// is pulled through the capture output by hand, and the labels are then read back. The open
// helpers must run first, since they fill the window and capture pointers that the other helpers
// use. Buttons are worked in two ways, by a mouse click on the tool bar or by a direct call on the
// media player, and the two report a refusal differently. Labels are compared after a hand-made
// timer tick, which has to follow the last change of position.
class TestPlayerDisc : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void refreshAndPickOnFourteenTracks();
    void linesDescribedByTheDiscsTexts();
    void statusLinesFollowPlayback();
    void nextAndPrevOnTheDisc();
    void trackNumbersNotFromOne_data();
    void trackNumbersNotFromOne();
    void endOfPlayEnablesPlayAgain();
    void refusedPressesSayWhy_data();
    void refusedPressesSayWhy();

private:
    void open(const char *name);
    void openPath(const QString &cue);
    void click(const char *button);
    void press(TMPBtnType button);
    QString label(const char *name) { return child<QLabel>(m_window, name)->text(); }
    // Calls the timer slot directly, so the labels are refreshed at a moment the test chooses and
    // not when a real timer fires.
    void tick() { m_window->Timer1Timer(); }
    // Converts seconds to the sample counts that advance() takes, dropping any fraction of a
    // sample.
    qint64 seconds(double s) { return qint64(s * SampleRate); }

    // Declared before m_windows, and so destroyed after it: the windows are built on devices that
    // come from here.
    fixtures::CaptureDevices m_devices;
    std::unique_ptr<WindowSet> m_windows;
    TTramelo *m_window = nullptr;
    CaptureOutput *m_capture = nullptr;
};

// Qt Test runs this after each test function and each data row, failed ones included, so no window
// is carried into the next case. The two raw pointers are cleared along with the set they were
// obtained for.
void TestPlayerDisc::cleanup()
{
    m_windows.reset();
    m_window = nullptr;
    m_capture = nullptr;
}

void TestPlayerDisc::open(const char *name)
{
    m_windows = std::make_unique<WindowSet>(m_devices.on(disc(name)));
    m_window = m_windows->player();
    // Asked for after the set is built, so that it matches the window just made.
    m_capture = m_devices.last();
}

void TestPlayerDisc::openPath(const QString &cue)
{
    m_windows = std::make_unique<WindowSet>(m_devices.on(cue));
    m_window = m_windows->player();
    m_capture = m_devices.last();
}

// Sends a real mouse click, then runs the pending events so that work queued by the click is done
// before the caller looks at the result.
void TestPlayerDisc::click(const char *button)
{
    QTest::mouseClick(child<QToolButton>(m_window, button), Qt::LeftButton);
    QCoreApplication::processEvents();
}

void TestPlayerDisc::refusedPressesSayWhy_data()
{
    QTest::addColumn<QString>("disc");
    QTest::addColumn<quint32>("from");  // TMSF, where the press is made
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("text");
    const QString noAudio = QStringLiteral("Ce disque ne contient pas de piste audio.");
    const QString dataTrack =
        QStringLiteral("Cette piste est une piste de données : elle ne contient pas de son.");
    // A "from" of 0 means no seek: the press is made where loading left the player. A value of 2
    // is track 2 at 0:00, because the track number sits in the low byte of a TMSF value.
    QTest::newRow("play, data only") << "dataonly" << 0u << "btPlay" << noAudio;
    QTest::newRow("next, data only") << "dataonly" << 0u << "btNext" << noAudio;
    QTest::newRow("next onto the data track") << "enhanced" << 2u << "btNext" << dataTrack;
    QTest::newRow("prev onto the data track") << "datafirst" << 2u << "btPrev" << dataTrack;
}

void TestPlayerDisc::refusedPressesSayWhy()
{
    QFETCH(QString, disc);
    QFETCH(quint32, from);
    QFETCH(QString, button);
    QFETCH(QString, text);
    open(disc.toLatin1().constData());
    click("SpeedButton5");
    if (from)
        child<TMediaPlayer>(m_window, "MediaPlayer1")->seek(from);
    // Set up before the first press so that it sees both boxes. Its list grows, so its size must
    // equal the number of presses: the second press has to be refused aloud just like the first.
    BoxCatcher catcher;
    // Once per press, through the bar as a click goes.
    for (int presses = 1; presses <= 2; ++presses) {
        click(button.toLatin1().constData());
        // Waits with the event loop running, as the box need not be up when click() returns.
        QTRY_COMPARE(catcher.boxes.size(), presses);
        QCOMPARE(catcher.boxes.last().text, text);
    }
}

// Goes past the tool bar straight to the player, so an exception thrown by a refused press reaches
// the caller, which trackNumbersNotFromOne() relies on.
void TestPlayerDisc::press(TMPBtnType button)
{
    child<TMediaPlayer>(m_window, "MediaPlayer1")->click(button);
}

void TestPlayerDisc::refreshAndPickOnFourteenTracks()
{
    open("fourteen");
    auto *list = child<QComboBox>(m_window, "listcd");
    click("SpeedButton2");
    QCOMPARE(list->count(), 14);
    QCOMPARE(list->itemText(0), QStringLiteral("Piste n°1 - durée :  0: 1"));
    QCOMPARE(list->itemText(13), QStringLiteral("Piste n°14 - durée :  0: 1"));

    // Picked while idle, then read once loaded (Load went back to the
    // start; the line shown is picked again by way of another).
    list->setCurrentIndex(13);
    // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex(), so
    // the signal is sent by hand.
    emit list->activated(13);
    QCoreApplication::processEvents();
    click("SpeedButton5");
    for (int line : {12, 13}) {
        list->setCurrentIndex(line);
        emit list->activated(line);
        QCoreApplication::processEvents();
    }
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 14"));
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 0/ 0: 1"));
    // Fourteen tracks of one second make 0 min 14 s 0 frames.
    QCOMPARE(label("Label1"), QStringLiteral("Durée totale du CD :  0:14: 0 - Nb de pistes : 14"));

    list->setCurrentIndex(0);
    emit list->activated(0);
    QCoreApplication::processEvents();
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 1"));
}

void TestPlayerDisc::linesDescribedByTheDiscsTexts()
{
    // short3 with a title and performer for track 1, a title for track 2,
    // nothing for track 3.
    QTemporaryDir dir;
    // Works on a copy, since the cue sheet is rewritten below.
    const QString cue = fixtures::copyOfDisc(dir, "short3");
    QFile sheet(cue);
    QVERIFY(sheet.open(QIODevice::ReadOnly));
    QByteArray text = sheet.readAll();
    sheet.close();
    // replace() does nothing when the pattern is absent, so a sheet with other spacing or line
    // ends would only show up as missing descriptions further down.
    text.replace("TRACK 01 AUDIO\n",
                 "TRACK 01 AUDIO\n    TITLE \"Été\"\n    PERFORMER \"Hélène\"\n");
    text.replace("TRACK 02 AUDIO\n", "TRACK 02 AUDIO\n    TITLE \"Deux\"\n");
    QVERIFY(sheet.open(QIODevice::WriteOnly | QIODevice::Truncate) && sheet.write(text) > 0);
    // Closing flushes the new text to disk before the player reads the sheet.
    sheet.close();

    openPath(cue);
    auto *list = child<QComboBox>(m_window, "listcd");
    click("SpeedButton2");
    QCOMPARE(list->count(), 3);
    // The lines themselves are as they always were.
    QCOMPARE(list->itemText(0), QStringLiteral("Piste n°1 - durée :  0: 2"));
    // Title and performer are joined by a dash, and a title alone stands by itself. The last entry
    // is an invalid QVariant, which is what itemData() returns for a role that was never set.
    const QVariant described[] = {QStringLiteral("Été — Hélène"), QStringLiteral("Deux"), {}};
    for (int line = 0; line < 3; ++line) {
        QCOMPARE(list->itemData(line, Qt::ToolTipRole), described[line]);
        QCOMPARE(list->itemData(line, Qt::AccessibleDescriptionRole), described[line]);
    }
}

void TestPlayerDisc::statusLinesFollowPlayback()
{
    open("short3");  // 2 s, 3 s, 2 s
    click("SpeedButton5");
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 1"));
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 0/ 0: 2"));

    press(TMPBtnType::btPlay);
    // advance() returns how much was really played, so this also proves that playback is running.
    // The label then drops the half second: 1.5 s reads as 1.
    QCOMPARE(m_capture->advance(seconds(1.5)), seconds(1.5));
    tick();
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 1/ 0: 2"));
    m_capture->advance(seconds(1.6));  // 3.1 s: track 2, 1.1 s in
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 2"));
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 1/ 0: 3"));

    // Paused, the clock stands and the lines stay.
    press(TMPBtnType::btPause);
    // If the pause had not held, this second would bring track 2 to 2.1 s and the line would read
    // 2 instead of 1.
    m_capture->advance(seconds(1));
    tick();
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 1/ 0: 3"));
    QCOMPARE(label("Label1"), QStringLiteral("Durée totale du CD :  0: 7: 0 - Nb de pistes :  3"));
}

void TestPlayerDisc::nextAndPrevOnTheDisc()
{
    open("short3");
    click("SpeedButton5");
    press(TMPBtnType::btNext);
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 2"));
    press(TMPBtnType::btNext);
    press(TMPBtnType::btNext);  // already on the last track
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 3"));
    press(TMPBtnType::btPrev);  // at the start of track 3
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 2"));

    press(TMPBtnType::btPlay);
    m_capture->advance(seconds(1.2));
    press(TMPBtnType::btPrev);  // past the first second: back to the start of track 2
    // Prev during play must move the position without stopping playback.
    QCOMPARE(m_window->findChild<TMediaPlayer *>()->mode(), CdDevice::Mode::Playing);
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 2"));
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 0/ 0: 3"));
}

void TestPlayerDisc::trackNumbersNotFromOne_data()
{
    QTest::addColumn<QString>("disc");
    QTest::addColumn<int>("track");   // where Next and Prev are pressed
    QTest::addColumn<bool>("later");  // past the track's first second
    QTest::addColumn<int>("next");    // the track each press leads to
    QTest::addColumn<int>("prev");

    // The arrays are indexed by "later". For short3 track 2, prev is {1, 2}: from the start of the
    // track it leads to track 1, but past the first second it goes back to the start of track 2.
    struct Row
    {
        const char *disc;
        int track;
        int next[2];  // at the start, later
        int prev[2];
    };
    // Tracks of two seconds. A data track (track 1 of datafirst, 3 of
    // enhanced) takes no seek: the press leaves the position as it was.
    const Row rows[] = {
        {"short3", 1, {2, 2}, {1, 1}},    {"short3", 2, {3, 3}, {1, 2}},
        {"short3", 3, {3, 3}, {2, 3}},    {"first4", 4, {5, 5}, {4, 4}},
        {"first4", 5, {5, 5}, {4, 5}},    {"first5", 5, {6, 6}, {5, 5}},
        {"first5", 6, {7, 7}, {5, 6}},    {"first5", 7, {7, 7}, {6, 7}},
        {"datafirst", 2, {3, 3}, {2, 2}}, {"datafirst", 3, {3, 3}, {2, 3}},
        {"enhanced", 1, {2, 2}, {1, 1}},  {"enhanced", 2, {2, 2}, {1, 2}},
    };
    for (const Row &row : rows) {
        // Each table row gives two test rows, so the 12 here become 24.
        for (int later = 0; later < 2; ++later) {
            QTest::addRow("%s, track %d, %s", row.disc, row.track, later ? "later" : "first second")
                << QString::fromLatin1(row.disc) << row.track << bool(later) << row.next[later]
                << row.prev[later];
        }
    }
}

void TestPlayerDisc::trackNumbersNotFromOne()
{
    QFETCH(QString, disc);
    QFETCH(int, track);
    QFETCH(bool, later);
    QFETCH(int, next);
    QFETCH(int, prev);

    open(disc.toLatin1().constData());
    auto *player = child<TMediaPlayer>(m_window, "MediaPlayer1");
    click("SpeedButton5");
    // A bare track number is already a TMSF value for the start of that track. The later position
    // is 1 second and 10 frames in, just beyond the first second that Prev looks at.
    const quint32 start = later ? packTmsf(quint32(track), 0, 1, 10) : quint32(track);
    for (const auto &[button, expected] :
         {std::pair{TMPBtnType::btNext, next}, std::pair{TMPBtnType::btPrev, prev}}) {
        // Seeks again for each button, so that Prev does not start from where Next ended.
        player->seek(start);
        QCOMPARE(player->error(), Result::Ok);
        // Onto a data track (track 1 of datafirst, 3 of enhanced) the press
        // is refused, and says so.
        const bool ontoData = disc == QLatin1String("enhanced") && track == 2
            ? button == TMPBtnType::btNext
            : disc == QLatin1String("datafirst") && track == 2 && !later
                && button == TMPBtnType::btPrev;
        QString refusal;
        try {
            press(button);
        } catch (const cdaudio::EMCIDeviceError &e) {
            refusal = e.message();
        }
        // An empty string stands for a press that went through. The exception's message lacks the
        // final full stop that the message box shows.
        QCOMPARE(refusal,
                 ontoData ? QStringLiteral("Cette piste est une piste de données : elle "
                                           "ne contient pas de son")
                          : QString());
        tick();
        QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : %1").arg(expected));
    }

    // The list numbers its lines as the disc does, and a pick seeks to that number.
    auto *list = child<QComboBox>(m_window, "listcd");
    click("SpeedButton2");
    const quint32 first = player->firstTrack();
    QCOMPARE(list->count(), int(player->lastTrack() - first + 1));
    // The space after the number keeps 1 from also matching 14.
    QVERIFY(list->itemText(0).startsWith(QStringLiteral("Piste n°%1 ").arg(first)));
    const int line = track - int(first);
    // The loop can end on the wanted track already, as with short3 track 2 later, and the pick
    // would then prove nothing.
    player->seek(0);
    list->setCurrentIndex(line);
    emit list->activated(line);
    QCoreApplication::processEvents();
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : %1").arg(track));
}

void TestPlayerDisc::endOfPlayEnablesPlayAgain()
{
    open("short3");
    auto *player = child<TMediaPlayer>(m_window, "MediaPlayer1");
    click("SpeedButton5");
    click("SpeedButton6");
    click("SpeedButton5");
    // An image cannot be ejected, so Eject stays off throughout.
    QCOMPARE(player->usableButtons().toString(), QStringLiteral("Play Next Prev"));
    press(TMPBtnType::btPlay);
    QCOMPARE(player->usableButtons().toString(), QStringLiteral("Pause Stop Next Prev"));
    m_capture->runToEnd();
    // The end of play may reach the player through the event loop, so the buttons are polled, and
    // the mode is read only once they have changed.
    QTRY_COMPARE(player->usableButtons().toString(), QStringLiteral("Play Next Prev"));
    QCOMPARE(player->mode(), CdDevice::Mode::Stopped);
}

TRAMELO_GUI_TEST_MAIN(TestPlayerDisc)
#include "tst_playerdisc.moc"
