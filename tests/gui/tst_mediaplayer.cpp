// SPDX-License-Identifier: GPL-3.0-or-later
// The media player component on a fake device: what each button sends, the
// Next and Prev targets, the AutoEnable rules, and the state it announces.

#include "mediaplayer/mediaplayer.h"
#include "tests/support/componenttest.h"
#include "tests/support/fakecddevice.h"

#include <QMetaEnum>
#include <QSignalSpy>
#include <QToolButton>

using cdaudio::packTmsf;
using cdaudio::Result;
using Mode = cdaudio::CdDevice::Mode;

// Declared to Qt's metatype system so that the values can be held in a QVariant. Mode travels that
// way here, as a column of the data tables and as the first argument of the signals that
// QSignalSpy records.
Q_DECLARE_METATYPE(TMPBtnType)
Q_DECLARE_METATYPE(cdaudio::CdDevice::Mode)

namespace {

// Indexed by int(TMPBtnType), so the order has to follow that enum's values. A swapped pair would
// make the tests press one button while expecting another's commands.
const char *const buttonNames[] = {"btPlay", "btPause", "btStop", "btNext", "btPrev", "btEject"};

// Finds the button by its object name and gives null if the player has no such child. layout()
// checks the pointer; the other tests use it unchecked.
QToolButton *buttonOf(TMediaPlayer &player, TMPBtnType button)
{
    return player.findChild<QToolButton *>(QLatin1String(buttonNames[int(button)]));
}

// The data tables name buttons by the short text, such as "Play". The comparison is exact, case
// included, and a name that matches no button ends the whole run through qFatal rather than
// testing the wrong one.
TMPBtnType buttonNamed(const QString &name)
{
    for (int i = 0; i < TMPBtnCount; ++i) {
        // Adding 2 steps over the "bt" prefix, so "btPlay" compares as "Play". Every entry of
        // buttonNames needs a prefix of exactly two characters.
        if (name == QLatin1String(buttonNames[i] + 2))
            return TMPBtnType(i);
    }
    qFatal("no button %s", qPrintable(name));
}

}  // namespace

// Qt Test runs each private slot in turn on one object, and runs a slot once per row when a slot
// of the same name with _data fills a table for it. The order of the << values in a row must match
// the order of its addColumn calls.
class TestMediaPlayer : public QObject
{
    Q_OBJECT
private slots:
    void layout();
    void disabledTakesNoClick();
    void actions_data();
    void actions();
    void targets_data();
    void targets();
    void autoEnable_data();
    void autoEnable();
    void autoEnableOffLeavesAllUsable();
    void seekKeepsResultAndNeedsOpenDevice();
    void openFailureRaises();
    void eachPlayerOpensItsOwnSetup();
    void playFailureRaisesLater();
    void stateChanges_data();
    void stateChanges();

private:
    // Shared by all the tests and not renewed between them. A prepare hook left set would also
    // shape the next test's device, and some hooks capture locals by reference, so the tests put
    // it back to nullptr once the open has been tried.
    FakeFactory m_factory;
};

// Needs no open device: the buttons exist as soon as the player does.
void TestMediaPlayer::layout()
{
    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    const char *const accessible[] = {"Lecture",          "Pause",  "Arrêt", "Piste suivante",
                                      "Piste précédente", "Éjecter"};
    for (int i = 0; i < TMPBtnCount; ++i) {
        QToolButton *button = buttonOf(player, TMPBtnType(i));
        QVERIFY(button);
        // Buttons are 29 wide but start 28 apart, so neighbours share a one-pixel border. The last
        // one starts at 5 * 28 = 140 and ends at 169, the width given to the player elsewhere in
        // these tests.
        QCOMPARE(button->geometry(), QRect(i * 28, 0, 29, 20));
        QCOMPARE(button->accessibleName(), QString::fromUtf8(accessible[i]));
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    }
    QCOMPARE(player.focusPolicy(), Qt::NoFocus);
}

