// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A CD audio device whose disc, position and answers the test sets, and
// which records every command it is sent, and the factory that gives it to
// a player.

#include "cdaudio/cddevice.h"
#include "cdaudio/exception.h"
#include "cdaudio/packedtime.h"

#include <QHash>
#include <QMetaObject>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

class FakeCdDevice final : public cdaudio::CdDevice
{
public:
    using Result = cdaudio::Result;

    // Setup
    bool openFails = false;
    QString openError = QStringLiteral("Le périphérique n'est pas prêt");
    bool ejectable = true;
    bool playable = true;
    quint32 discLength = cdaudio::packMsf(52, 3, 40);
    QVector<quint32> tracks;              // MSF length of each track
    quint32 firstNumber = 1;              // the number of tracks[0]
    std::optional<quint32> countReading;  // overrides tracks.size(), also for lastTrack()
    int throwAtTrack = 0;                 // trackLength(n) throws for this n
    bool readingsThrow = false;
    // Called by every checked reading, to throw what the test chooses.
    std::function<void()> onReading;
    bool ended = false;                           // atEnd()
    QVector<quint32> dataTracks;                  // with any, toc() lists which tracks are data
    QHash<QString, Result> refusals;              // command name -> result
    std::shared_ptr<const cdaudio::Toc> discToc;  // what toc() gives, when set: its texts

    // State
    bool opened = false;
    Mode state = Mode::Stopped;
    quint32 pos = 0;
    QStringList calls;

    void open() override
    {
        if (openFails)
            throw cdaudio::EMCIDeviceError(openError);
        opened = true;
    }
    void close() override { opened = false; }
    bool isOpen() const override { return opened; }
    void setTimeFormat(TimeFormat format) override { m_format = format; }
    TimeFormat timeFormat() const override { return m_format; }

    quint32 length() override
    {
        check();
        return discLength;
    }
    quint32 position() override { return pos; }
    quint32 trackLength(quint32 track) override
    {
        check();
        if (throwAtTrack > 0 && track == quint32(throwAtTrack))
            throw cdaudio::EMCIDeviceError(QStringLiteral("Lecture impossible"));
        const quint32 index = track - firstNumber;
        return track >= firstNumber && index < quint32(tracks.size()) ? tracks[int(index)] : 0;
    }
    quint32 trackCount() override
    {
        check();
        return countReading ? *countReading : quint32(tracks.size());
    }
    quint32 firstTrack() override { return trackCount() == 0 ? 0 : firstNumber; }
    quint32 lastTrack() override
    {
        const quint32 count = trackCount();
        return count == 0 ? 0 : firstNumber + count - 1;
    }
    Mode mode() override { return state; }
    bool canEject() override { return ejectable; }
    bool canPlay() override { return playable; }
    bool atEnd() override { return ended; }
    std::shared_ptr<const cdaudio::Toc> toc() const override
    {
        if (discToc || dataTracks.isEmpty())
            return discToc;
        auto disc = std::make_shared<cdaudio::Toc>();
        for (int i = 0; i < tracks.size(); ++i) {
            const int number = int(firstNumber) + i;
            disc->tracks.emplace_back(number, !dataTracks.contains(quint32(number)), i * 1000);
        }
        disc->leadout = int(tracks.size()) * 1000;
        return disc;
    }

    Result seek(quint32 to) override
    {
        const Result r = command(QStringLiteral("seek %1").arg(to), QStringLiteral("seek"));
        if (r == Result::Ok) {
            pos = to;
            state = Mode::Stopped;
            ended = false;
        }
        return r;
    }
    Result play(std::optional<quint32> from) override
    {
        const Result r =
            command(from ? QStringLiteral("play %1").arg(*from) : QStringLiteral("play"),
                    QStringLiteral("play"));
        if (r == Result::Ok) {
            if (from)
                pos = *from;
            state = Mode::Playing;
        }
        return r;
    }
    Result pause() override { return change(QStringLiteral("pause"), Mode::Paused); }
    Result resume() override { return change(QStringLiteral("resume"), Mode::Playing); }
    Result stop() override { return change(QStringLiteral("stop"), Mode::Stopped); }
    Result eject() override { return change(QStringLiteral("eject"), Mode::Open); }

    // A disc of `count` tracks, track n lasting n minutes and 5 seconds.
    void setTracks(int count)
    {
        tracks.clear();
        for (int i = 1; i <= count; ++i)
            tracks.append(cdaudio::packMsf(i, 5, 0));
    }

    // The sound output gave up: the device stops and says why, as the real
    // one does, in two events.
    void failPlay(const QString &reason)
    {
        state = Mode::Stopped;
        QMetaObject::invokeMethod(
            this,
            [this, reason] {
                emit notify(NotifyValue::Failure);
                emit failure(reason);
            },
            Qt::QueuedConnection);
    }

    void finishPlay()
    {
        state = Mode::Stopped;
        ended = true;
        emit notify(NotifyValue::Successful);
    }

private:
    void check() const
    {
        if (onReading)
            onReading();
        if (readingsThrow || !opened)
            throw cdaudio::EMCIDeviceError::notOpen();
    }
    Result command(const QString &call, const QString &name)
    {
        calls << call;
        return refusals.value(name, Result::Ok);
    }
    Result change(const QString &name, Mode to)
    {
        const Result r = command(name, name);
        if (r == Result::Ok)
            state = to;
        return r;
    }

    TimeFormat m_format = TimeFormat::Msf;
};

// Makes a FakeCdDevice for each player opened with its setup(); the newest
// is last(). It must outlive the devices' player.
class FakeFactory
{
public:
    // Called on each new device before its player opens it.
    std::function<void(FakeCdDevice &)> prepare;

    cdaudio::DeviceSetup setup()
    {
        return {QByteArray(), [this](const QByteArray &) {
                    auto device = std::make_unique<FakeCdDevice>();
                    if (prepare)
                        prepare(*device);
                    m_last = device.get();
                    return std::unique_ptr<cdaudio::CdDevice>(std::move(device));
                }};
    }
    FakeCdDevice *last() const { return m_last; }

private:
    FakeCdDevice *m_last = nullptr;
};
