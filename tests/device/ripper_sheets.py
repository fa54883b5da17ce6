# SPDX-License-Identifier: GPL-3.0-or-later
"""Sheets that real rippers wrote from real discs (sheets/README.md says
where each comes from), with data files made to the lengths each sheet
says: sparse, silent but for a marker in the first sector of each track,
so that a track that starts a sample early or late cannot hide in the
silence. Every disc's table of contents must be what `cdrdao show-toc`
says (toc files) or what the peer project's own tests assert, its disc ids
those the peer's tests expect, and every track extracted by the probe must
hold its marker first and silence after it; on a small toc of each kind
of data file, the samples must be those `cdrdao show-data` prints."""

import concurrent.futures
import ctypes
import ctypes.util
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

PROBE, FAKEDRIVE = (os.path.abspath(arg) for arg in sys.argv[1:3])
del sys.argv[1:3]
SHEETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sheets")
SECTOR = 2352

# What the peers' tests assert of each disc (whipper/test/test_image_toc.py
# and test_image_cue.py): track count, CDDB and MusicBrainz ids, texts.
CASES = {
    # With the output of cd-discid on the disc, as whipper's tests recorded it.
    "bloc.toc": {"tracks": 13, "cddb": "ad0be00d",
                 "cd-discid": "ad0be00d 13 15370 35019 51532 69190 84292 96826 112527 132448 "
                              "148595 168072 185539 203331 222103 3244"},
    # Tracks one after the other in one file, as others here: not extracted
    # again, to keep the test short.
    "totbl.fast.toc": {"tracks": 11, "cddb": "810b7b0b", "extract": False},
    # An enhanced CD: its data track in a second session, whose audio
    # session ends 11 400 sectors before the data track (the MusicBrainz id
    # counts the audio only).
    "ladyhawke.toc": {"tracks": 13, "cddb": "c60af50d", "musicbrainz": "KnpGsLhvH.lPrNc1PBL21lb9Bg4-",
                      "cd-discid": "c60af50d 13 150 15687 31841 51016 66616 81352 99559 116070 "
                                   "133243 149997 161710 177832 207256 2807",
                      "lines": ["catalogue: 0602517818866", "track 1 isrc: GBUM70808708"]},
    "breeders.toc": {"tracks": 13, "extract": False, "lines": ["album title: MOUNTAIN BATTLES",
                                             "album performer: THE BREEDERS",
                                             "track 1 title: OVERGLAZED"]},
    "jose.toc": {"tracks": 10, "lines": ["album performer: José González",
                                         "track 10 title: Cycling Trivialities"]},
    # 32 frames of silence before track 1, an INDEX 02 in track 11.
    "surferrosa.toc": {"tracks": 21, "starts_of": {1: 32, 11: 111257}},
    # One frame of silence before track 1 (INDEX 01 at sector 1).
    "strokes-someday.toc": {"tracks": 1, "starts": [1]},
    # EAC's sheet of an enhanced CD: twelve audio tracks, then the data
    # track that has no file, left out with its line reported.
    "kanye.cue": {"tracks": 12, "skipped": [85], "lines": ["album title: 808s & Heartbreak"]},
}


def msf(text):
    m, s, f = (int(x) for x in text.split(":"))
    return (m * 60 + s) * 75 + f


def sectors(text):
    return msf(text) if ":" in text else int(text) // 588


def marker(track):
    """A sector no other track holds, and that is no silence."""
    return struct.pack("<hh", 1000 + track, -1000 - track) * (SECTOR // 4)


def wav_header(data_bytes):
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE"
            + b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16)
            + b"data" + struct.pack("<I", data_bytes))


def make_file(path, length, marks):
    """A sparse WAV (or, for a data file, raw) file of `length` sectors with
    each track's marker at its sector."""
    wave = path.endswith(".wav")
    header = wav_header(length * SECTOR) if wave else b""
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(len(header) + length * SECTOR)
        for at, track in marks:
            f.seek(len(header) + at * SECTOR)
            f.write(marker(track))


