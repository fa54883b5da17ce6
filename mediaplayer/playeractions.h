// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the media player's buttons do, apart from any widget.
//
// A press is carried out on a CdDevice by perform(), which returns the result
// of the command it sent (if any) and the device state the press leads to.
// The component turns that state into the set of usable buttons with
// buttonsFor() when AutoEnable is on. Positions are TMSF values: a value with
// only byte 0 set is the start of that track.

#include "cdaudio/cddevice.h"

#include <QString>

#include <initializer_list>
#include <optional>

enum class TMPBtnType { btPlay, btPause, btStop, btNext, btPrev, btEject };

constexpr int TMPBtnCount = 6;

class TButtonSet
{
public:
    constexpr TButtonSet() = default;
    constexpr TButtonSet(std::initializer_list<TMPBtnType> buttons)
    {
        for (TMPBtnType button : buttons)
            insert(button);
    }

    static constexpr TButtonSet all()
    {
        return {TMPBtnType::btPlay, TMPBtnType::btPause, TMPBtnType::btStop,
                TMPBtnType::btNext, TMPBtnType::btPrev,  TMPBtnType::btEject};
    }

    constexpr bool contains(TMPBtnType button) const { return m_bits & bit(button); }
    constexpr void insert(TMPBtnType button) { m_bits |= bit(button); }
    constexpr void remove(TMPBtnType button) { m_bits &= ~bit(button); }
    constexpr bool operator==(const TButtonSet &) const = default;

    // "Play Pause Stop", for messages and test output.
    QString toString() const;

private:
    static constexpr unsigned bit(TMPBtnType button) { return 1u << unsigned(button); }
    unsigned m_bits = 0;
};

namespace playeractions {

// Where a press leaves the device, as far as the usable buttons go.
enum class After { Unchanged, Playing, Paused, Stopped };

struct Outcome
{
    std::optional<cdaudio::Result> result;  // empty when no command was sent
    After after = After::Unchanged;
};

// The start of the next track, or of the last one when already on it. A disc
// numbers its tracks firstTrack to lastTrack, not always from 1. With the
// disc's table of contents, data tracks are passed over: the next audio
// track, or the plain target when no audio track follows (whose refusal
// then says why).
quint32 nextTarget(quint32 position, quint32 firstTrack, quint32 lastTrack,
                   const cdaudio::Toc *toc = nullptr);
// The start of the previous track within the first second of a track after
// the first, otherwise the start of the current track; with the table of
// contents, the previous audio track when there is one.
quint32 prevTarget(quint32 position, quint32 firstTrack, const cdaudio::Toc *toc = nullptr);

Outcome perform(cdaudio::CdDevice &device, TMPBtnType button);

// The buttons that fit a device state, leaving out Play and Eject on a device
// that cannot do them.
TButtonSet buttonsFor(After state, bool canPlay, bool canEject);
// The state a device's mode stands for: running, paused, or anything else.
After stateOf(cdaudio::CdDevice::Mode mode);

}  // namespace playeractions
