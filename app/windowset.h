// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The program's windows as one owner: the player window (Tramelo), then its
// information windows Form1 and Form3, all hidden and owned by it as far as
// the desktop goes. Destroyed newest first, the player window last, which
// closes the device. The globals Tramelo, Form1 and Form3 name the windows
// while the set lives. The program's start-up and the window tests make
// their windows through this class, so both have the same set.

#include "cdaudio/cddevice.h"

#include <memory>

class TTramelo;

class WindowSet
{
public:
    // Throws what the player window's creation throws (the device could not
    // be opened); then no window is left.
    explicit WindowSet(cdaudio::DeviceSetup device = {});
    ~WindowSet();

    WindowSet(const WindowSet &) = delete;
    WindowSet &operator=(const WindowSet &) = delete;

    TTramelo *player() const { return m_player.get(); }

private:
    std::unique_ptr<TTramelo> m_player;
};
