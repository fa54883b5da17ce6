# SPDX-License-Identifier: GPL-3.0-or-later
"""Bad disc images through the probe and through the player program: each
gets a clear French message (or plays what can be played), the documented
exit code, and an answer within two seconds."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

PROBE, PLAYER, DISC_DIR = sys.argv[1:4]
SECTOR = 2352
failures = []

GOOD_BIN = os.path.join(DISC_DIR, "short3.bin")
GOOD_CUE = os.path.join(DISC_DIR, "short3.cue")


def cue(name, body):
    return {f"{name}.cue": f'FILE "{name}.bin" BINARY\n' + body, f"{name}.bin": GOOD_BIN}


ONE_TRACK = "  TRACK 01 AUDIO\n    INDEX 01 {}\n"

# name: (files to create, what to open, exit code, text the message must hold)
CASES = {
    "missing bin": ({"seul.cue": open(GOOD_CUE).read().replace("short3", "seul")},
                    "seul.cue", 1, "introuvable"),
    "bin not whole sectors": ({"impair.cue": open(GOOD_CUE).read(), "impair.bin": b"\0" * (SECTOR * 3 + 7)},
                              "impair.cue", 1, "multiple de 2352"),
    "truncated bin": ({"court.cue": open(GOOD_CUE).read(), "court.bin": b"\0" * (SECTOR * 100)},
                      "court.cue", 1, "tronquée"),
    "empty file": ({"vide.cue": ""}, "vide.cue", 1, "est vide"),
    "directory": ({}, ".", 1, "est un dossier"),
    "frames of 75": (cue("f75", ONE_TRACK.format("00:00:75")), "f75.cue", 1, "mal formée"),
    "missing time field": (cue("champ", ONE_TRACK.format("00:00")), "champ.cue", 1, "mal formée"),
    "unknown track mode": (cue("mode", "  TRACK 01 WIBBLE/2352\n    INDEX 01 00:00:00\n"),
                           "mode.cue", 1, "mal formée"),
    "FILE names another file": ({"nom.cue": open(GOOD_CUE).read().replace("short3", "autre"),
                                 "autre.bin": GOOD_BIN}, "nom.cue", 1, "renommez"),
    "not an image": ({"notes.txt": "bonjour\n"}, "notes.txt", 1, "n'est pas une image"),
    "data only": ({}, os.path.join(DISC_DIR, "dataonly.cue"), 0, "track 1 data"),
    "data track first": ({}, os.path.join(DISC_DIR, "datafirst.cue"), 0, "track 2 audio"),
    "99 tracks": ({}, os.path.join(DISC_DIR, "many99.cue"), 0, "track 99 audio"),
}


def run(command, env=None):
    started = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, timeout=10, env=env)
    except subprocess.TimeoutExpired:
        return None, "", 10.0
    out = (done.stdout + done.stderr).decode("utf-8", "replace")
    return done.returncode, out, time.monotonic() - started


player_env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TRAMELO_DISMISS_FATAL_BOX="1")

for name, (files, target, code, text) in CASES.items():
    scratch = tempfile.mkdtemp(prefix="tramelo-bad-")
    try:
        for fname, content in files.items():
            path = os.path.join(scratch, fname)
            if isinstance(content, str) and os.path.isfile(content):
                shutil.copy(content, path)
            else:
                with open(path, "wb") as f:
                    f.write(content.encode() if isinstance(content, str) else content)
        image = os.path.join(scratch, target)
        got, out, seconds = run([PROBE, image])
        if got != code or text not in out or seconds > 2:
            failures.append(name)
            print(f"FAIL probe / {name}: exit {got} in {seconds:.1f} s, output:\n{out}")
        if code == 1:
            # The player shows the same message in its fatal-error box, then exits 1.
            got, out, seconds = run([PLAYER, image], player_env)
            if got != 1 or text not in out or "Exception EMCIDeviceError" not in out or seconds > 2:
                failures.append(name + " (player)")
                print(f"FAIL player / {name}: exit {got} in {seconds:.1f} s, output:\n{out}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

if failures:
    sys.exit(1)
print(f"{len(CASES)} bad images handled")
