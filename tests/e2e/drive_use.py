"""The player on a CD drive: the real `tramelo`, no image, on the machine's
default drive, here simulated below libcdio by tramelo-fakedrive. Load,
Refresh, pick track 2, Play: the speakers play track 2's tone; Éjecter
stops it and the status lines say what the drive says.

usage: drive_use.py FAKEDRIVE TRAMELO DISC_DIR"""

import os
import re
import sys
import time

from harness import (INFO_LINE, LOAD, PLAYER_BUTTONS, QUIT, REFRESH, RELEASE, TIME_LINE,
                     TITLE, TRACK_LINE, TrackList, atspi, run_test, showing, text_of, wait_for,
                     wait_text)
from sessions import frequency, left_channel, sounding_span

FAKEDRIVE, PROGRAM, DISCS = sys.argv[1], sys.argv[2], sys.argv[3]
RATE = 44100


def sound_of(raw):
    samples = left_channel(raw)
    span = sounding_span(samples)
    return samples[span[0]:span[1]] if span else None


def body(desktop, checks):
    # sample.cue: five tracks; track n sounds at 300 + 100 n Hz.
    player = desktop.start([FAKEDRIVE, os.path.join(DISCS, "sample.cue"), "--", PROGRAM])
    pulse = desktop.sound
    window = player.window(TITLE)
    r = atspi()
    buttons = {name: player.named(name, r.ROLE_PUSH_BUTTON, window) for name in PLAYER_BUTTONS}
    info = player.described(INFO_LINE, window)
    track = player.described(TRACK_LINE, window)
    times = player.described(TIME_LINE, window)

    player.press(player.described(LOAD, window))
    wait_for("the Release button to replace Load",
             lambda: showing(player.described(RELEASE, window)), 5)
    wait_text("the information line to show the drive's disc", info,
              lambda t: t.endswith("Nb de pistes :  5"), 10)

    player.press(player.described(REFRESH, window))
    tracks = TrackList(player, window)
    wait_for("the track list to fill with five lines", lambda: len(tracks.lines()) == 5, 10)
    tracks.pick(1)
    wait_text("the track line to read track 2", track, lambda t: t == "Piste en cours : 2", 5)

    player.press(buttons["Lecture"])
    # "Durée :  0: 1/ 0:32": the drive has spun up and the sound is coming.
    # At least 1 s, not exactly: a poll held up on a busy machine may miss
    # the one second the line reads 0: 1.
    wait_text("the elapsed time to reach 1 s", times,
              lambda t: (m := re.match(r"Durée : +(\d+): *(\d+)/", t))
              and int(m[1]) * 60 + int(m[2]) >= 1, 10)
    pulse.start_recording()
    time.sleep(2.5)
    sound = sound_of(pulse.stop_recording())
    if checks.check(sound is not None, "nothing was heard from the drive"):
        checks.check(len(sound) > 1.5 * RATE, f"heard only {len(sound) / RATE:.2f} s of track 2")
        hz = frequency(sound)
        checks.check(abs(hz - 500) < 5, f"heard {hz:.1f} Hz, expected track 2's 500 Hz")

    player.press(buttons["Éjecter"])
    wait_text("the information line to show an open drive", info,
              lambda t: t.endswith("Nb de pistes :  0"), 5)
    time.sleep(0.3)
    pulse.start_recording()
    time.sleep(1.5)
    raw = pulse.stop_recording()
    checks.check(sound_of(raw) is None, "sound went on after Éjecter")
    checks.equal(text_of(track), "Piste en cours : 0", "track line with the tray open")

    player.press(player.described(QUIT, window))
    checks.equal(player.exit_code(), 0, "exit code after Quit")


run_test("drive use", body)
