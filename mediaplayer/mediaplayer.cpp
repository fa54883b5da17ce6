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
}

TMediaPlayer::~TMediaPlayer()
{
    close();
}

void TMediaPlayer::setAutoEnable(bool on)
{
    m_autoEnable = on;
    if (on)
        followDevice();
    showButtons();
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
}

void TMediaPlayer::close()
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
}

void TMediaPlayer::click(TMPBtnType button)
{
    requireOpen();
    const playeractions::Outcome outcome = playeractions::perform(*m_device, button);
    if (!outcome.result)
        return;
    m_error = *outcome.result;
    if (m_error == Result::Ok) {
        followState(outcome.after);
        return;
    }
    // A press that was to move on the disc and could not says why, as any
    // failing command of the component does: once, from this press.
    const bool moves = button == TMPBtnType::btPlay || button == TMPBtnType::btNext
        || button == TMPBtnType::btPrev;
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
    if (event->type() == QEvent::EnabledChange && isEnabled()) {
        followDevice();
        showButtons();
    }
    QWidget::changeEvent(event);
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
