# SPDX-License-Identifier: GPL-3.0-or-later
"""What a screen reader finds in the three windows (the player, About and
the fix history): every control it can reach has a name, the icon-only
buttons the hint text they show, the player's buttons their French names.

usage: accessible_names.py TRAMELO_IMAGE DISC_DIR"""

import os
import sys

from harness import ABOUT, LOAD, PLAYER_BUTTONS, QUIT, REFRESH, TITLE, TRACK_LIST, TrackList, \
    atspi, run_test, showing, wait_for

PROGRAM, DISCS = sys.argv[1], sys.argv[2]


def nameless(root):
    """Showing controls and pictures without a name, as "role (path)"."""
    r = atspi()
    wanted = {r.ROLE_PUSH_BUTTON, r.ROLE_TOGGLE_BUTTON, r.ROLE_CHECK_BOX, r.ROLE_RADIO_BUTTON,
              r.ROLE_COMBO_BOX, r.ROLE_LIST, r.ROLE_LIST_ITEM, r.ROLE_TEXT, r.ROLE_ENTRY,
              r.ROLE_SPIN_BUTTON, r.ROLE_SLIDER, r.ROLE_IMAGE, r.ROLE_STATUS_BAR,
              r.ROLE_PAGE_TAB, r.ROLE_MENU_ITEM, r.ROLE_TABLE, r.ROLE_TREE}
    found = []

    def walk(acc, path):
        for child in acc:
            if child is None:
                continue
            try:
                role = child.getRole()
                here = f"{path}/{child.getRoleName()}"
                if role in wanted and showing(child) and not child.name.strip():
                    found.append(here)
            except Exception:  # went away meanwhile
                continue
            walk(child, here)
    walk(root, root.name)
    return found


def body(desktop, checks):
    r = atspi()
    player = desktop.start([PROGRAM, os.path.join(DISCS, "sample.cue")])
    window = player.window(TITLE)

    # The icon-only buttons and the list are named by their hint text.
    for hint in (LOAD, REFRESH, ABOUT, QUIT, TRACK_LIST):
        control = player.described(hint, window)
        checks.equal(control.name, hint, f"name of the control described {hint!r}")
    for name in PLAYER_BUTTONS:
        player.named(name, r.ROLE_PUSH_BUTTON, window)

    # A loaded disc with its list filled: the list's lines are named too.
    player.press(player.described(LOAD, window))
    player.press(player.described(REFRESH, window))
    tracks = TrackList(player, window)
    wait_for("the track list to fill", lambda: len(tracks.lines()) == 5, 5)
    checks.equal(nameless(window), [], "nameless controls in the player window")

    player.press(player.described(ABOUT, window))
    about = player.window("A propos de")
    checks.equal(nameless(about), [], "nameless controls in the About window")
    player.press(player.named("fix", r.ROLE_PUSH_BUTTON, about))
    fix = player.window("FIX")
    checks.equal(nameless(fix), [], "nameless controls in the fix history")

    player.press(player.described(QUIT, window))
    checks.equal(player.exit_code(), 0, "exit code after Quit")


run_test("accessible names", body)
