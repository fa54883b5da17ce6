# SPDX-License-Identifier: GPL-3.0-or-later
"""tramelo-image started on an image whose storage takes 3 s to answer (a
network share, a USB disk waking up; here the helper is started by a
stand-in that first waits in open() on a FIFO, as it would on the disk):
after a second, a small window says the storage is slow; once the image is
read, that window goes and the player comes, with the disc. The notice is a
small fixed box with the program's icon; its Cancel button and its close box
each give up the wait at once, with a message of its own.

usage: slow_storage.py TRAMELO_IMAGE DISC_DIR IMAGESCAN"""

import os
import shutil
import sys
import tempfile
import time

import re

from harness import LOAD, QUIT, TITLE, atspi, run_test, showing, wait_for

PROGRAM, DISCS, HELPER = sys.argv[1:4]
SCRATCH = tempfile.mkdtemp(prefix="tramelo-slow-")
FIFO = os.path.join(SCRATCH, "disque-lent")
STAND_IN = os.path.join(SCRATCH, "helper.sh")
PLAYER_SIZE = (506, 105)
NOTICE = "Ouverture de l'image"
FATAL = "Erreur de l'application"


def answer_storage():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.close(os.open(FIFO, os.O_WRONLY | os.O_NONBLOCK))
            return
        except OSError:
            time.sleep(0.05)


def body(desktop, checks):
    image = os.path.join(SCRATCH, "short3.cue")
    started = time.monotonic()
    player = desktop.start([PROGRAM, image])

    def windows():
        return [(wid, desktop.geometry(wid)) for wid in desktop.visible_windows(TITLE, player.pid)]

    wait_for("a window saying the storage is slow", lambda: len(windows()) == 1, 5)
    shown_after = time.monotonic() - started
    (_, notice), = windows()
    checks.check((notice["width"], notice["height"]) != PLAYER_SIZE,
                 f"the first window is the player's ({notice}), not a notice")
    checks.check(0.9 <= shown_after < 2.9, f"the notice came after {shown_after:.1f} s")
    time.sleep(max(0.0, 3 - (time.monotonic() - started)))
    answer_storage()
    window = player.window(TITLE)
    checks.check(showing(player.described(LOAD, window)), "Load shows once the image is read")
    wait_for("the notice to go, the player alone on screen",
             lambda: [(g["width"], g["height"]) for _, g in windows()] == [PLAYER_SIZE], 5)
    player.press(player.described(QUIT, window))
    checks.equal(player.exit_code(), 0, "exit code after Quit")

    for way in ("Cancel", "close box"):
        player = desktop.start([PROGRAM, image])
        notice = player.window(NOTICE)
        wid, = wait_for("the notice on the display",
                        lambda: (lambda w: w if len(w) == 1 else None)(
                            desktop.visible_windows(TITLE, player.pid)), 5)
        props = desktop.properties(wid)
        low = re.search(r"program specified minimum size: (\d+) by (\d+)", props)
        high = re.search(r"program specified maximum size: (\d+) by (\d+)", props)
        checks.check(low and high and low.groups() == high.groups(),
                     f"the notice keeps one size ({low and low.groups()}, "
                     f"{high and high.groups()})")
        checks.check("_NET_WM_WINDOW_TYPE_DIALOG" in props, "the notice is a dialog")
        checks.check("_NET_WM_ICON(CARDINAL)" in props, "the notice carries an icon")
        if way == "Cancel":
            player.press(player.named("Annuler", atspi().ROLE_PUSH_BUTTON, notice))
        else:
            desktop.close_window(wid)
        box = player.window(FATAL, timeout=5)
        texts = [c.name for c in box if c.getRole() == atspi().ROLE_LABEL]
        checks.check(any("a été annulée" in t and "short3.cue" in t for t in texts),
                     f"the box after {way} says the open was given up: {texts}")
        player.press(player.named("OK", atspi().ROLE_PUSH_BUTTON, box))
        checks.equal(player.exit_code(timeout=5), 1, f"exit code after {way}")


os.mkfifo(FIFO)
for name in ("short3.cue", "short3.bin"):
    shutil.copy(os.path.join(DISCS, name), SCRATCH)
with open(STAND_IN, "w") as f:
    f.write(f'#!/bin/sh\nexec 3< "{FIFO}"\nexec "{HELPER}" "$@"\n')
os.chmod(STAND_IN, 0o755)
try:
    run_test("slow storage", body, program_env={"TRAMELO_IMAGESCAN": STAND_IN})
finally:
    shutil.rmtree(SCRATCH, ignore_errors=True)
