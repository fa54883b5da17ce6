// SPDX-License-Identifier: GPL-3.0-or-later
// The player on the desktop: the commands the media keys and the desktop's
// media controls send are presses of the player's own buttons, refused when
// the button is not usable; the state they read follows the component and is
// announced only when it changes. Windows placed partly off the screen are
// moved onto it.

#include "app/desktopcontrols.h"
#include "app/keeponscreen.h"
#include "app/mpris.h"
#include "player/main.h"
#include "tests/support/guitest.h"

#include <QComboBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>

using cdaudio::CdDevice;
using cdaudio::packMsf;
using cdaudio::packTmsf;

namespace {

enum class Stage { Unloaded, Loaded, Reloaded, Released };

}  // namespace

class TestDesktopControls : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void commands_data();
    void commands();
    void stateAndAnnouncements();
    void metadata_data();
    void metadata();
    void pressQueuedBehindReleaseIsDropped_data();
    void pressQueuedBehindReleaseIsDropped();
    void keysWaitForErrorBox();
    void quitAsQuitter();
    void keptOnScreen_data();
    void keptOnScreen();

private:
    void press(const char *button);
    void reach(Stage stage);

    std::unique_ptr<FakeFactory> m_factory;
    std::unique_ptr<WindowSet> m_windows;
    TTramelo *m_window = nullptr;
    std::unique_ptr<DesktopControls> m_controls;
    FakeCdDevice *m_device = nullptr;
};

