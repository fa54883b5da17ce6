// SPDX-License-Identifier: GPL-3.0-or-later
// The player window and the start-up on a fake device: hand-over of the disc,
// the status lines, the track list, the error boxes, the information windows
// and the exit codes.

#include "info/plaine.h"
#include "info/plaine3.h"
#include "player/main.h"
#include "tests/support/guitest.h"
#include "trameloversion.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyleHints>
#include <QTextEdit>
#include <QToolButton>
#include <QWheelEvent>

#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

using cdaudio::packMsf;
using cdaudio::packTmsf;
using Mode = cdaudio::CdDevice::Mode;

namespace {

// Counts the times a window is shown.
class ShowCounter : public QObject
{
public:
    // Watches from outside: the filter is installed on the widget but does not own it. Qt drops
    // the filter when the counter is destroyed, so a counter can live on a test's stack.
    explicit ShowCounter(QWidget *watched) { watched->installEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        // False lets the event go on to the widget, which behaves as if it were not watched.
        return false;
    }
};

// Counts the times a widget is painted.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *watched) { watched->installEventFilter(this); }
    // Public so that a test can set it back to 0 and count from a chosen moment.
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

}  // namespace

// Qt Test calls init() and cleanup() around each test function, and around each row of a function
// with a table, so every run starts with its own factory. Most tests then call makeWindow(); the
// two start-up tests let startup::runWindows() build the windows instead.
class TestPlayer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startState();
    void definition();
    void loadReleaseLoad();
    void releaseWhilePlaying();
    void handlerErrorShowsBoxAndKeepsState();
    void anyExceptionShowsBox_data();
    void anyExceptionShowsBox();
    void refresh_data();
    void refresh();
    void refreshStopsWhenListIsFull();
    void pick_data();
    void pick();
    void typingPicksNothing();
    void cursorHoldsStillWithoutInput();
    void qtTextsInFrench();
    void tickWritesStatusLines();
    void tickRepaintsOnlyWhatChanged();
    void tickOnDisabledPlayerChangesNothing();
    void tickThatThrowsKeepsTimerRunning();
    void aboutAndFixShowEachWindowOnce();
    void historyText();

    void quitWithInformationWindowsOpen();
    void deviceThatCannotOpen();
    void fatalErrorText_data();
    void fatalErrorText();

private:
    void click(const char *button);
    void makeWindow();

    // Declared before the windows and so destroyed after them, the same order that cleanup()
    // follows.
    std::unique_ptr<FakeFactory> m_factory;
    std::unique_ptr<WindowSet> m_windows;
    // This pointer and m_device are borrowed from what m_windows keeps alive. They dangle once it
    // is reset, which is why cleanup() clears them.
    TTramelo *m_window = nullptr;
    FakeCdDevice *m_device = nullptr;
};

void TestPlayer::init()
{
    m_factory = std::make_unique<FakeFactory>();
}

// Runs after a failed test too. The windows go first, since the player in them still uses a device
// that came from the factory.
void TestPlayer::cleanup()
{
    m_windows.reset();
    m_window = nullptr;
    m_factory.reset();
    m_device = nullptr;
}

