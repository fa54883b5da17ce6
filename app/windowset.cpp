// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowset.h"

#include "application.h"
#include "info/plaine.h"
#include "info/plaine3.h"
#include "ownedwindows.h"
#include "player/main.h"

WindowSet::WindowSet(cdaudio::DeviceSetup device)
    : m_player(std::make_unique<TTramelo>(std::move(device)))
{
    // Children of the player window until the end, so that a failure here
    // leaves nothing behind; the names are given once all exist.
    auto *about = new TForm1(m_player.get());
    auto *history = new TForm3(m_player.get());
    // Windows of the player window: one taskbar entry, minimised together,
    // stacked as the user clicks them.
    makeOwned(about, m_player.get(), Stacking::Free);
    makeOwned(history, m_player.get(), Stacking::Free);
    // So are the error boxes.
    if (auto *app = qobject_cast<Application *>(QCoreApplication::instance()))
        app->setErrorOwner(m_player.get());
    Tramelo = m_player.get();
    Form1 = about;
    Form3 = history;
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
