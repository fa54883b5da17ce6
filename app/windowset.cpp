// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowset.h"

#include "main.h"
#include "ownedwindows.h"
#include "plaine.h"
#include "plaine3.h"

WindowSet::WindowSet(cdaudio::DeviceSetup device)
    : m_player(std::make_unique<TTramelo>(std::move(device)))
{
    Tramelo = m_player.get();
    // Windows of the player window: one taskbar entry, minimised together.
    Form1 = new TForm1(Tramelo);
    Form3 = new TForm3(Tramelo);
    makeOwned(Form1, Tramelo);
    makeOwned(Form3, Tramelo);
}

WindowSet::~WindowSet()
{
    delete Form3;
    Form3 = nullptr;
    delete Form1;
    Form1 = nullptr;
    m_player.reset();
    Tramelo = nullptr;
}
