# SPDX-License-Identifier: GPL-3.0-or-later
"""The real window on each kind of sheet a ripper writes, holding a
generated disc (short3: tones of 2, 3 and 2 s): a cdrdao toc of a raw
big-endian file with a pregap before track 1 that is not in the file, a
toc of a WAVE file with CD-TEXT in octal escapes, EAC's sheet of an
enhanced CD (one WAV per track, then the data track with no file), and a
UTF-16 sheet with an odd line and a bin typed WAVE. Load, track 2 picked
in the list, Play: the speakers (the null sink's monitor) play from its
first sample, bit for bit, with nothing before it.

usage: sheet_kinds.py TRAMELO_IMAGE DISC_DIR"""

import os
import struct
import sys
import tempfile
import time

from harness import LOAD, REFRESH, RELEASE, TITLE, TRACK_LINE, TrackList, enabled, run_test, \
    showing, wait_for, wait_text

PROGRAM, DISCS = sys.argv[1], sys.argv[2]
SECTOR = 2352
STARTS = [0, 150, 375]  # short3's tracks, 525 sectors in all

with open(os.path.join(DISCS, "short3.bin"), "rb") as f:
    DISC = f.read()


def wav(samples):
    return (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16)
            + b"data" + struct.pack("<I", len(samples)) + samples)


def swapped(samples):
    out = bytearray(samples)
    out[0::2], out[1::2] = samples[1::2], samples[0::2]
    return bytes(out)


def msf(sectors):
    return f"{sectors // 4500:02d}:{sectors // 75 % 60:02d}:{sectors % 75:02d}"


def toc(name, pregap=0, texts=""):
    lines = ["CD_DA", texts]
    bounds = STARTS + [len(DISC) // SECTOR]
    for number, (start, end) in enumerate(zip(bounds, bounds[1:]), 1):
        lines += ["TRACK AUDIO"]
        if number == 1 and pregap:
            lines += [f"SILENCE {msf(pregap)}"]
        lines += [f'FILE "{name}" {msf(start)} {msf(end - start)}']
        if number == 1 and pregap:
            lines += [f"START {msf(pregap)}"]
    return "\n".join(lines) + "\n"


def eac_enhanced():
    files = {f"{n:02d} - Piste.wav": wav(DISC[a * SECTOR:b * SECTOR])
             for n, (a, b) in enumerate(zip(STARTS, STARTS[1:] + [len(DISC) // SECTOR]), 1)}
    sheet = 'REM COMMENT "ExactAudioCopy v0.99pb4"\nPERFORMER "Essai"\n'
    for n, name in enumerate(files, 1):
        sheet += f'FILE "Album\\{name}" WAVE\n  TRACK {n:02d} AUDIO\n    INDEX 01 00:00:00\n'
    last = (len(DISC) // SECTOR - STARTS[-1])
    sheet += f'  TRACK 04 MODEx/2xxx\n    TITLE "Data Track"\n    INDEX 00 {msf(last)}\n'
    return {"disque.cue": sheet.encode(), **files}


def utf16_odd():
    sheet = ("PERFORMER Orchestre de la Garde\n???\nTITLE \"Les \"Grands\" succès\"\n"
             'FILE "disque.bin" WAVE\n')
    for n, start in enumerate(STARTS, 1):
        sheet += f"  TRACK {n:02d} AUDIO\n    INDEX 01 {msf(start)}\n"
    return {"disque.cue": b"\xff\xfe" + sheet.replace("\n", "\r\n").encode("utf-16-le"),
            "disque.bin": DISC}


KINDS = {
    "toc of a raw big-endian file, pregap before track 1":
        ({"disque.toc": toc("disque.raw", pregap=75).encode(), "disque.raw": swapped(DISC)}, "disque.toc"),
    "toc of a WAVE file, CD_TEXT in octal escapes":
        ({"disque.toc": toc("disque.wav", texts='CD_TEXT {\n LANGUAGE_MAP { 0: 9 }\n LANGUAGE 0 {\n'
                                               '  TITLE "\\311t\\351"\n }\n}').encode(),
          "disque.wav": wav(DISC)}, "disque.toc"),
    "EAC's sheet of an enhanced CD": (eac_enhanced(), "disque.cue"),
    "UTF-16 sheet, odd lines, a bin typed WAVE": (utf16_odd(), "disque.cue"),
}


def heard(desktop, sheet):
    """The sound of Play from the start of track 2, picked in the list."""
    player = desktop.start([PROGRAM, sheet])
    window = player.window(TITLE)
    player.press(player.described(LOAD, window))
    wait_for("the Release button to replace Load", lambda: showing(player.described(RELEASE, window)), 5)
    play = player.named("Lecture", None, window)
    wait_for("Play to turn usable", lambda: enabled(play), 5)
    player.press(player.described(REFRESH, window))
    tracks = TrackList(player, window)
    wait_for("the track list to fill with three lines", lambda: len(tracks.lines()) == 3, 5)
    tracks.pick(1)
    track = player.described(TRACK_LINE, window)
    wait_text("the track line to read track 2", track, lambda t: t == "Piste en cours : 2", 3)
    desktop.sound.start_recording()
    player.press(play)
    wait_text("track 3 to play", track, lambda t: t == "Piste en cours : 3", 10)
    time.sleep(0.5)
    recorded = desktop.sound.stop_recording()
    player.kill()
    return recorded


def body(desktop, checks):
    # Track 2's first tenth of a second, bit for bit, and not after the
    # end of track 1: a track that starts a sample early or late, a
    # header played as sound or samples in the wrong byte order are not
    # the disc's. Track 3's start too, to see the play go on across them.
    track2 = DISC[STARTS[1] * SECTOR:(STARTS[1] + 8) * SECTOR]
    track3 = DISC[STARTS[2] * SECTOR:(STARTS[2] + 8) * SECTOR]
    early = DISC[STARTS[1] * SECTOR - 16:(STARTS[1] + 8) * SECTOR]  # four frames of track 1 first
    for name, (files, sheet) in KINDS.items():
        with tempfile.TemporaryDirectory(prefix="tramelo-sheet-") as folder:
            for file, content in files.items():
                with open(os.path.join(folder, file), "wb") as f:
                    f.write(content)
            recorded = heard(desktop, os.path.join(folder, sheet))
        at = recorded.find(track2)
        # (Where the sink's monitor shows a few frames the sink rendered
        # ahead and rewound when the stream started, they come before.)
        checks.check(at >= 0 and at % 4 == 0,
                     f"{name}: track 2's first samples are not heard as they are on the disc")
        checks.check(recorded.find(early) < 0, f"{name}: Play from track 2 starts in track 1")
        checks.check(recorded.find(track3) > at, f"{name}: track 3 does not follow track 2")


if __name__ == "__main__":
    run_test("sheet_kinds", body)
