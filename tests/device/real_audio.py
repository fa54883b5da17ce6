# SPDX-License-Identifier: GPL-3.0-or-later
"""The real playback path: a private PulseAudio server with a null sink,
the device's QtAudioOutput playing into it, parec recording the monitor."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from sessions import PulseServer, TestFailure, frequency, left_channel, sounding_span  # noqa: E402

PLAYCHECK, DISC = sys.argv[1], sys.argv[2]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def playcheck(env, track, seconds, timeout=20):
    return subprocess.run([PLAYCHECK, DISC, str(track), str(seconds)], env=env,
                          capture_output=True, text=True, timeout=timeout)


with PulseServer() as pulse:
    # Two seconds of track 2 (a 500 Hz tone) through the real output.
    pulse.start_recording()
    run = playcheck(pulse.env, 2, 2.0)
    raw = pulse.stop_recording()
    check(run.returncode == 0, f"playcheck exited with {run.returncode}: {run.stderr}")
    check("play 0" in run.stdout, f"play was refused: {run.stdout[:200]}")
    samples = left_channel(raw)
    span = sounding_span(samples)
    check(span is not None, "nothing was heard on the sink")
    if span:
        heard = samples[span[0]:span[1]]
        seconds = len(heard) / 44100
        check(1.8 <= seconds <= 2.3, f"heard {seconds:.2f} s of sound, expected about 2 s")
        hz = frequency(heard)
        check(abs(hz - 500) < 5, f"heard {hz:.1f} Hz, expected track 2's 500 Hz")
    positions = [line.split() for line in run.stdout.splitlines() if line.startswith("position")]
    check(positions and all(p[1] == "2" for p in positions), "position left track 2")

    # Qt's PulseAudio code must not turn a normal exit into a crash.
    codes = [playcheck(pulse.env, 1, 0.2).returncode for _ in range(20)]
    check(codes == [0] * 20, f"exit codes of twenty short plays: {codes}")

# The server dies mid-play: playback stops where it was, the program ends normally.
with PulseServer() as pulse:
    proc = subprocess.Popen([PLAYCHECK, DISC, "2", "20"], env=pulse.env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    time.sleep(2.5)
    pulse.process.kill()
    try:
        out, _ = proc.communicate(timeout=15)
        last = [line.split() for line in out.splitlines() if line.startswith("position")][-1]
        check(proc.returncode == 0, f"after the server died: exit {proc.returncode}")
        check(last[5] == "stopped" and int(last[2]) > 1877,
              f"after the server died the device reads {last}, expected stopped inside track 2")
    except subprocess.TimeoutExpired:
        proc.kill()
        check(False, "playcheck hung after the audio server died")

# No audio server: play is refused quickly and nothing hangs.
env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/tramelo", PULSE_CLIENTCONFIG="/dev/null")
started = time.monotonic()
try:
    run = playcheck(env, 2, 0.5, timeout=15)
    check(run.returncode == 3 and "play 5" in run.stdout,
          f"without a server: exit {run.returncode}, output {run.stdout[:100]!r}")
except subprocess.TimeoutExpired:
    check(False, "playcheck hung without an audio server")
print(f"without a server: {time.monotonic() - started:.2f} s")

if failures:
    sys.exit(1)
print("real audio: all checks passed")
