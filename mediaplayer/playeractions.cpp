// SPDX-License-Identifier: GPL-3.0-or-later
#include "playeractions.h"

#include "cdaudio/packedtime.h"

#include <QStringList>

using cdaudio::CdDevice;
using cdaudio::Result;
using cdaudio::Toc;

// Carries out button presses on a CD device and works out which buttons fit afterwards. perform()
// reads the device's mode or position where the button needs it, sends the command and returns the
// result with the state that success leads to. That state is filled in even when the command was
// refused, so a caller must check the result before using it. buttonsFor() turns a state into a
// button set, and stateOf() derives the same kind of state from a device mode. Nothing is
// remembered between calls.
QString TButtonSet::toString() const
{
    static const char *const names[TMPBtnCount] = {"Play", "Pause", "Stop",
                                                   "Next", "Prev",  "Eject"};
    QStringList parts;
    for (int i = 0; i < TMPBtnCount; ++i) {
        if (contains(TMPBtnType(i)))
            parts << QLatin1String(names[i]);
    }
    return parts.join(QLatin1Char(' '));
}

namespace playeractions {

namespace {

Outcome play(CdDevice &device)
{
    // At the end there is nothing left to play, so the disc is first sent back to the start. The
    // result of that seek is dropped; the caller gets the one from play().
    if (device.atEnd())
        device.seek(0);
    return {device.play(), After::Playing};
}

bool isAudio(const Toc &toc, quint32 number)
{
    const int index = toc.indexOf(int(number));
    return index >= 0 && toc.tracks[std::size_t(index)].audio;
}

Outcome goTo(CdDevice &device, quint32 target)
{
    // Only a playing disc goes on playing at the target. A paused one is moved by a seek and so
    // ends up stopped.
    if (device.mode() == CdDevice::Mode::Playing)
        return {device.play(target), After::Playing};
    return {device.seek(target), After::Stopped};
}

}  // namespace

quint32 nextTarget(quint32 position, quint32 firstTrack, quint32 lastTrack, const Toc *toc)
{
    const quint32 track = cdaudio::byteOf(position, 0);
    const quint32 plain = track < firstTrack ? firstTrack
        : track < lastTrack                  ? track + 1
                                             : lastTrack;
    // On the last track the target is the current track and no search is made. With tracks 1 to 4
    // and data on 2, Next from track 1 starts at 2 and returns 3.
    if (toc && plain != track) {
        for (quint32 n = plain; n <= lastTrack; ++n) {
            if (isAudio(*toc, n))
                return n;
        }
    }
    return plain;
}

quint32 prevTarget(quint32 position, quint32 firstTrack, const Toc *toc)
{
    const quint32 track = cdaudio::byteOf(position, 0);
    // The frame in byte 3 is ignored, so the whole first second counts: track 3 at 0:00 goes to
    // track 2, at 0:01 back to the start of 3.
    const bool firstSecond = cdaudio::byteOf(position, 1) == 0 && cdaudio::byteOf(position, 2) == 0;
    const quint32 plain = firstSecond && track > firstTrack ? track - 1 : track;
    if (toc && plain != track) {
        // The test against 0 matters because n is unsigned: with a firstTrack of 0 the first
        // condition would always hold and n would wrap round.
        for (quint32 n = plain; n >= firstTrack && n > 0; --n) {
            if (isAudio(*toc, n))
                return n;
        }
    }
    return plain;
}

Outcome perform(CdDevice &device, TMPBtnType button)
{
    switch (button) {
    case TMPBtnType::btPlay:
        return play(device);
    case TMPBtnType::btPause:
        switch (device.mode()) {
        case CdDevice::Mode::Playing:
            return {device.pause(), After::Paused};
        case CdDevice::Mode::Paused: {
            const Result resumed = device.resume();
            // A refused resume falls through to a plain play, whose result is then the one
            // reported.
            if (resumed == Result::Ok)
                return {resumed, After::Playing};
            return play(device);
        }
        default:
            return {};
        }
    case TMPBtnType::btStop:
        return {device.stop(), After::Stopped};
    case TMPBtnType::btNext:
        return goTo(device,
                    nextTarget(device.position(), device.firstTrack(), device.lastTrack(),
                               device.toc().get()));
    case TMPBtnType::btPrev:
        return goTo(device, prevTarget(device.position(), device.firstTrack(), device.toc().get()));
    case TMPBtnType::btEject:
        if (!device.canEject())
            return {};
        return {device.eject(), After::Stopped};
    }
    return {};
}

TButtonSet buttonsFor(After state, bool canPlay, bool canEject)
{
    TButtonSet buttons;
    switch (state) {
    case After::Unchanged:
        return buttons;
    case After::Paused:
        buttons.insert(TMPBtnType::btPlay);
        // Paused takes the playing set as well as Play, because Pause also resumes and Stop still
        // applies.
        [[fallthrough]];
    case After::Playing:
        buttons.insert(TMPBtnType::btPause);
        buttons.insert(TMPBtnType::btStop);
        break;
    case After::Stopped:
        buttons.insert(TMPBtnType::btPlay);
        break;
    }
    buttons.insert(TMPBtnType::btNext);
    buttons.insert(TMPBtnType::btPrev);
    buttons.insert(TMPBtnType::btEject);
    if (!canPlay)
        buttons.remove(TMPBtnType::btPlay);
    if (!canEject)
        buttons.remove(TMPBtnType::btEject);
    return buttons;
}

After stateOf(CdDevice::Mode mode)
{
    switch (mode) {
    case CdDevice::Mode::Playing:
        return After::Playing;
    case CdDevice::Mode::Paused:
        return After::Paused;
    default:
        return After::Stopped;
    }
}

}  // namespace playeractions
