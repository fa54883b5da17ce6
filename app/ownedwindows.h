// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The information windows belong to the player window as far as the desktop
// goes: they share its one taskbar entry and are minimised and brought back
// with it. Qt tells an X11 window manager so only for dialog and tool
// windows (WM_TRANSIENT_FOR), and says nothing to taskbars; so each time an
// owned window is shown it is marked transient for its owner and to be left
// out of the taskbar (_NET_WM_STATE_SKIP_TASKBAR). Other platforms need
// nothing: Qt gives an owned window no taskbar entry of its own there.

class QWidget;

void makeOwned(QWidget *window, QWidget *owner);
