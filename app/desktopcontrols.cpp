// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktopcontrols.h"

#include "cdaudio/exception.h"
#include "cdaudio/packedtime.h"
#include "lookup/disclookup.h"
#include "mediaplayer/mediaplayer.h"
#include "player/main.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QUrl>

#include <utility>

using cdaudio::byteOf;
using cdaudio::CdDevice;

namespace {

constexpr qint64 MicrosecondsPerSecond = 1000000;

qint64 microseconds(int minutes, int seconds, int frames)
{
    return (qint64(minutes) * 60 + seconds) * MicrosecondsPerSecond
        + qint64(frames) * MicrosecondsPerSecond / cdaudio::FramesPerSecond;
}

// A jump the desktop should hear about: more than this away from where the
// play would have brought the position.
constexpr qint64 SeekTolerance = 1500000;

}  // namespace

DesktopControls::DesktopControls(TTramelo *window, QObject *parent)
    : QObject(parent), m_window(window), m_player(window->mediaPlayer())
{
    // No wake-up of its own: the window's tick moves the position on, the
    // component tells of everything else. Its signals come from within a
    // command or a window handler, which may change more before it returns
    // (Release turns AutoEnable on, seeks, then disables): read once after.
    connect(window->statusTimer(), &QTimer::timeout, this, &DesktopControls::refresh);
    connect(m_player, &TMediaPlayer::stateChanged, this, &DesktopControls::refreshSoon);
    connect(m_player, &TMediaPlayer::positionSet, this, &DesktopControls::refreshSoon);
    connect(window, &TTramelo::titlesChanged, this, &DesktopControls::refreshSoon);
    qApp->installEventFilter(this);
    m_state = read();
    m_sinceRead.start();
}

DesktopControls::~DesktopControls() = default;

bool DesktopControls::press(TMPBtnType button)
{
    if (!m_player || !m_player->usableButtons().contains(button))
        return false;
    // Queued like a press on the bar: an exception from the device unwinds
    // to the application's guard, and the caller does not wait for the drive.
    // As on the bar, a press that finds the player released by then (Release
    // pressed first, both still queued) is one the player no longer takes.
    QMetaObject::invokeMethod(
        m_player,
        [player = m_player, button] {
            if (player->isEnabled())
                player->click(button);
        },
        Qt::QueuedConnection);
    return true;
}

void DesktopControls::refreshSoon()
{
    if (std::exchange(m_refreshQueued, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_refreshQueued = false;
            refresh();
        },
        Qt::QueuedConnection);
}

void DesktopControls::play()
{
    press(TMPBtnType::btPlay);
}

void DesktopControls::pause()
{
    // The Pause button also resumes; a pause request never does.
    if (m_player && m_player->mode() == CdDevice::Mode::Playing)
        press(TMPBtnType::btPause);
}

void DesktopControls::playPause()
{
    if (!m_player)
        return;
    switch (m_player->mode()) {
    case CdDevice::Mode::Playing:
        press(TMPBtnType::btPause);
        break;
    case CdDevice::Mode::Paused:
        // Resuming is what the Pause button does when pressed again.
        if (!press(TMPBtnType::btPause))
            press(TMPBtnType::btPlay);
        break;
    default:
        press(TMPBtnType::btPlay);
        break;
    }
}

void DesktopControls::stop()
{
    press(TMPBtnType::btStop);
}

void DesktopControls::next()
{
    press(TMPBtnType::btNext);
}

void DesktopControls::previous()
{
    press(TMPBtnType::btPrev);
}

void DesktopControls::raise()
{
    if (!m_window)
        return;
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void DesktopControls::quit()
{
    if (!m_window)
        return;
    // The Quitter button's own handler, from an event of its own.
    QMetaObject::invokeMethod(m_window.data(), &TTramelo::SpeedButton1Click, Qt::QueuedConnection);
}

DesktopControls::State DesktopControls::read() const
{
    State state;
    if (!m_player || !m_player->isOpen())
        return state;
    state.usable = m_player->usableButtons();
    if (!m_player->isEnabled())
        return state;  // no disc loaded: nothing to show
    switch (m_player->mode()) {
    case CdDevice::Mode::Playing:
        state.status = Status::Playing;
        break;
    case CdDevice::Mode::Paused:
        state.status = Status::Paused;
        break;
    default:
        break;
    }
    const quint32 position = m_player->position();
    state.track = byteOf(position, 0);
    state.position = microseconds(byteOf(position, 1), byteOf(position, 2), byteOf(position, 3));
    if (state.track > 0) {
        const quint32 length = m_player->trackLength(quint32(state.track));
        state.trackLength = microseconds(byteOf(length, 0), byteOf(length, 1), byteOf(length, 2));
        if (const auto toc = m_window ? m_window->describedToc() : nullptr) {
            state.album = toc->album;
            const int index = toc->indexOf(state.track);
            if (index >= 0) {
                state.text = toc->tracks[std::size_t(index)].text;
                state.isrc = toc->tracks[std::size_t(index)].isrc;
            }
            const lookup::DiscLookup *found = m_window->discLookup();
            if (found->titles() && found->titles()->discCount > 1)
                state.discNumber = found->titles()->discNumber;
            if (!found->coverFile().isEmpty())
                state.artUrl = QUrl::fromLocalFile(found->coverFile()).toString();
        }
    }
    return state;
}

void DesktopControls::refresh()
{
    State now;
    try {
        now = read();
    } catch (const cdaudio::Exception &) {
        // The window's status timer reads the same values and shows the error.
        return;
    }
    const State before = m_state;
    const qint64 elapsed = m_sinceRead.restart() * 1000;
    m_state = now;

    if (!now.sameAs(before)) {
        emit changed(before, now);
        return;
    }
    const qint64 expected = before.position + (before.status == Status::Playing ? elapsed : 0);
    if (now.track > 0 && qAbs(now.position - expected) > SeekTolerance)
        emit seeked(now.position);
}

bool DesktopControls::handleMediaKey(int key)
{
    using Action = void (DesktopControls::*)();
    static constexpr std::pair<int, Action> Keys[] = {
        // Most keyboards have one play/pause key, which X calls XF86AudioPlay.
        {Qt::Key_MediaPlay, &DesktopControls::playPause},
        {Qt::Key_MediaTogglePlayPause, &DesktopControls::playPause},
        {Qt::Key_MediaPause, &DesktopControls::pause},
        {Qt::Key_MediaStop, &DesktopControls::stop},
        {Qt::Key_MediaNext, &DesktopControls::next},
        {Qt::Key_MediaPrevious, &DesktopControls::previous},
    };
    for (const auto &[mediaKey, action] : Keys) {
        if (mediaKey == key) {
            (this->*action)();
            return true;
        }
    }
    return false;
}

bool DesktopControls::eventFilter(QObject *watched, QEvent *event)
{
    // Every widget of the program belongs to one of its windows; the key is
    // taken at the first widget it reaches, so it acts once. While a message
    // box holds the program, the player takes no input.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()
        && !QApplication::activeModalWidget()
        && handleMediaKey(static_cast<QKeyEvent *>(event)->key()))
        return true;
    return QObject::eventFilter(watched, event);
}