void TestDesktopControls::init()
{
    m_factory = std::make_unique<FakeFactory>();
    m_factory->prepare = [](FakeCdDevice &device) { device.setTracks(3); };
    m_windows = std::make_unique<WindowSet>(m_factory->setup());
    m_window = m_windows->player();
    m_device = m_factory->last();
    m_controls = std::make_unique<DesktopControls>(m_window);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void TestDesktopControls::cleanup()
{
    m_controls.reset();
    m_windows.reset();
    m_window = nullptr;
    m_factory.reset();
    m_device = nullptr;
}

void TestDesktopControls::press(const char *button)
{
    QTest::mouseClick(child<QAbstractButton>(m_window, button), Qt::LeftButton);
    QCoreApplication::processEvents();
}

// Load; Load, Release and Load again (AutoEnable then on); or Load and Release.
void TestDesktopControls::reach(Stage stage)
{
    if (stage == Stage::Unloaded)
        return;
    press("SpeedButton5");
    if (stage != Stage::Loaded)
        press("SpeedButton6");
    if (stage == Stage::Reloaded)
        press("SpeedButton5");
}

void TestDesktopControls::commands_data()
{
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<CdDevice::Mode>("mode");
    QTest::addColumn<QString>("command");  // a DesktopControls call, or key:<Qt key>
    QTest::addColumn<QStringList>("calls");

    using M = CdDevice::Mode;
    const QStringList none;
    struct Row
    {
        const char *name;
        Stage stage;
        M mode;
        const char *command;
        QStringList calls;
    };
    const QList<Row> rows = {
        {"before Load: play", Stage::Unloaded, M::Stopped, "play", none},
        {"before Load: Next key", Stage::Unloaded, M::Stopped, "key:Next", none},
        {"released: play", Stage::Released, M::Stopped, "play", none},
        {"released: play/pause key", Stage::Released, M::Stopped, "key:Play", none},
        {"stopped: play", Stage::Loaded, M::Stopped, "play", {QStringLiteral("play")}},
        {"stopped: play/pause", Stage::Loaded, M::Stopped, "playPause", {QStringLiteral("play")}},
        {"playing: pause", Stage::Loaded, M::Playing, "pause", {QStringLiteral("pause")}},
        {"playing: play/pause", Stage::Loaded, M::Playing, "playPause", {QStringLiteral("pause")}},
        // The Pause button resumes, a pause request never does.
        {"paused: pause", Stage::Loaded, M::Paused, "pause", none},
        {"paused: play/pause", Stage::Loaded, M::Paused, "playPause", {QStringLiteral("resume")}},
        {"stopped: next", Stage::Loaded, M::Stopped, "next", {QStringLiteral("seek 2")}},
        {"playing: previous", Stage::Loaded, M::Playing, "previous", {QStringLiteral("play 1")}},
        {"playing: stop", Stage::Loaded, M::Playing, "stop", {QStringLiteral("stop")}},
        // With AutoEnable on, a stopped player's Stop and Pause are greyed.
        {"reloaded, stopped: stop", Stage::Reloaded, M::Stopped, "stop", none},
        {"reloaded, stopped: play", Stage::Reloaded, M::Stopped, "play", {QStringLiteral("play")}},
        {"Play key", Stage::Loaded, M::Stopped, "key:Play", {QStringLiteral("play")}},
        {"Play key while playing",
         Stage::Loaded,
         M::Playing,
         "key:Play",
         {QStringLiteral("pause")}},
        {"Toggle key", Stage::Loaded, M::Paused, "key:Toggle", {QStringLiteral("resume")}},
        {"Pause key", Stage::Loaded, M::Playing, "key:Pause", {QStringLiteral("pause")}},
        {"Stop key", Stage::Loaded, M::Playing, "key:Stop", {QStringLiteral("stop")}},
        {"Next key", Stage::Loaded, M::Stopped, "key:Next", {QStringLiteral("seek 2")}},
        {"Previous key", Stage::Loaded, M::Playing, "key:Previous", {QStringLiteral("play 1")}},
        {"Next key in the track list",
         Stage::Loaded,
         M::Stopped,
         "key:Next@listcd",
         {QStringLiteral("seek 2")}},
    };
    for (const Row &row : rows)
        QTest::newRow(row.name) << row.stage << row.mode << QString::fromLatin1(row.command)
                                << row.calls;
}

void TestDesktopControls::commands()
{
    QFETCH(Stage, stage);
    QFETCH(CdDevice::Mode, mode);
    QFETCH(QString, command);
    QFETCH(QStringList, calls);

    reach(stage);
    m_device->pos = packTmsf(1, 0, 10, 0);
    m_device->state = mode;
    m_device->calls.clear();

    const QHash<QString, Qt::Key> keys = {
        {QStringLiteral("Play"), Qt::Key_MediaPlay},
        {QStringLiteral("Toggle"), Qt::Key_MediaTogglePlayPause},
        {QStringLiteral("Pause"), Qt::Key_MediaPause},
        {QStringLiteral("Stop"), Qt::Key_MediaStop},
        {QStringLiteral("Next"), Qt::Key_MediaNext},
        {QStringLiteral("Previous"), Qt::Key_MediaPrevious},
    };
    if (command.startsWith(QStringLiteral("key:"))) {
        const QString key = command.mid(4).section(QLatin1Char('@'), 0, 0);
        const QString target = command.section(QLatin1Char('@'), 1);
        QWidget *receiver = target.isEmpty() ? static_cast<QWidget *>(m_window)
                                             : child<QWidget>(m_window, qPrintable(target));
        // Media keys have no ASCII form for keyClick(): press and release them plainly.
        QTest::sendKeyEvent(QTest::Click, receiver, keys.value(key), QString(), Qt::NoModifier);
    } else {
        const QHash<QString, void (DesktopControls::*)()> methods = {
            {QStringLiteral("play"), &DesktopControls::play},
            {QStringLiteral("pause"), &DesktopControls::pause},
            {QStringLiteral("playPause"), &DesktopControls::playPause},
            {QStringLiteral("stop"), &DesktopControls::stop},
            {QStringLiteral("next"), &DesktopControls::next},
            {QStringLiteral("previous"), &DesktopControls::previous},
        };
        QVERIFY(methods.contains(command));
        (m_controls.get()->*methods.value(command))();
        // The press is queued, as a click on the bar is: nothing happened yet.
        QCOMPARE(m_device->calls, QStringList());
    }
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(m_device->calls, calls);
}

void TestDesktopControls::stateAndAnnouncements()
{
    using Status = DesktopControls::Status;
    QSignalSpy changed(m_controls.get(), &DesktopControls::changed);
    QSignalSpy seeked(m_controls.get(), &DesktopControls::seeked);

    m_controls->refresh();
    QCOMPARE(m_controls->state().canControl(), false);
    QCOMPARE(m_controls->state().track, 0);
    QCOMPARE(changed.count(), 0);

    press("SpeedButton5");
    m_device->pos = packTmsf(2, 0, 3, 15);  // 3.2 s into track 2 (2:05)
    QTRY_COMPARE(m_controls->state().track, 2);
    DesktopControls::State state = m_controls->state();
    QVERIFY(state.canControl() && state.canPlay() && state.canGoNext() && state.canGoPrevious());
    QCOMPARE(state.trackLength, qint64(125) * 1000000);
    QCOMPARE(state.position, qint64(3200000));
    QVERIFY(changed.count() >= 1);
    QCOMPARE(changed.last().at(0).value<DesktopControls::State>().canControl(), false);

    // Play: the status changes and is announced; the position moving on is not.
    changed.clear();
    m_controls->play();
    QTRY_COMPARE(m_controls->state().status, Status::Playing);
    QCOMPARE(changed.count(), 1);
    m_device->pos = packTmsf(2, 0, 3, 40);
    m_controls->refresh();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(seeked.count(), 0);

    // A jump within the track is a seek.
    m_device->pos = packTmsf(2, 1, 30, 0);
    m_controls->refresh();
    QCOMPARE(seeked.count(), 1);
    QCOMPARE(seeked.last().at(0).toLongLong(), qint64(90) * 1000000);

    // Only the buttons' usability changes (the bar greys Play while it
    // plays): the desktop's controls must be told, or they keep offering Play.
    changed.clear();
    child<TMediaPlayer>(m_window, "MediaPlayer1")->setAutoEnable(true);
    QTRY_COMPARE(changed.count(), 1);
    QVERIFY(changed.last().at(0).value<DesktopControls::State>().canPlay());
    state = m_controls->state();
    QVERIFY(!state.canPlay() && state.canPause() && state.status == Status::Playing);

    // Release: nothing to control, no track.
    press("SpeedButton6");
    QTRY_VERIFY(!m_controls->state().canControl());
    QCOMPARE(m_controls->state().track, 0);
    QCOMPARE(m_controls->state().status, Status::Stopped);
}

void TestDesktopControls::metadata_data()
{
    QTest::addColumn<QString>("trackPerformer");
    QTest::addColumn<QString>("albumPerformer");
    QTest::addColumn<QVariant>("artist");  // invalid: not given

    const QString track = QStringLiteral("Hélène Ségara");
    const QString album = QStringLiteral("Orchestre de chambre");
    QTest::newRow("the track's performer") << track << album << QVariant(QStringList{track});
    // A disc often names its performer only once, for the album.
    QTest::newRow("the album's, the track naming none")
        << QString() << album << QVariant(QStringList{album});
    QTest::newRow("no one named") << QString() << QString() << QVariant();
}

// What the desktop shows of the track playing, as the MPRIS object gives it.
void TestDesktopControls::metadata()
{
    QFETCH(QString, trackPerformer);
    QFETCH(QString, albumPerformer);
    QFETCH(QVariant, artist);

    auto toc = std::make_shared<cdaudio::Toc>();
    for (int n = 1; n <= 3; ++n)
        toc->tracks.emplace_back(n, true, (n - 1) * 10000);
    toc->album.performer = albumPerformer;
    toc->tracks[1].text = {QStringLiteral("Été indien"), trackPerformer, QString(), QString()};
    m_device->discToc = toc;
    reach(Stage::Loaded);
    m_device->pos = packTmsf(2, 0, 3, 0);
    m_controls->refresh();

    const MprisService service(m_controls.get());
    QVariantMap meta;
    for (const QObject *adaptor : service.children()) {
        if (adaptor->metaObject()->indexOfProperty("Metadata") >= 0)
            meta = adaptor->property("Metadata").toMap();
    }
    QCOMPARE(meta.value(QStringLiteral("xesam:title")).toString(), QStringLiteral("Été indien"));
    QCOMPARE(meta.value(QStringLiteral("xesam:artist")), artist);
    QCOMPARE(meta.value(QStringLiteral("xesam:albumArtist")),
             albumPerformer.isEmpty() ? QVariant() : QVariant(QStringList{albumPerformer}));
}

void TestDesktopControls::pressQueuedBehindReleaseIsDropped_data()
{
    QTest::addColumn<QString>("press");
    QTest::newRow("the bar's Play button") << "bar";
    QTest::newRow("the Play key") << "key";
    QTest::newRow("the desktop's play") << "desktop";
}

// An impatient user: Release, and Play before Release has been handled.
// The press was taken while the player was usable, but runs once it is
// released: a released player takes no command, so it must not play.
void TestDesktopControls::pressQueuedBehindReleaseIsDropped()
{
    QFETCH(QString, press);
    reach(Stage::Loaded);
    auto *player = child<TMediaPlayer>(m_window, "MediaPlayer1");
    m_device->calls.clear();

    QTest::mouseClick(child<QAbstractButton>(m_window, "SpeedButton6"), Qt::LeftButton);
    if (press == QLatin1String("bar"))
        QTest::mouseClick(child<QAbstractButton>(player, "btPlay"), Qt::LeftButton);
    else if (press == QLatin1String("key"))
        QTest::sendKeyEvent(QTest::Click, m_window, Qt::Key_MediaPlay, QString(), Qt::NoModifier);
    else
        m_controls->play();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();

    QVERIFY(!player->isEnabled());
    QCOMPARE(m_device->calls, strings({"seek 0"}));
    QCOMPARE(m_device->state, CdDevice::Mode::Stopped);
    QVERIFY(!m_controls->state().canControl());
    QCOMPARE(m_controls->state().status, DesktopControls::Status::Stopped);
}

// While an error box is open the player takes no input: a media key
// pressed then does nothing, and works again once the box is answered.
void TestDesktopControls::keysWaitForErrorBox()
{
    reach(Stage::Loaded);
    m_controls->play();
    QTRY_COMPARE(m_device->state, CdDevice::Mode::Playing);
    m_device->calls.clear();

    QStringList callsWhileOpen;
    QString shown;
    QTimer watch;
    watch.setInterval(5);
    connect(&watch, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        watch.stop();
        shown = box->text();
        QTest::sendKeyEvent(QTest::Click, m_window, Qt::Key_MediaPlay, QString(), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_MediaNext, QString(), Qt::NoModifier);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        callsWhileOpen = m_device->calls;
        box->button(QMessageBox::Ok)->click();
    });
    watch.start();
    m_device->failPlay(QStringLiteral("Le son a été perdu"));
    QTRY_COMPARE(shown, QStringLiteral("Le son a été perdu."));
    QCOMPARE(callsWhileOpen, QStringList());

    QTest::sendKeyEvent(QTest::Click, m_window, Qt::Key_MediaPlay, QString(), Qt::NoModifier);
    QTRY_COMPARE(m_device->calls, strings({"play"}));
}

