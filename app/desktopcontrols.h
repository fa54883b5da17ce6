// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The player as the desktop drives it: the media keys of the keyboard and
// the desktop's media controls (MPRIS, see mpris.h). Each command is a press
// of one of the player's own buttons, sent only when that button is usable
// now, so the component's rules (AutoEnable, disabled before Load and after
// Release) hold unchanged; a press runs from an event of its own, as a mouse
// press does, and the caller never waits on the device.
//
// The state the desktop shows is read from the component, cheaply: after
// the component's stateChanged() (its mode or usable buttons changed) and
// positionSet() (a command moved the position), each burst of them read
// once from an event of its own, and at the player window's status tick,
// which runs exactly while the disc is loaded and wakes the program anyway.
// changed() is emitted only when something but the advancing position
// differs, and seeked() when the position jumps. The titles are the window's
// (the disc's CD-TEXT, then its MusicBrainz release's), which it announces
// when they arrive, also during play.

#include "cdaudio/discinfo.h"
#include "mediaplayer/playeractions.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

class TMediaPlayer;
class TTramelo;

class DesktopControls : public QObject
{
    Q_OBJECT
public:
    enum class Status { Stopped, Playing, Paused };

    struct State
    {
        Status status = Status::Stopped;
        TButtonSet usable;
        int track = 0;           // 0: no disc loaded
        qint64 trackLength = 0;  // microseconds
        qint64 position = 0;     // microseconds into the track
        // What the disc says of the album and of the track.
        cdaudio::DiscText album;
        cdaudio::DiscText text;
        QString isrc;
        // From the disc's MusicBrainz release, when it has been found.
        int discNumber = 0;
        QString artUrl;

        bool canPlay() const { return usable.contains(TMPBtnType::btPlay); }
        bool canPause() const { return usable.contains(TMPBtnType::btPause); }
        bool canGoNext() const { return usable.contains(TMPBtnType::btNext); }
        bool canGoPrevious() const { return usable.contains(TMPBtnType::btPrev); }
        bool canControl() const { return usable != TButtonSet(); }
        // Everything but the position.
        bool sameAs(const State &other) const
        {
            return status == other.status && usable == other.usable && track == other.track
                && trackLength == other.trackLength && sameTrackAs(other);
        }
        // The same track, described the same way.
        bool sameTrackAs(const State &other) const
        {
            return track == other.track && trackLength == other.trackLength && album == other.album
                && text == other.text && isrc == other.isrc && discNumber == other.discNumber
                && artUrl == other.artUrl;
        }
    };

    // `window` is the player window: its component takes the commands and
    // gives the state, its status tick paces the readings, and quit() is its
    // Quitter button's handler.
    explicit DesktopControls(TTramelo *window, QObject *parent = nullptr);
    ~DesktopControls() override;

    void play();
    void pause();
    void playPause();
    void stop();
    void next();
    void previous();
    // Brings the player window to the front.
    void raise();
    // What the Quitter button does.
    void quit();

    State state() const { return m_state; }
    // Reads the component again, emitting changed() or seeked() as needed.
    void refresh();

signals:
    void changed(const DesktopControls::State &before, const DesktopControls::State &now);
    void seeked(qint64 position);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool press(TMPBtnType button);
    void refreshSoon();
    State read() const;
    bool handleMediaKey(int key);

    QPointer<TTramelo> m_window;
    QPointer<TMediaPlayer> m_player;
    State m_state;
    QElapsedTimer m_sinceRead;
    bool m_refreshQueued = false;
};