void TestMediaPlayer::disabledTakesNoClick()
{
    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    player.resize(169, 20);
    player.open();
    // Only borrowed: a device factory hands its device over in a unique_ptr, so the pointer must
    // not be used after the player has let the device go.
    FakeCdDevice *device = m_factory.last();
    player.setEnabled(false);
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));

    for (int i = 0; i < TMPBtnCount; ++i) {
        QVERIFY(!buttonOf(player, TMPBtnType(i))->isEnabled());
        QTest::mouseClick(buttonOf(player, TMPBtnType(i)), Qt::LeftButton);
    }
    // A click reaches the device from a later event. Without this pass over the queue, the empty
    // call list below would prove nothing.
    QCoreApplication::processEvents();
    QCOMPARE(device->calls, QStringList());

    player.setEnabled(true);
    // The counter-check: the same click on the enabled player does arrive, so the empty list above
    // came from the disabled state and not from clicks that miss their target.
    QTest::mouseClick(buttonOf(player, TMPBtnType::btPlay), Qt::LeftButton);
    QTRY_COMPARE(device->calls, QStringList{QStringLiteral("play")});
}

// Each row sets the fake device's state, presses one button and gives the full command log and the
// mode expected afterwards. "refused" names a command the device answers with Failed; empty means
// none is refused.
void TestMediaPlayer::actions_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("atEnd");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<bool>("ejectable");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<Mode>("modeAfter");

    const QString none;
    QTest::newRow("play") << "Play" << Mode::Stopped << false << none << true << strings({"play"})
                          << Mode::Playing;
    // A disc played to its end has nothing left to play from its position, so Play first seeks to
    // 0. The order of the two commands in the log matters.
    QTest::newRow("play at the end starts over") << "Play" << Mode::Stopped << true << none << true
                                                 << strings({"seek 0", "play"}) << Mode::Playing;
    QTest::newRow("pause while playing")
        << "Pause" << Mode::Playing << false << none << true << strings({"pause"}) << Mode::Paused;
    QTest::newRow("pause while paused resumes")
        << "Pause" << Mode::Paused << false << none << true << strings({"resume"}) << Mode::Playing;
    // The refused command is logged as well, so the list shows both the attempt to resume and the
    // play that replaces it.
    QTest::newRow("refused resume plays") << "Pause" << Mode::Paused << false << "resume" << true
                                          << strings({"resume", "play"}) << Mode::Playing;
    QTest::newRow("pause while stopped")
        << "Pause" << Mode::Stopped << false << none << true << strings({}) << Mode::Stopped;
    QTest::newRow("stop") << "Stop" << Mode::Playing << false << none << true << strings({"stop"})
                          << Mode::Stopped;
    QTest::newRow("eject") << "Eject" << Mode::Stopped << false << none << true
                           << strings({"eject"}) << Mode::Open;
    // Nothing is sent at all: the player asks whether the drive can eject before it sends the
    // command, and the mode stays Stopped.
    QTest::newRow("no eject on a fixed drive")
        << "Eject" << Mode::Stopped << false << none << false << strings({}) << Mode::Stopped;
}

// The state is set on the device behind the player's back, after the open, so click() has to read
// it afresh. click() acts before it returns, unlike a mouse press, and the results are compared at
// once.
void TestMediaPlayer::actions()
{
    QFETCH(QString, button);
    QFETCH(Mode, mode);
    QFETCH(bool, atEnd);
    QFETCH(QString, refused);
    QFETCH(bool, ejectable);
    QFETCH(QStringList, calls);
    QFETCH(Mode, modeAfter);

    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    player.open();
    FakeCdDevice *device = m_factory.last();
    device->state = mode;
    device->ended = atEnd;
    device->ejectable = ejectable;
    if (!refused.isEmpty())
        device->refusals.insert(refused, Result::Failed);

    player.click(buttonNamed(button));
    QCOMPARE(device->calls, calls);
    QCOMPARE(device->state, modeAfter);
}

