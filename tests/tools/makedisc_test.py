#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the disc generator against cd-info, an independent reader.

  makedisc_test.py discs --discs DIR       generated discs: TOC and contents
  makedisc_test.py usage --makedisc EXE    bad command lines and I/O errors

The expected layouts below are written from the discs' definitions, not read
back from the cue sheets, so a wrong cue and a wrong bin both show.
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest

SECTOR = 2352
SAMPLES_PER_SECTOR = SECTOR // 4

# name: (first track number, [(sectors, pregap sectors, is data)] per track)
DISCS = {
    "sample": (1, [(25 * 75, 0, False), (32 * 75, 0, False), (20 * 75, 0, False),
                   (38 * 75, 0, False), (28 * 75, 0, False)]),
    "short3": (1, [(150, 0, False), (225, 0, False), (150, 0, False)]),
    "pregap": (1, [(150, 0, False), (150, 75, False), (150, 0, False)]),
    "datafirst": (1, [(150, 0, True), (150, 0, False), (150, 0, False)]),
    "enhanced": (1, [(150, 0, False), (150, 0, False), (150, 0, True)]),
    "dataonly": (1, [(150, 0, True)]),
    "first5": (5, [(150, 0, False)] * 3),
    "many99": (1, [(10, 0, False)] * 99),
    "noise": (1, [(3 * 75, 0, False), (4 * 75, 0, False), (3 * 75, 0, False)]),
}


def layout(name):
    """[(number, start LSN, pregap start LSN, sectors, is data)], lead-out LSN."""
    first, tracks = DISCS[name]
    lsn = 0
    result = []
    for i, (sectors, pregap, data) in enumerate(tracks):
        pregap_start = lsn
        lsn += pregap
        result.append((first + i, lsn, pregap_start, sectors, data))
        lsn += sectors
    return result, lsn


def tone(number, k):
    """Sample k after INDEX 01 of audio track `number`, as the generator
    defines it (lround rounds halves away from zero)."""
    phase = ((300 + 100 * number) * k) % 44100
    x = 8000.0 * math.sin(2.0 * math.pi * phase / 44100)
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def noise(number, k, channel):
    """Channel `channel` of sample k of a --noise track (splitmix64)."""
    mask = (1 << 64) - 1
    z = ((number << 40 | k << 1 | channel) + 0x9e3779b97f4a7c15) & mask
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & mask
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & mask
    return (z ^ (z >> 31)) % 16001 - 8000