def toc_files(text):
    """For each file a toc names: the sectors it must hold and where in it
    each track's INDEX 01 lies, read the way cdrdao's manual says."""
    lengths, marks, track, silence, start = {}, {}, 0, 0, None
    place = None  # (name, file sector of the track's first FILE sector)

    def close():
        if place and track:
            marks.setdefault(place[0], []).append((place[1] + (start or 0) - silence, track))

    for line in re.sub(r"//[^\n]*", "", text).splitlines():
        w = line.split()
        if not w:
            continue
        if w[0] == "TRACK":
            close()
            track, silence, start, place = track + 1, 0, None, None
        elif w[0] in ("SILENCE", "ZERO"):
            silence += sectors(w[-1])
        elif w[0] == "START":
            start = sectors(w[1]) if len(w) > 1 else silence
        elif w[0] in ("FILE", "DATAFILE"):
            name = re.search(r'"([^"]*)"', line).group(1)
            times = line.split('"')[-1].split()
            first, length = (sectors(times[0]), sectors(times[1])) if w[0] == "FILE" else (0, sectors(times[0]))
            lengths[name] = max(lengths.get(name, 0), first + length)
            if place is None:
                place = (name, first)
    close()
    return lengths, {name: m for name, m in marks.items() if name.endswith(".wav")}


def cue_files(text):
    """The same for a sheet of one WAV per track: each file holds its
    track from 00:00:00, and the next track's pregap when its INDEX 00 lies
    there; a file without one is given a few seconds more than its INDEX."""
    lengths, marks, name, track = {}, {}, None, 0
    for line in text.splitlines():
        w = line.split()
        if not w:
            continue
        if w[0] == "FILE":
            name = line.split('"')[1].replace("\\", "/").rsplit("/", 1)[-1]
            lengths[name] = 30 * 75
        elif w[0] == "TRACK":
            track += 1
        elif w[0] == "INDEX":
            at = msf(w[2])
            lengths[name] = max(lengths[name], at + 2 * 75)
            if w[1] == "01":
                marks.setdefault(name, []).append((at, track))
    return lengths, marks


def probe_table(image):
    done = subprocess.run([PROBE, image], capture_output=True, text=True, timeout=30)
    tracks = [(int(m[1]), m[2], int(m[3]), msf(m[4])) for m in
              re.finditer(r"^track (\d+) (audio|data) start (\d+) length (\S+)$", done.stdout, re.M)]
    return done, tracks


