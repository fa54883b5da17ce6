# SPDX-License-Identifier: GPL-3.0-or-later
"""The device layer's table of contents against cd-info's, an independent
reader of the same images."""

import re
import subprocess
import sys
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


def msf(sectors):
    return f"{sectors // 4500:02d}:{sectors // 75 % 60:02d}:{sectors % 75:02d}"


class TocAgainstCdInfo(unittest.TestCase):
    def test_probe_reads_what_cd_info_reads(self):
        for name in DISCS:
            with self.subTest(name):
                cue = f"{DISC_DIR}/{name}.cue"
                tracks, leadout = cdinfo_tracks(cue)
                expected = [f"tracks: {len(tracks)}", f"length: {msf(leadout - tracks[0][2])}"]
                for i, (number, kind, lsn) in enumerate(tracks):
                    end = tracks[i + 1][2] if i + 1 < len(tracks) else leadout
                    expected.append(f"track {number} {kind} start {lsn} length {msf(end - lsn)}")
                got = subprocess.run([PROBE, cue], capture_output=True, text=True)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(got.stdout.splitlines(),
                                 ["driver: BIN/CUE", "eject: no"] + expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