// Next aims at the following track, held at the last one. Prev aims at the previous track during
// the first second of a track and at the current track's own start later on, held at the first
// one. The target is sent as a play when the device is playing, and as a seek otherwise.
void TestMediaPlayer::targets_data()
{
    QTest::addColumn<quint32>("first");  // the disc's track numbers
    QTest::addColumn<quint32>("last");
    QTest::addColumn<QString>("button");
    QTest::addColumn<quint32>("position");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QVector<quint32>>("data");  // the data tracks

    // The default for data lets the rows for plain audio discs leave out the list of data tracks.
    const auto row = [](const char *name, quint32 first, quint32 last, const char *button,
                        quint32 position, bool playing, const char *call,
                        QVector<quint32> data = {}) {
        QTest::newRow(name) << first << last << QString::fromLatin1(button) << position << playing
                            << QString::fromLatin1(call) << data;
    };
    row("1-14: next, mid-track", 1, 14, "Next", packTmsf(3, 1, 20, 5), false, "seek 4");
    row("1-14: next, first second", 1, 14, "Next", packTmsf(3, 0, 0, 10), false, "seek 4");
    row("1-14: next on the last track", 1, 14, "Next", packTmsf(14, 0, 30, 0), false, "seek 14");
    row("1-14: next while playing", 1, 14, "Next", packTmsf(3, 1, 20, 5), true, "play 4");
    // Frames run from 0 to 74, 75 to the second, so 0:00 and 74 frames is the last position still
    // inside the first second. One frame later, at 0:01, the target becomes track 5 itself.
    row("1-14: prev, first second", 1, 14, "Prev", packTmsf(5, 0, 0, 74), false, "seek 4");
    row("1-14: prev, start of track", 1, 14, "Prev", packTmsf(5, 0, 0, 0), false, "seek 4");
    row("1-14: prev, second second", 1, 14, "Prev", packTmsf(5, 0, 1, 0), false, "seek 5");
    // The seconds field is 0 here although a whole minute has been played. A test of the seconds
    // alone would wrongly go back to track 4.
    row("1-14: prev, a whole minute in", 1, 14, "Prev", packTmsf(5, 1, 0, 0), false, "seek 5");
    row("1-14: prev, first second of track 1", 1, 14, "Prev", packTmsf(1, 0, 0, 20), false,
        "seek 1");
    row("1-14: prev while playing", 1, 14, "Prev", packTmsf(5, 0, 0, 3), true, "play 4");
    row("1-14: prev on the last track", 1, 14, "Prev", packTmsf(14, 2, 0, 0), false, "seek 14");
    // Discs whose numbering starts later: the count is not the last number.
    row("4-5: next from the first", 4, 5, "Next", packTmsf(4, 0, 0, 0), false, "seek 5");
    row("4-5: next on the last", 4, 5, "Next", packTmsf(5, 0, 30, 0), false, "seek 5");
    // Two tracks numbered 4 and 5: the upper bound is the number 5, not the count 2. Even when
    // playing, Next on the last track starts that same track again.
    row("4-5: next on the last, playing", 4, 5, "Next", packTmsf(5, 0, 0, 2), true, "play 5");
    // The lower bound is the disc's first number. Going back from 4 must not ask for track 3,
    // which this disc does not have.
    row("4-5: prev, first second of the first", 4, 5, "Prev", packTmsf(4, 0, 0, 5), false,
        "seek 4");
    row("4-5: prev, first second of the last", 4, 5, "Prev", packTmsf(5, 0, 0, 5), false, "seek 4");
    row("5-7: next from the first", 5, 7, "Next", packTmsf(5, 0, 3, 0), false, "seek 6");
    row("5-7: next from the middle", 5, 7, "Next", packTmsf(6, 0, 0, 0), false, "seek 7");
    row("5-7: next on the last", 5, 7, "Next", packTmsf(7, 0, 0, 0), false, "seek 7");
    row("5-7: prev, first second of the first", 5, 7, "Prev", packTmsf(5, 0, 0, 0), false,
        "seek 5");
    row("5-7: prev, later in the first", 5, 7, "Prev", packTmsf(5, 0, 1, 0), false, "seek 5");
    row("5-7: prev, first second of the middle", 5, 7, "Prev", packTmsf(6, 0, 0, 40), false,
        "seek 5");
    row("5-7: prev, later in the last", 5, 7, "Prev", packTmsf(7, 0, 1, 0), false, "seek 7");
    // Data tracks are passed over; with no audio track that way, the plain
    // target, which the device refuses with its reason.
    row("audio, data, audio: next from 1", 1, 3, "Next", packTmsf(1, 0, 5, 0), false, "seek 3",
        {2});
    row("audio, data, audio: next from 1, playing", 1, 3, "Next", packTmsf(1, 0, 5, 0), true,
        "play 3", {2});
    row("audio, data, audio: prev from 3", 1, 3, "Prev", packTmsf(3, 0, 0, 5), false, "seek 1",
        {2});
    // Several data tracks in a row are passed over together: from 1, tracks 2 and 3 are skipped
    // and 4 is the target.
    row("audio, data, data, audio: next from 1", 1, 4, "Next", packTmsf(1, 0, 5, 0), false,
        "seek 4", {2, 3});
    row("audio, data, audio: next from the data track", 1, 3, "Next", packTmsf(2, 0, 0, 0), false,
        "seek 3", {2});
    // The only track ahead holds data, so there is nothing to skip to and the plain target, 2 + 1
    // = 3, is sent.
    row("audio, audio, data: next from 2", 1, 3, "Next", packTmsf(2, 0, 5, 0), false, "seek 3",
        {3});
    row("data, audio: prev from 2", 1, 2, "Prev", packTmsf(2, 0, 0, 5), false, "seek 1", {1});
    // Three seconds in, Prev means the start of the current track, so the data track before it
    // plays no part.
    row("data, audio: prev later in 2", 1, 2, "Prev", packTmsf(2, 0, 3, 0), false, "seek 2", {1});
    // Track 0 lies before every track of this disc. Track 4 holds data, which leaves 5 as the
    // first audio track.
    row("data first, numbered 4-6: next before the first", 4, 6, "Next", packTmsf(0, 0, 0, 0),
        false, "seek 5", {4});
}

