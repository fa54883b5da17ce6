"""The device layer on the simulated drive: one row per drive case, each a
run of tst_drive (one test function) under tramelo-fakedrive with the
drive's options, and the probe with no argument (the default drive) against
the probe on the image itself.

usage: drive_cases.py FAKEDRIVE TST_DRIVE PROBE DISC_DIR

With TRAMELO_TIMING set (the timing case), only the rows that time the
commands run, and tst_drive checks their limits."""

import os
import subprocess
import sys
import tempfile
import unittest

FAKEDRIVE, TST_DRIVE, PROBE, DISCS = sys.argv[1:5]
del sys.argv[1:5]


def disc(name):
    return os.path.join(DISCS, name + ".cue")


# name, drive options, disc, disc inserted later, test function, events, environment
CASES = [
    ("table of contents", [], "fourteen", None, "tableOfContents", None, {}),
    ("table of contents, first track 5", [], "first5", None, "tableOfContents", None, {}),
    ("table of contents, data track last", [], "enhanced", None, "tableOfContents", None, {}),
    ("disc untouched until Load", ["--trace"], "sample", None, "untouchedUntilLoad", None, {}),
    # A drive that streams accurately is read as it comes, tones as well as
    # noise; one told to jitter says it does not, and its reads are checked
    # on one another, tones too, whose periods (63 samples at 700 Hz) are
    # shorter than the jitter's reach.
    ("rip, plain reads", [], "noise", None, "bitExactRip", None,
     {"TRAMELO_TEST_READING": "Lecture directe :"}),
    ("rip of tones, plain reads", [], "sample", None, "bitExactRip", None,
     {"TRAMELO_TEST_READING": "Lecture directe :"}),
    ("rip with jitter", ["--jitter", "300", "--seed", "7"], "noise", None, "bitExactRip",
     None, {"TRAMELO_TEST_READING": "Lecture recoupée : le lecteur ne garantit"}),
    ("rip of tones with jitter", ["--jitter", "40", "--seed", "1"], "sample", None,
     "bitExactRip", None, {"TRAMELO_TEST_READING": "Lecture recoupée : le lecteur ne garantit"}),
    # One that says it streams accurately and jitters all the same is found
    # out by the overlap of its reads, and each read is matched on the one
    # before from there.
    ("rip, jitter behind a claim of accuracy",
     ["--jitter", "300", "--seed", "7", "--claim-accurate"], "noise", None, "bitExactRip",
     None, {"TRAMELO_TEST_READING": "Lecture recalée : deux lectures"}),
    # Tones, whose periods a match cannot tell apart where no read follows:
    # the disc's last sectors come from a plain read.
    ("disc's end, jitter behind a claim of accuracy",
     ["--jitter", "40", "--seed", "1", "--claim-accurate"], "sample", None, "discEndBitExact",
     None, {"TRAMELO_TEST_READING": "Lecture recalée : deux lectures"}),
    ("unreadable sectors", ["--bad", "100+2"], "noise", None, "unreadableSector", None,
     {"TRAMELO_TEST_BAD": "100+2"}),
    # Scratches of every length, inside one read and across many, at the
    # tracks' edges (1500 and 3000) and at the disc's end.
    *[(f"unreadable run {runs}", [a for r in runs.split(",") for a in ("--bad", r)],
       "scratched", None, "unreadableSector", None, {"TRAMELO_TEST_BAD": runs})
      for runs in ["700+1", "1500+5", "1498+5", "2950+50", "3200+500", "2600+2,4490+10"]],
    ("pause while spinning up", ["--spin-up", "2000"], "short3", None, "pauseWhileSpinningUp",
     None, {}),
    ("slow drive", ["--slow", "300"], "short3", None, "commandsNeverWait", None, {}),
    ("spinning up", ["--spin-up", "3000"], "short3", None, "commandsNeverWait", None, {}),
    ("stalling drive", ["--slow", "2000"], "short3", None, "commandsNeverWait", None, {}),
    ("eject while playing", [], "short3", None, "ejectWhilePlaying", None, {}),
    ("disc removed while playing", [], "sample", None, "discRemovedWhilePlaying",
     "2 remove\n", {}),
    # Paranoia may align a pure tone on itself one period away: the discs
    # compared to the byte hold noise.
    ("disc changed while playing", [], "sample", "noise", "discChangedWhilePlaying",
     "2 remove\n3 insert {second}\n", {}),
    # A shorter disc put in at once: the read after the change fails.
    ("disc changed under a read", ["--slow", "40"], "sample", "short3", "discChangedUnderARead",
     "2 insert {second}\n", {}),
    ("empty at start", ["--empty"], "sample", None, "emptyAtStart", "2 insert {first}\n", {}),
    ("tray open at start", ["--open"], "sample", None, "trayOpenAtStart", None, {}),
]
TIMING = "TRAMELO_TIMING" in os.environ
if TIMING:
    CASES = [case for case in CASES if case[4] == "commandsNeverWait"]


class DriveCases(unittest.TestCase):
    def test_device_on_the_drive(self):
        for name, options, first, second, function, events, extra in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                args = [FAKEDRIVE, *options]
                if events:
                    path = os.path.join(tmp, "events")
                    with open(path, "w") as f:
                        f.write(events.format(first=disc(first),
                                              second=disc(second) if second else ""))
                    args += ["--events", path]
                env = dict(os.environ, TRAMELO_TEST_IMAGE=disc(first), **extra)
                if second:
                    env["TRAMELO_TEST_IMAGE2"] = disc(second)
                args += [disc(first), "--", TST_DRIVE, function]
                run = subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr[-2000:])

    @unittest.skipIf(TIMING, "nothing timed")
    def test_probe_on_the_default_drive(self):
        # What the probe reads from the drive is what it reads from the image,
        # but for the driver's name and the image's data files.
        def listing(args):
            run = subprocess.run(args, capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            return [line for line in run.stdout.splitlines()
                    if not line.startswith(("driver:", "eject:", "file:"))]

        for name in ["sample", "first5", "enhanced", "many99"]:
            with self.subTest(name):
                for mode in [[], ["--lines"]]:
                    self.assertEqual(listing([FAKEDRIVE, disc(name), "--", PROBE, *mode]),
                                     listing([PROBE, disc(name), *mode]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