// Building the window set already opens the device, so last() has one to return straight after.
// Waiting for the window to be exposed matters to the tests that send mouse events or count
// paints.
void TestPlayer::makeWindow()
{
    m_windows = std::make_unique<WindowSet>(m_factory->setup());
    m_window = m_windows->player();
    m_device = m_factory->last();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

// Presses a button of the main window and lets its handler finish, so the caller can compare
// results at once. The button has to be visible and enabled; the hidden one is pressed another way
// in pick().
void TestPlayer::click(const char *button)
{
    QTest::mouseClick(child<QAbstractButton>(m_window, button), Qt::LeftButton);
    // Handlers run from their own queued event.
    QCoreApplication::processEvents();
}

// After start-up the device is open but has been sent nothing, and the player is disabled until
// Load.
void TestPlayer::startState()
{
    makeWindow();
    TTramelo *w = m_window;
    QVERIFY(m_device->isOpen());
    QCOMPARE(m_device->calls, QStringList());
    QCOMPARE(child<QLabel>(w, "Label1")->text(),
             QStringLiteral("Veuillez insérer un CD et cliquer sur l'icône CHARGER"));
    QVERIFY(child<QLabel>(w, "Label2")->text().isEmpty());
    QVERIFY(child<QLabel>(w, "Label3")->text().isEmpty());
    auto *player = child<TMediaPlayer>(w, "MediaPlayer1");
    QVERIFY(!player->isEnabled());
    QCOMPARE(player->usableButtons(), TButtonSet());
    QVERIFY(child<QWidget>(w, "SpeedButton5")->isVisible());
    QVERIFY(!child<QWidget>(w, "SpeedButton6")->isVisible());
    QVERIFY(!child<QWidget>(w, "SpeedButton3")->isVisible());
    auto *timer = child<QTimer>(w, "Timer1");
    QVERIFY(!timer->isActive());
    // One tick a second. Tests that cannot wait that long shorten the interval themselves.
    QCOMPARE(timer->interval(), 1000);
    QCOMPARE(child<QComboBox>(w, "listcd")->count(), 0);

    // A click on the disabled player does nothing.
    QTest::mouseClick(child<QToolButton>(player, "btPlay"), Qt::LeftButton);
    QCoreApplication::processEvents();
    // processEvents() has run any queued handler by now, so an empty log means that the press was
    // really ignored.
    QCOMPARE(m_device->calls, QStringList());
}

void TestPlayer::definition()
{
    makeWindow();
    TTramelo *w = m_window;
    QCOMPARE(w->windowTitle(), QStringLiteral(TRAMELO_TITLE));
    QCOMPARE(w->size(), QSize(506, 105));
    // Equal minimum and maximum sizes make the window's size fixed, which goes with the missing
    // maximize button.
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(child<QWidget>(w, "MediaPlayer1")->geometry(), QRect(8, 64, 169, 20));
    QCOMPARE(child<QWidget>(w, "listcd")->geometry(), QRect(176, 8, 225, 23));
    QCOMPARE(child<QWidget>(w, "Label1")->geometry(), QRect(184, 72, 313, 13));
    // The bar fills the foot of the window: 89 + 16 = 105, the window's height.
    QCOMPARE(child<QStatusBar>(w, "StatusBar1")->geometry(), QRect(0, 89, 506, 16));
    QVERIFY(!child<QStatusBar>(w, "StatusBar1")->isSizeGripEnabled());

    const struct
    {
        const char *control;
        const char *hint;
    } hints[] = {
        {"SpeedButton5", "CHARGER un CD"},
        {"SpeedButton6", "arrêt de la prise en compte d'un CD par le logiciel"},
        {"listcd", "Contenu du CD"},
        {"SpeedButton2", "Mettre à jour le contenu du CD"},
        {"SpeedButton4", "A propos de"},
        {"SpeedButton1", "Quitter le logiciel"},
        {"MediaPlayer1", "Lecteur CD-AUDIO"},
        {"Label2", "n° de piste en cours"},
        {"Label3", "durée écoulée/durée totale de la piste"},
        {"Label1", "Informations générales"},
    };
    // Each hint has to be given twice, as the tooltip and as the accessible description for
    // assistive tools.
    for (const auto &[control, hint] : hints) {
        auto *widget = child<QWidget>(w, control);
        QCOMPARE(widget->toolTip(), QString::fromUtf8(hint));
        QCOMPARE(widget->accessibleDescription(), QString::fromUtf8(hint));
    }
    auto *status = child<QStatusBar>(w, "StatusBar1");
    // The status bar is the exception: its text is given to assistive tools only, with no tooltip.
    QVERIFY(status->toolTip().isEmpty());
    QCOMPARE(status->accessibleDescription(), QStringLiteral("Infos sur le logiciel"));
    QVERIFY(!child<QLabel>(status, "StatusPanel")->text().isEmpty());
}

// The usable buttons depend on how often Load has been used. AutoEnable is off at first, so the
// first Load offers every button; Release turns it on, and from then on Load offers only what fits
// the device's state.
void TestPlayer::loadReleaseLoad()
{
    makeWindow();
    TTramelo *w = m_window;
    auto *player = child<TMediaPlayer>(w, "MediaPlayer1");
    auto *timer = child<QTimer>(w, "Timer1");

    click("SpeedButton5");
    QCOMPARE(m_device->calls, strings({"seek 0"}));
    QVERIFY(player->isEnabled());
    QCOMPARE(player->usableButtons(), TButtonSet::all());
    QVERIFY(timer->isActive());
    QVERIFY(!child<QWidget>(w, "SpeedButton5")->isVisible());
    QVERIFY(child<QWidget>(w, "SpeedButton6")->isVisible());

    click("SpeedButton6");
    // Release rewinds as well, which adds a second "seek 0" to the log.
    QCOMPARE(m_device->calls, strings({"seek 0", "seek 0"}));
    QVERIFY(player->autoEnable());
    QVERIFY(!player->isEnabled());
    QVERIFY(!timer->isActive());
    // The wording after Release says "appuyer sur" where the start-up text says "cliquer sur".
    // They are two separate texts, each compared in full.
    QCOMPARE(child<QLabel>(w, "Label1")->text(),
             QStringLiteral("Veuillez insérer un CD et appuyer sur l'icône CHARGER"));
    QVERIFY(child<QLabel>(w, "Label2")->text().isEmpty());
    QVERIFY(child<QLabel>(w, "Label3")->text().isEmpty());
    QVERIFY(child<QWidget>(w, "SpeedButton5")->isVisible());
    QVERIFY(!child<QWidget>(w, "SpeedButton6")->isVisible());

    click("SpeedButton5");
    QCOMPARE(player->usableButtons().toString(), QStringLiteral("Play Next Prev Eject"));
    QTest::mouseClick(child<QToolButton>(player, "btPlay"), Qt::LeftButton);
    // The press is handled from a later event, so the mode is polled instead of read once.
    QTRY_COMPARE(m_device->state, Mode::Playing);
    QCOMPARE(player->usableButtons().toString(), QStringLiteral("Pause Stop Next Prev Eject"));
    QVERIFY(player->autoEnable());
}

// Releasing during a play must not leave the player in a playing state: the seek to 0 stops the
// device, so the next Load offers neither Pause nor Stop.
void TestPlayer::releaseWhilePlaying()
{
    makeWindow();
    auto *player = child<TMediaPlayer>(m_window, "MediaPlayer1");
    click("SpeedButton5");
    player->click(TMPBtnType::btPlay);
    click("SpeedButton6");
    QCOMPARE(m_device->state, Mode::Stopped);  // sent back to the start
    click("SpeedButton5");
    QVERIFY(!player->usableButtons().contains(TMPBtnType::btPause));
    QVERIFY(!player->usableButtons().contains(TMPBtnType::btStop));
}

void TestPlayer::handlerErrorShowsBoxAndKeepsState()
{
    makeWindow();
    TTramelo *w = m_window;
    m_device->setTracks(5);
    // Reading track 3 raises in the middle of Refresh. Lines are added as the tracks are read, so
    // the two before it stay in the list and the count below is 2.
    m_device->throwAtTrack = 3;
    {
        BoxCatcher catcher;
        click("SpeedButton2");
        QCOMPARE(catcher.boxes.size(), 1);
        const BoxCatcher::Box box = catcher.boxes.first();
        QCOMPARE(box.title, QStringLiteral(TRAMELO_TITLE));
        // The box ends the message with a full stop; the exception thrown elsewhere in these tests
        // with this message has none.
        QCOMPARE(box.text, QStringLiteral("Lecture impossible."));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.modality, Qt::ApplicationModal);
        // A window of the player's: no taskbar entry of its own.
        QCOMPARE(box.owner.data(), static_cast<QWidget *>(w));
    }
    QCOMPARE(child<QComboBox>(w, "listcd")->count(), 2);

    // Load stops at its first step, the seek, on a device that is not open.
    m_device->opened = false;
    {
        // A new catcher for each press, so that each box count starts from 0.
        BoxCatcher catcher;
        click("SpeedButton5");
        QCOMPARE(catcher.boxes.size(), 1);
        QCOMPARE(catcher.boxes.first().text, QStringLiteral("Aucun périphérique MCI ouvert."));
    }
    // Load does its seek before anything else. When the seek raises, the player is still disabled,
    // the timer is still stopped and the buttons have not swapped, so the window is as it was
    // before the press.
    QVERIFY(!child<QWidget>(w, "MediaPlayer1")->isEnabled());
    QVERIFY(!child<QTimer>(w, "Timer1")->isActive());
    QVERIFY(child<QWidget>(w, "SpeedButton5")->isVisible());
    QVERIFY(!child<QWidget>(w, "SpeedButton6")->isVisible());

    // The program goes on.
    m_device->opened = true;
    click("SpeedButton5");
    QVERIFY(child<QWidget>(w, "SpeedButton6")->isVisible());
}

