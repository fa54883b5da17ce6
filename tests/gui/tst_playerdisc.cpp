// SPDX-License-Identifier: GPL-3.0-or-later
// The player window on generated disc images through the real device layer,
// played into the capture output so that positions move only when the test
// advances its clock.

#include "captureoutput.h"
#include "digitalcddevice.h"
#include "guitest.h"
#include "main.h"

#include <QComboBox>
#include <QLabel>
#include <QToolButton>

using namespace cdaudio;

namespace {

QString disc(const char *name)
{
    return QStringLiteral(TRAMELO_DISC_DIR "/%1.cue").arg(QLatin1String(name));
}

}  // namespace

class TestPlayerDisc : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void refreshAndPickOnFourteenTracks();
    void statusLinesFollowPlayback();
    void nextAndPrevOnTheDisc();
    void endOfPlayEnablesPlayAgain();

private:
    void open(const char *name);
    void click(const char *button);
    void press(TMPBtnType button);
    QString label(const char *name) { return child<QLabel>(m_window.get(), name)->text(); }
    void tick() { m_window->Timer1Timer(); }
    qint64 seconds(double s) { return qint64(s * SampleRate); }

    std::unique_ptr<TTramelo> m_window;
    CaptureOutput *m_capture = nullptr;
};

void TestPlayerDisc::cleanup()
{
    m_window.reset();
    TMediaPlayer::setDeviceFactory({});
    TMediaPlayer::setSource(QString());
}

void TestPlayerDisc::open(const char *name)
{
    TMediaPlayer::setDeviceFactory([this](const QString &source) {
        auto output = std::make_unique<CaptureOutput>();
        m_capture = output.get();
        return std::make_unique<DigitalCdDevice>(source, std::move(output));
    });
    TMediaPlayer::setSource(disc(name));
    m_window = std::make_unique<TTramelo>();
}

void TestPlayerDisc::click(const char *button)
{
    QTest::mouseClick(child<QToolButton>(m_window.get(), button), Qt::LeftButton);
    QCoreApplication::processEvents();
}

void TestPlayerDisc::press(TMPBtnType button)
{
    child<TMediaPlayer>(m_window.get(), "MediaPlayer1")->click(button);
}

void TestPlayerDisc::refreshAndPickOnFourteenTracks()
{
    open("fourteen");
    auto *list = child<QComboBox>(m_window.get(), "listcd");
    click("SpeedButton2");
    QCOMPARE(list->count(), 14);
    QCOMPARE(list->itemText(0), QStringLiteral("Piste n°1 - durée :  0: 1"));
    QCOMPARE(list->itemText(13), QStringLiteral("Piste n°14 - durée :  0: 1"));

    // Picked while idle, then read once loaded.
    list->setCurrentIndex(13);
    emit list->activated(13);
    QCoreApplication::processEvents();
    click("SpeedButton5");
    list->setCurrentIndex(13);
    emit list->activated(13);
    QCoreApplication::processEvents();
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 14"));
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 0/ 0: 1"));
    QCOMPARE(label("Label1"), QStringLiteral("Durée totale du CD :  0:14: 0 - Nb de pistes : 14"));

    list->setCurrentIndex(0);
    emit list->activated(0);
    QCoreApplication::processEvents();
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 1"));
}

void TestPlayerDisc::statusLinesFollowPlayback()
{
    open("short3");  // 2 s, 3 s, 2 s
    click("SpeedButton5");
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 1"));
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 0/ 0: 2"));

    press(TMPBtnType::btPlay);
    QCOMPARE(m_capture->advance(seconds(1.5)), seconds(1.5));
    tick();
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 1/ 0: 2"));
    m_capture->advance(seconds(1.6));  // 3.1 s: track 2, 1.1 s in
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 2"));
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 1/ 0: 3"));

    // Paused, the clock stands and the lines stay.
    press(TMPBtnType::btPause);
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
    QCOMPARE(m_window->findChild<TMediaPlayer *>()->mode(), CdDevice::Mode::Playing);
    tick();
    QCOMPARE(label("Label2"), QStringLiteral("Piste en cours : 2"));
    QCOMPARE(label("Label3"), QStringLiteral("Durée :  0: 0/ 0: 3"));
}

void TestPlayerDisc::endOfPlayEnablesPlayAgain()
{
    open("short3");
    auto *player = child<TMediaPlayer>(m_window.get(), "MediaPlayer1");
    click("SpeedButton5");
    click("SpeedButton6");
    click("SpeedButton5");
    // An image cannot be ejected, so Eject stays off throughout.
    QCOMPARE(player->usableButtons().toString(), QStringLiteral("Play Next Prev"));
    press(TMPBtnType::btPlay);
    QCOMPARE(player->usableButtons().toString(), QStringLiteral("Pause Stop Next Prev"));
    m_capture->runToEnd();
    QTRY_COMPARE(player->usableButtons().toString(), QStringLiteral("Play Next Prev"));
    QCOMPARE(player->mode(), CdDevice::Mode::Stopped);
}

TRAMELO_GUI_TEST_MAIN(TestPlayerDisc)
#include "tst_playerdisc.moc"
