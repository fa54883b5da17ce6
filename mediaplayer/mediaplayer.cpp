// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediaplayer.h"

#include "mediabuttonbar.h"

#include <QEvent>

using cdaudio::CdDevice;
using cdaudio::Result;
using playeractions::After;

namespace {

TMediaPlayer::DeviceFactory &factory()
{
    static TMediaPlayer::DeviceFactory instance;
    return instance;
}

QString &programSource()
{
    static QString instance;
    return instance;
}

}  // namespace

void TMediaPlayer::setDeviceFactory(DeviceFactory factory)
{
    ::factory() = std::move(factory);
}

void TMediaPlayer::setSource(const QString &source)
{
    programSource() = source;
}

QString TMediaPlayer::source()
{
    return programSource();
}

TMediaPlayer::TMediaPlayer(QWidget *parent) : QWidget(parent), m_bar(new MediaButtonBar(this))
{
    setFocusPolicy(Qt::NoFocus);
    // A press runs from an event of its own, so an exception from the device
    // unwinds through QObject::event to the application's guard and never
    // through the button's mouse handling.
    connect(m_bar, &MediaButtonBar::buttonClicked, this, &TMediaPlayer::click,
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
        std::unique_ptr<CdDevice> device =
            factory() ? factory()(programSource()) : cdaudio::createCdDevice(programSource());
        connect(device.get(), &CdDevice::notify, this, &TMediaPlayer::onNotify);
        connect(device.get(), &CdDevice::deviceError, this, &TMediaPlayer::onDeviceError);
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
        throw cdaudio::EMCIDeviceError(QStringLiteral("Aucun périphérique MCI ouvert"));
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
    if (m_error == Result::Ok)
        followState(outcome.after);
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

void TMediaPlayer::onDeviceError(const QString &message)
{
    // The device reports from an event of its own, so this unwinds to the
    // application's guard, which shows the error box.
    throw cdaudio::EMCIDeviceError(message);
}

void TMediaPlayer::showButtons()
{
    m_bar->setUsable(m_autoEnable ? m_autoButtons : TButtonSet::all());
}
