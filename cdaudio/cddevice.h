// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The CD audio device as the media player component sees it.
//
// A device is opened on a source (the default CD drive, a drive's path or a
// disc image), reports its disc through 32-bit packed time values (see
// packedtime.h) and takes commands. Readings answer at once from a cached
// table of contents; commands return a result code and never throw for a
// refused command. Only open() and the checked readings throw
// EMCIDeviceError. The real implementation (DigitalCdDevice) reads the disc
// and drives the audio output on threads of its own; none of that is visible
// through this interface, which the GUI thread calls: only open() and close()
// may keep it waiting (see digitalcddevice.h).

#include "discsource.h"
#include "exception.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace cdaudio {

enum class Result {
    Ok = 0,
    NotOpen,
    NotReady,       // no disc, or the drive has not read it yet
    OutOfRange,     // a track or position the disc does not have
    DataTrack,      // a position on a track that holds no audio
    NoAudioOutput,  // no sound output at all (a failing server comes as failure())
    CannotEject,
    NotPlaying,
    Failed,
};

class CdDevice : public QObject
{
    Q_OBJECT
public:
    enum class Mode { NotReady, Open, Stopped, Playing, Paused };
    Q_ENUM(Mode)
    enum class TimeFormat { Msf, Tmsf };
    enum class NotifyValue { Successful, Superseded, Aborted, Failure };
    Q_ENUM(NotifyValue)

    using QObject::QObject;

    // Opens the source for sharing: no disc needed, the drive is not locked.
    // Throws EMCIDeviceError with a French message when it cannot be opened.
    // The time format is TMSF afterwards.
    virtual void open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    virtual void setTimeFormat(TimeFormat format) = 0;
    virtual TimeFormat timeFormat() const = 0;

    // Readings. length(), trackLength() and trackCount() throw EMCIDeviceError
    // (EMCIDeviceError::notOpen()) when the device is not open; position()
    // does not check. A reading the device refuses (no disc) answers 0.
    virtual quint32 length() = 0;                    // MSF
    virtual quint32 position() = 0;                  // TMSF (MSF in the Msf format)
    virtual quint32 trackLength(quint32 track) = 0;  // MSF
    virtual quint32 trackCount() = 0;                // data tracks included
    // The numbers of the disc's first and last tracks, data tracks included;
    // a disc need not start at track 1. 0 without a disc. They check for an
    // open device as trackCount() does. The defaults suit a device whose
    // discs always start at 1.
    virtual quint32 firstTrack() { return trackCount() > 0 ? 1 : 0; }
    virtual quint32 lastTrack() { return trackCount(); }
    virtual Mode mode() = 0;
    virtual bool canEject() = 0;
    virtual bool canPlay() = 0;
    // True when the position is the end of the disc, where a finished play stops.
    virtual bool atEnd() = 0;
    // The disc's table of contents with what the disc says of itself (its
    // texts, catalogue number, ISRCs, control bits), cached as the readings
    // are; nothing before the drive has read a disc, or without one.
    virtual std::shared_ptr<const Toc> toc() const { return nullptr; }

    // True when the disc holds at least one audio track (any track at all,
    // for a device that gives no table of contents).
    bool hasAudio();

    // Why a command that moves on the disc (a play, a seek) was refused, as
    // the French sentence without its final full stop that the user is
    // shown: no disc, the tray open, no sound where it was to play. Empty
    // for a result that has no such reason.
    QString refusalReason(Result result);

    // Commands. A seek waits and leaves the device stopped at the new place;
    // the value 0 is the start of the disc. play() runs from the current
    // position (or from `from`) to the end of the audio and emits notify()
    // when it finishes or is cut short.
    virtual Result seek(quint32 to) = 0;
    virtual Result play(std::optional<quint32> from = std::nullopt) = 0;
    virtual Result pause() = 0;
    virtual Result resume() = 0;
    virtual Result stop() = 0;
    virtual Result eject() = 0;

signals:
    void notify(cdaudio::CdDevice::NotifyValue value);
    // Something went wrong after the command that led to it had returned,
    // as a French sentence without its final full stop: a play the sound
    // output could not start or carry on (no sound server, server lost; the
    // device has stopped where the sound stopped and sent notify(Failure)
    // first), sectors the drive could not read (the play goes on), or a
    // play asked for while the drive was reading its disc that the disc
    // then could not give (refusalReason(), after notify(Failure)).
    void failure(const QString &reason);
};

// The device the program uses: libcdio for the disc, the system's audio
// server for the sound. An empty source is the machine's default CD drive;
// any other is a path, as bytes.
std::unique_ptr<CdDevice> createCdDevice(const QByteArray &source);

// What makes a device for a source: createCdDevice, or a test's own.
using DeviceFactory = std::function<std::unique_ptr<CdDevice>(const QByteArray &source)>;

// The device a player opens: its source (a path as bytes, or empty for the
// default drive) and, if not createCdDevice, what makes it.
struct DeviceSetup
{
    QByteArray source;
    DeviceFactory factory;
};

}  // namespace cdaudio