void TestPlayer::anyExceptionShowsBox_data()
{
    QTest::addColumn<QString>("thrown");
    QTest::addColumn<bool>("fromTick");  // else from the Refresh button's handler
    QTest::addColumn<QString>("text");

    const struct
    {
        const char *thrown;
        const char *text;
    } kinds[] = {
        {"device error", "Lecture impossible."},
        {"out of memory", "Mémoire insuffisante."},
        {"standard", "Le flux est fermé."},
        {"unknown", "Erreur inconnue."},
    };
    for (const auto &[thrown, text] : kinds) {
        // Four kinds of exception from two places give eight rows, named like "unknown, tick".
        for (const bool fromTick : {false, true}) {
            QTest::addRow("%s, %s", thrown, fromTick ? "tick" : "handler")
                << QString::fromLatin1(thrown) << fromTick << QString::fromUtf8(text);
        }
    }
}

// Whatever leaves a handler or a tick, the program's own exceptions, the
// standard library's or anything else, is shown in the error box by the
// guard at event dispatch, and the program goes on.
void TestPlayer::anyExceptionShowsBox()
{
    QFETCH(QString, thrown);
    QFETCH(bool, fromTick);
    QFETCH(QString, text);

    makeWindow();
    TTramelo *w = m_window;
    m_device->setTracks(3);
    click("SpeedButton5");
    auto *timer = child<QTimer>(w, "Timer1");
    bool failing = true;
    // Called by the fake at a reading, which both Refresh and the tick make. It lets one test
    // raise any type from inside either of them.
    m_device->onReading = [&] {
        // exchange() gives the old value and stores false, so the first reading raises and the
        // later ones work. That limits the test to one box and lets the program's recovery be
        // checked afterwards.
        if (!std::exchange(failing, false))
            return;
        if (thrown == QLatin1String("device error"))
            throw cdaudio::EMCIDeviceError(QStringLiteral("Lecture impossible"));
        if (thrown == QLatin1String("out of memory"))
            throw std::bad_alloc();
        if (thrown == QLatin1String("standard"))
            throw std::runtime_error("Le flux est fermé");
        // An int is no std::exception, so there is no message to show and the box falls back to
        // the text for unknown errors.
        throw 42;
    };
    {
        BoxCatcher catcher;
        if (fromTick) {
            // Shortened so that the failing tick comes soon, and so that the later check on the
            // label need not wait a full second.
            timer->setInterval(20);
            QTRY_COMPARE(catcher.boxes.size(), 1);
        } else {
            click("SpeedButton2");
            QCOMPARE(catcher.boxes.size(), 1);
        }
        const BoxCatcher::Box box = catcher.boxes.first();
        QCOMPARE(box.text, text);
        QCOMPARE(box.title, QStringLiteral(TRAMELO_TITLE));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.modality, Qt::ApplicationModal);
    }
    // The program goes on: the timer ticks, the next press works.
    QVERIFY(timer->isActive());
    timer->setInterval(20);
    // Before this the position was the start of the disc, so a label naming track 2 can only come
    // from a tick after the failure.
    m_device->pos = packTmsf(2, 0, 7, 0);
    QTRY_COMPARE(child<QLabel>(w, "Label2")->text(), QStringLiteral("Piste en cours : 2"));
    click("SpeedButton2");
    QCOMPARE(child<QComboBox>(w, "listcd")->count(), 3);
}

