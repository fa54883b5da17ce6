# SPDX-License-Identifier: GPL-3.0-or-later
"""A user's evening with a disc: start, Load, Refresh, pick track 3 in the
list with the mouse, Play, Pause and resume, Next, Release, Quit. What the
status lines say and what the speakers (the null sink's monitor) play is
checked at every step.

usage: typical_use.py TRAMELO_IMAGE DISC_DIR"""

import os
import re
import sys
import time

from harness import (INFO_LINE, LOAD, PLAYER_BUTTONS, QUIT, REFRESH, RELEASE, TIME_LINE,
                     TITLE, TRACK_LINE, TestFailure, TrackList, atspi, enabled, run_test, showing,
                     text_of, wait_for, wait_text)
from sessions import frequency, left_channel, sounding_span

PROGRAM, DISCS = sys.argv[1], sys.argv[2]
RATE = 44100

START_PROMPT = "Veuillez insérer un CD et cliquer sur l'icône CHARGER"
RELEASE_PROMPT = "Veuillez insérer un CD et appuyer sur l'icône CHARGER"
# sample.cue: five tracks of 25, 32, 20, 38 and 28 s; track n sounds at 300 + 100 n Hz.
TRACK_LINES = [f"Piste n°{n} - durée :  0:{s}" for n, s in enumerate((25, 32, 20, 38, 28), 1)]
TIME_FORMAT = re.compile(r"^Durée : ([ \d]\d):([ \d]\d)/([ \d]\d):([ \d]\d)$")
INFO_FORMAT = re.compile(r"^Durée totale du CD : ([ \d]\d):([ \d]\d):([ \d]\d) - "
                         r"Nb de pistes : ([ \d]\d)$")


def elapsed(line):
    """Seconds elapsed in the track, and the track's length, from the time line."""
    m = TIME_FORMAT.match(line)
    if not m:
        raise TestFailure(f"the time line {line!r} does not follow 'Durée : mm:ss/mm:ss'")
    mm, ss, tm, ts = (int(g) for g in m.groups())
    return mm * 60 + ss, tm * 60 + ts


def heard(raw, at_least, keep=None):
    """The sounding part of a recording, keeping at most its last `keep`
    seconds. A recording shorter than `at_least` seconds proves nothing,
    silence least of all."""
    samples = left_channel(raw)
    if len(samples) < at_least * RATE:
        raise TestFailure(f"the recorder caught only {len(samples) / RATE:.2f} s, "
                          f"expected at least {at_least} s")
    if keep is not None:
        samples = samples[-int(keep * RATE):]
    span = sounding_span(samples)
    return samples[span[0]:span[1]] if span else None


def check_silent(checks, sound, when):
    checks.check(sound is None, f"{len(sound or []) / RATE:.2f} s of sound "
                                f"({frequency(sound or [0]):.0f} Hz) {when}")


