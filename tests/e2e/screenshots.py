# SPDX-License-Identifier: GPL-3.0-or-later
"""Screenshots of the three windows for the README, taken from the real
program on a private display with the same harness as the end-to-end tests:
the player loaded, its list filled and playing track 3; the about window;
the history window.

usage: screenshots.py BUILD_DIR OUT_DIR"""

import os
import sys
import time

from harness import (ABOUT, LOAD, REFRESH, RELEASE, TIME_LINE, TITLE, Desktop, TestFailure,
                     TrackList, atspi, showing, text_of, wait_for)

BUILD, OUT = sys.argv[1], sys.argv[2]


def settle():
    """Time for a window that just showed or changed to be painted."""
    time.sleep(0.5)


def shoot(desktop, title, name):
    windows = wait_for(f"the window {title!r} on the X display",
                       lambda: desktop.visible_windows(title), 5)
    path = os.path.join(OUT, name)
    desktop.screenshot(windows[-1], path)
    print("wrote", path, flush=True)


def main():
    os.makedirs(OUT, exist_ok=True)
    with Desktop() as desktop:
        player = desktop.start([os.path.join(BUILD, "bin", "tramelo-image"),
                                os.path.join(BUILD, "discs", "sample.cue")])
        window = player.window(TITLE)
        player.press(player.described(LOAD, window))
        release = player.described(RELEASE, window)
        wait_for("the Release button", lambda: showing(release), 5)
        player.press(player.described(REFRESH, window))
        tracks = TrackList(player, window)
        wait_for("the track list to fill", lambda: len(tracks.lines()) == 5, 5)
        tracks.pick(2)
        play = player.named("Lecture", atspi().ROLE_PUSH_BUTTON, window)
        player.press(play)
        times = player.described(TIME_LINE, window)
        wait_for("three seconds of track 3", lambda: text_of(times).startswith("Durée :  0: 3"),
                 8)
        settle()
        shoot(desktop, TITLE, "player.png")

        player.press(player.described(ABOUT, window))
        about = player.window("A propos de")
        settle()
        shoot(desktop, "A propos de", "about.png")

        player.press(player.named("fix", None, about))
        player.window("FIX")
        settle()
        shoot(desktop, "FIX", "history.png")

        desktop.close_window(desktop.visible_windows(TITLE)[0])
        code = player.exit_code(timeout=5)
        if code != 0:
            raise TestFailure(f"the player ended with code {code}")


if __name__ == "__main__":
    try:
        main()
    except TestFailure as e:
        sys.exit(f"screenshots: {e}")