void TestMediaPlayer::targets()
{
    QFETCH(quint32, first);
    QFETCH(quint32, last);
    QFETCH(QString, button);
    QFETCH(quint32, position);
    QFETCH(bool, playing);
    QFETCH(QString, call);
    QFETCH(QVector<quint32>, data);

    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    player.open();
    FakeCdDevice *device = m_factory.last();
    // The fake takes a count and a first number: a 5-7 disc is 7 - 5 + 1 = 3 tracks starting at 5.
    device->setTracks(int(last - first + 1));
    device->firstNumber = first;
    device->dataTracks = data;
    device->pos = position;
    device->state = playing ? Mode::Playing : Mode::Stopped;

    player.click(buttonNamed(button));
    // The whole log is compared, so the press must send exactly one command, with no stop or pause
    // ahead of the play.
    QCOMPARE(device->calls, QStringList{call});
}

void TestMediaPlayer::autoEnable_data()
{
    QTest::addColumn<Mode>("modeAtOpen");
    QTest::addColumn<QStringList>("steps");  // button names, or "notify" for the end of a play
    QTest::addColumn<QString>("refused");
    QTest::addColumn<bool>("ejectable");
    QTest::addColumn<QString>("usable");

    // The three sets that AutoEnable chooses between. Pause stays usable while paused because a
    // second press resumes. The names come in the enum's order, as toString() writes them.
    const QString stopped = QStringLiteral("Play Next Prev Eject");
    const QString playing = QStringLiteral("Pause Stop Next Prev Eject");
    const QString paused = QStringLiteral("Play Pause Stop Next Prev Eject");
    QTest::newRow("opened") << Mode::Stopped << strings({}) << QString() << true << stopped;
    QTest::newRow("opened while playing")
        << Mode::Playing << strings({}) << QString() << true << playing;
    QTest::newRow("play") << Mode::Stopped << strings({"Play"}) << QString() << true << playing;
    QTest::newRow("pause") << Mode::Stopped << strings({"Play", "Pause"}) << QString() << true
                           << paused;
    QTest::newRow("resume") << Mode::Stopped << strings({"Play", "Pause", "Pause"}) << QString()
                            << true << playing;
    QTest::newRow("stop") << Mode::Stopped << strings({"Play", "Stop"}) << QString() << true
                          << stopped;
    QTest::newRow("next while playing")
        << Mode::Stopped << strings({"Play", "Next"}) << QString() << true << playing;
    // The seek behind Prev leaves a paused device stopped, so Pause and Stop go. While playing,
    // Next sends a play instead, and the playing set stays.
    QTest::newRow("prev while paused")
        << Mode::Stopped << strings({"Play", "Pause", "Prev"}) << QString() << true << stopped;
    QTest::newRow("eject") << Mode::Stopped << strings({"Play", "Eject"}) << QString() << true
                           << stopped;
    QTest::newRow("end of play") << Mode::Stopped << strings({"Play", "notify"}) << QString()
                                 << true << stopped;
    QTest::newRow("refused play changes nothing")
        << Mode::Stopped << strings({"Play"}) << "play" << true << stopped;
    QTest::newRow("refused stop changes nothing")
        << Mode::Stopped << strings({"Play", "Stop"}) << "stop" << true << playing;
    // Eject drops out of whichever set applies when the drive cannot eject; here it leaves the
    // paused set without its last name.
    QTest::newRow("drive without eject") << Mode::Stopped << strings({"Play", "Pause"}) << QString()
                                         << false << "Play Pause Stop Next Prev";
}

