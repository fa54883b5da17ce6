// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The player window.
//
// Its look is main.ui; its state lives in its controls: whether MediaPlayer1
// is enabled, whether Timer1 runs, which of the Load (SpeedButton5) and
// Release (SpeedButton6) buttons shows. Load hands the disc to the media
// player component and starts the status display, Release gives it back.
// Timer1Timer rewrites the three status lines once a second from the
// component's readings; Refresh (SpeedButton2) fills the track list and a
// pick in it (SpeedButton3Click) seeks to that track. Texts come from
// statustext.h. At each tick the component also reads its device's mode
// again, so that its clients hear of what the drive did alone.
//
// The disc's titles: its own CD-TEXT first, then what MusicBrainz says of
// it (lookup/disclookup.h), asked once the disc is read and shown whenever
// the answer comes, in the list's tooltips and through describedToc().
//
// Handlers raise what the component raises and catch nothing: the
// application's event guard shows the error and the window keeps the state
// the handler reached.

#include "cdaudio/cddevice.h"

#include <QColor>
#include <QMainWindow>

#include <memory>

class QTimer;
class TMediaPlayer;

namespace lookup {
class DiscLookup;
}

namespace Ui {
class TTramelo;
}

class TTramelo : public QMainWindow
{
    Q_OBJECT
public:
    // Opens the CD audio device `device` names; throws
    // cdaudio::EMCIDeviceError when it cannot, and the window is not made.
    explicit TTramelo(cdaudio::DeviceSetup device = {}, QWidget *parent = nullptr);
    ~TTramelo() override;

    void FormCreate();
    void SpeedButton5Click();
    void SpeedButton6Click();
    void SpeedButton1Click();
    void SpeedButton4Click();
    void SpeedButton2Click();
    void SpeedButton3Click();
    void Timer1Timer();

    // For the desktop's controls (app/desktopcontrols.h): the component, and
    // the status tick, which runs exactly while the disc is loaded.
    TMediaPlayer *mediaPlayer() const;
    QTimer *statusTimer() const { return Timer1; }
    // The disc's table of contents with every title known of it; nothing
    // without a disc.
    std::shared_ptr<const cdaudio::Toc> describedToc() const { return m_described; }
    lookup::DiscLookup *discLookup() const { return m_lookup; }

signals:
    // describedToc() or the lookup's cover changed.
    void titlesChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void followDesktopColours();
    // Starts the lookup when the device has read another disc.
    void followDisc();
    void describe();
    void describeLines();

    std::unique_ptr<Ui::TTramelo> ui;
    QTimer *Timer1 = nullptr;
    // The list's line changed since the user last chose one.
    bool m_listLineChanged = false;
    // The track list's text colour as the definition gives it.
    QColor m_listText;
    lookup::DiscLookup *m_lookup = nullptr;
    std::shared_ptr<const cdaudio::Toc> m_lookedUp;
    std::shared_ptr<const cdaudio::Toc> m_described;
};

extern TTramelo *Tramelo;