// Refresh is pressed twice with different counts to show that the old lines go before new ones are
// added. A count of 0 or above 99 leaves the list empty.
void TestPlayer::refresh_data()
{
    QTest::addColumn<quint32>("firstCount");
    QTest::addColumn<quint32>("secondCount");  // the disc changed in between
    QTest::addColumn<int>("lines");

    QTest::newRow("twice on the same disc") << 14u << 14u << 14;
    QTest::newRow("then a disc with fewer tracks") << 14u << 3u << 3;
    QTest::newRow("then a disc of no tracks") << 14u << 0u << 0;
    QTest::newRow("then a reading beyond 99") << 14u << 100u << 0;
    // As an unsigned number -1 reads 4294967295. It has to be rejected as out of range and not
    // used as a loop bound.
    QTest::newRow("then a negative reading") << 14u << quint32(-1) << 0;
    QTest::newRow("99 tracks") << 3u << 99u << 99;
}

void TestPlayer::refresh()
{
    QFETCH(quint32, firstCount);
    QFETCH(quint32, secondCount);
    QFETCH(int, lines);

    makeWindow();
    auto *list = child<QComboBox>(m_window, "listcd");
    // All 99 tracks have a length, while countReading alone decides how many the device reports. A
    // difference in the list then comes from the count and not from missing tracks.
    m_device->setTracks(99);
    m_device->countReading = firstCount;
    click("SpeedButton2");
    QCOMPARE(list->count(), int(firstCount));
    m_device->countReading = secondCount;
    click("SpeedButton2");

    QCOMPARE(list->count(), lines);
    // Track n of the fake disc lasts n minutes and 5 seconds.
    for (int i = 0; i < lines; ++i)
        QCOMPARE(list->itemText(i),
                 QStringLiteral("Piste n°%1 - durée : %2: 5").arg(i + 1).arg(i + 1, 2));
    // Refreshing picks no line: the index stays at -1 and the edit field stays empty, so the list
    // claims no track that was not chosen.
    QCOMPARE(list->currentIndex(), -1);
    QVERIFY(list->currentText().isEmpty());
}

void TestPlayer::refreshStopsWhenListIsFull()
{
    makeWindow();
    auto *list = child<QComboBox>(m_window, "listcd");
    // With room for 5 lines and 14 tracks to add, the sixth insertion fails. That ends the refresh
    // with one box, not one for each remaining track, and the five lines already added stay.
    list->setMaxCount(5);
    m_device->setTracks(14);
    BoxCatcher catcher;
    click("SpeedButton2");
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.first().text, QStringLiteral("Ne peut insérer une ligne."));
    QCOMPARE(list->count(), 5);
    QCOMPARE(list->itemText(4), QStringLiteral("Piste n°5 - durée :  5: 5"));
}

void TestPlayer::pick_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("steps");  // comma-separated
    QTest::addColumn<QStringList>("seeks");

    QTest::newRow("mouse, line 0") << false << "mouse 0" << strings({"seek 1"});
    QTest::newRow("mouse, last line") << false << "mouse 13" << strings({"seek 14"});
    QTest::newRow("mouse, loaded") << true << "mouse 2" << strings({"seek 3"});
    QTest::newRow("key Down") << false << "focus, Down" << strings({"seek 1"});
    QTest::newRow("keys Down Down Up")
        << true << "focus, Down, Down, Up" << strings({"seek 1", "seek 2", "seek 1"});
    QTest::newRow("key Page Down") << false << "focus, PageDown" << strings({"seek 1"});
    QTest::newRow("hidden button, no line") << false << "SpeedButton3" << strings({"seek 256"});
    // Choosing the line already shown is no pick.
    QTest::newRow("the same line twice") << true << "mouse 2, mouse 2" << strings({"seek 3"});
    QTest::newRow("the same line, then another")
        << false << "mouse 2, mouse 2, mouse 4" << strings({"seek 3", "seek 5"});
    QTest::newRow("key Up on the first line") << false << "focus, Down, Up" << strings({"seek 1"});
    // The wheel goes to the list only once it has the keyboard focus.
    QTest::newRow("wheel, pointer passing") << true << "unfocus, wheel, wheel" << QStringList();
    QTest::newRow("wheel, pointer passing after a pick")
        << true << "mouse 2, unfocus, wheel" << strings({"seek 3"});
    QTest::newRow("wheel with the focus") << true << "focus, wheel" << strings({"seek 1"});
    QTest::newRow("wheel with the focus after a pick")
        << true << "mouse 2, focus, wheel" << strings({"seek 3", "seek 4"});
}