void TestMediaPlayer::autoEnable()
{
    QFETCH(Mode, modeAtOpen);
    QFETCH(QStringList, steps);
    QFETCH(QString, refused);
    QFETCH(bool, ejectable);
    QFETCH(QString, usable);

    // The hook shapes the device before the player opens it, so the buttons drawn by the open
    // itself already follow modeAtOpen. Setting the state after open() would miss that first
    // drawing.
    m_factory.prepare = [&](FakeCdDevice &device) {
        device.state = modeAtOpen;
        device.ejectable = ejectable;
        device.setTracks(5);
    };
    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    player.setAutoEnable(true);
    player.open();
    m_factory.prepare = nullptr;
    FakeCdDevice *device = m_factory.last();
    if (!refused.isEmpty())
        device->refusals.insert(refused, Result::Failed);

    for (const QString &step : steps) {
        // finishPlay() stands for the device reporting that a play has run out, which no button
        // press does.
        if (step == QLatin1String("notify"))
            device->finishPlay();
        else
            player.click(buttonNamed(step));
    }
    QCOMPARE(player.usableButtons().toString(), usable);
}

void TestMediaPlayer::autoEnableOffLeavesAllUsable()
{
    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    player.open();
    const QString all = TButtonSet::all().toString();
    QCOMPARE(player.usableButtons().toString(), all);
    player.click(TMPBtnType::btPlay);
    player.click(TMPBtnType::btPause);
    QCOMPARE(player.usableButtons().toString(), all);

    // Turning it on redraws at once for the device's state: paused here.
    player.setAutoEnable(true);
    QCOMPARE(player.usableButtons().toString(), QStringLiteral("Play Pause Stop Next Prev Eject"));
    player.click(TMPBtnType::btStop);
    QCOMPARE(player.usableButtons().toString(), QStringLiteral("Play Next Prev Eject"));
    // A disabled player has no usable button, whatever AutoEnable would allow for the device's
    // state.
    player.setEnabled(false);
    QCOMPARE(player.usableButtons(), TButtonSet());
}