def msf(lsn):
    address = lsn + 150
    return "%02d:%02d:%02d" % (address // 4500, address // 75 % 60, address % 75)


def cd_info(cue):
    run = subprocess.run(
        ["cd-info", "--no-cddb", "--no-device-info", "--quiet", "--cue-file", cue],
        capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError("cd-info a échoué sur %s : %s" % (cue, run.stdout + run.stderr))
    tracks = []
    leadout = None
    span = None
    for line in run.stdout.splitlines():
        m = re.match(r"CD-ROM Track List \((\d+) - (\d+)\)", line)
        if m:
            span = (int(m.group(1)), int(m.group(2)))
        m = re.match(r"\s*(\d+): (\d\d:\d\d:\d\d)\s+(\d+) (\w+)", line)
        if m:
            number, address, lsn, kind = int(m.group(1)), m.group(2), int(m.group(3)), m.group(4)
            if kind == "leadout":
                leadout = (address, lsn)
            else:
                tracks.append((number, address, lsn, kind))
    return span, tracks, leadout


class Discs(unittest.TestCase):
    directory = None

    def path(self, name, ext):
        return os.path.join(self.directory, name + ext)

    def read_sector(self, name, lsn):
        with open(self.path(name, ".bin"), "rb") as f:
            f.seek(lsn * SECTOR)
            data = f.read(SECTOR)
        self.assertEqual(len(data), SECTOR, "%s: secteur %d absent" % (name, lsn))
        return data

    def sample(self, name, lsn, index):
        data = self.read_sector(name, lsn)
        left = int.from_bytes(data[index * 4:index * 4 + 2], "little", signed=True)
        right = int.from_bytes(data[index * 4 + 2:index * 4 + 4], "little", signed=True)
        return left, right

    def test_toc_matches_cd_info(self):
        for name in DISCS:
            with self.subTest(disc=name):
                expected, leadout = layout(name)
                span, tracks, got_leadout = cd_info(self.path(name, ".cue"))
                self.assertEqual(span, (expected[0][0], expected[-1][0]))
                self.assertEqual(
                    tracks,
                    [(n, msf(start), start, "data" if data else "audio")
                     for n, start, _, _, data in expected])
                self.assertEqual(got_leadout, (msf(leadout), leadout))
                self.assertEqual(os.path.getsize(self.path(name, ".bin")), leadout * SECTOR)

    def test_audio_sectors_carry_the_tone(self):
        # Spots in every audio track: its first samples (phase 0 at INDEX 01),
        # inside a later sector, and the track's very last sample. many99's
        # tracks start at fractions of a second, where a phase carried over
        # from the previous track would show.
        for name in ("sample", "first5", "pregap", "datafirst", "enhanced", "many99"):
            expected, _ = layout(name)
            for number, start, _, sectors, data in expected:
                if data:
                    continue
                for sector, index in ((0, 0), (0, 1), (0, 7), (sectors // 2, 301),
                                      (sectors - 1, SAMPLES_PER_SECTOR - 1)):
                    with self.subTest(disc=name, track=number, sector=sector, sample=index):
                        want = tone(number, sector * SAMPLES_PER_SECTOR + index)
                        left, right = self.sample(name, start + sector, index)
                        self.assertLessEqual(abs(left - want), 1)
                        self.assertEqual(left, right)
        # The tone reaches its amplitude: a quarter period of track 2's 500 Hz
        # is 22.05 samples, so sample 22 is within a hair of the peak.
        self.assertGreaterEqual(self.sample("sample", 1875, 22)[0], 7990)

    def test_noise_tracks_follow_their_formula(self):
        expected, _ = layout("noise")
        for number, start, _, sectors, _ in expected:
            for sector, index in ((0, 0), (0, 1), (sectors - 1, SAMPLES_PER_SECTOR - 1)):
                with self.subTest(track=number, sector=sector, sample=index):
                    k = sector * SAMPLES_PER_SECTOR + index
                    self.assertEqual(self.sample("noise", start + sector, index),
                                     (noise(number, k, 0), noise(number, k, 1)))

    def test_pregap_is_silence_in_the_bin(self):
        expected, _ = layout("pregap")
        _, start, pregap_start, _, _ = expected[1]
        self.assertEqual(start - pregap_start, 75)
        for lsn in (pregap_start, start - 1):
            self.assertEqual(self.read_sector("pregap", lsn), bytes(SECTOR))
        # The sector just before the pregap still belongs to track 1's tone.
        self.assertNotEqual(self.read_sector("pregap", pregap_start - 1), bytes(SECTOR))
        # cd-info does not show INDEX 00; the device layer finds the pregap
        # through it, so the cue must announce it (bin-relative MSF).
        with open(self.path("pregap", ".cue")) as f:
            cue = f.read()
        self.assertIn("TRACK 02 AUDIO\n    INDEX 00 00:02:00\n    INDEX 01 00:03:00\n", cue)

    def test_data_sectors_are_mode1(self):
        for name in ("datafirst", "enhanced", "dataonly"):
            expected, _ = layout(name)
            for number, start, _, sectors, data in expected:
                if not data:
                    continue
                for lsn in (start, start + sectors - 1):
                    with self.subTest(disc=name, lsn=lsn):
                        sector = self.read_sector(name, lsn)
                        self.assertEqual(sector[:12], b"\x00" + b"\xff" * 10 + b"\x00")
                        m, s, f = (int(x) for x in msf(lsn).split(":"))
                        bcd = bytes(((v // 10) << 4 | v % 10) for v in (m, s, f))
                        self.assertEqual(sector[12:15], bcd)
                        self.assertEqual(sector[15], 1)


class Usage(unittest.TestCase):
    makedisc = None

    def run_makedisc(self, *args):
        return subprocess.run([self.makedisc, *args], capture_output=True, text=True)

    def test_bad_command_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            cue = os.path.join(tmp, "d.cue")
            cases = [
                ([], "fichier .cue manquant"),
                ([cue], "aucune durée"),
                ([os.path.join(tmp, "d.bin"), "2"], "doit finir par .cue"),
                ([cue, "abc"], "durée invalide"),
                ([cue, "2."], "durée invalide"),
                ([cue, "-2"], "durée invalide"),
                ([cue, "12xf"], "durée invalide"),
                ([cue, "0"], "durée trop courte"),
                ([cue, "0.006"], "durée trop courte"),
                ([cue, "0f"], "durée trop courte"),
                (["--first", "0", cue, "2"], "numéro de piste invalide"),
                (["--first", "98", cue, "2", "2", "2"], "trop de pistes"),
                (["--first", cue, "2"], "numéro de piste invalide"),
                (["--first"], "attend une valeur"),
                (["--pregap", "2", cue, "2", "2"], "PISTE:SECTEURS"),
                (["--pregap", "2:0", cue, "2", "2"], "secteurs de prégap invalide"),
                (["--pregap", "3:10", cue, "2", "2"], "pas de piste 3"),
                (["--pregap", "2:1", "--pregap", "2:1", cue, "2", "2"], "deux fois"),
                (["--first", "5", "--data", "1", cue, "2"], "pas de piste 1"),
                (["--verbose", cue, "2"], "option inconnue"),
                (["--noise", "2", cue, "2"], "pas de piste 2"),
                (["--data", "1", "--noise", "1", cue, "2"], "à la fois"),
                ([cue, "6000"], "trop long"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    run = self.run_makedisc(*args)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(message, run.stderr)
                    self.assertIn("Utilisation : tramelo-makedisc", run.stderr)
            self.assertEqual(os.listdir(tmp), [])

    def test_io_failure_exits_1_and_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            run = self.run_makedisc(os.path.join(tmp, "absent", "d.cue"), "2")
            self.assertEqual(run.returncode, 1)
            self.assertIn("impossible de créer", run.stderr)
            self.assertNotIn("Utilisation", run.stderr)
            # A read-only folder: the bin cannot be written.
            os.chmod(tmp, 0o500)
            try:
                if not os.access(tmp, os.W_OK):  # root writes anyway
                    run = self.run_makedisc(os.path.join(tmp, "d.cue"), "2")
                    self.assertEqual(run.returncode, 1)
            finally:
                os.chmod(tmp, 0o700)
            self.assertEqual(os.listdir(tmp), [])

    def test_lengths_and_rewrite(self):
        with tempfile.TemporaryDirectory() as tmp:
            cue = os.path.join(tmp, "d.cue")
            # 2.5 s is 187.5 sectors, rounded up; 0.007 s is half a sector.
            run = self.run_makedisc(cue, "2.5", "150f", "0.007")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(os.path.getsize(os.path.join(tmp, "d.bin")), (188 + 150 + 1) * SECTOR)
            # Writing again over an existing disc replaces both files and
            # leaves no temporary behind.
            run = self.run_makedisc("--first", "3", cue, "1f")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), ["d.bin", "d.cue"])
            self.assertEqual(os.path.getsize(os.path.join(tmp, "d.bin")), SECTOR)
            with open(cue) as f:
                self.assertEqual(f.read(), 'FILE "d.bin" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("suite", choices=["discs", "usage"])
    parser.add_argument("--discs")
    parser.add_argument("--makedisc")
    args = parser.parse_args()
    Discs.directory = args.discs
    Usage.makedisc = args.makedisc
    suite = Discs if args.suite == "discs" else Usage
    if args.suite == "discs" and not os.path.exists(os.path.join(args.discs, "sample.cue")):
        print("disques absents de %s : construire la cible discs d'abord" % args.discs, file=sys.stderr)
        return 1
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(suite))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
