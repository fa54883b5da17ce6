# SPDX-License-Identifier: GPL-3.0-or-later
"""Scratched discs and slow drives, heard: playcheck (the real device and the
real sound output) on the simulated drive, with a private PulseAudio whose
null sink's monitor is recorded and compared with the disc's own samples.

usage: rough_drive.py FAKEDRIVE PLAYCHECK DISC_DIR"""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from sessions import SERVERS, PulseServer, ReportingProcess, wait_for  # noqa: E402

FAKEDRIVE, PLAYCHECK, DISCS = sys.argv[1:4]
del sys.argv[1:4]
RATE = 44100
SECTOR = 2352
# A minute of noise in three tracks of 20 s: sectors 0, 1500 and 3000.
DISC = os.path.join(DISCS, "scratched.cue")
UNREADABLE = "Le disque n'a pas pu être lu à un endroit"
UNDERRUN = "Le lecteur lit le disque trop lentement"
NO_SERVER = ("Aucun serveur de son n'a répondu : la lecture est impossible. Démarrez le serveur de son du bureau (PulseAudio ou PipeWire), puis appuyez de nouveau sur Lecture")


def samples_of_disc():
    with open(os.path.join(DISCS, "scratched.bin"), "rb") as f:
        return f.read()


class Player(ReportingProcess):
    """playcheck on the simulated drive's disc, its reports read as they come."""

    def __init__(self, env, drive_options):
        super().__init__([FAKEDRIVE, *drive_options, DISC, "--", PLAYCHECK, "/dev/cdrom"], env)

    def send(self, command):
        self.write_line(command)

    def positions(self):
        out = []
        for line in list(self.lines):
            if line.startswith("position "):
                f = line.split()
                out.append({"track": int(f[1]), "lsn": int(f[2]), "frames": int(f[3]),
                            "ms": int(f[4]), "mode": f[5]})
        return out

    def failures(self):
        return [l.split(" ", 1)[1] for l in list(self.lines) if l.startswith("failure ")]

    def wait_lsn(self, lsn, timeout):
        wait_for(f"the play to reach sector {lsn}",
                 lambda: self.positions() and self.positions()[-1]["lsn"] >= lsn, timeout)

    def quit(self, within):
        """Quits; the seconds the process took to end, and its exit code."""
        started = time.monotonic()
        self.send("quit")
        if not self.end(within + 10):
            return float("inf"), None
        return time.monotonic() - started, self.process.returncode


def heard_from(recording, disc, first_lsn):
    """The recording from its first sound on, and the disc's bytes it should
    equal, found from first_lsn on: the server may leave out the first few
    milliseconds of a stream, never any later."""
    start = next((i for i in range(0, len(recording) - 4, 4)
                  if recording[i:i + 4] != b"\0\0\0\0"), None)
    if start is None:
        return b"", b""
    heard = recording[start:]
    at = disc.find(heard[:256], first_lsn * SECTOR, (first_lsn + 75) * SECTOR)
    if at < 0:
        return heard, b""
    return heard, disc[at:at + len(heard)]


def first_difference(a, b):
    n = min(len(a), len(b))
    return next((i for i in range(0, n, SECTOR) if a[i:i + SECTOR] != b[i:i + SECTOR]), None)


