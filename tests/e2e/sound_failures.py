# SPDX-License-Identifier: GPL-3.0-or-later
"""Failures in a burst: the sound server dies during a play and its error
box opens; while it is open the desktop's media controls play again, the
server dies a second time, and two more plays find no server at all. The
user sees one box at a time, the next failure's box only once the first
is answered, and no failure twice or never.

usage: sound_failures.py TRAMELO_IMAGE DISC_DIR"""

import os
import re
import sys
import time

from harness import (LOAD, PLAYER_BUTTONS, QUIT, RELEASE, TIME_LINE, TITLE, atspi, playerctl,
                     run_test, showing, text_of, wait_for, wait_text)

PROGRAM, DISCS = sys.argv[1], sys.argv[2]
LOST = "Le son a été perdu : le serveur de son s'est arrêté."
NO_SERVER = "Aucun serveur de son n'a répondu : la lecture est impossible."


def boxes(player):
    """The program's showing message boxes, as (box, caption, text)."""
    r = atspi()
    app = player.app()
    app.clear_cache()
    found = []
    for window in app:
        try:
            if window is None or window.getRole() != r.ROLE_ALERT or not showing(window):
                continue
            texts = [c.name for c in window if c is not None and c.getRole() == r.ROLE_LABEL]
            found.append((window, window.name, " ".join(t for t in texts if t)))
        except Exception:  # a box that closed meanwhile
            continue
    return found


def texts(player):
    return [text for _, _, text in boxes(player)]


def answer(player, box):
    """OK, as the user presses it; returns once the box has closed."""
    r = atspi()
    player.press(player.named("OK", r.ROLE_PUSH_BUTTON, box))

    def closed():
        try:
            return not showing(box)
        except Exception:  # gone from the accessibility bus
            return True
    wait_for("the answered box to close", closed, 5)


def next_boxes(player, timeout=2.5):
    """The boxes showing once one is, or none after `timeout` seconds: one
    queued behind a box answered opens at once."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        current = boxes(player)
        if current:
            return current
        time.sleep(0.05)
    return []


def played_seconds(line):
    """The elapsed time a « Durée : M:SS/... » line shows, in seconds."""
    found = re.match(r"Durée :\s*(\d+):\s*(\d+)", line)
    return int(found.group(1)) * 60 + int(found.group(2)) if found else -1


def body(desktop, checks):
    sound = desktop.sound
    player = desktop.start([PROGRAM, os.path.join(DISCS, "sample.cue")])
    window = player.window(TITLE)
    r = atspi()
    play = player.named(PLAYER_BUTTONS[0], r.ROLE_PUSH_BUTTON, window)
    times = player.described(TIME_LINE, window)

    def status():
        return playerctl(desktop, "status")[1]

    player.press(player.described(LOAD, window))
    wait_for("the Release button", lambda: showing(player.described(RELEASE, window)), 5)
    wait_for("the player on the session bus", lambda: status() == "Stopped", 10)
    player.press(play)
    # At least a second: a busy machine may read the line later than that.
    wait_text("the elapsed time to reach 1 s", times, lambda t: played_seconds(t) >= 1, 5)

    # The server dies: its box opens.
    sound.kill()
    wait_for("the box saying the sound was lost", lambda: texts(player) == [LOST], 5)
    checks.equal([caption for _, caption, _ in boxes(player)], [TITLE], "caption of the box")

    # While it is open, a panel plays again on a server started anew, which dies too.
    sound.restart()
    playerctl(desktop, "play")
    wait_for("the play from the desktop", lambda: status() == "Playing", 10)
    time.sleep(0.5)
    sound.kill()
    wait_for("the play to stop with the second loss", lambda: status() == "Stopped", 5)
    # And two more plays find no server at all.
    for _ in range(2):
        playerctl(desktop, "play")
        time.sleep(1.0)
    checks.equal(texts(player), [LOST], "boxes showing after three more failures behind the first")

    # Answered, the first box gives way to the next failure, then to nothing.
    shown = []
    for _ in range(4):
        current = next_boxes(player)
        if not current:
            break
        checks.equal(len(current), 1, f"boxes showing at once: {[t for _, _, t in current]}")
        shown.append(current[-1][2])
        answer(player, current[-1][0])
    checks.equal(shown, [LOST, NO_SERVER], "the boxes one after the other")

    # The program goes on: with a server again, Play plays.
    sound.restart()
    stopped_at = text_of(times)
    player.press(play)
    wait_text("the time to move on after the boxes", times, lambda t: t != stopped_at, 10)
    checks.equal(texts(player), [], "boxes after a play that works")
    player.press(player.described(QUIT, window))
    checks.equal(player.exit_code(), 0, "exit code after Quit")


run_test("sound failures", body)