// The steps run one after the other in one window, so each starts from the line and the focus that
// the previous one left.
void TestPlayer::pick()
{
    QFETCH(bool, loaded);
    QFETCH(QString, steps);
    QFETCH(QStringList, seeks);

    makeWindow();
    auto *list = child<QComboBox>(m_window, "listcd");
    m_device->setTracks(14);
    click("SpeedButton2");
    if (loaded)
        click("SpeedButton5");
    // Drops what Refresh and Load have already sent, so that only the picks count.
    m_device->calls.clear();
    // Picks are handled from queued events: Load, queued after them, tells
    // when all have been.
    const auto drain = [this] {
        QTest::mouseClick(child<QAbstractButton>(m_window, "SpeedButton5"), Qt::LeftButton);
        QCoreApplication::processEvents();
    };
    const QHash<QString, Qt::Key> keys = {{QStringLiteral("Down"), Qt::Key_Down},
                                          {QStringLiteral("Up"), Qt::Key_Up},
                                          {QStringLiteral("PageDown"), Qt::Key_PageDown}};

    for (const QString &step : steps.split(QStringLiteral(", "))) {
        if (step.startsWith(QLatin1String("mouse "))) {
            const int line = step.mid(6).toInt();
            list->showPopup();
            QAbstractItemView *view = list->view();
            QTRY_VERIFY(view->isVisible());
            // More lines than the drop-down shows: it scrolls.
            QVERIFY(view->verticalScrollBar()->isVisible());
            const QModelIndex index = list->model()->index(line, 0);
            // A line outside the visible part of the drop-down has to be scrolled into view, or
            // the click computed from its rectangle would miss it.
            view->scrollTo(index);
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                              view->visualRect(index).center());
            QTRY_VERIFY(!view->isVisible());
            QCOMPARE(list->currentIndex(), line);
        } else if (step == QLatin1String("SpeedButton3")) {
            // A hidden button takes no mouse press, so its click slot is called by name.
            QMetaObject::invokeMethod(child<QToolButton>(m_window, "SpeedButton3"), "click");
        } else if (step == QLatin1String("unfocus")) {
            // As while another window is active.
            list->clearFocus();
            QVERIFY(!list->hasFocus());
        } else if (step == QLatin1String("focus")) {
            m_window->activateWindow();
            list->setFocus();
            QTRY_VERIFY(list->hasFocus());
        } else if (step == QLatin1String("wheel")) {
            // One notch down over the list, where the edit field passes it on
            // (a test's event is not passed on, so it goes to the list). A
            // wheel turned over a list that takes the focus from the wheel
            // would give it the focus first.
            QCOMPARE(list->focusPolicy() & Qt::WheelFocus, Qt::StrongFocus);
            const QPointF at = list->rect().center();
            // A delta of -120 is one standard wheel notch towards the user, which moves the list
            // one line down.
            QWheelEvent wheel(at, list->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(list, &wheel);
        } else {
            // A misspelt step fails with its own text as the message instead of pressing no key
            // and passing unnoticed.
            QVERIFY2(keys.contains(step), qPrintable(step));
            QTest::keyClick(list, keys.value(step));
        }
        QCoreApplication::processEvents();
    }
    drain();
    QStringList picks = m_device->calls;
    picks.removeAll(QStringLiteral("seek 0"));  // the Load used to drain
    QCOMPARE(picks, seeks);
    // When a line is current, the edit field must show that same line's text.
    if (list->currentIndex() >= 0)
        QCOMPARE(list->currentText(), list->itemText(list->currentIndex()));
}

void TestPlayer::typingPicksNothing()
{
    makeWindow();
    auto *list = child<QComboBox>(m_window, "listcd");
    m_device->setTracks(3);
    click("SpeedButton2");
    m_device->calls.clear();

    list->setFocus();
    // Letters that begin every line of the list: neither completing nor entering them may move the
    // device.
    QTest::keyClicks(list, QStringLiteral("Piste"));
    QTest::keyClick(list, Qt::Key_Return);
    // A line's exact text, then Enter, is still typing.
    list->lineEdit()->setText(list->itemText(1));
    QTest::keyClick(list, Qt::Key_Return);
    // Return and the keypad's Enter are different keys to Qt, so both are tried.
    QTest::keyClick(list, Qt::Key_Enter);
    QCoreApplication::processEvents();
    QCOMPARE(m_device->calls, QStringList());
    // An editable combo box can add what is typed to its lines on Enter; the count shows that this
    // one does not.
    QCOMPARE(list->count(), 3);
}