// Two kinds of failure are kept apart. Without an open device seek() and length() raise, while
// position() gives 0. On an open device a refused seek raises nothing and leaves its result in
// error().
void TestMediaPlayer::seekKeepsResultAndNeedsOpenDevice()
{
    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    QVERIFY_THROWS_EXCEPTION(cdaudio::EMCIDeviceError, player.seek(1));
    try {
        player.length();
        // Reached only if length() did not raise; without it the test would pass when the
        // exception is missing.
        QFAIL("length() on a closed device");
    } catch (const cdaudio::EMCIDeviceError &e) {
        QCOMPARE(e.message(), QStringLiteral("Aucun périphérique MCI ouvert"));
    }
    QCOMPARE(player.position(), 0u);

    player.open();
    FakeCdDevice *device = m_factory.last();
    QCOMPARE(device->timeFormat(), cdaudio::CdDevice::TimeFormat::Tmsf);
    device->refusals.insert(QStringLiteral("seek"), Result::NotReady);
    player.seek(3);
    QCOMPARE(player.error(), Result::NotReady);
    device->refusals.clear();
    // A seek that works replaces the stored NotReady with Ok, so error() speaks of the latest
    // command and not of the first failure.
    player.seek(3);
    QCOMPARE(player.error(), Result::Ok);
    QCOMPARE(device->pos, 3u);
}

void TestMediaPlayer::openFailureRaises()
{
    m_factory.prepare = [](FakeCdDevice &device) { device.openFails = true; };
    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    player.setAutoOpen(true);
    // With AutoOpen set, definitionLoaded() does the open, so the device's failure comes out of
    // that call and the player stays closed.
    QVERIFY_THROWS_EXCEPTION(cdaudio::EMCIDeviceError, player.definitionLoaded());
    m_factory.prepare = nullptr;
    QVERIFY(!player.isOpen());
}

void TestMediaPlayer::eachPlayerOpensItsOwnSetup()
{
    QList<QByteArray> asked;
    // Notes the source each open asks for, in order. Ownership of the new device passes to the
    // player that asked.
    const cdaudio::DeviceFactory recording = [&asked](const QByteArray &source) {
        asked << source;
        return std::unique_ptr<cdaudio::CdDevice>(std::make_unique<FakeCdDevice>());
    };
    TMediaPlayer first;
    TMediaPlayer second;
    first.setDeviceSetup({"/disques/a.cue", recording});
    second.setDeviceSetup({"/disques/b.cue", recording});
    first.setAutoOpen(true);
    second.setAutoOpen(true);
    // Loaded in the opposite order to the set-ups, so a set-up shared by the two players would
    // show up as the wrong source or the wrong order.
    second.definitionLoaded();
    first.definitionLoaded();
    QCOMPARE(asked, (QList<QByteArray>{"/disques/b.cue", "/disques/a.cue"}));
    QVERIFY(first.isOpen() && second.isOpen());

    // A set-up given later is the next open's.
    first.close();
    first.setDeviceSetup({"/disques/c.cue", recording});
    first.open();
    QCOMPARE(asked.last(), QByteArray("/disques/c.cue"));
    // Three opens, three requests: giving a set-up does not open anything by itself.
    QCOMPARE(asked.size(), 3);
}

