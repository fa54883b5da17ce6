// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The information windows and the error boxes belong to the player window as
// far as the desktop goes: they share its one taskbar entry and are
// minimised and brought back with it. Qt says nothing of that to taskbars;
// so each time an owned window is shown it is marked to be left out of the
// taskbar (_NET_WM_STATE_SKIP_TASKBAR) and given its owner (WM_TRANSIENT_FOR).
//
// An error box stays above the player (AboveOwner: transient for it). The
// information windows are the player's siblings (Free): transient for the
// program's hidden leader window, which a window manager stacks with no
// one, so whichever window was clicked last is on top; the player's
// minimising and restoring reach them from here. Other platforms need
// nothing: Qt gives an owned window no taskbar entry of its own there.

class QWidget;

enum class Stacking { AboveOwner, Free };

void makeOwned(QWidget *window, QWidget *owner, Stacking stacking);