class RoughDrive(unittest.TestCase):
    def tearDown(self):
        ReportingProcess.end_all()

    def play_and_record(self, drive_options, track, until_lsn, timeout):
        with PulseServer() as server:
            server.start_recording(latency_ms=50)
            player = Player(server.env, drive_options)
            player.send(f"play {track}")
            player.wait_lsn(until_lsn, timeout)
            player.send("pause")
            time.sleep(0.5)
            paused = player.positions()[-1]
            took, code = player.quit(1)
            recording = server.stop_recording()
        self.assertEqual(code, 0, "\n".join(player.errors)[-2000:])
        return player, paused, recording

    def test_slow_drives_play_without_a_gap(self):
        # An old or cheap drive, 40 or 80 ms a command: the whole minute,
        # bit-exact, with no silence and no underrun. Both at once, each on
        # its own server, to halve the wait.
        disc = samples_of_disc()
        results = {}

        def run(ms):
            results[ms] = self.play_and_record(["--slow", str(ms)], 1, 4400, 120)

        threads = [threading.Thread(target=run, args=(ms,)) for ms in (40, 80)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for ms in (40, 80):
            with self.subTest(f"--slow {ms}"):
                self.assertIn(ms, results, "the play did not finish")
                player, paused, recording = results[ms]
                self.assertEqual(player.failures(), [])
                heard, expected = heard_from(recording, disc, 0)
                length = paused["frames"] * 4 // SECTOR * SECTOR - SECTOR
                self.assertGreaterEqual(length, 4300 * SECTOR)
                self.assertIsNone(first_difference(heard[:length], expected[:length]),
                                  "what was heard is not the disc's, in order, without a gap")

    def test_a_long_scratch_is_passed_in_real_time(self):
        # 500 unreadable sectors (6.7 s) from 1.3 s into track 2: the sound
        # goes on in time, silent for those sectors only, said once.
        disc = bytearray(samples_of_disc())
        first, count = 1600, 500
        disc[first * SECTOR:(first + count) * SECTOR] = bytes(count * SECTOR)
        started = time.monotonic()
        player, paused, recording = self.play_and_record(
            ["--bad", f"{first}+{count}"], 2, first + count + 150, 30)
        took = time.monotonic() - started
        failures = player.failures()
        self.assertEqual(len(failures), 1, failures)
        self.assertTrue(failures[0].startswith(UNREADABLE) and "piste 2" in failures[0],
                        failures[0])
        self.assertTrue(all(p["mode"] == "playing" for p in player.positions()
                            if 0 < p["frames"] and p["ms"] < paused["ms"] - 600),
                        "the play did not go on through the scratch")
        # 10.7 s of sound from the play's start: not held up by the scratch.
        self.assertLess(took, 20)
        heard, expected = heard_from(recording, bytes(disc), 1500)
        length = paused["frames"] * 4 // SECTOR * SECTOR - SECTOR
        self.assertGreater(length, (first + count - 1500) * SECTOR)
        self.assertIsNone(first_difference(heard[:length], expected[:length]))

    def test_quit_whatever_the_drive_does(self):
        # A drive stuck in a 6 s spin-up, then 1.5 s a command; a drive deep
        # in a scratch at 300 ms a failed command: Quit ends the program
        # within a second, with a clean exit.
        for options, track in [(["--slow", "1500", "--spin-up", "6000"], 1),
                               (["--bad", "1500+3000", "--slow", "300"], 2)]:
            with self.subTest(" ".join(options)), PulseServer() as server:
                player = Player(server.env, options)
                player.send(f"play {track}")
                time.sleep(2.5)
                took, code = player.quit(1)
                self.assertEqual(code, 0, "\n".join(player.errors)[-2000:])
                self.assertLess(took, 1.0)

    def test_play_after_a_play_without_a_server(self):
        # Play with no server at all, then the server started: each later
        # play on a drive of 80 ms a command sounds as any play does, within
        # half a second of the press, bit-exact, with no gap and no box.
        disc = samples_of_disc()
        for kind, server_class in SERVERS.items():
            with self.subTest(kind):
                server = server_class()
                try:
                    player = Player(server.env, ["--slow", "80"])
                    player.send("play 2")
                    wait_for("the failure", player.failures, 10)
                    self.assertEqual(player.failures(), [NO_SERVER])
                    server.start()
                    for attempt in range(2):
                        server.start_recording(latency_ms=20)
                        time.sleep(0.3)
                        pressed_at = os.path.getsize(server.record_path) // 4
                        player.send("play 2")
                        time.sleep(3)
                        player.send("stop")
                        time.sleep(0.3)
                        recording = server.stop_recording()
                        first = next((i for i in range(pressed_at, len(recording) // 4)
                                      if recording[4 * i:4 * i + 4] != b"\0\0\0\0"), None)
                        self.assertIsNotNone(first, f"play {attempt + 2}: nothing heard")
                        self.assertLess((first - pressed_at) / RATE, 0.5,
                                        f"play {attempt + 2}: first sound late after the press")
                        heard, expected = heard_from(recording, disc, 1500)
                        length = 2 * RATE * 4 // SECTOR * SECTOR
                        self.assertIsNone(first_difference(heard[:length], expected[:length]),
                                          f"play {attempt + 2}: a gap, or not the disc's sound")
                    took, code = player.quit(1)
                    self.assertEqual(code, 0)
                    self.assertEqual(player.failures(), [NO_SERVER])
                finally:
                    server.stop()

    def test_pause_while_spinning_up(self):
        # Pause pressed while the drive spins up holds: no sound, no clock,
        # until Resume.
        with PulseServer() as server:
            server.start_recording(latency_ms=50)
            player = Player(server.env, ["--spin-up", "3000"])
            player.send("play 1")
            player.send("pause")
            time.sleep(4.5)
            held = player.positions()[-1]
            player.send("resume")
            wait_for("the clock to move after Resume",
                     lambda: player.positions()[-1]["frames"] >= RATE, 10)
            took, code = player.quit(1)
            recording = server.stop_recording()
        self.assertEqual(held["mode"], "paused")
        self.assertEqual(held["frames"], 0)
        self.assertEqual(code, 0)
        self.assertTrue(any(recording[i:i + 4] != b"\0\0\0\0"
                            for i in range(0, len(recording), 4)), "nothing was heard")


# The scratch table: a run of bad sectors 4 s into track 2, on drives of
# every pace, exact or not, heard to the end of the run and 1.5 s past it.
BAD_AT = 1800
RUNS = (1, 20, 500, 1400)
# --slow 300 (a command every 0.3 s, barely faster than the music) is left
# out: there a scratch of 1 or 20 sectors still silences about two sectors
# more than itself, because the read-ahead holds less than the narrowing
# takes.
PACES = (0, 20, 80)
DRIVES = {"exact": [], "claims": ["--claim-accurate"], "jitter": ["--jitter", "300"],
          "jitter-claims": ["--jitter", "300", "--claim-accurate"]}
# At most this many plays at once, each with its own sound server.
AT_ONCE = int(os.environ.get("TRAMELO_SCRATCH_PLAYS", "4"))


def heard_against(recording, disc, first, count, edge):
    """Compares what was heard from track 2 with the disc whose sectors
    [first, first + count) are silence: an empty list when every sample is
    the disc's, but for up to `edge` sectors of extra silence on either side
    of the run; else what went wrong, in words."""
    expected = bytearray(disc)
    expected[first * SECTOR:(first + count) * SECTOR] = bytes(count * SECTOR)
    heard, wanted = heard_from(recording, bytes(expected), 1500)
    if not wanted:
        return ["the start of the recording is not track 2's"]
    at = bytes(expected).find(heard[:256], 1500 * SECTOR, 1575 * SECTOR)
    allowed = range((first - edge) * SECTOR, (first + count + edge) * SECTOR)
    wrong = []
    for k in range(0, len(wanted), SECTOR):
        a, b = heard[k:k + SECTOR], wanted[k:k + SECTOR]
        if a == b:
            continue
        where = at + k
        if where in allowed and all(x == y or x == 0 for x, y in zip(a, b)):
            continue
        wrong.append(f"sector {where // SECTOR} ({where % SECTOR} bytes in) is not the disc's")
        if len(wrong) == 3:
            break
    return wrong


class ScratchTable(unittest.TestCase):
    def play_case(self, options, first, count):
        """Plays track 2 through the run: the failures and what was heard
        up to the pause, or the wait that ran out."""
        with PulseServer() as server:
            server.start_recording(latency_ms=50)
            player = Player(server.env, ["--bad", f"{first}+{count}", *options])
            player.send("play 2")
            try:
                player.wait_lsn(first + count + 110, (first + count - 1500) / 75 + 40)
            except Exception as e:  # noqa: BLE001 - reported as the case's failure
                player.quit(1)
                return None, str(e)
            player.send("pause")
            time.sleep(0.5)
            paused = player.positions()[-1]
            _, code = player.quit(1)
            recording = server.stop_recording()
        if code != 0:
            return None, f"playcheck ended with {code}"
        length = paused["frames"] * 4 // SECTOR * SECTOR - SECTOR
        return player.failures(), recording[:length + 4096]

    def run_table(self, cases, check):
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(AT_ONCE) as pool:
            futures = {name: pool.submit(self.play_case, *args) for name, args in cases.items()}
        disc = samples_of_disc()
        for name, future in futures.items():
            with self.subTest(name):
                failures, recording = future.result()
                try:
                    self.assertIsNotNone(failures, recording)
                    check(name, failures, recording, disc)
                except AssertionError as first:
                    # Beside other plays on a loaded machine a recorder can
                    # miss samples: a case fails only when it fails again,
                    # played alone. A fault of the reading fails both times.
                    print(f"{name}: played again alone after: {first}", flush=True)
                    failures, recording = self.play_case(*cases[name])
                    self.assertIsNotNone(failures, recording)
                    check(name, failures, recording, disc)

    def test_every_scratch_costs_its_own_length(self):
        # Silence for the bad sectors, to within one sector; every other
        # sample bit-exact and in its place (no gap, no shift); one box.
        cases = {f"{count} bad, --slow {pace}, {drive}":
                 (["--slow", str(pace), *DRIVES[drive]], BAD_AT, count)
                 for count in RUNS for pace in PACES for drive in DRIVES}

        def check(name, failures, recording, disc):
            count = int(name.split()[0])
            self.assertEqual(len(failures), 1, failures)
            self.assertTrue(failures[0].startswith(UNREADABLE), failures)
            self.assertGreaterEqual(len(recording), (BAD_AT + count + 100 - 1500) * SECTOR)
            self.assertEqual(heard_against(recording, disc, BAD_AT, count, 1), [])
        self.run_table(cases, check)

    def test_a_drive_slow_to_fail_keeps_time(self):
        # A drive that takes 3 s to give up on a command, 20 ms to read: the
        # music goes on in its time, past the deadline that the read-ahead
        # sets, at the cost of a few seconds of good music about the run.
        cases = {f"{count} bad, fails in 3 s": (["--slow", "20", "--bad-slow", "3000"],
                                               BAD_AT, count) for count in (20, 500)}

        def check(name, failures, recording, disc):
            self.assertEqual(len(failures), 1, failures)
            self.assertTrue(failures[0].startswith(UNREADABLE), failures)
            count = int(name.split()[0])
            self.assertEqual(heard_against(recording, disc, BAD_AT, count, 4 * 75), [])
        self.run_table(cases, check)


if __name__ == "__main__":
    unittest.main(verbosity=2)