void TestMediaPlayer::playFailureRaisesLater()
{
    // The press that started the play returned long ago: the failure comes
    // later, as an event of the component's own, so that the application's
    // guard shows it as it shows any failing command.
    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    player.setAutoEnable(true);
    player.resize(169, 20);
    player.open();
    FakeCdDevice *device = m_factory.last();
    player.show();
    QVERIFY(QTest::qWaitForWindowExposed(&player));
    QTest::mouseClick(buttonOf(player, TMPBtnType::btPlay), Qt::LeftButton);
    QTRY_COMPARE(device->state, Mode::Playing);

    QStringList &raised = GuardedApplication::instance()->raised;
    // The list belongs to the application object and may still hold messages from earlier tests.
    raised.clear();
    const QString reason =
        QStringLiteral("Aucun serveur de son n'a répondu : la lecture est impossible");
    device->failPlay(reason);
    QTRY_COMPARE(raised, QStringList{reason});
    // QTRY_COMPARE stops at the first match, so a second raise of the same failure could still be
    // on its way. The short wait gives it time to appear before the list is compared again.
    QTest::qWait(50);
    QCOMPARE(raised, QStringList{reason});
    QCOMPARE(player.usableButtons().toString(), QStringLiteral("Play Next Prev Eject"));
}

void TestMediaPlayer::stateChanges_data()
{
    QTest::addColumn<bool>("autoEnable");
    QTest::addColumn<Mode>("mode");       // the device's, before the action
    QTest::addColumn<QString>("action");  // a button, or what else happens
    // "Mode usable buttons" as announced, or empty for no announcement.
    QTest::addColumn<QString>("announced");
    QTest::addColumn<bool>("positionSet");

    const auto row = [](const char *name, bool autoEnable, Mode mode, const char *action,
                        const char *announced, bool positionSet = false) {
        QTest::newRow(name) << autoEnable << mode << QString::fromLatin1(action)
                            << QString::fromLatin1(announced) << positionSet;
    };
    row("play", true, Mode::Stopped, "Play", "Playing: Pause Stop Next Prev Eject", true);
    row("pause", true, Mode::Playing, "Pause", "Paused: Play Pause Stop Next Prev Eject");
    row("resume", true, Mode::Paused, "Pause", "Playing: Pause Stop Next Prev Eject");
    row("stop", true, Mode::Playing, "Stop", "Stopped: Play Next Prev Eject");
    row("eject", true, Mode::Stopped, "Eject", "Open: Play Next Prev Eject");
    // The track changes but neither the mode nor the buttons do, so positionSet is emitted and no
    // state is announced.
    row("next while stopped", true, Mode::Stopped, "Next", "", true);
    row("prev while playing", true, Mode::Playing, "Prev", "", true);
    row("pause while stopped", true, Mode::Stopped, "Pause", "");
    row("stop while stopped", false, Mode::Stopped, "Stop", "");
    row("refused play", true, Mode::Stopped, "refused Play", "");
    // Refused, raised, and the state the refusal found told first.
    row("play refused, the tray found open", true, Mode::Stopped, "tray, refused Play",
        "Open: Play Next Prev Eject");
    row("play, AutoEnable off", false, Mode::Stopped, "Play",
        "Playing: Play Pause Stop Next Prev Eject", true);
    row("end of play", true, Mode::Playing, "notify", "Stopped: Play Next Prev Eject");
    row("seek while playing", false, Mode::Playing, "seek",
        "Stopped: Play Pause Stop Next Prev Eject", true);
    row("AutoEnable turned on", false, Mode::Stopped, "autoEnable",
        "Stopped: Play Next Prev Eject");
    // The set of usable buttons is empty, so nothing follows the separator and the text ends in a
    // blank.
    row("disabled (Release)", true, Mode::Stopped, "disable", "Stopped: ");
    row("enabled again (Load)", true, Mode::Playing, "reenable",
        "Playing: Pause Stop Next Prev Eject");
    row("opened", true, Mode::Paused, "open", "Paused: Play Pause Stop Next Prev Eject");
    row("closed", false, Mode::Stopped, "close", "NotReady: Play Pause Stop Next Prev Eject");
    // What the drive does alone is seen when the mode is read again.
    row("tray opened, read again", true, Mode::Stopped, "tray", "Open: Play Next Prev Eject");
    row("read again, nothing new", true, Mode::Stopped, "update", "");
}

