# SPDX-License-Identifier: GPL-3.0-or-later
"""The real sound output on the servers a desktop has: a private PulseAudio
and a private PipeWire with its PulseAudio service, each with a null sink
whose monitor parec records. playcheck drives the device with the real
output from commands on stdin and reports its clock and its event loop's
worst gap (it stands for the window, which must never stall on the server).

    real_audio.py PLAYCHECK DISC_DIR SERVER     the table of cases on one server
    real_audio.py PLAYCHECK DISC_DIR clock      the clock over a minute of play
    real_audio.py PLAYCHECK DISC_DIR race       the same cases on PulseAudio for a
                                                playcheck built with ThreadSanitizer:
                                                only its verdict counts, as timing
                                                under the race detector means nothing
    real_audio.py PLAYCHECK DISC_DIR timing     a few cases on PulseAudio for their
                                                pauses alone: how long the event loop
                                                was kept off the processor

The table of cases checks what is heard and said, never how long the event
loop paused: on a busy machine that is the machine's. The timing run checks
the pauses and only them, and counts only what the program waited on.
"""

import array
import math
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from sessions import (SERVERS, PulseServer, ReportingProcess, TestFailure, frequency,  # noqa: E402
                      left_channel, wait_for)

PLAYCHECK, DISCS, WHAT = sys.argv[1:4]
del sys.argv[1:4]
RATE = 44100
CD_FRAME = 588            # sample frames in a sector, the position's unit
PRESS_HEARD_WITHIN = RATE * 50 // 1000
# Everything this program does on its main thread runs inside an event, so
# what an event spends off the processor without waiting for one (a lock
# held by the drive's or the sound's thread, a read, a call into the
# server) is what the program makes the window wait for: the timing run
# holds it within BLOCKED_MS. The time an event ran, the run-queue waits and
# a poll woken late are the machine's load, reported beside it.
# Looser under a sanitizer (tests/CMakeLists.txt says why).
BLOCKED_MS = 100 * int(os.environ.get("TRAMELO_TIMING_SLACK", "1"))
NO_SERVER = ("Aucun serveur de son n'a répondu : la lecture est impossible. Démarrez le serveur de son du bureau (PulseAudio ou PipeWire), puis appuyez de nouveau sur Lecture")
LOST = ("Le son a été perdu : le serveur de son s'est arrêté. Redémarrez-le, puis appuyez de nouveau sur Lecture")
SILENT = ("Le son a été perdu : le serveur de son ne répond plus. Vérifiez qu'il fonctionne, puis appuyez de nouveau sur Lecture")
UNDERRUN = ("Le lecteur lit le disque trop lentement : le son s'est interrompu et reprend là où "
            "il s'était arrêté")
RACE = WHAT == "race"
TIMING = WHAT == "timing"
# The unittest case running: the checks below are its subTests, so that one
# case reports all it can.
current = None


def check(condition, message):
    if RACE or TIMING:
        if not condition:
            print("note:", message, flush=True)
    else:
        with current.subTest(message):
            current.assertTrue(condition, message)
    return condition


def check_soon(condition, message):
    """A press heard soon enough: how long the server took, which on a busy
    machine is the machine's, so only the timing run holds it."""
    if TIMING:
        with current.subTest(message):
            current.assertTrue(condition, message)
    elif not condition:
        print("note:", message, flush=True)
    return condition


def check_exit(process):
    """playcheck's exit code, which under ThreadSanitizer is its verdict."""
    with current.subTest("playcheck's exit code"):
        current.assertEqual(process.process.returncode, 0, "\n".join(process.errors))