// The blinking is stopped through the flash time in the application's style hints, which every
// text field shares. That is why the test also checks that the desktop's value comes back when the
// focus or the window goes.
void TestPlayer::cursorHoldsStillWithoutInput()
{
    makeWindow();
    auto *list = child<QComboBox>(m_window, "listcd");
    QStyleHints *hints = QGuiApplication::styleHints();
    const int desktop = hints->cursorFlashTime();
    // A desktop that does not blink has a flash time of 0, and then there would be nothing to
    // observe.
    QVERIFY(desktop > 0);
    auto *timeout = child<QTimer>(list, "blinkTimeout");
    QCOMPARE(timeout->interval(), 10000);
    // Long enough for a few blinks.
    timeout->setInterval(desktop * 3 / 2);
    PaintCounter field(list->lineEdit());

    m_window->activateWindow();
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    // The cursor blinks, then holds still: the field is not painted again.
    QTRY_VERIFY(field.paints >= 2);
    QTRY_COMPARE(hints->cursorFlashTime(), 0);
    QCoreApplication::processEvents();
    field.paints = 0;
    // Waiting one whole flash period is enough to see a repaint if the cursor were still blinking.
    QTest::qWait(desktop);
    QCOMPARE(field.paints, 0);

    // A key, a click or the focus coming back lets it blink again, for a while.
    const QList<std::function<void()>> inputs = {
        [list] { QTest::keyClick(list, Qt::Key_End); },
        [list] { QTest::mouseClick(list->lineEdit(), Qt::LeftButton); },
        [list] {
            // Without the focus the field does not blink; whatever takes a
            // text cursor next finds the desktop's flash time.
            list->clearFocus();
            QCOMPARE(list->findChild<QTimer *>(QStringLiteral("blinkTimeout"))->isActive(), false);
            list->setFocus();
        },
    };
    for (const auto &input : inputs) {
        // Each input starts from a cursor at rest; otherwise the restored flash time below could
        // be left over from the previous input.
        QTRY_COMPARE(hints->cursorFlashTime(), 0);
        field.paints = 0;
        input();
        // Compared without waiting: the input itself must bring the desktop's value back before it
        // returns.
        QCOMPARE(hints->cursorFlashTime(), desktop);
        QTRY_VERIFY(field.paints >= 2);
        QTRY_COMPARE(hints->cursorFlashTime(), 0);
    }

    // The desktop's flash time comes back with the window's end.
    m_windows.reset();
    // The window has just been destroyed with its set, so the pointer is cleared at once and not
    // only in cleanup().
    m_window = nullptr;
    QCOMPARE(hints->cursorFlashTime(), desktop);
}

void TestPlayer::qtTextsInFrench()
{
    // Qt's own texts come from its French catalogue, read at the first one
    // asked for: here the list's edit field's menu.
    makeWindow();
    QLineEdit *edit = child<QComboBox>(m_window, "listcd")->lineEdit();
    QVERIFY(edit);
    // Qt leaves the ownership of this menu to the caller.
    std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
    QStringList texts;
    for (const QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0);
    }
    QCOMPARE(
        texts,
        QStringList({QStringLiteral("Annuler"), QStringLiteral("Rétablir"),
                     QStringLiteral("Couper"), QStringLiteral("Copier"), QStringLiteral("Coller"),
                     QStringLiteral("Supprimer"), QStringLiteral("Tout sélectionner")}));
}

void TestPlayer::tickWritesStatusLines()
{
    makeWindow();
    TTramelo *w = m_window;
    m_device->setTracks(14);
    // Tracks are stored from index 0, so index 11 is track 12, here made 4:30 long.
    m_device->tracks[11] = packMsf(4, 30, 0);
    m_device->discLength = packMsf(52, 3, 40);
    click("SpeedButton5");
    // Track 12 at 3:09. Minutes and seconds are padded with a blank to two places, which gives "
    // 3: 9" in the label and not "03:09".
    m_device->pos = packTmsf(12, 3, 9, 0);

    // Stopped or paused, each tick writes the same lines again.
    for (Mode mode : {Mode::Stopped, Mode::Paused, Mode::Paused}) {
        m_device->state = mode;
        // Emptied before each tick, so the text found afterwards was written by that tick. The
        // second Paused pass covers a tick with nothing new to tell.
        child<QLabel>(w, "Label1")->clear();
        w->Timer1Timer();
        QCOMPARE(child<QLabel>(w, "Label1")->text(),
                 QStringLiteral("Durée totale du CD : 52: 3:40 - Nb de pistes : 14"));
        QCOMPARE(child<QLabel>(w, "Label2")->text(), QStringLiteral("Piste en cours : 12"));
        QCOMPARE(child<QLabel>(w, "Label3")->text(), QStringLiteral("Durée :  3: 9/ 4:30"));
    }

    // The real timer does the same.
    m_device->pos = packTmsf(2, 0, 7, 0);
    // Track 2 is the fake's usual two minutes and five seconds long. The wait of 3000 ms leaves
    // room for several ticks of the one-second timer.
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(w, "Label3")->text(),
                              QStringLiteral("Durée :  0: 7/ 2: 5"), 3000);
}

void TestPlayer::tickRepaintsOnlyWhatChanged()
{
    makeWindow();
    TTramelo *w = m_window;
    m_device->setTracks(3);
    click("SpeedButton5");
    m_device->state = Mode::Playing;
    m_device->pos = packTmsf(2, 0, 7, 0);
    w->Timer1Timer();
    // Lets the first painting of the new texts finish, so that it is not counted in the first
    // measured tick.
    QCoreApplication::processEvents();

    // Every widget of the window painted after a tick, by name.
    class Painted : public QObject
    {
    public:
        QStringList names;

    protected:
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                names << watched->objectName();
            return false;
        }
    } painted;
    const auto tick = [&] {
        painted.names.clear();
        // Installed on the application, so the filter sees the events of every widget, and only
        // for the length of one tick.
        qApp->installEventFilter(&painted);
        w->Timer1Timer();
        QCoreApplication::processEvents();
        qApp->removeEventFilter(&painted);
        return painted.names;
    };
    m_device->pos = packTmsf(2, 0, 8, 0);
    // From 0:07 to 0:08 only the elapsed time changes. The same position once more must repaint
    // nothing, so a label is not redrawn when its text stays the same.
    QCOMPARE(tick(), QStringList({QStringLiteral("Label3")}));
    QCOMPARE(tick(), QStringList());
    m_device->pos = packTmsf(3, 0, 0, 0);
    QStringList changed = tick();
    // The order in which the labels are painted is not part of the rule, so the names are sorted
    // before they are compared.
    changed.sort();
    QCOMPARE(changed, QStringList({QStringLiteral("Label2"), QStringLiteral("Label3")}));
}

