// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediaplayer.h"

#include "mediabuttonbar.h"

#include <QEvent>

using cdaudio::CdDevice;
using cdaudio::Result;
using playeractions::After;

TMediaPlayer::TMediaPlayer(QWidget *parent) : QWidget(parent), m_bar(new MediaButtonBar(this))
{
    setFocusPolicy(Qt::NoFocus);
    // A press runs from an event of its own, so an exception from the device
    // unwinds through QObject::event to the application's guard and never
    // through the button's mouse handling.
    // A press made just before the component was disabled (Release pressed
    // first, both still queued) is one the component no longer takes.
    connect(
        m_bar, &MediaButtonBar::buttonClicked, this,
        [this](TMPBtnType button) {
            if (isEnabled())
                click(button);
        },
        Qt::QueuedConnection);
    showButtons();
    m_usable = usableButtons();
}

TMediaPlayer::~TMediaPlayer()
{
    // No state to announce to clients of a component going away.
    releaseDevice();
}

void TMediaPlayer::setAutoEnable(bool on)
{
    m_autoEnable = on;
    if (on)
        followDevice();
    showButtons();
    updateState();
}

void TMediaPlayer::definitionLoaded()
{
    if (m_autoOpen)
        open();
}

void TMediaPlayer::open()
{
    if (!m_device) {
        std::unique_ptr<CdDevice> device = m_setup.factory
            ? m_setup.factory(m_setup.source)
            : cdaudio::createCdDevice(m_setup.source);
        connect(device.get(), &CdDevice::notify, this, &TMediaPlayer::onNotify);
        // Queued, as a press is: the exception leaves through this
        // component's own event, to the application's guard.
        connect(device.get(), &CdDevice::failure, this, &TMediaPlayer::onFailure,
                Qt::QueuedConnection);
        m_device = std::move(device);
    }
    if (m_device->isOpen())
        return;
    m_device->open();
    m_device->setTimeFormat(CdDevice::TimeFormat::Tmsf);
    followDevice();
    showButtons();
    updateState();
}

void TMediaPlayer::close()
{
    releaseDevice();
    updateState();
}

void TMediaPlayer::releaseDevice()
{
    if (m_device) {
        m_device->close();
        m_device.reset();
    }
}

bool TMediaPlayer::isOpen() const
{
    return m_device && m_device->isOpen();
}

void TMediaPlayer::requireOpen() const
{
    if (!isOpen())
        throw cdaudio::EMCIDeviceError::notOpen();
}

quint32 TMediaPlayer::length()
{
    requireOpen();
    return m_device->length();
}

quint32 TMediaPlayer::position()
{
    return m_device ? m_device->position() : 0;
}

quint32 TMediaPlayer::trackLength(quint32 track)
{
    requireOpen();
    return m_device->trackLength(track);
}

quint32 TMediaPlayer::trackCount()
{
    requireOpen();
    return m_device->trackCount();
}

quint32 TMediaPlayer::firstTrack()
{
    requireOpen();
    return m_device->firstTrack();
}

quint32 TMediaPlayer::lastTrack()
{
    requireOpen();
    return m_device->lastTrack();
}

CdDevice::Mode TMediaPlayer::mode()
{
    return isOpen() ? m_device->mode() : CdDevice::Mode::NotReady;
}

void TMediaPlayer::seek(quint32 to)
{
    requireOpen();
    m_error = m_device->seek(to);
    updateState();
    if (m_error == Result::Ok)
        emit positionSet();
}

void TMediaPlayer::click(TMPBtnType button)
{
    requireOpen();
    const playeractions::Outcome outcome = playeractions::perform(*m_device, button);
    if (outcome.result) {
        m_error = *outcome.result;
        if (m_error == Result::Ok)
            followState(outcome.after);
    }
    // Told before a refusal is raised: a refused command may still have
    // found the device elsewhere than it was last seen.
    updateState();
    if (!outcome.result)
        return;
    const bool moves = button == TMPBtnType::btPlay || button == TMPBtnType::btNext
        || button == TMPBtnType::btPrev;
    if (m_error == Result::Ok) {
        if (moves)
            emit positionSet();
        return;
    }
    // A press that was to move on the disc and could not says why, as any
    // failing command of the component does: once, from this press.
    if (moves) {
        const QString reason = m_device->refusalReason(m_error);
        if (!reason.isEmpty())
            throw cdaudio::EMCIDeviceError(reason);
    }
}

TButtonSet TMediaPlayer::usableButtons() const
{
    return isEnabled() ? m_bar->usable() : TButtonSet();
}

void TMediaPlayer::changeEvent(QEvent *event)
{
    // Coming back enabled, the buttons fit whatever the device did meanwhile
    // (Release sends it back to the start, which stops it).
    if (event->type() == QEvent::EnabledChange) {
        if (isEnabled()) {
            followDevice();
            showButtons();
        }
        updateState();
    }
    QWidget::changeEvent(event);
}

void TMediaPlayer::updateState()
{
    const CdDevice::Mode mode = this->mode();
    const TButtonSet usable = usableButtons();
    if (mode == m_mode && usable == m_usable)
        return;
    m_mode = mode;
    m_usable = usable;
    emit stateChanged(mode, usable);
}

void TMediaPlayer::followState(After state)
{
    if (!m_autoEnable || state == After::Unchanged)
        return;
    m_autoButtons = playeractions::buttonsFor(state, m_device->canPlay(), m_device->canEject());
    showButtons();
}

void TMediaPlayer::followDevice()
{
    if (m_autoEnable && isOpen())
        m_autoButtons = playeractions::buttonsFor(playeractions::stateOf(m_device->mode()),
                                                  m_device->canPlay(), m_device->canEject());
}

void TMediaPlayer::onNotify(CdDevice::NotifyValue)
{
    if (!isOpen())
        return;
    if (playeractions::stateOf(m_device->mode()) == After::Stopped)
        followState(After::Stopped);
    updateState();
}

void TMediaPlayer::onFailure(const QString &reason)
{
    // The device reported its failures long before anyone looked: a Play
    // that cannot sound now says why, as any failing command of the
    // component does.
    throw cdaudio::EMCIDeviceError(reason);
}

void TMediaPlayer::showButtons()
{
    m_bar->setUsable(m_autoEnable ? m_autoButtons : TButtonSet::all());
}