class Player(ReportingProcess):
    """playcheck on an image, its output read line by line as it comes."""

    def __init__(self, env, disc="sample", extra=()):
        sheet = disc if disc.endswith(".cue") else os.path.join(DISCS, disc + ".cue")
        super().__init__([PLAYCHECK, sheet, *extra], env)

    def send(self, command):
        mark = len(self.lines)
        self.write_line(command)
        word = command.split()[0]
        wait_for(f"the answer to {command}",
                 lambda: any(l.startswith(f"result {word} ") for l in self.lines[mark:]), 5)
        answer = next(l for l in self.lines[mark:] if l.startswith(f"result {word} "))
        # The reading just before the press, and the one just after.
        before = [self._position(l) for l in self.lines[mark:] if l.startswith("position")]
        return int(answer.split()[2]), before[0], before[-1]

    @staticmethod
    def _position(line):
        f = line.split()
        return {"track": int(f[1]), "lsn": int(f[2]), "frames": int(f[3]), "ms": int(f[4]),
                "mode": f[5], "gap": float(f[6]), "rawgap": float(f[7]), "event": float(f[8]),
                "blocked": float(f[9])}

    def positions(self, since=0, until=None):
        return [self._position(l) for l in list(self.lines)[since:until]
                if l.startswith("position")]

    def last(self):
        return self.positions()[-1]

    def wait_clock(self, frames, timeout):
        wait_for(f"the clock to reach {frames / RATE:.1f} s",
                 lambda: self.positions() and self.last()["frames"] >= frames, timeout)

    def events(self, kind):
        return [l.split(" ", 1)[1] for l in list(self.lines) if l.startswith(kind + " ")]

    def quit(self):
        try:
            self.write_line("quit")
        except BrokenPipeError:
            pass
        check(self.end(10), "playcheck did not quit")
        check_exit(self)
        last = self.positions()[-1]
        if TIMING:
            with current.subTest("blocked"):
                current.assertLessEqual(
                    last["blocked"], BLOCKED_MS,
                    f"an event waited {last['blocked']:.1f} ms off the processor (at most "
                    f"{BLOCKED_MS}); the loop's longest gap {last['gap']:.1f} ms, "
                    f"{last['rawgap']:.1f} ms counting run-queue waits")
        return (f"{last['gap']:.1f} ms ({last['rawgap']:.1f} ms counting run-queue waits, "
                f"longest event {last['event']:.1f} ms, of which {last['blocked']:.1f} ms "
                f"blocked)")


