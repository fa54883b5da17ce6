# SPDX-License-Identifier: GPL-3.0-or-later
"""The window set on a real display: the player window's title, size, place
and title-bar buttons; About and "fix" open their windows once, and a second
press neither duplicates nor raises them; closing the player while both are
open ends the program cleanly.

usage: windows.py TRAMELO_IMAGE DISC_DIR"""

import os
import re
import sys
import time

from harness import ABOUT, LOAD, RELEASE, TITLE, run_test, showing, wait_for

PROGRAM, DISCS = sys.argv[1], sys.argv[2]

MWM_FUNC_MAXIMIZE = 0x10
MWM_DECOR_MAXIMIZE = 0x40


def maximise_offered(props):
    """What a window manager reads: the Motif hints (functions and
    decorations) and a size range wider than one size."""
    reasons = []
    m = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
    if not m:
        reasons.append("no _MOTIF_WM_HINTS, so a window manager shows every button")
    else:
        flags, functions, decorations = (int(v, 16) for v in m.group(1).split(", ")[:3])
        if not flags & 1 or functions & MWM_FUNC_MAXIMIZE:
            reasons.append(f"the functions allow maximising ({m.group(1)})")
        if not flags & 2 or decorations & MWM_DECOR_MAXIMIZE:
            reasons.append(f"the decorations include a maximise button ({m.group(1)})")
    low = re.search(r"minimum size: (\d+) by (\d+)", props)
    high = re.search(r"maximum size: (\d+) by (\d+)", props)
    if not (low and high and low.groups() == high.groups()):
        reasons.append("the size hints let the window grow")
    return reasons


def body(desktop, checks):
    player = desktop.start([PROGRAM, os.path.join(DISCS, "short3.cue")])
    window = player.window(TITLE)
    checks.equal(player.windows(), [TITLE], "windows showing at start")

    mains = wait_for("the player's X window", lambda: desktop.visible_windows(TITLE), 5)
    checks.equal(len(mains), 1, f"X windows titled {TITLE}")
    main = mains[0]
    checks.equal(desktop.window_name(main), TITLE, "player window title")
    geometry = desktop.geometry(main)
    checks.equal((geometry["width"], geometry["height"]), (506, 105), "player client area")
    checks.equal((geometry["x"], geometry["y"]), (218, 171), "player window place")
    for reason in maximise_offered(desktop.properties(main)):
        checks.check(False, f"the player window offers maximising: {reason}")

    load = player.described(LOAD, window)
    release = player.described(RELEASE, window)
    about_button = player.described(ABOUT, window)

    def stack():
        return [desktop.window_name(w) for w in desktop.visible_windows(pid=player.pid)]

    # About opens its window on top.
    player.press(about_button)
    about = player.window("A propos de")
    wait_for("the about window on the X display",
             lambda: stack() == [TITLE, "A propos de"], 5)

    # A second press changes nothing. Load, pressed after it, tells when the
    # program has handled it: presses are handled in order.
    player.press(about_button)
    player.press(load)
    wait_for("Load to take effect after the second About", lambda: showing(release), 5)
    time.sleep(0.3)
    checks.equal(stack(), [TITLE, "A propos de"], "windows after a second About")

    # "fix" opens the history window over the about window.
    fix = player.named("fix", None, about)
    player.press(fix)
    history = player.window("FIX")
    # A screen reader announces it as a window, not as a panel.
    checks.equal(history.getRoleName(), "frame", "the history window's accessible role")
    wait_for("the history window over the about window",
             lambda: stack() == [TITLE, "A propos de", "FIX"], 5)

    # The user brings the about window to the front; a second "fix" must
    # neither raise the history window nor open another.
    desktop.run("xdotool", "windowraise", desktop.visible_windows("A propos de")[0])
    wait_for("the about window to come to the front",
             lambda: stack() == [TITLE, "FIX", "A propos de"], 5)
    player.press(fix)
    player.press(release)
    wait_for("Release to take effect after the second fix", lambda: showing(load), 5)
    time.sleep(0.3)
    checks.equal(stack(), [TITLE, "FIX", "A propos de"], "windows after a second fix")
    checks.equal(sorted(player.windows()), sorted([TITLE, "A propos de", "FIX"]),
                 "accessible windows showing")

    # Closing the player (its close box) while both others are open ends the program.
    desktop.close_window(main)
    checks.equal(player.exit_code(timeout=5), 0, "exit code after closing the player")


run_test("windows", body)