// The timer's handler is called directly, with no event dispatch around it, so any reading it
// tried would raise straight into the test. It has to find the player disabled first and leave.
void TestPlayer::tickOnDisabledPlayerChangesNothing()
{
    makeWindow();
    TTramelo *w = m_window;
    m_device->readingsThrow = true;  // any reading would raise
    const QString prompt = child<QLabel>(w, "Label1")->text();
    w->Timer1Timer();
    QCOMPARE(child<QLabel>(w, "Label1")->text(), prompt);
    QVERIFY(child<QLabel>(w, "Label2")->text().isEmpty());
    QVERIFY(child<QLabel>(w, "Label3")->text().isEmpty());
}

void TestPlayer::tickThatThrowsKeepsTimerRunning()
{
    makeWindow();
    TTramelo *w = m_window;
    click("SpeedButton5");
    auto *timer = child<QTimer>(w, "Timer1");
    timer->setInterval(20);
    m_device->readingsThrow = true;
    BoxCatcher catcher;
    // A second box can only come from a later tick.
    QTRY_VERIFY(catcher.boxes.size() >= 2);
    QVERIFY(timer->isActive());
    QCOMPARE(catcher.boxes.first().text, QStringLiteral("Aucun périphérique MCI ouvert."));

    // With the readings working again, the same timer goes back to writing the labels without
    // another Load. The position is still where Load's seek left it, at 0, so the track reads 0.
    m_device->readingsThrow = false;
    m_device->setTracks(2);
    QTRY_COMPARE(child<QLabel>(w, "Label2")->text(), QStringLiteral("Piste en cours : 0"));
}

void TestPlayer::aboutAndFixShowEachWindowOnce()
{
    makeWindow();
    QVERIFY(Form1->isWindow() && Form3->isWindow());
    // The information windows are windows of their own but children of the player window, and so
    // are destroyed with it.
    QCOMPARE(Form1->parentWidget(), m_window);
    ShowCounter form1Shows(Form1);
    ShowCounter form3Shows(Form3);

    click("SpeedButton4");
    // The second press finds the window already open and must neither show it again nor create
    // another.
    click("SpeedButton4");
    QVERIFY(Form1->isVisible());
    QCOMPARE(form1Shows.shows, 1);
    QCOMPARE(Form1->windowTitle(), QStringLiteral("A propos de"));

    auto *fix = child<QPushButton>(Form1, "Button2");
    QCOMPARE(fix->text(), QStringLiteral("fix"));
    QTest::mouseClick(fix, Qt::LeftButton);
    QTest::mouseClick(fix, Qt::LeftButton);
    QVERIFY(Form3->isVisible());
    QCOMPARE(form3Shows.shows, 1);
    QCOMPARE(m_window->findChildren<TForm1 *>().size(), 1);
    QCOMPARE(m_window->findChildren<TForm3 *>().size(), 1);

    // OK closes the about window and leaves the history open.
    QTest::mouseClick(child<QPushButton>(Form1, "BitBtn1"), Qt::LeftButton);
    QVERIFY(!Form1->isVisible());
    QVERIFY(Form3->isVisible());
    click("SpeedButton4");
    QVERIFY(Form1->isVisible());
    // The second show comes from reopening the window after OK had hidden it; the window object is
    // the same one.
    QCOMPARE(form1Shows.shows, 2);

    // The history's Close button hides it, the about window stays.
    QTest::mouseClick(child<QPushButton>(Form3, "BitBtn1"), Qt::LeftButton);
    QVERIFY(!Form3->isVisible());
    QVERIFY(Form1->isVisible());
}

