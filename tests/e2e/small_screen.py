# SPDX-License-Identifier: GPL-3.0-or-later
"""The windows on a screen too small for their fixed places: on a 640x400
screen, and on 1024x768 at a scale factor of 2 (512x384 in the program's
units), the player and the About window open fully on the screen, moved
only as far as needed.

usage: small_screen.py TRAMELO_IMAGE DISC_DIR small|scaled"""

import os
import sys

from harness import ABOUT, TITLE, run_test, wait_for

PROGRAM, DISCS, CASE = sys.argv[1], sys.argv[2], sys.argv[3]


def case(screen, scale, expected):
    """`expected`: the player's and the About window's top left corners in
    screen pixels."""
    width, height = screen

    def body(desktop, checks):
        player = desktop.start([PROGRAM, os.path.join(DISCS, "short3.cue")])
        window = player.window(TITLE)
        label = f"{width}x{height} at scale {scale}"
        places = []
        for title, press in ((TITLE, None), ("A propos de", ABOUT)):
            if press:
                player.press(player.described(press, window))
                player.window(title)
            wid = wait_for(f"the X window {title!r}",
                           lambda: desktop.visible_windows(title, pid=player.pid), 5)[-1]
            g = desktop.geometry(wid)
            checks.check(g["x"] >= 0 and g["y"] >= 0 and g["x"] + g["width"] <= width
                         and g["y"] + g["height"] <= height,
                         f"{title} at {g} is not fully on the {label} screen")
            places.append((g["x"], g["y"]))
        checks.equal(places, expected, f"player and About places on {label}")
        player.kill()
    return body


# Player 506x105 at (218, 171); About 265x280 at (252, 166), in the
# program's units; at scale 2 a unit is two pixels.
if CASE == "small":
    run_test("small screen", case((640, 400), 1, [(134, 171), (252, 120)]), screen=(640, 400))
else:
    run_test("scaled screen", case((1024, 768), 2, [(12, 342), (494, 208)]),
             screen=(1024, 768), program_env={"QT_SCALE_FACTOR": "2"})
