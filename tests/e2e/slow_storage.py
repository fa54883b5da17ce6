# SPDX-License-Identifier: GPL-3.0-or-later
"""tramelo-image started on an image whose storage takes 3 s to answer (a
network share, a USB disk waking up; here the helper is started by a
stand-in that first waits in open() on a FIFO, as it would on the disk):
after a second, a small window says the storage is slow; once the image is
read, that window goes and the player comes, with the disc.

usage: slow_storage.py TRAMELO_IMAGE DISC_DIR IMAGESCAN"""

import os
import shutil
import sys
import tempfile
import time

from harness import LOAD, QUIT, TITLE, run_test, showing, wait_for

PROGRAM, DISCS, HELPER = sys.argv[1:4]
SCRATCH = tempfile.mkdtemp(prefix="tramelo-slow-")
FIFO = os.path.join(SCRATCH, "disque-lent")
STAND_IN = os.path.join(SCRATCH, "helper.sh")
PLAYER_SIZE = (506, 105)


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