def cdrdao_table(toc):
    """Each track's mode, START and the END of the last one, in sectors."""
    out = subprocess.run(["cdrdao", "show-toc", toc], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    modes = re.findall(r"^TRACK\s+\d+\s+Mode (\S+):", out, re.M)
    starts = [int(x) for x in re.findall(r"^\s+START\s+\S+\(\s*(\d+)\)", out, re.M)]
    ends = [int(x) for x in re.findall(r"^\s+END\s+\S+\(\s*(\d+)\)", out, re.M)]
    return [m == "AUDIO" for m in modes], starts, ends[-1]


def cddb_id(starts, leadout):
    digits = sum(sum(int(d) for d in str((s + 150) // 75)) for s in starts)
    seconds = (leadout + 150) // 75 - (starts[0] + 150) // 75
    return f"{(digits % 255) << 24 | seconds << 8 | len(starts):08x}"


def musicbrainz_id(starts, leadout):
    lib = ctypes.CDLL(ctypes.util.find_library("discid"))
    lib.discid_new.restype = ctypes.c_void_p
    lib.discid_get_id.restype = ctypes.c_char_p
    lib.discid_get_id.argtypes = [ctypes.c_void_p]
    lib.discid_free.argtypes = [ctypes.c_void_p]
    lib.discid_put.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int * 100]
    disc = lib.discid_new()
    offsets = (ctypes.c_int * 100)(leadout + 150, *[s + 150 for s in starts])
    try:
        assert lib.discid_put(disc, 1, len(starts), offsets)
        return lib.discid_get_id(disc).decode()
    finally:
        lib.discid_free(disc)


def extracted(image, track, folder):
    out = os.path.join(folder, f"t{track}.wav")
    done = subprocess.run([PROBE, image, "--wav", str(track), out], capture_output=True,
                          text=True, timeout=60)
    if done.returncode != 0:
        return done.stderr
    with open(out, "rb") as f:
        data = f.read()[44:]
    os.remove(out)
    if data[:SECTOR] != marker(track):
        return f"track {track} does not start with its marker"
    if data[SECTOR:].strip(b"\0"):
        return f"track {track} holds another track's marker"
    return None


class RipperSheets(unittest.TestCase):
    def test_each_sheet(self):
        pool = concurrent.futures.ThreadPoolExecutor(4)
        for name, expected in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="tramelo-sheet-") as folder:
                image = os.path.join(folder, name)
                shutil.copy(os.path.join(SHEETS, name), image)
                with open(image, encoding="latin-1") as f:
                    text = f.read()
                lengths, marks = (toc_files if name.endswith(".toc") else cue_files)(text)
                for file, length in lengths.items():
                    make_file(os.path.join(folder, file), length, marks.get(file, []))

                done, tracks = probe_table(image)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(len(tracks), expected["tracks"], done.stdout)
                starts = [t[2] for t in tracks]
                leadout = tracks[-1][2] + tracks[-1][3]
                if name.endswith(".toc"):
                    self.assertEqual(cdrdao_table(image), ([t[1] == "audio" for t in tracks], starts, leadout))
                for line in expected.get("lines", []):
                    self.assertIn(line, done.stdout.splitlines())
                if "starts" in expected:
                    self.assertEqual(starts, expected["starts"])
                for track, start in expected.get("starts_of", {}).items():
                    self.assertEqual(starts[track - 1], start)
                if "cddb" in expected:
                    self.assertEqual(cddb_id(starts, leadout), expected["cddb"])
                if "musicbrainz" in expected:
                    audio = [t[2] for t in tracks if t[1] == "audio"]
                    data = [t[2] for t in tracks if t[1] == "data"]
                    self.assertEqual(musicbrainz_id(audio, data[0] - 11400), expected["musicbrainz"])
                skipped = [int(x) for x in re.findall(r"ligne (\d+) de", done.stderr)]
                self.assertEqual(skipped, expected.get("skipped", []), done.stderr)

                if name.endswith(".toc"):
                    # The simulated drive holding the image: the same disc.
                    discid = subprocess.run([FAKEDRIVE, image, "--", "cd-discid", "/dev/cdrom"],
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(discid.returncode, 0, discid.stderr)
                    self.assertEqual(discid.stdout.split()[0], cddb_id(starts, leadout))
                    if "cd-discid" in expected:
                        self.assertEqual(discid.stdout.strip(), expected["cd-discid"])
                    drive = subprocess.run([FAKEDRIVE, image, "--", PROBE, "/dev/cdrom"],
                                           capture_output=True, text=True, timeout=60)
                    said = [line for line in done.stdout.splitlines()
                            if not re.match(r"(driver|eject|file): ", line)]
                    self.assertEqual([line for line in drive.stdout.splitlines()
                                      if not re.match(r"(driver|eject): ", line)], said)

                audio = [t[0] for t in tracks if t[1] == "audio" and expected.get("extract", True)]
                for fault in pool.map(lambda t: extracted(image, t, folder), audio):
                    self.assertIsNone(fault)
        pool.shutdown()

    def test_samples_as_cdrdao_reads_them(self):
        # cdrdao's manual: raw files hold big-endian samples, WAVE files
        # little-endian ones after their header, SWAP reverses either.
        frames = 588 * 320  # cdrdao wants tracks of 4 s at least
        samples = bytes((i * 7919 + i // 3) % 256 for i in range(frames * 4))
        forms = {"raw": ("r.bin", ""), "raw SWAP": ("r.bin", " SWAP"),
                 "WAVE": ("r.wav", ""), "WAVE SWAP": ("r.wav", " SWAP"),
                 "raw from a byte offset": ("r.bin", " #2352 00:00:10")}
        with tempfile.TemporaryDirectory(prefix="tramelo-sheet-") as folder:
            with open(os.path.join(folder, "r.bin"), "wb") as f:
                f.write(samples)
            with open(os.path.join(folder, "r.wav"), "wb") as f:
                f.write(wav_header(len(samples)) + samples)
            for name, (file, options) in forms.items():
                with self.subTest(name):
                    toc = os.path.join(folder, "x.toc")
                    start = "" if "#" in options else " 0"
                    with open(toc, "w") as f:
                        f.write(f'CD_DA\nTRACK AUDIO\nFILE "{file}"{options}{start} 00:04:00\n')
                    shown = subprocess.run(["cdrdao", "show-data", toc], capture_output=True,
                                           text=True, timeout=30, check=True).stdout
                    expected = [tuple(int(x) for x in line.split(":")[1].split())
                                for line in shown.splitlines() if re.match(r"^\s*\d+:", line)]
                    out = os.path.join(folder, "t.wav")
                    done = subprocess.run([PROBE, toc, "--wav", "1", out], capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(out, "rb") as f:
                        data = f.read()[44:]
                    self.assertEqual(len(expected), 4 * 75 * 588)
                    self.assertEqual(list(struct.iter_unpack("<hh", data)), expected)


if __name__ == "__main__":
    unittest.main()
