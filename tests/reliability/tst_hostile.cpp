// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile use of the whole window set on an image-backed disc: a seeded
// random run of presses, picks, ticks, clock jumps and information windows.
// After every step the windows must agree with the state table, the status
// lines with the device, the device with the last command (nothing plays
// once released, stopped or sent elsewhere), and every sample the output
// received with the disc at the place the device said it was playing; some
// sectors fail their first two reads on the way. Each run takes a new seed
// and prints it; replay a failure with TRAMELO_SEED=<seed>; TRAMELO_HOSTILE_TRACE=1 prints every
// step as it runs, TRAMELO_HOSTILE_DISC=<name> runs on another generated disc than short3.

#include "cdaudio/packedtime.h"
#include "info/plaine.h"
#include "info/plaine3.h"
#include "mediaplayer/mediaplayer.h"
#include "player/main.h"
#include "statustext/statustext.h"
#include "tests/support/guitest.h"
#include "tests/support/testdiscs.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QKeySequence>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QTimerEvent>
#include <QToolButton>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>

using cdaudio::CdDevice;

namespace {

constexpr int Steps = 2000;

// Sectors that read only at their third attempt, as a drive does on a dusty
// disc: the device's retries must hide them.
class FlakySource final : public cdaudio::DiscSource
{
public:
    explicit FlakySource(std::unique_ptr<cdaudio::DiscSource> inner) : m_inner(std::move(inner)) {}
    QString driverName() const override { return m_inner->driverName(); }
    bool canEject() const override { return false; }
    bool mediaChanged() override { return false; }
    std::optional<cdaudio::Toc> readToc() override { return m_inner->readToc(); }
    bool readAudio(int lsn, int count, char *dst) override
    {
        {
            std::lock_guard lock(m_mutex);
            bool fails = false;
            for (int i = lsn; i < lsn + count; ++i) {
                if (i % 97 == 13 && m_failures[i] < 2) {
                    ++m_failures[i];
                    fails = true;
                }
            }
            if (fails)
                return false;
        }
        return m_inner->readAudio(lsn, count, dst);
    }
    bool eject() override { return false; }

private:
    std::unique_ptr<cdaudio::DiscSource> m_inner;
    std::mutex m_mutex;
    std::map<int, int> m_failures;
};

std::unique_ptr<cdaudio::DiscSource> openFlaky(const QByteArray &source)
{
    return std::make_unique<FlakySource>(cdaudio::openCdioSource(source));
}

QString discPath()
{
    const QByteArray name = qgetenv("TRAMELO_HOSTILE_DISC");
    return fixtures::disc(name.isEmpty() ? "short3" : name.constData());
}

QtMessageHandler qtHandler = nullptr;

// The offscreen platform says so at every information window shown.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("This plugin does not support ")))
        return;
    qtHandler(type, context, message);
}

}  // namespace

class TestHostile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void randomUse();

private:
    void createWindows();
    void destroyWindows();
    void settle();
    QString step();
    QString checkState();
    QString checkDevice();
    QString checkSound(qint64 playedBefore, int anchorLsn);

    std::mt19937_64 m_random;
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(m_random); }
    bool chance(int percent) { return pick(100) < percent; }

    fixtures::CaptureDevices m_devices{openFlaky};
    std::unique_ptr<WindowSet> m_windows;
    TTramelo *m_window = nullptr;
    cdaudio::CaptureOutput *m_capture = nullptr;
    // Any message box is a failure here: it is answered at once so the run
    // goes on to report it.
    std::unique_ptr<BoxCatcher> m_boxes;
    int m_restarts = 0;
    int m_playedSteps = 0;
    int m_endsReached = 0;

    // What the disc holds, read apart from the device under test.
    std::unique_ptr<cdaudio::DiscSource> m_disc;
    QByteArray m_heard;   // what the output received in the last clock step
    int m_anchorLsn = 0;  // where the output's current play began
    QString m_soundFault;
    // The last command that must leave the device stopped, if the last
    // settled action was one.
    bool m_mustBeStopped = false;
    bool m_alone = true;  // the next action follows a settled one
};

