# SPDX-License-Identifier: GPL-3.0-or-later
"""The device layer's table of contents against cd-info's, an independent
reader of the same images: the generated discs, and images in the shape of
libcdio's own test images (cdda.cue, p1.cue, isofs-m1.cue), whose FILE lines
name a file that is not there under that name. The MusicBrainz disc id the
probe prints is libdiscid's for cd-info's table."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROBE, DISC_DIR = sys.argv[1:3]
del sys.argv[1:3]
DISCS = ["sample", "short3", "pregap", "datafirst", "enhanced", "first5", "many99"]


def cdinfo_tracks(cue):
    out = subprocess.run(["cd-info", "--no-cddb", "--no-device-info", "-q", "--cue-file", cue],
                         capture_output=True, text=True, check=True).stdout
    tracks, leadout = [], None
    for m in re.finditer(r"^\s*(\d+): \d\d:\d\d:\d\d\s+(\d+) (audio|data|leadout|mode\S*)",
                         out, re.M):
        number, lsn, kind = int(m.group(1)), int(m.group(2)), m.group(3)
        if kind == "leadout":
            leadout = lsn
        else:
            tracks.append((number, "audio" if kind == "audio" else "data", lsn))
    return tracks, leadout


def libdiscid_id(tracks, leadout):
    """libdiscid's id of cd-info's table: the audio tracks up to the last
    one, an enhanced CD's audio ending 11 400 sectors before its data."""
    library = ctypes.CDLL("libdiscid.so.0")
    library.discid_new.restype = ctypes.c_void_p
    library.discid_get_id.restype = ctypes.c_char_p
    library.discid_get_id.argtypes = [ctypes.c_void_p]
    library.discid_put.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.POINTER(ctypes.c_int)]
    library.discid_free.argtypes = [ctypes.c_void_p]
    last = max((i for i, t in enumerate(tracks) if t[1] == "audio"), default=None)
    if last is None:
        return None
    end = tracks[last + 1][2] - 11400 if last + 1 < len(tracks) else leadout
    if end <= tracks[last][2]:  # a data track too short for the gap
        end = tracks[last + 1][2]
    offsets = (ctypes.c_int * 100)()
    offsets[0] = end + 150
    for number, _, lsn in tracks[:last + 1]:
        offsets[number] = lsn + 150
    disc = library.discid_new()
    try:
        if not library.discid_put(disc, tracks[0][0], tracks[last][0], offsets):
            return None
        return library.discid_get_id(disc).decode()
    finally:
        library.discid_free(disc)


def msf(sectors):
    return f"{sectors // 4500:02d}:{sectors // 75 % 60:02d}:{sectors % 75:02d}"


# name: (generated disc, the sheet's FILE line and the lines libcdio's has
# besides its tracks, the data file's name on disk)
LIBCDIO_SHAPES = {
    "cdda": ("short3", 'TITLE "Join us now we have the software"\nCATALOG 0000010271955\n'
                       'PERFORMER "Richard Stallman"\nFILE "CDDA.BIN" BINARY\n', "cdda.bin"),
    "p1": ("pregap", 'FILE "BOING.BIN" BINARY\n', "p1.bin"),
    "isofs-m1": ("dataonly", 'FILE "ISOFS-M1.BIN" BINARY\n', "isofs-m1.bin"),
}


DISC_INFO = re.compile(r"(catalogue|album \w+|track \d+ [a-z -]+): ")
MUSICBRAINZ = "musicbrainz id: "


class TocAgainstCdInfo(unittest.TestCase):
    def check_toc(self, cue, data_file):
        tracks, leadout = cdinfo_tracks(cue)
        expected = [f"tracks: {len(tracks)}", f"length: {msf(leadout - tracks[0][2])}"]
        for i, (number, kind, lsn) in enumerate(tracks):
            end = tracks[i + 1][2] if i + 1 < len(tracks) else leadout
            expected.append(f"track {number} {kind} start {lsn} length {msf(end - lsn)}")
        got = subprocess.run([PROBE, cue], capture_output=True, text=True)
        self.assertEqual(got.returncode, 0, got.stderr)
        lines = got.stdout.splitlines()
        ids = [line[len(MUSICBRAINZ):] for line in lines if line.startswith(MUSICBRAINZ)]
        expected_id = libdiscid_id(tracks, leadout)
        self.assertEqual(ids, [expected_id] if expected_id else [], "the MusicBrainz disc id")
        # What the disc says of itself is disc_info.py's.
        toc = [line for line in lines
               if not DISC_INFO.match(line) and not line.startswith(MUSICBRAINZ)]
        self.assertEqual(toc, ["driver: BIN/CUE", "eject: no"] + expected + [f"file: {data_file}"])
        return tracks, leadout

    def test_probe_reads_what_cd_info_reads(self):
        for name in DISCS:
            with self.subTest(name):
                self.check_toc(f"{DISC_DIR}/{name}.cue", f"{DISC_DIR}/{name}.bin")

    def test_images_shaped_like_libcdios(self):
        with tempfile.TemporaryDirectory(prefix="tramelo-libcdio-") as scratch:
            for name, (disc, head, data_name) in LIBCDIO_SHAPES.items():
                with self.subTest(name):
                    with open(f"{DISC_DIR}/{disc}.cue") as f:
                        tracks_part = f.read().split("\n", 1)[1]
                    cue = os.path.join(scratch, f"{name}.cue")
                    with open(cue, "w") as f:
                        f.write(head + tracks_part)
                    data = os.path.join(scratch, data_name)
                    shutil.copy(f"{DISC_DIR}/{disc}.bin", data)
                    tracks, leadout = self.check_toc(cue, data)
                    # Every audio track rips bit-exact.
                    with open(data, "rb") as f:
                        samples = f.read()
                    bounds = [lsn for _, _, lsn in tracks] + [leadout]
                    for i, (number, kind, lsn) in enumerate(tracks):
                        if kind != "audio":
                            continue
                        out = os.path.join(scratch, "piste.wav")
                        rip = subprocess.run([PROBE, cue, "--wav", str(number), out],
                                             capture_output=True, text=True)
                        self.assertEqual(rip.returncode, 0, rip.stderr)
                        with open(out, "rb") as f:
                            self.assertTrue(f.read()[44:] == samples[lsn * 2352:bounds[i + 1] * 2352],
                                            f"track {number} differs")


if __name__ == "__main__":
    unittest.main(verbosity=2)
