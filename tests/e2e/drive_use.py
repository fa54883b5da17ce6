"""The player on a CD drive: the real `tramelo`, no image, on the machine's
default drive, here simulated below libcdio by tramelo-fakedrive. Load,
Refresh, pick track 2, Play: the speakers play track 2's tone, and the
desktop's media controls show the title and performer the disc's CD-TEXT
gives (the list's lines describe them too); Éjecter stops it and the status
lines say what the drive says.

usage: drive_use.py FAKEDRIVE TRAMELO DISC_DIR"""

import os
import sys
import tempfile
import time

from harness import (INFO_LINE, LOAD, PLAYER_BUTTONS, QUIT, REFRESH, RELEASE, TIME_LINE,
                     TITLE, TRACK_LINE, TrackList, atspi, elapsed_seconds, playerctl, run_test,
                     showing, text_of, wait_for, wait_text)
from sessions import frequency, left_channel, sounding_span

FAKEDRIVE, PROGRAM, DISCS = sys.argv[1], sys.argv[2], sys.argv[3]
RATE = 44100


def sound_of(raw):
    samples = left_channel(raw)
    span = sounding_span(samples)
    return samples[span[0]:span[1]] if span else None


# Titles and performers for sample.cue's five tracks, as CD-TEXT.
TEXTS = [("Ouverture", "Orchestre de chambre"), ("Été indien", "Hélène Ségara"),
         ("Troisième", "Orchestre de chambre"), ("Quatre", "Orchestre de chambre"),
         ("Fin", "Orchestre de chambre")]


def cd_text_sheet(folder):
    with open(os.path.join(DISCS, "sample.cue")) as f:
        sheet = f.read().replace('FILE "sample.bin"', f'FILE "{DISCS}/sample.bin"')
    for number, (title, performer) in enumerate(TEXTS, 1):
        sheet = sheet.replace(f"  TRACK {number:02d} AUDIO\n",
                              f'  TRACK {number:02d} AUDIO\n    TITLE "{title}"\n'
                              f'    PERFORMER "{performer}"\n')
    path = os.path.join(folder, "texte.cue")
    with open(path, "w") as f:
        f.write('TITLE "Essais"\nPERFORMER "Orchestre de chambre"\n' + sheet)
    return path


def body(desktop, checks):
    # sample.cue: five tracks; track n sounds at 300 + 100 n Hz.
    folder = tempfile.TemporaryDirectory()
    player = desktop.start([FAKEDRIVE, cd_text_sheet(folder.name), "--", PROGRAM])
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
    tracks.popup.clear_cache()
    described = [item.description for item in tracks.popup]
    checks.equal(described, [f"{t} — {p}" for t, p in TEXTS], "the list's line descriptions")
    tracks.pick(1)
    wait_text("the track line to read track 2", track, lambda t: t == "Piste en cours : 2", 5)

    player.press(buttons["Lecture"])
    # 1 s elapsed: the drive has spun up and the sound is coming.
    wait_text("the elapsed time to reach 1 s", times, lambda t: (elapsed_seconds(t) or 0) >= 1, 10)
    pulse.start_recording()
    time.sleep(2.5)
    sound = sound_of(pulse.stop_recording())
    if checks.check(sound is not None, "nothing was heard from the drive"):
        checks.check(len(sound) > 1.5 * RATE, f"heard only {len(sound) / RATE:.2f} s of track 2")
        hz = frequency(sound)
        checks.check(abs(hz - 500) < 5, f"heard {hz:.1f} Hz, expected track 2's 500 Hz")
    # What the desktop's media controls show of the track playing.
    for key, value in (("title", "Été indien"), ("artist", "Hélène Ségara"),
                       ("album", "Essais"), ("xesam:albumArtist", "Orchestre de chambre")):
        checks.equal(playerctl(desktop, "metadata", key), (0, value), f"playerctl's {key}")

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