void TestHostile::initTestCase()
{
    bool given = false;
    const quint64 seed = qEnvironmentVariable("TRAMELO_SEED").toULongLong(&given);
    // A new seed each run, so that runs add up to more than one walk; the
    // seed printed replays a failure.
    const quint64 used =
        given ? seed : (quint64(std::random_device()()) << 32 | std::random_device()());
    qInfo("seed %llu (replay with TRAMELO_SEED=%llu)", (unsigned long long)used,
          (unsigned long long)used);
    m_random.seed(used);
    qtHandler = qInstallMessageHandler(quietHandler);

    // The test stands in for the message loop: the window set is made again
    // after Quit instead of the run ending.
    QApplication::setQuitOnLastWindowClosed(false);
    m_devices.prepare = [this](cdaudio::CaptureOutput &output) {
        // Only the last step's sound is kept, to be checked against the disc.
        output.setSink([this](const char *data, qint64 bytes) { m_heard.append(data, bytes); });
        m_capture = &output;
    };
    m_disc = cdaudio::openCdioSource(QFile::encodeName(discPath()));
    m_boxes = std::make_unique<BoxCatcher>();
    createWindows();
}

void TestHostile::cleanupTestCase()
{
    destroyWindows();
    m_boxes.reset();
    qInstallMessageHandler(qtHandler);
}