def sound_runs(raw, threshold=200, silence=RATE // 10):
    """The stretches of sound in a recording, split by at least 0.1 s of silence."""
    samples = left_channel(raw)
    runs = []
    start = last = None
    for i, v in enumerate(samples):
        if abs(v) > threshold:
            if start is None:
                start = i
            elif i - last > silence:
                runs.append((start, last + 1))
                start = i
            last = i
    if start is not None:
        runs.append((start, last + 1))
    return samples, runs


def heard(raw):
    samples, runs = sound_runs(raw)
    return sum(b - a for a, b in runs), runs, samples


def case_play_pause_stop(server, name):
    """A press is heard at once, and the clock after it is what was heard."""
    server.start_recording(latency_ms=5)
    player = Player(server.env)
    code, _, _ = player.send("play 2")
    check(code == 0, f"{name}: play answered {code}")
    player.wait_clock(2 * RATE, 10)
    code, at_press, after = player.send("pause")
    time.sleep(0.3)
    paused = player.last()
    # The clock holds from the press. Once the server has taken the pause, it
    # moves at most once, forward, to what the server played: on PipeWire the
    # cycle under way plays out after the press.
    time.sleep(0.3)
    held = player.last()
    check(paused["mode"] == "paused" and after["frames"] <= paused["frames"] == held["frames"],
          f"{name}: the clock moved while paused: {after}, then {paused}, then {held}")
    check_soon(paused["frames"] - at_press["frames"] <= PRESS_HEARD_WITHIN,
          f"{name}: pause took {(paused['frames'] - at_press['frames']) * 1000 / RATE:.0f} ms")
    player.send("resume")
    player.wait_clock(paused["frames"] + RATE, 10)
    _, at_stop, _ = player.send("stop")
    time.sleep(0.3)
    gap = player.quit()
    total, runs, samples = heard(server.stop_recording())
    check(len(runs) == 2, f"{name}: expected two stretches of sound around the pause, got {runs}")
    if runs:
        hz = frequency(samples[runs[0][0]:runs[0][1]])
        check(abs(hz - 500) < 5, f"{name}: heard {hz:.1f} Hz, expected track 2's 500 Hz")
    check(abs(runs[0][1] - runs[0][0] - paused["frames"]) <= CD_FRAME if runs else False,
          f"{name}: paused at {paused['frames']} frames, heard {runs[:1]}")
    check_soon(abs(total - at_stop["frames"]) <= PRESS_HEARD_WITHIN,
          f"{name}: stopped at {at_stop['frames']} frames, heard {total}")
    check(all(p["track"] == 2 for p in player.positions() if p["mode"] != "stopped"),
          f"{name}: the position left track 2")
    print(f"{name}: pause exact to {runs[0][1] - runs[0][0] - paused['frames']:+d} frames, "
          f"stop heard {total - at_stop['frames']:+d} frames after the press, worst gap "
          f"{gap}", flush=True)


def case_long_pause(server, name):
    """A pause longer than the watchdog's 5 s, the sink suspended meanwhile
    as a desktop suspends an idle one (libpulse then stops asking for the
    stream's timing): a quiet corked stream is no server that stopped
    answering. Resume plays on from the sample the pause held."""
    player = Player(server.env)
    player.send("play 2")
    player.wait_clock(RATE, 10)
    player.send("pause")
    time.sleep(0.3)
    paused = player.last()
    server.suspend_sink(True)
    time.sleep(7.5)
    server.suspend_sink(False)
    held = player.last()
    check(not player.events("failure")
          and (held["mode"], held["frames"]) == ("paused", paused["frames"]),
          f"{name}: an 8 s pause ended in {player.events('failure')}, at {held}")
    server.start_recording(latency_ms=20)
    resumed_from = len(player.lines)
    player.send("resume")
    player.wait_clock(paused["frames"] + RATE, 10)
    player.send("pause")
    time.sleep(0.3)
    end = player.last()
    gap = player.quit()
    total, runs, samples = heard(server.stop_recording())
    check(not player.events("failure"), f"{name}: failures {player.events('failure')}")
    # On from the paused sample, nothing skipped or played twice: the clock
    # starts there, and the sound heard is the clock's way from there.
    first = min(p["frames"] for p in player.positions(resumed_from))
    check(first == paused["frames"], f"{name}: paused at {paused['frames']}, resumed at {first}")
    played = end["frames"] - paused["frames"]
    check(abs(total - played) <= PRESS_HEARD_WITHIN + CD_FRAME,
          f"{name}: the clock moved {played} frames after the resume, heard {total}")
    if runs:
        hz = frequency(samples[runs[0][0]:runs[0][1]])
        check(abs(hz - 500) < 5, f"{name}: after the resume, heard {hz:.1f} Hz")
    print(f"{name}: long pause: resumed at {first - paused['frames']:+d} frames, heard "
          f"{total - played:+d} frames from the clock, worst gap {gap}", flush=True)


def case_pause_at_once(server, name):
    """Pause pressed before the output has reached the server (at the first
    play, and at a later one): nothing is heard until Resume."""
    server.start_recording(latency_ms=20)
    player = Player(server.env)
    for track in (2, 3):
        player.process.stdin.write(f"play {track}\npause\n")
        player.process.stdin.flush()
        time.sleep(1.0)
        paused = player.last()
        check(paused["mode"] == "paused" and paused["frames"] == 0,
              f"{name}: paused at once on track {track}, the device reads {paused}")
        player.send("resume")
        player.wait_clock(RATE // 2, 5)
        player.send("stop")
    gap = player.quit()
    total, runs, _ = heard(server.stop_recording())
    # Each resume plays half a second before Stop; a pause that did not hold
    # adds the second it lasted.
    check(len(runs) == 2 and all(b - a < RATE * 9 // 10 for a, b in runs),
          f"{name}: expected two half-second stretches of sound after the resumes, got {runs}")
    print(f"{name}: pause at once: {len(runs)} stretches, worst gap {gap}", flush=True)


def case_short_disc(server, name):
    """Played to its end: finished, stopped at the end, no gap between tracks."""
    server.start_recording(latency_ms=5)
    # The case before may still be playing out its last moments: the disc is
    # measured from a sink gone quiet.
    wait_for("the sink to go quiet", lambda: server.recorded_quiet(0.3), 10)
    player = Player(server.env, disc="short3")
    player.send("play 1")
    wait_for("the end of the disc", lambda: player.events("notify"), 15)
    time.sleep(0.2)
    end = player.last()
    gap = player.quit()
    total, runs, _ = heard(server.stop_recording())
    check(player.events("notify") == ["0"], f"{name}: notified {player.events('notify')}")
    check(end["mode"] == "stopped", f"{name}: after the end the device is {end['mode']}")
    disc = 7 * RATE
    check(len(runs) == 1, f"{name}: the disc did not play as one sound: {runs}")
    check(abs(total - disc) <= CD_FRAME, f"{name}: heard {total} frames of a {disc}-frame disc")
    print(f"{name}: short disc heard {total - disc:+d} frames from its length, worst gap {gap}",
          flush=True)


# A track of noise, then pre-emphasised tracks of these tones, a second each.
DEEMPHASIS_TONES = {1000: -0.37, 3000: -2.43, 5000: -4.53, 10000: -7.60, 16000: -9.04}
GLIDE = 64  # the frames at either end of a track where the filter glides in and out


def tone_track(hz, frames=RATE, amplitude=8000):
    out = array.array("h")
    for i in range(frames):
        v = round(amplitude * math.sin(2 * math.pi * hz * i / RATE))
        out.extend((v, v))
    return out


def noise_track(frames=RATE, seed=1):
    """Noise that never repeats within the track, so that where the server's
    first samples fall on it is known."""
    out = array.array("h")
    for _ in range(frames * 2):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((seed >> 8) % 8001 - 4000)
    return out


def sox_deemph(samples, folder):
    raw_in, raw_out = os.path.join(folder, "in.raw"), os.path.join(folder, "out.raw")
    with open(raw_in, "wb") as f:
        f.write(samples.tobytes())
    raw = ["-t", "raw", "-r", "44100", "-e", "signed", "-b", "16", "-c", "2"]
    subprocess.run(["sox", *raw, raw_in, *raw, raw_out, "deemph"], check=True)
    out = array.array("h")
    with open(raw_out, "rb") as f:
        out.frombytes(f.read())
    return out


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / max(1, len(samples)))


def case_deemphasis(server, name):
    """Pre-emphasised tracks heard through the 50/15 µs curve, as sox's
    deemph gives them; the unflagged track before them bit-exact; no click
    where one track gives way to the next."""
    with tempfile.TemporaryDirectory() as folder:
        tracks = [noise_track()] + [tone_track(hz) for hz in DEEMPHASIS_TONES]
        disc = array.array("h")
        sheet = 'FILE "tones.bin" BINARY\n'
        for number, track in enumerate(tracks, 1):
            start = len(disc) // 2 // CD_FRAME
            sheet += f"  TRACK {number:02d} AUDIO\n"
            sheet += "    FLAGS PRE\n" if number > 1 else ""
            sheet += f"    INDEX 01 {start // 4500:02d}:{start // 75 % 60:02d}:{start % 75:02d}\n"
            disc.extend(track)
        with open(os.path.join(folder, "tones.bin"), "wb") as f:
            f.write(disc.tobytes())
        with open(os.path.join(folder, "tones.cue"), "w") as f:
            f.write(sheet)

        server.start_recording(latency_ms=20)
        player = Player(server.env, disc=os.path.join(folder, "tones.cue"))
        player.send("play 1")
        wait_for("the end of the disc", lambda: player.events("notify"), 20)
        time.sleep(0.3)
        player.quit()
        raw = server.stop_recording()
        # The server may leave out the first milliseconds of a stream, never
        # any later: the recording from its first sound is the disc from
        # somewhere early in track 1.
        start = next((i for i in range(0, len(raw) - 4, 4) if raw[i:i + 4] != b"\0\0\0\0"), 0)
        skipped = disc.tobytes().find(raw[start:start + 256], 0, RATE * 4) // 2
        check(0 <= skipped < RATE // 2 and len(raw) - start >= (len(disc) - skipped) * 2,
              f"{name}: track 1 was not heard as the disc holds it, or the disc not whole")
        if skipped < 0:
            return
        heard = disc[:skipped]
        heard.frombytes(raw[start:start + (len(disc) - skipped) * 2])
        frames = RATE * 2
        first = next((i for i in range(frames) if heard[i] != disc[i]), None)
        check(first is None, f"{name}: track 1 not bit-exact from sample {first}: "
              f"{list(heard[first:first + 8]) if first is not None else ''} against "
              f"{list(disc[first:first + 8]) if first is not None else ''}")
        music_step = max(abs(a - b) for a, b in zip(disc[2:], disc))
        figures = []
        for k, (hz, decibels) in enumerate(DEEMPHASIS_TONES.items(), 1):
            ours = heard[k * frames:(k + 1) * frames]
            theirs = sox_deemph(disc[k * frames:(k + 1) * frames], folder)
            inner = slice(2 * GLIDE, frames - 2 * GLIDE)
            residual = sum((a - b) ** 2 for a, b in zip(ours[inner], theirs[inner]))
            against_sox = 10 * math.log10(max(residual, 1) / sum(v * v for v in theirs[inner]))
            middle = slice(frames // 10, frames - frames // 10)
            gain = 20 * math.log10(rms(ours[middle]) / rms(disc[k * frames:(k + 1) * frames][middle]))
            figures.append(f"{hz} Hz {gain:+.2f} dB (sox {against_sox:.0f} dB)")
            check(abs(gain - decibels) < 0.1, f"{name}: {hz} Hz heard at {gain:+.2f} dB, "
                  f"the curve says {decibels:+.2f} dB")
            check(against_sox < -60, f"{name}: {hz} Hz differs from sox's by {against_sox:.1f} dB")
            step = max(abs(heard[k * frames + c] - heard[k * frames - 2 + c]) for c in (0, 1))
            check(step <= music_step, f"{name}: a step of {step} where track {k + 1} begins "
                  f"(the music's largest is {music_step})")
        print(f"{name}: de-emphasis heard " + ", ".join(figures), flush=True)


def case_drive_stall(server, name):
    """A drive that stalls for 6 s: the play waits, the position holds, and
    nothing is lost once the data comes."""
    server.start_recording(latency_ms=20)
    # Four seconds into track 2 (which starts at sector 1875).
    player = Player(server.env, extra=("--stall", f"{1875 + 4 * 75}:6000"))
    player.send("play 2")
    player.wait_clock(9 * RATE, 25)
    # Counted at a pause, whose clock is what the server played: a stop's
    # clock is a reading from while it played, which on PipeWire moves a
    # graph cycle (40 ms) at a time.
    player.send("pause")
    time.sleep(0.3)
    paused = player.last()
    player.send("stop")
    gap = player.quit()
    total, runs, _ = heard(server.stop_recording())
    check(player.events("failure") == [UNDERRUN],
          f"{name}: the sound running out was not said once, as such: {player.events('failure')}")
    stalled = [p for p in player.positions() if 3 * RATE <= p["frames"] <= 7 * RATE]
    # The longest time over which the clock moved less than a sector.
    held = 0
    for i, a in enumerate(stalled):
        for b in stalled[i + 1:]:
            if b["frames"] - a["frames"] >= CD_FRAME:
                break
            held = max(held, b["ms"] - a["ms"])
    check(len(runs) == 2, f"{name}: expected sound, silence while the drive stalls, sound: {runs}")
    check(held >= 1000, f"{name}: the position did not hold while the drive stalled")
    check(abs(total - paused["frames"]) <= CD_FRAME,
          f"{name}: paused at {paused['frames']} frames, heard {total}: samples lost")
    print(f"{name}: drive stall: {len(runs)} stretches, {total - paused['frames']:+d} frames "
          f"from the clock, worst gap {gap}, held {held} ms", flush=True)


def case_server_lost_then_back(server, name):
    """Killed mid-play: one failure, stopped where the sound stopped; a
    server started again plays at the next Play."""
    player = Player(server.env)
    player.send("play 2")
    player.wait_clock(2 * RATE, 10)
    server.kill()
    killed_at = player.last()
    wait_for("the failure", lambda: player.events("failure"), 5)
    time.sleep(0.5)
    stopped = player.last()
    check(player.events("failure") == [LOST], f"{name}: failures {player.events('failure')}")
    check(player.events("notify") == ["3"], f"{name}: notified {player.events('notify')}")
    check(stopped["mode"] == "stopped" and stopped["track"] == 2,
          f"{name}: after the server died the device reads {stopped}")
    check(0 <= stopped["frames"] - killed_at["frames"] <= RATE // 4,
          f"{name}: stopped at {stopped['frames']} frames, the server died at "
          f"{killed_at['frames']}")

    server.restart()
    server.start_recording()
    code, _, _ = player.send("play")
    check(code == 0, f"{name}: play after the server came back answered {code}")
    player.wait_clock(RATE, 10)
    player.send("stop")
    gap = player.quit()
    total, runs, samples = heard(server.stop_recording())
    check(player.events("failure") == [LOST], f"{name}: failures {player.events('failure')}")
    check(total >= RATE * 8 // 10, f"{name}: after the server came back, heard {total} frames")
    if runs:
        hz = frequency(samples[runs[0][0]:runs[0][1]])
        check(abs(hz - 500) < 5, f"{name}: after the server came back, heard {hz:.1f} Hz")
    print(f"{name}: lost then back: worst gap {gap}", flush=True)


def case_server_stopped(server, name):
    """A server stopped (SIGSTOP) for 3 s, then continued, is slow, not lost;
    meanwhile the clock runs on at most a little way past the last reading
    of the server's, then holds."""
    player = Player(server.env)
    player.send("play 2")
    playing_from = len(player.lines)
    player.wait_clock(RATE * 3 // 2, 10)
    before = player.last()
    stopping_from = len(player.lines)
    server.freeze()
    frozen_at = time.monotonic()
    time.sleep(3)
    stalled = player.positions(stopping_from)
    server.thaw()
    thawed = player.last()
    # Recorded only from here: a recorder stopped with its server loses
    # what it should have caught meanwhile (PipeWire's, some seconds' worth),
    # and a null sink continued catches up on the time it lost, playing out
    # at once up to a second and a half of what it held.
    server.start_recording(latency_ms=20)
    player.wait_clock(thawed["frames"] + 3 * RATE, 10)
    after = player.last()
    stopping_at = len(player.lines)
    player.send("stop")
    gap = player.quit()
    total, runs, _ = heard(server.stop_recording())
    check(not player.events("failure"), f"{name}: a stopped server was taken for a lost one: "
          f"{player.events('failure')}")
    check(all(p["mode"] == "playing"
              for p in player.positions(playing_from, stopping_at)),
          f"{name}: the play did not go on through the stop")
    check(after["frames"] > thawed["frames"], f"{name}: the clock did not move after SIGCONT")
    check(total >= RATE, f"{name}: heard only {total} frames after SIGCONT")
    # The clock goes on from the server's last reading, which came before
    # the stop, 1.75 s at most (and never past what the server was given,
    # which here comes first): it runs on less than that, then holds.
    run_on = max(p["frames"] for p in stalled) - before["frames"] if stalled else 0
    late = [p["frames"] for p in stalled if p["ms"] >= before["ms"] + 2000]
    moved_late = max(late) - min(late) if late else 0
    check(len(late) >= 10, f"{name}: {len(late)} readings in the last second of the stop")
    # Measured from the reading before the stop: the server's last may have
    # come up to a reading's interval later.
    check(run_on <= RATE * 7 // 4 + RATE // 10,
          f"{name}: the clock ran on {run_on * 1000 // RATE} ms past the stop (at most 1750 "
          f"from the server's last reading)")
    check(moved_late < CD_FRAME,
          f"{name}: the clock moved {moved_late * 1000 // RATE} ms in the last second of the stop")
    print(f"{name}: stopped server: the clock ran on {run_on * 1000 // RATE} ms past the stop, "
          f"then moved {moved_late * 1000 // RATE} ms; heard {total * 1000 // RATE} ms in "
          f"{len(runs)} stretches; worst gap {gap}; stopped {time.monotonic() - frozen_at:.1f} s "
          f"ago", flush=True)


def case_server_frozen(server, name):
    """A server stopped (SIGSTOP) for good is said to be gone within seconds,
    whether it froze during a play or before a play's first answer, and
    plays again once it runs again."""
    player = Player(server.env)
    player.send("play 2")
    player.wait_clock(RATE, 10)
    took = []
    for when in ("during a play", "at Play"):
        failures = len(player.events("failure"))
        server.freeze()
        frozen_at = time.monotonic()
        try:
            if when == "at Play":
                # Connected, its stream gone: the new play's stream is the
                # first thing the frozen server is asked for.
                player.send("play 2")
            wait_for(f"the failure of a server frozen {when}",
                     lambda: len(player.events("failure")) > failures, 15)
            took.append(time.monotonic() - frozen_at)
        finally:
            server.thaw()
        time.sleep(0.2)
        check(player.events("failure")[failures:] == [SILENT],
              f"{name}: frozen {when}, failures {player.events('failure')[failures:]}")
        check(player.last()["mode"] == "stopped", f"{name}: still {player.last()['mode']}")
        check(took[-1] < 10, f"{name}: a server frozen {when} was said gone only after "
              f"{took[-1]:.1f} s")
        frames = player.last()["frames"]
        player.send("play 2")
        player.wait_clock(frames + RATE, 10)
        player.send("stop")
    gap = player.quit()
    print(f"{name}: frozen server: said gone after " + ", ".join(f"{t:.1f} s" for t in took)
          + f", worst gap {gap}", flush=True)


def counting_disc(folder, seconds):
    """A one-track disc whose every frame says where on the track it is:
    the left sample the low 15 bits of its place, the right the rest, plus
    one, so that no frame of it is silence."""
    track = array.array("h")
    for i in range(seconds * RATE):
        track.extend((i & 0x7FFF, (i >> 15) + 1))
    with open(os.path.join(folder, "count.bin"), "wb") as f:
        f.write(track.tobytes())
    sheet = os.path.join(folder, "count.cue")
    with open(sheet, "w") as f:
        f.write('FILE "count.bin" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n')
    return sheet


def counted_runs(raw):
    """The stretches of a counting disc heard, in the order heard, each as
    [first frame of the track, last frame, where the recording has them]."""
    samples = array.array("h")
    samples.frombytes(raw[:len(raw) // 4 * 4])
    runs = []
    for i in range(0, len(samples), 2):
        left, right = samples[i], samples[i + 1]
        if right <= 0 or left < 0:
            continue
        at = ((right - 1) << 15) | left
        if runs and at == runs[-1][1] + 1:
            runs[-1][1] = at
            runs[-1][3] = i // 2
        else:
            runs.append([at, at, i // 2, i // 2])
    # Shorter than a sector: a frame of something else that happened to decode.
    return [r for r in runs if r[1] - r[0] >= CD_FRAME]


def case_resume_after_freeze(server, name):
    """A server stopped for 10 s, then continued: the play it failed goes on,
    at the next Play, from no later than the first frame not heard."""
    with tempfile.TemporaryDirectory() as folder:
        server.start_recording(latency_ms=20)
        player = Player(server.env, disc=counting_disc(folder, 30))
        player.send("play 1")
        player.wait_clock(3 * RATE, 10)
        server.freeze()
        try:
            wait_for("the failure", lambda: player.events("failure"), 15)
            time.sleep(max(0.0, 10 - 5.5))
        finally:
            server.thaw()
        time.sleep(1)
        stopped = player.last()
        player.send("play")
        player.wait_clock(stopped["frames"] + 2 * RATE, 10)
        player.send("stop")
        player.quit()
        runs = counted_runs(server.stop_recording())
    check(player.events("failure") == [SILENT], f"{name}: failures {player.events('failure')}")
    # The second play is what comes after the recording's second of silence
    # between the thaw and the press.
    second = next((k for k in range(1, len(runs)) if runs[k][2] - runs[k - 1][3] > RATE // 2),
                  None)
    if not check(second is not None, f"{name}: expected two plays heard, heard {runs}"):
        return
    heard_to = max(r[1] for r in runs[:second])
    again_from = runs[second][0]
    # PipeWire's recorder, stopped with its server, misses the last few
    # milliseconds that its count says were played (up to some 450 frames).
    slack = CD_FRAME if name == "pipewire" else 0
    check(again_from <= heard_to + 1 + slack,
          f"{name}: heard up to frame {heard_to}, played again from {again_from}: "
          f"{again_from - heard_to - 1} frames never heard")
    print(f"{name}: resume after a freeze: stopped at {stopped['frames']} frames, heard up to "
          f"{heard_to}, played again from {again_from} ({heard_to + 1 - again_from} frames heard "
          f"twice)", flush=True)


def case_no_server():
    """No server at all: Play says why at once and the device stays put."""
    env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/tramelo", PULSE_CLIENTCONFIG="/dev/null")
    player = Player(env)
    started = time.monotonic()
    code, _, _ = player.send("play 2")
    wait_for("the failure", lambda: player.events("failure"), 5)
    took = time.monotonic() - started
    time.sleep(0.2)
    end = player.last()
    gap = player.quit()
    check(code == 0, f"without a server play answered {code}")
    check(player.events("failure") == [NO_SERVER], f"failures {player.events('failure')}")
    check(player.events("notify") == ["3"], f"notified {player.events('notify')}")
    check(end["mode"] == "stopped" and end["track"] == 2 and end["frames"] == 0,
          f"without a server the device reads {end}")
    print(f"no server: said so after {took * 1000:.0f} ms, worst gap {gap}", flush=True)


def case_clock_over_a_minute():
    """The clock against the samples heard, after a few seconds and after a
    minute: exact to a sector both times, so it does not drift."""
    with PulseServer() as server:
        server.start_recording(latency_ms=5)
        player = Player(server.env)
        player.send("play 2")
        offsets = []
        played = 0
        for target in (5, 60):
            player.wait_clock(target * RATE, target + 10)
            player.send("pause")
            time.sleep(0.3)
            played = player.last()["frames"]
            raw = server.stop_recording()
            total, runs, _ = heard(raw)
            offsets.append(total - played)
            if target == 5:
                server.start_recording(latency_ms=5)
                # The recorder starts again from nothing: what it hears next
                # counts on from what was heard so far.
                base = total
                player.send("resume")
            else:
                offsets[-1] += base
        player.quit()
        for target, offset in zip((5, 60), offsets):
            check(abs(offset) <= CD_FRAME,
                  f"after {target} s the clock is {-offset:+d} frames from the sound heard")
        print(f"clock against the sound: {offsets[0]:+d} frames after 5 s, {offsets[1]:+d} "
              f"after 60 s", flush=True)


class RealAudio(unittest.TestCase):
    def setUp(self):
        global current
        current = self

    def tearDown(self):
        ReportingProcess.end_all()

    def run_case(self, case, *args):
        # A wait that ran out ends the case, also under the race detector,
        # whose report ends the program that was to answer.
        try:
            case(*args)
        except TestFailure as e:
            self.fail(str(e))


def add_case(case, on_server):
    def test(self):
        if on_server:
            with SERVERS["pulseaudio" if RACE or TIMING else WHAT]() as server:
                self.run_case(case, server, WHAT)
        else:
            self.run_case(case)
    setattr(RealAudio, "test_" + case.__name__.removeprefix("case_"), test)


if WHAT == "clock":
    add_case(case_clock_over_a_minute, False)
elif TIMING:
    # The commands under the output's lock, a play to its end, and the
    # read-ahead growing behind a stalled drive.
    for case in (case_play_pause_stop, case_short_disc, case_drive_stall):
        add_case(case, True)
else:
    add_case(case_no_server, False)
    for case in (case_play_pause_stop, case_long_pause, case_pause_at_once, case_short_disc,
                 case_drive_stall, case_server_stopped, case_server_frozen,
                 case_server_lost_then_back):
        add_case(case, True)
    # Sample for sample: PulseAudio's null sink hands its monitor the samples
    # as played; PipeWire's converts them on the way.
    if WHAT == "pulseaudio":
        add_case(case_deemphasis, True)
    add_case(case_resume_after_freeze, True)

if __name__ == "__main__":
    unittest.main(verbosity=2)