void TestPlayer::historyText()
{
    // Built alone and without a parent: the history window needs neither a device nor the player
    // window.
    TForm3 history;
    history.show();
    const QStringList expected = {
        QStringLiteral("  Historique :"),
        QString(),
        QStringLiteral("  version 1.00 : première version diffusée. Mais la diffusion intervenait "
                       "trop tôt. JE me "),
        QStringLiteral("suis aperçu d'un bug évudent sous windows 95. Il fallait un CD-AUDIO "
                       "dans le "),
        QStringLiteral("lecteur pour que mon programme se lance et ne bloque pas windows."),
        QStringLiteral("  version 1.51 : le bug est corrigé. Mais il nécessite la confirmation "
                       "d'un bouton "),
        QStringLiteral("supplémentaire qui permet de charger et de décharger les données d'un CD "
                       "au "),
        QStringLiteral("niveau des ressources du programme."),
        QString(),
    };
    auto *edit = child<QTextEdit>(&history, "RichEdit1");
    const QStringList lines = edit->toPlainText().split(QLatin1Char('\n'));
    // Ten lines are counted, but only the first nine are compared. The texts are matched exactly,
    // including blanks at the ends of lines and the spelling as shown to the user.
    QCOMPARE(lines.size(), 10);
    QCOMPARE(lines.mid(0, 9), expected);
    QVERIFY(edit->isReadOnly());
    QCOMPARE(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(history.windowTitle(), QStringLiteral("FIX"));
    QCOMPARE(child<QPushButton>(&history, "BitBtn1")->text(), QStringLiteral("&Fermer"));
}

// runWindows() does not return until the program ends, so the presses are scheduled beforehand and
// run inside its event loop.
void TestPlayer::quitWithInformationWindowsOpen()
{
    auto *app = static_cast<Application *>(QCoreApplication::instance());
    bool bothShown = false;
    QTimer::singleShot(0, app, [&] {
        QTest::mouseClick(child<QAbstractButton>(Tramelo, "SpeedButton4"), Qt::LeftButton);
        // The press above is handled from a queued event. Waiting for another turn of the loop
        // gives the about window time to appear before its own button is pressed.
        QTimer::singleShot(0, app, [&] {
            QTest::mouseClick(child<QPushButton>(Form1, "Button2"), Qt::LeftButton);
            // Recorded while the loop is still running, because the windows no longer exist when
            // runWindows() returns.
            bothShown = Form1->isVisible() && Form3->isVisible();
            QTest::mouseClick(child<QAbstractButton>(Tramelo, "SpeedButton1"), Qt::LeftButton);
        });
    });
    const int code = startup::runWindows(*app, m_factory->setup());
    QVERIFY(bothShown);
    QCOMPARE(code, 0);
    // The global pointers are null again, so nothing can reach the destroyed windows through them.
    QVERIFY(!Tramelo && !Form1 && !Form3);
}

// When the device fails at start-up there is no main window to own a box: the program shows one
// fatal error box, returns 1 and leaves no player window behind.
void TestPlayer::deviceThatCannotOpen()
{
    auto *app = static_cast<Application *>(QCoreApplication::instance());
    m_factory->prepare = [](FakeCdDevice &device) { device.openFails = true; };
    BoxCatcher catcher;
    const int code = startup::runWindows(*app, m_factory->setup());
    QCOMPARE(code, 1);
    QVERIFY(!Tramelo);
    const auto topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels)
        QVERIFY(!qobject_cast<TTramelo *>(widget));
    QCOMPARE(catcher.boxes.size(), 1);
    const BoxCatcher::Box box = catcher.boxes.first();
    QCOMPARE(box.title, QStringLiteral("Erreur de l'application"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    // Its taskbar entry, the program's only one then, reads the title.
    QCOMPARE(box.iconText, QStringLiteral(TRAMELO_TITLE));
    // The module is named after the running executable, here the test itself, and the address must
    // be exactly eight hexadecimal digits in capitals.
    static const QRegularExpression text(
        QStringLiteral("^Exception EMCIDeviceError dans le module tst_player à ([0-9A-F]{8})\\.\\n"
                       "Le périphérique n'est pas prêt\\.$"));
    const QRegularExpressionMatch match = text.match(box.text);
    QVERIFY2(match.hasMatch(), qPrintable(box.text));

    // The address is where in the module the start-up's failing call is.
    const QString addr2line = QStandardPaths::findExecutable(QStringLiteral("addr2line"));
    if (addr2line.isEmpty())
        QSKIP("no addr2line to read the address back");
    QProcess lookup;
    // The address reported is the one the call returns to, which can already belong to the next
    // source line. One byte less falls inside the call: 0040A1B2 would be looked up as 40A1B1.
    const quint64 callSite = match.captured(1).toULongLong(nullptr, 16) - 1;  // inside the call
    lookup.start(addr2line,
                 {QStringLiteral("-e"), QCoreApplication::applicationFilePath(),
                  QStringLiteral("0x") + QString::number(callSite, 16)});
    QVERIFY(lookup.waitForFinished(30000));
    const QString line = QString::fromLocal8Bit(lookup.readAllStandardOutput());
    // Only the file name is compared, so the test does not depend on which line of it holds the
    // call.
    QVERIFY2(line.contains(QLatin1String("startup.cpp:")), qPrintable(line));
}

// The two rows fix when a full stop is added: a message without one gets it, and a message that
// already ends in one does not get a second.
void TestPlayer::fatalErrorText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("adds the final dot")
        << QStringLiteral("Code d'erreur inconnu")
        << QStringLiteral("Exception EMCIDeviceError dans le module tramelo à 0040A1B2.\n"
                          "Code d'erreur inconnu.");
    QTest::newRow("keeps a message's own dot")
        << QStringLiteral("Pas de lecteur.")
        << QStringLiteral("Exception EMCIDeviceError dans le module tramelo à 0040A1B2.\n"
                          "Pas de lecteur.");
}

void TestPlayer::fatalErrorText()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    // The address is wider than 32 bits on purpose. Only its low eight hexadecimal digits are
    // shown, so 0x1230040a1b2 appears as 0040A1B2, in capitals and with its leading zeros kept.
    QCOMPARE(startup::fatalErrorText(QStringLiteral("EMCIDeviceError"), QStringLiteral("tramelo"),
                                     0x1230040a1b2, message),
             text);
}

// As with any Q_OBJECT class declared in a source file, the moc output is included below, where
// the class is already known.
TRAMELO_GUI_TEST_MAIN(TestPlayer)
#include "tst_player.moc"