void TestDesktopControls::quitAsQuitter()
{
    m_controls->raise();
    QVERIFY(m_window->isVisible());
    m_controls->quit();
    QVERIFY(m_window->isVisible());  // from an event of its own
    QTRY_VERIFY(!m_window->isVisible());
}

void TestDesktopControls::keptOnScreen_data()
{
    QTest::addColumn<QPoint>("place");  // from the screen's top left corner
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("moved");
    // Which edges the frame ends against: -1 the screen's far edge, 0 its
    // near edge (any other value: not checked).
    QTest::addColumn<QPoint>("expected");

    const QSize player(506, 105);
    QTest::newRow("fits: stays") << QPoint(218, 171) << player << false << QPoint();
    QTest::newRow("off the right") << QPoint(5000, 171) << player << true << QPoint(-1, 171);
    QTest::newRow("off the bottom") << QPoint(218, 5000) << player << true << QPoint(218, -1);
    QTest::newRow("off both") << QPoint(5000, 5000) << player << true << QPoint(-1, -1);
    QTest::newRow("off the top left") << QPoint(-300, -40) << player << true << QPoint(0, 0);
    QTest::newRow("larger than the screen")
        << QPoint(50, 50) << QSize(5000, 4000) << true << QPoint(0, 0);
}

void TestDesktopControls::keptOnScreen()
{
    QFETCH(QPoint, place);
    QFETCH(QSize, size);
    QFETCH(bool, moved);
    QFETCH(QPoint, expected);

    m_window->hide();
    KeepOnScreen keep;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();

    QWidget window;
    window.setFixedSize(size);
    window.move(screen.topLeft() + place);
    window.show();
    QCoreApplication::processEvents();
    if (!moved) {
        QCOMPARE(window.pos(), screen.topLeft() + place);
    } else {
        // Moved just enough: onto the screen, against the edge it crossed.
        const QRect frame = window.frameGeometry();
        if (size.width() < screen.width())
            QVERIFY(screen.contains(frame));
        if (expected.x() == -1)
            QCOMPARE(frame.right(), screen.right());
        if (expected.y() == -1)
            QCOMPARE(frame.bottom(), screen.bottom());
        if (expected.x() == 0 || expected.y() == 0)
            QVERIFY(frame.left() >= screen.left() && frame.top() >= screen.top());
    }
    // A message box is Qt's to place.
    QMessageBox box(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("x"));
    box.move(screen.topLeft() + QPoint(5000, 5000));
    box.show();
    QCOMPARE(box.pos(), screen.topLeft() + QPoint(5000, 5000));
}

TRAMELO_GUI_TEST_MAIN(TestDesktopControls)
#include "tst_desktopcontrols.moc"