def body(desktop, checks):
    player = desktop.start([PROGRAM, os.path.join(DISCS, "sample.cue")])
    pulse = desktop.sound
    window = player.window(TITLE)
    load = player.described(LOAD, window)
    release = player.described(RELEASE, window)
    refresh = player.described(REFRESH, window)
    info = player.described(INFO_LINE, window)
    track = player.described(TRACK_LINE, window)
    times = player.described(TIME_LINE, window)
    r = atspi()
    buttons = {name: player.named(name, r.ROLE_PUSH_BUTTON, window) for name in PLAYER_BUTTONS}

    def usable_buttons():
        return [name for name, button in buttons.items() if enabled(button)]

    # Start: the prompt, empty lines, a player that takes no clicks.
    checks.equal(text_of(info), START_PROMPT, "information line at start")
    checks.equal((text_of(track), text_of(times)), ("", ""), "track and time lines at start")
    checks.equal(usable_buttons(), [], "usable player buttons at start")
    checks.check(showing(load) and not showing(release), "Load shows, Release hides at start")

    # Load: the player turns usable, Release replaces Load, the lines start ticking.
    player.press(load)
    wait_for("the Release button to replace Load",
             lambda: showing(release) and not showing(load), 5)
    wait_for("the six player buttons to turn usable",
             lambda: usable_buttons() == list(PLAYER_BUTTONS), 5)
    line = wait_text("the information line to show the disc",
                     info, lambda t: t.startswith("Durée totale"), 3)
    m = INFO_FORMAT.match(line)
    if checks.check(m, f"information line {line!r} does not follow its format"):
        minutes, seconds, frames, count = (int(g) for g in m.groups())
        checks.equal(count, 5, "track count in the information line")
        checks.check(minutes == 2 and 23 <= seconds <= 25 and frames < 75,
                     f"disc length {minutes}:{seconds}:{frames}, expected about 2:23 "
                     f"(143 s of tracks)")

    # Refresh fills the list; a real click on the arrow and on the third line picks track 3.
    player.press(refresh)
    tracks = TrackList(player, window)
    wait_for("the track list to fill with five lines", lambda: len(tracks.lines()) == 5, 5)
    checks.equal(tracks.lines(), TRACK_LINES, "track list after Refresh")
    tracks.pick(2)
    wait_text("the track line to read track 3 after the pick", track,
              lambda t: t == "Piste en cours : 3", 3)
    _, length = elapsed(text_of(times))
    checks.equal(length, 20, "track 3's length on the time line")

    # Play: the time advances and the speakers play track 3's 600 Hz.
    pulse.start_recording()
    player.press(buttons["Lecture"])
    first = wait_text("the elapsed time to reach 1 s", times, lambda t: elapsed(t)[0] >= 1, 5)
    later = wait_text("the elapsed time to advance past 2 s", times,
                      lambda t: elapsed(t)[0] >= 3, 5)
    checks.check(elapsed(later)[0] > elapsed(first)[0], f"time did not advance: {first!r}, {later!r}")
    checks.equal(text_of(track), "Piste en cours : 3", "track line while playing track 3")
    sound = heard(pulse.stop_recording(), 2.0)
    if checks.check(sound is not None, "nothing was heard while track 3 played"):
        checks.check(len(sound) > 1.5 * RATE, f"heard only {len(sound) / RATE:.2f} s of track 3")
        hz = frequency(sound)
        checks.check(abs(hz - 600) < 5, f"heard {hz:.1f} Hz, expected track 3's 600 Hz")

    # Pause holds the time and the sound.
    player.press(buttons["Pause"])
    time.sleep(1.3)  # one tick after the pause
    held = text_of(times)
    pulse.start_recording()
    time.sleep(2.2)  # two more ticks
    raw = pulse.stop_recording()
    checks.equal(text_of(times), held, "time line two seconds into the pause")
    check_silent(checks, heard(raw, 2.0), "during the pause")

    # Pause again resumes; Next goes on to track 4 and its 700 Hz.
    player.press(buttons["Pause"])
    wait_text("the time to move on after resuming", times, lambda t: t != held, 3)
    player.press(buttons["Piste suivante"])
    wait_text("the track line to read track 4 after Next", track,
              lambda t: t == "Piste en cours : 4", 3)
    position, length = elapsed(text_of(times))
    checks.check(position <= 1 and length == 38,
                 f"time line {text_of(times)!r} after Next, expected the start of 38 s")
    pulse.start_recording()
    time.sleep(1.5)
    sound = heard(pulse.stop_recording(), 1.3, keep=1.2)
    if checks.check(sound is not None, "nothing was heard after Next"):
        hz = frequency(sound)
        checks.check(abs(hz - 700) < 5, f"heard {hz:.1f} Hz after Next, expected track 4's 700 Hz")

    # Release: silence, the prompt, empty lines, Load back, the player unusable.
    player.press(release)
    wait_for("the Load button to come back", lambda: showing(load) and not showing(release), 5)
    checks.equal(text_of(info), RELEASE_PROMPT, "information line after Release")
    checks.equal((text_of(track), text_of(times)), ("", ""), "track and time lines after Release")
    checks.equal(usable_buttons(), [], "usable player buttons after Release")
    pulse.start_recording()
    time.sleep(1.5)  # the timer, were it still running, would tick in here
    raw = pulse.stop_recording()
    check_silent(checks, heard(raw, 1.3), "after Release")
    checks.equal((text_of(info), text_of(track), text_of(times)), (RELEASE_PROMPT, "", ""),
                 "status lines a tick after Release")

    # Quit, after audio has played: a clean end.
    player.press(player.described(QUIT, window))
    checks.equal(player.exit_code(), 0, "exit code after Quit")


run_test("typical use", body)