// Each change of the mode or of the usable buttons is announced once, with
// the new state; an action that changes neither announces nothing.
void TestMediaPlayer::stateChanges()
{
    QFETCH(bool, autoEnable);
    QFETCH(Mode, mode);
    QFETCH(QString, action);
    QFETCH(QString, announced);
    QFETCH(bool, positionSet);

    // Starting ten seconds into track 2 of 5 leaves room for both directions: Next goes to 3, and
    // Prev to the start of 2.
    m_factory.prepare = [mode](FakeCdDevice &device) {
        device.state = mode;
        device.setTracks(5);
        device.pos = packTmsf(2, 0, 10, 0);
    };
    TMediaPlayer player;
    player.setDeviceSetup(m_factory.setup());
    player.setAutoEnable(autoEnable);
    // Disabled before the open, so that enabling it later is the one change this row measures.
    if (action == QLatin1String("reenable"))
        player.setEnabled(false);
    // The action "open" is this one.
    QSignalSpy changes(&player, &TMediaPlayer::stateChanged);
    player.open();
    m_factory.prepare = nullptr;
    FakeCdDevice *device = m_factory.last();
    // The open makes announcements of its own. They are dropped for all the rows but "open", where
    // they are the subject.
    if (action != QLatin1String("open"))
        changes.clear();

    QSignalSpy moves(&player, &TMediaPlayer::positionSet);
    if (action == QLatin1String("close")) {
        player.close();
    } else if (action == QLatin1String("notify")) {
        device->finishPlay();
    } else if (action == QLatin1String("seek")) {
        player.seek(packTmsf(3, 0, 0, 0));
    } else if (action == QLatin1String("autoEnable")) {
        player.setAutoEnable(true);
    } else if (action == QLatin1String("disable")) {
        player.setEnabled(false);
    } else if (action == QLatin1String("reenable")) {
        player.setEnabled(true);
    } else if (action == QLatin1String("tray")) {
        device->state = Mode::Open;
        player.updateState();
    } else if (action == QLatin1String("update")) {
        player.updateState();
    } else if (action == QLatin1String("refused Play")) {
        // Failed leaves click() returning normally. In the branch below the device answers
        // NotReady and click() raises.
        device->refusals.insert(QStringLiteral("play"), Result::Failed);
        player.click(TMPBtnType::btPlay);
    } else if (action == QLatin1String("tray, refused Play")) {
        device->state = Mode::Open;
        device->refusals.insert(QStringLiteral("play"), Result::NotReady);
        QVERIFY_THROWS_EXCEPTION(cdaudio::EMCIDeviceError, player.click(TMPBtnType::btPlay));
    } else if (action != QLatin1String("open")) {
        player.click(buttonNamed(action));
    }

    QStringList seen;
    for (const QList<QVariant> &change : std::as_const(changes)) {
        seen << QStringLiteral("%1: %2").arg(
            QString::fromLatin1(
                QMetaEnum::fromType<Mode>().valueToKey(int(change.at(0).value<Mode>()))),
            change.at(1).value<TButtonSet>().toString());
    }
    QCOMPARE(seen, announced.isEmpty() ? QStringList() : QStringList{announced});
    QCOMPARE(moves.count(), positionSet ? 1 : 0);
    // Nothing more to tell when nothing happened since.
    player.updateState();
    // A further reading with nothing changed must not repeat the last announcement, so the count
    // stays where it was.
    QCOMPARE(changes.count(), seen.size());
}

// The test class has Q_OBJECT and is declared in this source file, so its moc output has to be
// included below, after the class.
TRAMELO_COMPONENT_TEST_MAIN(TestMediaPlayer)
#include "tst_mediaplayer.moc"
