# SPDX-License-Identifier: GPL-3.0-or-later
"""tramelo-probe --wav: one track through the playback engine into a WAV
file, bit for bit the image's samples, also into a pipe or a device."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

PROBE, DISC_DIR = sys.argv[1:3]
del sys.argv[1:3]
SECTOR = 2352


def probe(cue, *args):
    return subprocess.run([PROBE, os.path.join(DISC_DIR, cue), "--wav", *args],
                          capture_output=True, text=True, timeout=30)


class ProbeWav(unittest.TestCase):
    def test_track_into_a_file(self):
        with open(os.path.join(DISC_DIR, "pregap.bin"), "rb") as f:
            image = f.read()
        # pregap: track 2 starts at sector 225, after its 75-sector pregap,
        # and runs to 375.
        expected = image[225 * SECTOR:375 * SECTOR]
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "piste2.wav")
            run = probe("pregap.cue", "2", out)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(out, "rb") as f:
                wav = f.read()
        riff, size, wave, fmt, fmt_len, pcm, channels, rate, _, align, bits, data, data_len = \
            struct.unpack("<4sI4s4sIHHIIHH4sI", wav[:44])
        self.assertEqual((riff, wave, fmt, data), (b"RIFF", b"WAVE", b"fmt ", b"data"))
        self.assertEqual((pcm, channels, rate, align, bits), (1, 2, 44100, 4, 16),
                         "a 44.1 kHz 16-bit stereo header")
        self.assertEqual((size, data_len), (36 + len(expected), len(expected)))
        self.assertTrue(wav[44:] == expected, "the samples differ from the image's track 2")

    def test_into_a_device(self):
        # A character device cannot seek: the header must not need it.
        run = probe("short3.cue", "1", "/dev/null")
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_tracks_it_cannot_extract(self):
        # French message, exit 1.
        for cue, track, text in (("short3.cue", "9", "n'existe pas"),
                                 ("datafirst.cue", "1", "piste de données")):
            with self.subTest(cue=cue, track=track):
                run = probe(cue, track, "/dev/null")
                self.assertEqual(run.returncode, 1)
                self.assertIn(text, run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
