# SPDX-License-Identifier: GPL-3.0-or-later
"""The real window on a disc kept as one FLAC file per track (shntool split
of a generated disc, with the sheet a ripper writes): Load, Play from the
start, and the speakers (the null sink's monitor) play every track's tone
in turn, with no gap where one file ends and the next begins.

usage: flac_use.py TRAMELO_IMAGE DISC_DIR"""

import os
import subprocess
import sys
import tempfile
import time

from harness import LOAD, RELEASE, TITLE, TRACK_LINE, enabled, run_test, showing, wait_for, \
    wait_text
from sessions import frequency, left_channel, sounding_span

PROGRAM, DISCS = sys.argv[1], sys.argv[2]
RATE = 44100
# short3: tracks of 2, 3 and 2 s sounding at 400, 500 and 600 Hz.
BOUNDS = [0, 2, 5, 7]
SHEET = ('FILE "piste-track01.flac" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n'
         'FILE "piste-track02.flac" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n'
         'FILE "piste-track03.flac" WAVE\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n')


def split_disc(folder):
    wav = os.path.join(folder, "disque.wav")
    subprocess.run(["sox", "-t", "raw", "-r", "44100", "-b", "16", "-c", "2", "-e", "signed-integer",
                    "-L", os.path.join(DISCS, "short3.bin"), wav], check=True)
    with open(os.path.join(DISCS, "short3.cue")) as f:
        whole = f.read().replace('"short3.bin" BINARY', '"disque.wav" WAVE')
    with open(os.path.join(folder, "entier.cue"), "w") as f:
        f.write(whole)
    subprocess.run(["shntool", "split", "-q", "-f", os.path.join(folder, "entier.cue"), "-d", folder,
                    "-n", "%02d", "-t", "piste-track%n", "-o", "flac", wav], check=True)
    sheet = os.path.join(folder, "album.cue")
    with open(sheet, "w") as f:
        f.write(SHEET)
    return sheet


def longest_quiet(samples, threshold=200):
    longest = run = 0
    for value in samples:
        run = run + 1 if abs(value) <= threshold else 0
        longest = max(longest, run)
    return longest


def body(desktop, checks):
    with tempfile.TemporaryDirectory(prefix="tramelo-flac-") as folder:
        player = desktop.start([PROGRAM, split_disc(folder)])
        pulse = desktop.sound
        window = player.window(TITLE)
        player.press(player.described(LOAD, window))
        release = player.described(RELEASE, window)
        wait_for("the Release button to replace Load", lambda: showing(release), 5)
        play = player.named("Lecture", None, window)
        wait_for("Play to turn usable", lambda: enabled(play), 5)
        pulse.start_recording()
        player.press(play)
        track = player.described(TRACK_LINE, window)
        wait_text("track 3 to play", track, lambda t: t == "Piste en cours : 3", 10)
        time.sleep(2.5)  # track 3's 2 s, and the end of the disc
        samples = left_channel(pulse.stop_recording())
    span = sounding_span(samples)
    if not checks.check(span is not None, "nothing was heard"):
        return
    sound = samples[span[0]:span[1]]
    checks.check(abs(len(sound) / RATE - 7) < 0.05,
                 f"heard {len(sound) / RATE:.2f} s, expected the disc's 7 s")
    quiet = longest_quiet(sound)
    checks.check(quiet < 40, f"a silence of {quiet} samples inside the play: not gapless")
    for number, (start, end) in enumerate(zip(BOUNDS, BOUNDS[1:]), 1):
        part = sound[int((start + 0.2) * RATE):int((end - 0.2) * RATE)]
        hz = frequency(part)
        checks.check(abs(hz - (300 + 100 * number)) < 5,
                     f"track {number}: heard {hz:.1f} Hz, expected {300 + 100 * number} Hz")
    player.press(release)


run_test("FLAC use", body)