// As the program does at start-up: the player window, then the information
// windows as its own, all hidden but the player window.
void TestHostile::createWindows()
{
    m_windows = std::make_unique<WindowSet>(m_devices.on(discPath()));
    m_window = m_windows->player();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void TestHostile::destroyWindows()
{
    m_windows.reset();
    m_window = nullptr;
    m_capture = nullptr;
}

// Lets queued handlers, device notifications and whatever they post in turn
// run to the end.
void TestHostile::settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// One random action; returns what it did, for the failure report. The
// weights keep the disc loaded and playing most of the time, where there is
// the most to go wrong.
QString TestHostile::step()
{
    TTramelo *w = m_window;
    auto *list = child<QComboBox>(w, "listcd");
    auto *player = child<TMediaPlayer>(w, "MediaPlayer1");
    auto *timer = child<QTimer>(w, "Timer1");

    enum Action {
        Load,
        Release,
        Refresh,
        About,
        Quit,
        Play,
        Pause,
        Stop,
        Next,
        Prev,
        Eject,
        ListPick,
        ListKey,
        Tick,
        Clock,
        AboutOk,
        AboutFix,
        HistoryClose,
        CloseBox,
        ActionCount
    };
    static const double weights[ActionCount] = {
        6, 2, 3, 2, 0.5, 6, 3, 2, 3, 3, 1, 6, 4, 8, 16, 1.5, 1.5, 1.5, 1.5,
    };
    std::discrete_distribution<int> actions(std::begin(weights), std::end(weights));
    const auto action = Action(actions(m_random));

    // Impatient users press twice before the first press is handled.
    const auto press = [this](QAbstractButton *button, const char *name) {
        QString what = QString::fromLatin1(name);
        if (!button->isVisible())
            return what + QStringLiteral(" (hidden)");
        if (!button->isEnabled())
            what += QStringLiteral(" (disabled)");
        QTest::mouseClick(button, Qt::LeftButton);
        if (chance(15)) {
            QTest::mouseClick(button, Qt::LeftButton);
            what += QStringLiteral(" twice");
        }
        return what;
    };
    const auto speedButton = [&](const char *name) {
        return press(child<QAbstractButton>(w, name), name);
    };
    const auto playerButton = [&](const char *name) {
        return press(child<QAbstractButton>(player, name), name);
    };
    // An information window's contents are made when it is first shown.
    const auto windowButton = [&](QWidget *form, const char *name, const char *what) {
        if (!form->isVisible())
            return QString::fromLatin1(what) + QStringLiteral(" (hidden)");
        return press(child<QAbstractButton>(form, name), what);
    };
    // A press of a button the user can reach, which the device must obey.
    const auto usable = [&](const char *name) {
        const auto *button = child<QAbstractButton>(player, name);
        return player->isEnabled() && button->isVisible() && button->isEnabled();
    };
    // Only a command handled alone is checked for its effect: one queued
    // behind others may find the list refreshed or the player released.
    const bool alone = m_alone;
    m_mustBeStopped = false;

    switch (action) {
    case Load:
        return speedButton("SpeedButton5");
    case Release:
        return speedButton("SpeedButton6");
    case Refresh:
        return speedButton("SpeedButton2");
    case About:
        return speedButton("SpeedButton4");
    case Quit: {
        // Quit is the end of a run; the next run starts with a new window
        // set on the same disc, whatever was playing.
        const QString what = speedButton("SpeedButton1");
        settle();
        if (w->isVisible())
            return what + QStringLiteral(" left the window open");
        destroyWindows();
        createWindows();
        ++m_restarts;
        return what + QStringLiteral(", new run");
    }
    case Play:
        return playerButton("btPlay");
    case Pause:
        return playerButton("btPause");
    case Stop:
        m_mustBeStopped = alone && usable("btStop");
        return playerButton("btStop");
    case Next:
        return playerButton("btNext");
    case Prev:
        return playerButton("btPrev");
    case Eject:
        return playerButton("btEject");
    case ListPick: {
        if (list->count() == 0)
            return QStringLiteral("pick in an empty list");
        const int line = pick(list->count());
        // Choosing the line already shown is no pick.
        const bool changed = line != list->currentIndex();
        list->setCurrentIndex(line);
        emit list->activated(line);
        m_mustBeStopped = alone && changed;
        return QStringLiteral("pick line %1").arg(line);
    }
    case ListKey: {
        static const Qt::Key keys[] = {Qt::Key_Down, Qt::Key_Up,       Qt::Key_Home,
                                       Qt::Key_End,  Qt::Key_PageDown, Qt::Key_Return};
        const Qt::Key key = keys[pick(6)];
        QTest::keyClick(list, key);
        return QStringLiteral("key %1 in the list").arg(QKeySequence(key).toString());
    }
    case Tick: {
        // The timer's own event while it runs, through the application's
        // guard as the loop would deliver it; a stray handler call otherwise.
        if (timer->isActive()) {
            QTimerEvent tick(timer->timerId());
            QCoreApplication::sendEvent(timer, &tick);
            return QStringLiteral("timer tick");
        }
        QTimer::singleShot(0, w, [w] { w->Timer1Timer(); });
        return QStringLiteral("tick with the timer stopped");
    }
    case Clock: {
        // Up to three seconds of sound: enough to cross tracks and reach
        // the end of a short disc.
        const qint64 frames = pick(3 * cdaudio::SampleRate);
        if (!m_capture)
            return QStringLiteral("clock with no output");
        const qint64 before = m_capture->playedFrames();
        auto *device = static_cast<cdaudio::DigitalCdDevice *>(player->device());
        // A play that has not sounded yet starts where the device says it is.
        if (before == 0)
            m_anchorLsn = device->positionLsn();
        m_heard.clear();
        const qint64 played = m_capture->advance(frames, 2000);
        if (played > 0)
            ++m_playedSteps;
        if (played < frames && played > 0)
            ++m_endsReached;
        if (m_soundFault.isEmpty())
            m_soundFault = checkSound(before, m_anchorLsn);
        return QStringLiteral("clock +%1 frames (played %2)").arg(frames).arg(played);
    }
    case AboutOk:
        return windowButton(Form1, "BitBtn1", "about OK");
    case AboutFix:
        return windowButton(Form1, "Button2", "about fix");
    case HistoryClose:
        return windowButton(Form3, "BitBtn1", "history Fermer");
    case CloseBox:
    case ActionCount:
        break;
    }
    QWidget *form = chance(50) ? static_cast<QWidget *>(Form1) : Form3;
    if (!form->isVisible())
        return QStringLiteral("close box of hidden %1").arg(form->objectName());
    form->close();
    return QStringLiteral("close box of %1").arg(form->objectName());
}

// Empty when the windows agree with the state table.
QString TestHostile::checkState()
{
    TTramelo *w = m_window;
    if (!w || !w->isVisible())
        return QStringLiteral("the player window is gone");
    const bool loadShown = child<QWidget>(w, "SpeedButton5")->isVisible();
    const bool releaseShown = child<QWidget>(w, "SpeedButton6")->isVisible();
    const bool enabled = child<TMediaPlayer>(w, "MediaPlayer1")->isEnabled();
    const bool running = child<QTimer>(w, "Timer1")->isActive();
    const auto word = [](bool on, const char *yes, const char *no) {
        return QLatin1String(on ? yes : no);
    };
    const QString state =
        QStringLiteral("Load %1, Release %2, player %3, timer %4")
            .arg(word(loadShown, "shown", "hidden"), word(releaseShown, "shown", "hidden"),
                 word(enabled, "enabled", "disabled"), word(running, "running", "stopped"));
    if (loadShown == releaseShown)
        return state;
    if (loadShown && (enabled || running))
        return state + QStringLiteral(" (idle wants a disabled player and no timer)");
    if (releaseShown && (!enabled || !running))
        return state + QStringLiteral(" (loaded wants an enabled player and the timer)");
    return checkDevice();
}

// Empty when the device does what the last command asked and the status
// lines say what the device says.
QString TestHostile::checkDevice()
{
    if (!m_soundFault.isEmpty())
        return std::exchange(m_soundFault, QString());
    TTramelo *w = m_window;
    auto *player = child<TMediaPlayer>(w, "MediaPlayer1");
    const CdDevice::Mode mode = player->mode();
    const bool sounding = mode == CdDevice::Mode::Playing || mode == CdDevice::Mode::Paused;
    if (sounding && child<QWidget>(w, "SpeedButton5")->isVisible())
        return QStringLiteral("the device plays behind a released player");
    if (sounding && m_mustBeStopped)
        return QStringLiteral("the device still plays after Stop or a pick");
    if (sounding != (m_capture && m_capture->isActive()))
        return QStringLiteral("the device %1 but its output is %2")
            .arg(QLatin1String(sounding ? "plays" : "is stopped"),
                 QLatin1String(m_capture && m_capture->isActive() ? "active" : "idle"));
    auto *timer = child<QTimer>(w, "Timer1");
    if (timer->isActive()) {
        QTimerEvent tick(timer->timerId());
        QCoreApplication::sendEvent(timer, &tick);
        const quint32 position = player->position();
        const QString track = statustext::trackLine(position);
        const QString time = statustext::timeLine(position, player->trackLength(position & 0xff));
        const QString shown = child<QLabel>(w, "Label2")->text() + QStringLiteral(" | ")
            + child<QLabel>(w, "Label3")->text();
        if (shown != track + QStringLiteral(" | ") + time)
            return QStringLiteral("status lines %1, the device says %2 | %3")
                .arg(shown, track, time);
    }
    return {};
}

// Empty when the last clock step's sound is the disc's, from where the
// output had got to.
QString TestHostile::checkSound(qint64 playedBefore, int anchorLsn)
{
    if (m_heard.isEmpty())
        return {};
    const qint64 offset = qint64(anchorLsn) * cdaudio::BytesPerSector + playedBefore * 4;
    const int first = int(offset / cdaudio::BytesPerSector);
    const int last = int((offset + m_heard.size() - 1) / cdaudio::BytesPerSector);
    QByteArray disc(qsizetype(last - first + 1) * cdaudio::BytesPerSector, '\0');
    if (!m_disc->readAudio(first, last - first + 1, disc.data()))
        return QStringLiteral("the output played past the disc, at sector %1").arg(last);
    const QByteArray expected =
        disc.mid(offset - qint64(first) * cdaudio::BytesPerSector, m_heard.size());
    if (m_heard == expected)
        return {};
    qsizetype at = 0;
    while (m_heard.at(at) == expected.at(at))
        ++at;
    return QStringLiteral("the output played other samples than the disc's, from sector %1 "
                          "(play began at %2)")
        .arg((offset + at) / cdaudio::BytesPerSector)
        .arg(anchorLsn);
}

void TestHostile::randomUse()
{
    const bool trace = qEnvironmentVariableIsSet("TRAMELO_HOSTILE_TRACE");
    std::deque<QString> recent;
    for (int n = 1; n <= Steps; ++n) {
        QString action = step();
        // Some actions follow one another before the first is handled; the
        // state is checked once they all have been.
        const bool wait = n == Steps || !chance(20);
        m_alone = wait;
        if (!wait)
            action += QStringLiteral(", no wait");
        if (trace)
            qInfo("%d %s", n, qPrintable(action));
        recent.push_back(QStringLiteral("%1 %2").arg(n).arg(action));
        if (recent.size() > 20)
            recent.pop_front();
        if (!wait)
            continue;
        settle();
        m_boxes->answerShown();
        settle();

        QString fault;
        if (!m_boxes->boxes.isEmpty()) {
            QStringList texts;
            for (const BoxCatcher::Box &box : std::as_const(m_boxes->boxes))
                texts << box.title + QStringLiteral(": ") + box.text;
            fault = QStringLiteral("error box: ") + texts.join(QStringLiteral(" | "));
        } else
            fault = checkState();
        if (!fault.isEmpty()) {
            QStringList report(recent.begin(), recent.end());
            QFAIL(qPrintable(QStringLiteral("step %1: %2\nlast steps:\n  %3")
                                 .arg(n)
                                 .arg(fault, report.join(QStringLiteral("\n  ")))));
        }
    }
    qInfo("%d steps: %d with sound played, %d reaching the end of the disc, %d new runs after Quit",
          Steps, m_playedSteps, m_endsReached, m_restarts);
}

TRAMELO_GUI_TEST_MAIN(TestHostile)
#include "tst_hostile.moc"
