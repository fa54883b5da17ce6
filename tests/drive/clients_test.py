#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The CD programs Debian ships, run unmodified on the simulated drive as on a
real /dev/cdrom: one row per client, with its command and what it must
produce from the generated disc. The rippers must give the image's bytes,
also from a drive that jitters; cd-discid the disc's CDDB id; the players the
track's tone, heard on a private PulseAudio's sink. (cd-info and cd-paranoia
have their own cases in fakedrive_test.py.)

  clients_test.py FAKEDRIVE DISC_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from sessions import PulseServer, left_channel  # noqa: E402

FAKEDRIVE, DISCS = (os.path.abspath(arg) for arg in sys.argv[1:3])
del sys.argv[1:3]
SECTOR = 2352
TIMEOUT = 60
OUT = "{out}"  # where a ripper writes its WAV
JITTER = ["--jitter", "300", "--seed", "11"]


def disc(name):
    return os.path.join(DISCS, name + ".cue")


def track_sectors(name, track):
    """The image's bytes of one track, from the table of contents the drive
    reads from the cue sheet (cd-info on the image, independent of it)."""
    run = subprocess.run(["cd-info", "--no-cddb", "--no-device-info", "-q", "--cue-file",
                          disc(name)], capture_output=True, text=True, timeout=TIMEOUT)
    starts = {}
    for line in run.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[0].rstrip(":").isdigit() and fields[2].isdigit():
            starts[int(fields[0].rstrip(":"))] = int(fields[2])
    start, end = starts[track], starts[min(n for n in starts if n > track)]
    with open(os.path.join(DISCS, name + ".bin"), "rb") as f:
        f.seek(start * SECTOR)
        return f.read((end - start) * SECTOR), sorted(starts.items())


def cddb_id(name):
    """The disc id and the line cd-discid prints, from the track starts."""
    _, starts = track_sectors(name, 1)
    tracks = [lba + 150 for number, lba in starts if number != 170]
    leadout = dict(starts)[170] + 150
    digits = sum(sum(int(d) for d in str(frame // 75)) for frame in tracks)
    disc_id = (digits % 255) << 24 | (leadout // 75 - tracks[0] // 75) << 8 | len(tracks)
    return "%08x %d %s %d" % (disc_id, len(tracks), " ".join(map(str, tracks)), leadout // 75)


# What the players are checked on: track 2 of short3, 3 s of 500 Hz.
PLAYED_TONE = 500
PLAYED_SECONDS = 3

# name, disc, drive options, command, what it must produce:
#   ("rip", N) the WAV holds track N's bytes; ("stdout", TEXT) the output
#   is TEXT; ("tone", None) the track's tone is heard on the sink.
CLIENTS = [
    ("cdparanoia", "noise", [], ["cdparanoia", "-q", "-d", "/dev/cdrom", "-w", "2", OUT],
     ("rip", 2)),
    ("cdparanoia, jittering drive", "noise", JITTER,
     ["cdparanoia", "-q", "-d", "/dev/cdrom", "-w", "3", OUT], ("rip", 3)),
    ("cd-paranoia, jittering drive", "noise", JITTER,
     ["cd-paranoia", "-q", "-d", "/dev/cdrom", "-w", "3", OUT], ("rip", 3)),
    ("icedax", "noise", [], ["icedax", "-q", "-D", "/dev/cdrom", "-t", "2", OUT], ("rip", 2)),
    # The same through the cdrom driver's CDROMREADAUDIO instead of SG_IO.
    ("icedax, cooked ioctl", "noise", [],
     ["icedax", "-q", "-I", "cooked_ioctl", "-D", "/dev/cdrom", "-t", "2", OUT], ("rip", 2)),
    ("cd-discid", "noise", [], ["cd-discid", "/dev/cdrom"], ("stdout", cddb_id)),
    # VLC refuses root: it runs as an ordinary user.
    ("VLC", "short3", [],
     ["cvlc", "-I", "dummy", "--play-and-exit", "--no-video", "--aout=pulse",
      "--no-metadata-network-access", "cdda:///dev/cdrom", "--cdda-track=2"], ("tone", None)),
    ("mpv", "short3", [],
     ["mpv", "--no-config", "--no-terminal", "--no-video", "--ao=pulse", "--start=#2",
      "--end=#3", "cdda:///dev/cdrom"], ("tone", None)),
    ("audacious", "short3", [], ["audacious", "-H", "-q", "cdda://?2"], ("tone", None)),
]


def tone(samples, block=441, threshold=200):
    """The sounding part's length in samples and its frequency, from the 10 ms
    blocks that sound: a player starved on a loaded machine leaves gaps that
    are no part of the tone."""
    kept = bytearray(len(samples))
    for start in range(0, len(samples), block):
        if max((abs(v) for v in samples[start:start + block]), default=0) > threshold:
            kept[start:start + block] = b"\x01" * len(samples[start:start + block])
    heard = sum(kept)
    crossings = sum(1 for i in range(len(samples) - 1)
                    if kept[i] and kept[i + 1] and samples[i] < 0 <= samples[i + 1])
    return heard, crossings * 44100.0 / max(1, heard)


def as_ordinary_user(command):
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", *command]


class Clients(unittest.TestCase):
    def test_each_client_on_the_drive(self):
        for name, disc_name, options, command, (kind, expected) in CLIENTS:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                os.chmod(tmp, 0o777)
                out = os.path.join(tmp, "rip.wav")
                command = [out if arg == OUT else arg for arg in command]
                if name == "VLC":
                    command = as_ordinary_user(command)
                # A home of their own: no configuration, no network lookup.
                config = os.path.join(tmp, ".config", "audacious")
                os.makedirs(config)
                with open(os.path.join(config, "config"), "w") as f:
                    f.write("[CDDA]\nuse_cddb=FALSE\n")
                env = dict(os.environ, HOME=tmp)
                args = [FAKEDRIVE, *options, disc(disc_name), "--", *command]
                if kind == "tone":
                    self.check_tone(args, env)
                    continue
                run = subprocess.run(args, env=env, capture_output=True, text=True,
                                     timeout=TIMEOUT, cwd=tmp)
                self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                if kind == "rip":
                    with wave.open(out, "rb") as w:
                        got = w.readframes(w.getnframes())
                    want, _ = track_sectors(disc_name, expected)
                    self.assertEqual(len(got), len(want))
                    self.assertTrue(got == want, "la copie diffère de l'image")
                else:
                    self.assertEqual(run.stdout.strip(), expected(disc_name))

    def check_tone(self, args, env):
        with PulseServer() as pulse:
            # The player may be another user: it must reach the socket.
            os.chmod(pulse.dir, 0o755)
            pulse.start_recording()
            run = subprocess.run(args, env=dict(pulse.env, HOME=env["HOME"]),
                                 capture_output=True, text=True, timeout=TIMEOUT,
                                 cwd=env["HOME"])
            samples = left_channel(pulse.stop_recording())
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        heard, hz = tone(samples)
        # The players may end before their last buffer has played out.
        self.assertGreater(heard, 44100 * PLAYED_SECONDS // 2, run.stderr[-2000:])
        self.assertLess(heard, 44100 * (PLAYED_SECONDS + 0.5))
        self.assertAlmostEqual(hz, PLAYED_TONE, delta=PLAYED_TONE * 0.02)


if __name__ == "__main__":
    missing = [c[3][0] for c in CLIENTS if not shutil.which(c[3][0])]
    if missing:
        sys.exit("absent : %s (tools/install-deps.sh test)" % ", ".join(missing))
    unittest.main(verbosity=2)
