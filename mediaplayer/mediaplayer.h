// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// TMediaPlayer, the media player component of the player window.
//
// It owns the CD audio device (a cdaudio::CdDevice made by the device
// factory for the program-wide source) and shows the MediaButtonBar. A press
// on the bar is carried out by playeractions::perform(); its result code is
// kept and, when AutoEnable is on and the command succeeded, the bar is told
// which buttons fit the new state. The device's notify() at the end of a play
// feeds the same rule. Play, Next or Previous refused for the disc (none,
// the tray open, no audio there) raise EMCIDeviceError with the device's
// reason; a play asked for while a drive reads its disc is no refusal. A
// failure the device meets after the command that led to it (the device's
// failure(): no sound server, the sound lost, sectors the drive could not
// read, a play asked for during a spin-up that the disc could not give)
// raises EMCIDeviceError with the device's reason, from an event of its own,
// so that the program's error box shows it. Disabling the component greys
// every button and stops all mouse input to it.
//
// AutoOpen: the owning window gives the component its device set-up (the
// source and, for a test, the factory that makes the device) and calls
// definitionLoaded() once every control of its definition exists; the device
// is opened then. The device is always opened for sharing with other
// programs and is closed when the component is destroyed.
//
// Its state, for whoever shows the player elsewhere (the desktop's media
// controls), is the device's mode and the buttons a click reaches now;
// stateChanged() says when either changed, once for each change. The
// component sees the changes it makes (a press, a seek, open() and close(),
// being enabled or disabled, AutoEnable, the end of a play the device
// notifies); those the drive makes alone (its tray opened, a disc changed, a
// spin-up over) are seen when updateState() reads the mode again, which the
// owning window does at its status tick. positionSet() says that a command
// may have moved the position elsewhere than a play would have taken it.

#include "cdaudio/cddevice.h"
#include "playeractions.h"

#include <QWidget>

#include <memory>

class MediaButtonBar;

class TMediaPlayer : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool AutoOpen READ autoOpen WRITE setAutoOpen)
    Q_PROPERTY(bool AutoEnable READ autoEnable WRITE setAutoEnable)
public:
    explicit TMediaPlayer(QWidget *parent = nullptr);
    ~TMediaPlayer() override;

    bool autoOpen() const { return m_autoOpen; }
    void setAutoOpen(bool on) { m_autoOpen = on; }
    bool autoEnable() const { return m_autoEnable; }
    void setAutoEnable(bool on);

    // Takes effect at the next open(): given before definitionLoaded().
    void setDeviceSetup(cdaudio::DeviceSetup setup) { m_setup = std::move(setup); }

    void definitionLoaded();

    // Throws cdaudio::EMCIDeviceError when the device cannot be opened.
    void open();
    void close();
    bool isOpen() const;

    // Readings, straight from the device. All but position() throw
    // EMCIDeviceError when the device is not open.
    quint32 length();
    quint32 position();
    quint32 trackLength(quint32 track);
    quint32 trackCount();
    quint32 firstTrack();
    quint32 lastTrack();
    cdaudio::CdDevice::Mode mode();

    // Leaves the device stopped at `to`; a refused seek only sets error().
    void seek(quint32 to);

    // What a press of `button` does.
    void click(TMPBtnType button);

    // The result of the last command sent to the device.
    cdaudio::Result error() const { return m_error; }
    // The buttons a click reaches now.
    TButtonSet usableButtons() const;

    cdaudio::CdDevice *device() const { return m_device.get(); }

    // Reads the device's mode again, emitting stateChanged() if it or the
    // usable buttons differ from what was last announced.
    void updateState();

signals:
    void stateChanged(cdaudio::CdDevice::Mode mode, TButtonSet usable);
    // A seek, Next, Previous or a Play (which starts over from the end of the
    // disc) was carried out.
    void positionSet();

protected:
    void changeEvent(QEvent *event) override;

private:
    void requireOpen() const;
    void releaseDevice();
    void followState(playeractions::After state);
    void followDevice();
    void onNotify(cdaudio::CdDevice::NotifyValue value);
    void onFailure(const QString &reason);
    void showButtons();

    MediaButtonBar *m_bar = nullptr;
    cdaudio::DeviceSetup m_setup;
    std::unique_ptr<cdaudio::CdDevice> m_device;
    bool m_autoOpen = false;
    bool m_autoEnable = false;
    TButtonSet m_autoButtons = TButtonSet::all();
    cdaudio::Result m_error = cdaudio::Result::Ok;
    // As stateChanged() last gave them.
    cdaudio::CdDevice::Mode m_mode = cdaudio::CdDevice::Mode::NotReady;
    TButtonSet m_usable;
};
