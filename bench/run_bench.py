# SPDX-License-Identifier: GPL-3.0-or-later
"""The figures of `make bench`, one line each, with the reference and the
target where there is one. A missed target is marked, never fatal: the
bench informs, the tests decide. A figure that cannot be measured at all
fails the bench. docs/PERFORMANCE.md says what each figure
measures and how.

Run by the bench target; by hand:
    /usr/bin/python3 bench/run_bench.py --bin build/bin --bench-bin build/bench/bin \
        --discs build/discs --bench-dir build/bench [--only cpu,memory,...] \
        [--drive-rows 'floor,image,image titles']
"""

import argparse
import array
import contextlib
import filecmp
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "lookup"))
from mbserver import Server as TitlesServer  # noqa: E402
from sessions import DBusSession, PulseServer, XServer  # noqa: E402

SECTIONS = ("cpu", "drive", "memory", "readings", "extraction", "startup", "gui")
BARE_TITLE = "Fenêtre nue"


class BenchError(Exception):
    pass


def line(what, text, ok=None):
    mark = "" if ok is None else ("  [ok]" if ok else "  [MISSED]")
    print(f"{what}: {text}{mark}", flush=True)


def skipped(what, why):
    print(f"{what}: not measured ({why})", flush=True)


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    result = subprocess.run(cmd, **kw)
    if result.returncode != 0:
        raise BenchError(f"{' '.join(map(str, cmd))} exited with {result.returncode}: "
                         f"{(result.stderr or '').strip()[-300:]}")
    return result.stdout


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


# --- 1. CPU per minute of audio played in real time -------------------------

def process_cpu_seconds(pid):
    """CPU time of the whole process, every thread included. The per-thread
    schedstat counters are exact to the nanosecond; a thread that ended
    between two readings would take its time with it, so the caller only
    trusts them when the thread set has not changed, and otherwise falls
    back to /proc/PID/stat (clock ticks, threads that ended included)."""
    tids = sorted(os.listdir(f"/proc/{pid}/task"))
    exact = 0
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                exact += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return tids, exact / 1e9, ticks


def sounding_fraction(raw, start_s, end_s, threshold=200):
    """Share of the 100 ms blocks between start_s and end_s of the recording
    that carry a tone: proof the player was heard through the sink."""
    samples = array.array("h")
    samples.frombytes(raw[: len(raw) // 4 * 4])
    left = samples[0::2]
    block = 4410
    first, last = int(start_s * 44100) // block, int(end_s * 44100) // block
    blocks = [left[i * block:(i + 1) * block] for i in range(first, last)]
    blocks = [b for b in blocks if len(b) == block]
    if not blocks:
        return 0.0
    return sum(1 for b in blocks if max(abs(v) for v in b) > threshold) / len(blocks)


def recording_has_sound(pulse, since_bytes):
    try:
        with open(pulse.record_path, "rb") as f:
            f.seek(since_bytes)
            data = f.read()
    except FileNotFoundError:
        return False
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    return any(abs(v) > 200 for v in samples)


def voluntary_switches(pid):
    """Voluntary context switches of each thread, by thread id, with its
    name: how often the process went to sleep, which is how often something
    had to wake it."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for text in f:
                    if text.startswith("voluntary_ctxt_switches:"):
                        counts[tid] = (comm, int(text.split()[1]))
        except FileNotFoundError:
            pass
    return counts


def switches_between(before, after):
    """Switches over the window of the threads alive at its end (a thread
    born inside it counts from zero), and the names of the threads that
    ended inside it, whose last switches are lost with them."""
    total = sum(n - before.get(tid, (comm, 0))[1] for tid, (comm, n) in after.items())
    ended = sorted(comm for tid, (comm, _) in before.items() if tid not in after)
    return total, ended


# A recorder that asks for a second of latency: it neither wakes the sink
# faster than the player under test asks nor wakes often itself.
RECORDER_LATENCY_MS = 1000


def measure_processes(processes):
    """A reading of the CPU time and the voluntary switches of each process."""
    return [(process_cpu_seconds(p.pid), voluntary_switches(p.pid)) for p in processes]


def play_and_measure(name, cmd, env, pulse, warmup, window, start=None, companions=()):
    """Starts a player, waits until the sink hears it, then measures its CPU
    time and wake-ups over `window` seconds. `start`, if given, is called
    with the process to make it play (a click on its window). `companions`,
    (command, environment) pairs started first, make one player with it:
    their CPU time and wake-ups are added to its own."""
    pulse.start_recording(latency_ms=RECORDER_LATENCY_MS)
    started_recording = time.monotonic()
    processes = []
    try:
        for companion_cmd, companion_env in list(companions) + [(cmd, env)]:
            processes.append(subprocess.Popen(
                companion_cmd, env=companion_env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True))
        if start:
            start(processes[-1])
        deadline = time.monotonic() + 20
        while not recording_has_sound(pulse, 0):
            for process in processes:
                if process.poll() is not None:
                    raise BenchError(f"{name}: {process.args[0]} exited with "
                                     f"{process.returncode} before playing")
            if time.monotonic() > deadline:
                raise BenchError(f"{name} produced no sound on the sink within 20 s")
            time.sleep(0.05)
        time.sleep(warmup)
        before = measure_processes(processes)
        t0 = time.monotonic()
        time.sleep(window)
        after = measure_processes(processes)
        t1 = time.monotonic()
        for process in processes:
            if process.poll() is not None:
                raise BenchError(f"{name}: {process.args[0]} exited with "
                                 f"{process.returncode} while measured")
    finally:
        for process in processes:
            kill_group(process)
    raw = pulse.stop_recording()
    heard = sounding_fraction(raw, t0 - started_recording, t1 - started_recording)
    if heard < 0.95:
        raise BenchError(f"{name}: only {heard:.0%} of the measured window was heard on the sink")
    cpu, switches, ended = 0.0, 0, []
    for ((tids0, exact0, ticks0), switches0), ((tids1, exact1, ticks1), switches1) in zip(
            before, after):
        # A thread that ended inside the window takes its time with it: the
        # process's tick counter, which keeps it, stands in then.
        cpu += exact1 - exact0 if tids0 == tids1 else ticks1 - ticks0
        n, gone = switches_between(switches0, switches1)
        switches += n
        ended += gone
    return cpu / ((t1 - t0) / 60), switches / (t1 - t0), ended


def click_window(env, title, points):
    """Clicks at window-relative points of the window called `title`, as a
    user would, through the X server."""
    def find():
        out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env=env,
                             capture_output=True, text=True).stdout.split()
        return out[0] if out else None
    deadline = time.monotonic() + 20
    window = find()
    while not window:
        if time.monotonic() > deadline:
            raise BenchError(f"the window {title!r} did not show within 20 s")
        time.sleep(0.1)
        window = find()
    time.sleep(0.5)  # mapped is not yet painted and taking input
    for x, y in points:
        run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], env=env)
        time.sleep(0.3)


def audacious_env(base, home, cue):
    config = os.path.join(home, ".config", "audacious")
    os.makedirs(config)
    with open(os.path.join(config, "config"), "w") as f:
        # The cdaudio plugin opens whatever libcdio reads, a cue image
        # included; no network lookups for the disc's titles. Nothing else
        # is set: its default output is PulseAudio.
        f.write(f"[CDDA]\ndevice={cue}\nuse_cddb=FALSE\nuse_cdtext=FALSE\n")
    env = dict(base)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
    env["XDG_CACHE_HOME"] = os.path.join(home, ".cache")
    env.pop("DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


# Where a user clicks on the player window: Load, then the player's Play.
LOAD_AT, PLAY_AT = (88, 20), (22, 74)


@contextlib.contextmanager
def desktop(home):
    """A private sound server with no other stream (each player's own buffer
    request decides how often the server, and so the player, wakes), X
    server and session bus; yields the server and the environment that
    reaches all three, with `home` as HOME."""
    with PulseServer(keepalive=False) as pulse, XServer() as x, \
            DBusSession(dict(x.env, **{k: v for k, v in pulse.env.items()
                                        if k.startswith("PULSE_")})) as bus:
        env = bus.env
        env["HOME"] = home
        # No accessibility bridge: nobody asked for a screen reader.
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        env["QT_ACCESSIBILITY"] = "0"
        yield pulse, env


def bench_cpu(args):
    cue = os.path.join(args.bench_dir, "long70.cue")
    warmup, window = 3.0, 30.0
    home = tempfile.mkdtemp(prefix="tramelo-cpu-home-")
    try:
        with desktop(home) as (pulse, env):
            ours = play_and_measure(
                "tramelo-image", [os.path.join(args.bin, "tramelo-image"), cue], env, pulse,
                warmup, window, start=lambda _: click_window(env, args.title, [LOAD_AT, PLAY_AT]))
            headless = play_and_measure(
                "tramelo-bench-realtime",
                [os.path.join(args.bench_bin, "tramelo-bench-realtime"), cue, "1",
                 str(warmup + window + 10)], pulse.env, pulse, warmup, window)
            aud_home = os.path.join(home, "audacious")
            theirs = play_and_measure(
                "audacious", ["audacious", "-H", "cdda://?1"],
                audacious_env(pulse.env, aud_home, cue), pulse, warmup, window)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    ratio = ours[0] / theirs[0]
    for who, figures in (("tramelo-image", ours), ("audacious", theirs)):
        if figures[2]:
            print(f"  ({who}: threads that ended inside the window, idle until then: "
                  f"{', '.join(figures[2])})")
    line("cpu per audio minute (real time, PulseAudio null sink, no other stream)",
         f"tramelo-image {ours[0]:.3f} s, audacious -H {theirs[0]:.3f} s, ratio {ratio:.2f} "
         f"(target <= 0.25); headless device alone {headless[0]:.3f} s", ratio <= 0.25)
    line("wake-ups while playing (voluntary context switches, all threads)",
         f"tramelo-image {ours[1]:.1f}/s, audacious -H {theirs[1]:.1f}/s "
         f"(target <= 10/s); headless device alone {headless[1]:.1f}/s", ours[1] <= 10)


# --- 2. Playing a drive, against the floor and audacious -------------------

# What showing the time of a play costs at the least: pacat playing the
# disc's samples with a long latency, and a window that rewrites one line of
# text each second. pacat wakes least at 2 s: at 4 s, the player's own
# buffer, it woke 4.6 times a second against 4.2 with the same CPU time, so
# 2 s is the lower floor.
FLOOR_LATENCY_MS = 2000
CLOCK_TITLE = "Fenêtre horloge"
JITTER = ["--jitter", "40", "--seed", "1"]
# Before paranoia was left to the drives that need it, the player on the
# simulated drive cost 3.83 times what audacious -H costs on the same drive,
# tone disc (0.808 s a minute against 0.211): the figure with jitter is
# held to half of that, against audacious measured in the same run.
DRIVE_TONE_BEFORE = 3.83


# The image row again, with the lookup finding the disc's titles and cover
# (an answer made here for the tone disc's id, served on 127.0.0.1) where
# the image row's lookup finds nothing (the discard port).
TITLES_ROW = "image titles"


def titles_answer(args, folder, cue):
    """Writes into `folder` an answer naming each track of the disc `cue`,
    with a front cover, as the web service would send it; returns the
    disc's id."""
    said = run([os.path.join(args.bin, "tramelo-probe"), cue])
    m = re.search(r"musicbrainz id: (\S+)", said)
    if not m:
        raise BenchError(f"the probe printed no disc id for {cue}")
    disc_id = m.group(1)
    with open(cue) as f:
        tracks = sum(1 for text in f if text.split()[:1] == ["TRACK"] and "AUDIO" in text)
    credit = [{"name": "Banc d'essai", "joinphrase": "",
               "artist": {"id": "00000000-0000-4000-8000-000000000001",
                          "name": "Banc d'essai"}}]
    answer = {"id": disc_id, "releases": [{
        "id": "00000000-0000-4000-8000-000000000002", "title": "Tonalité",
        "status": "Official", "date": "2026", "barcode": "", "artist-credit": credit,
        "cover-art-archive": {"artwork": True, "count": 1, "front": True, "back": False},
        "media": [{"position": 1, "track-count": tracks, "format": "CD",
                   "discs": [{"id": disc_id}],
                   "tracks": [{"number": str(n), "position": n, "title": f"Tonalité {n}",
                               "artist-credit": credit,
                               "recording": {"title": f"Tonalité {n}", "isrcs": []}}
                              for n in range(1, tracks + 1)]}]}]}
    with open(os.path.join(folder, disc_id + ".json"), "w") as f:
        json.dump(answer, f, ensure_ascii=False)
    return disc_id


def drive_rows(args, env, pulse, home, titles_url=None):
    """The players of the drive section: name, command, environment, how it
    is started, its companions."""
    fakedrive = os.path.join(args.bin, "tramelo-fakedrive")
    tone, noise = (os.path.join(args.bench_dir, d + ".cue") for d in ("tone75", "noise75"))

    def clicked(_):
        click_window(env, args.title, [LOAD_AT, PLAY_AT])

    rows = [("floor", [os.path.join(args.bench_bin, "tramelo-bench-barewindow"), "--clock"],
             env, None, [(["pacat", "--raw", f"--latency-msec={FLOOR_LATENCY_MS}",
                           os.path.join(args.bench_dir, "tone75.bin")], pulse.env)]),
            ("image", [os.path.join(args.bin, "tramelo-image"), tone], env, clicked, [])]
    if titles_url:
        rows.append((TITLES_ROW, [os.path.join(args.bin, "tramelo-image"), tone],
                     dict(env, TRAMELO_MUSICBRAINZ_URL=titles_url, TRAMELO_COVERART_URL=titles_url,
                          XDG_CACHE_HOME=os.path.join(home, "titles-cache")), clicked, []))
    for disc_name, disc in (("tone", tone), ("noise", noise)):
        for suffix, options in (("", []), (" jitter", JITTER)):
            rows.append((f"drive {disc_name}{suffix}",
                         [fakedrive, *options, disc, "--", os.path.join(args.bin, "tramelo")],
                         env, clicked, []))
            aud_home = os.path.join(home, f"audacious-{disc_name}{suffix.strip()}")
            rows.append((f"audacious {disc_name}{suffix}",
                         [fakedrive, *options, disc, "--", "audacious", "-H", "cdda://?1"],
                         audacious_env(pulse.env, aud_home, "/dev/cdrom"), None, []))
    return rows


def drive_rip_exact(args, disc_name, options):
    """Whether the probe's rip of the disc's one track through the simulated
    drive is the disc's own samples, byte for byte, and what the probe said."""
    disc = os.path.join(args.bench_dir, disc_name + ".cue")
    with tempfile.TemporaryDirectory(prefix="tramelo-rip-") as scratch:
        wav = os.path.join(scratch, "rip.wav")
        said = run([os.path.join(args.bin, "tramelo-fakedrive"), *options, disc, "--",
                    os.path.join(args.bin, "tramelo-probe"), "--wav", "1", wav])
        with open(wav, "rb") as f:
            f.seek(44)
            ripped = f.read()
    with open(os.path.join(args.bench_dir, disc_name + ".bin"), "rb") as f:
        return ripped == f.read(), said.strip()


def bench_drive(args):
    if not shutil.which("audacious") or not shutil.which("pacat"):
        raise BenchError("audacious or pacat is not installed (tools/install-deps.sh bench)")
    # A window clicked is measured once its list's cursor holds still (ten
    # seconds after the click on Play), as it is for most of a play: the
    # rows without a window from the sound's start.
    warmup, clicked_warmup, window, rounds = 3.0, 11.0, 20.0, args.rounds
    home = tempfile.mkdtemp(prefix="tramelo-drive-home-")
    figures = {}
    try:
        answers = os.path.join(home, "answers")
        os.makedirs(answers)
        disc_id = titles_answer(args, answers, os.path.join(args.bench_dir, "tone75.cue"))
        with desktop(home) as (pulse, env), TitlesServer(answers=answers) as server:
            rows = drive_rows(args, env, pulse, home, server.url)
            if args.drive_rows:
                wanted = args.drive_rows.split(",")
                unknown = set(wanted) - {row[0] for row in rows}
                if unknown:
                    raise BenchError("no such rows in the drive section: "
                                     + ", ".join(sorted(unknown)))
                rows = [row for row in rows if row[0] in wanted]
            # Rounds in turning order, as the start-up section runs them.
            for i in range(rounds):
                turn = i * len(rows) // rounds
                for name, cmd, row_env, start, companions in rows[turn:] + rows[:turn]:
                    if name.startswith("audacious"):
                        shutil.rmtree(row_env["HOME"], ignore_errors=True)
                        audacious_env(pulse.env, row_env["HOME"], "/dev/cdrom")
                    if name == TITLES_ROW:
                        # Each round looks the disc up on the network, not in
                        # the cache: the manager and its connection then live
                        # on through the play.
                        shutil.rmtree(row_env["XDG_CACHE_HOME"], ignore_errors=True)
                        asked = len(server.seen())
                    figures.setdefault(name, []).append(play_and_measure(
                        name, cmd, row_env, pulse, clicked_warmup if start else warmup, window,
                        start=start,
                        companions=companions))
                    if name == TITLES_ROW:
                        paths = [r["path"] for r in server.seen()[asked:]]
                        if not any(disc_id in p for p in paths) or \
                                not any(p.startswith("/release/") for p in paths):
                            raise BenchError(f"{name}: the lookup did not fetch the titles and "
                                             f"the cover (requests: {paths})")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    cpu = {n: statistics.median(r[0] for r in runs) for n, runs in figures.items()}
    wake = {n: statistics.median(r[1] for r in runs) for n, runs in figures.items()}
    if "floor" in cpu:
        line(f"floor (pacat --latency-msec={FLOOR_LATENCY_MS} and a window rewriting one line "
             f"each second; medians of {rounds} alternating rounds, as all below)",
             f"{cpu['floor']:.3f} s of CPU per audio minute, {wake['floor']:.1f} wake-ups/s")
    if "floor" in cpu and "image" in cpu:
        image_ratio = cpu["image"] / cpu["floor"]
        line("tramelo-image, window focused, tone disc (lookup finding nothing)",
             f"{cpu['image']:.3f} s/min, {image_ratio:.2f} of the floor (target <= 1.3); "
             f"{wake['image']:.1f} wake-ups/s (target <= 6)",
             image_ratio <= 1.3 and wake["image"] <= 6)
    if "image" in cpu and TITLES_ROW in cpu:
        # The same play once the lookup has found titles and a cover: the
        # titles cost nothing while playing. A tenth of the CPU and half a
        # wake-up a second are what two plays of the same row differ by on
        # a shared machine.
        ratio = cpu[TITLES_ROW] / cpu["image"]
        more = wake[TITLES_ROW] - wake["image"]
        line("tramelo-image, titles and cover found by the lookup (served on 127.0.0.1)",
             f"{cpu[TITLES_ROW]:.3f} s/min, {ratio:.2f} of the image without titles "
             f"(target <= 1.1); {wake[TITLES_ROW]:.1f} wake-ups/s, {more:+.1f} against it "
             f"(target <= +0.5)", ratio <= 1.1 and more <= 0.5)
    for disc_name in ("tone", "noise"):
        name, aud = f"drive {disc_name}", f"audacious {disc_name}"
        if not {name, aud, "image"} <= set(cpu):
            continue
        ratio = cpu[name] / cpu["image"]
        line(f"tramelo on the simulated drive, {disc_name} disc",
             f"{cpu[name]:.3f} s/min, {ratio:.2f} of the image (target <= 1.3), audacious -H "
             f"{cpu[aud]:.3f} s/min (target below); {wake[name]:.1f} wake-ups/s, "
             f"audacious -H {wake[aud]:.1f}/s", ratio <= 1.3 and cpu[name] < cpu[aud])
    for disc_name in ("tone", "noise"):
        name, aud = f"drive {disc_name} jitter", f"audacious {disc_name} jitter"
        if not {name, aud, f"audacious {disc_name}"} <= set(cpu):
            continue
        exact, said = drive_rip_exact(args, disc_name + "75", JITTER)
        ratio = cpu[name] / cpu[f"audacious {disc_name}"]
        target = ""
        ok = exact
        if disc_name == "tone":
            target = f" (target <= {DRIVE_TONE_BEFORE / 2:.2f}, half of before)"
            ok = exact and ratio <= DRIVE_TONE_BEFORE / 2
        line(f"tramelo on the simulated drive with {' '.join(JITTER[:2])}, {disc_name} disc",
             f"{cpu[name]:.3f} s/min, {ratio:.2f} of audacious -H on the drive without "
             f"jitter{target}, audacious -H with it {cpu[aud]:.3f} s/min; "
             f"{wake[name]:.1f} wake-ups/s; the probe's rip "
             f"{'bit-exact' if exact else 'NOT BIT-EXACT'} ({said})", ok)


# --- 3. Peak memory, 70-minute disc against 1-minute disc -------------------

def peak_rss_kb(cmd):
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(cmd, stdout=out, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise BenchError(f"{' '.join(cmd)} exited with {process.returncode}")
        out.seek(0)
        text = out.read().decode()
    return usage.ru_maxrss, text


def bench_memory(args):
    engine = os.path.join(args.bench_bin, "tramelo-bench-engine")
    peaks = {}
    for disc, minutes in (("long70", 70), ("min1", 1)):
        cue = os.path.join(args.bench_dir, disc + ".cue")
        runs = []
        for _ in range(3):
            kb, text = peak_rss_kb([engine, "play", cue])
            frames = int(re.search(r"frames (\d+)", text).group(1))
            if abs(frames / 44100 - minutes * 60) > 1:
                raise BenchError(f"{disc}: played {frames / 44100:.1f} s instead of {minutes} min")
            runs.append(kb)
        peaks[disc] = max(runs)
    diff_mb = (peaks["long70"] - peaks["min1"]) / 1024
    line("peak memory playing a whole disc (capture output, as fast as possible)",
         f"70 min {peaks['long70'] / 1024:.1f} MB, 1 min {peaks['min1'] / 1024:.1f} MB, "
         f"difference {diff_mb:+.2f} MB (target within 2 MB)", abs(diff_mb) <= 2)


# --- 4. A round of the four status readings --------------------------------

def strace_calls_between_markers(trace_path):
    """System calls started by any thread between the two marker writes."""
    inside = False
    calls = []
    with open(trace_path) as f:
        for text in f:
            if "bench: rounds begin" in text:
                inside = True
                continue
            if "bench: rounds end" in text:
                break
            if not inside:
                continue
            body = text.split(None, 1)[1] if text[:1].isdigit() else text
            if body.startswith(("<...", "+++", "---")):
                continue  # a call begun before the loop, an exit or a signal
            calls.append(body.split("(", 1)[0])
    return calls


def strace_total_calls(summary_path):
    with open(summary_path) as f:
        for text in f:
            # % time, seconds, usecs/call, calls, errors, "total"
            if text.strip().endswith("total"):
                return int(text.split()[3])
    return 0


def bench_readings(args):
    engine = os.path.join(args.bench_bin, "tramelo-bench-engine")
    cue = os.path.join(args.bench_dir, "min1.cue")
    rounds = 2_000_000
    costs = {}
    for state in ("stopped", "playing"):
        samples = []
        for _ in range(3):
            text = run([engine, "readings", cue, str(rounds), state])
            samples.append(float(re.search(r"ns_per_round ([\d.]+)", text).group(1)))
        costs[state] = min(samples)

    syscalls = {}
    totals = {}
    with tempfile.TemporaryDirectory(prefix="tramelo-strace-") as scratch:
        for state in ("stopped", "playing"):
            trace = os.path.join(scratch, f"trace-{state}")
            run(["strace", "-f", "-qq", "-o", trace, engine, "readings", cue, "100000", state])
            syscalls[state] = strace_calls_between_markers(trace)
        for n in (0, 100000):
            summary = os.path.join(scratch, f"summary-{n}")
            run(["strace", "-f", "-c", "-o", summary, engine, "readings", cue, str(n), "playing"])
            totals[n] = strace_total_calls(summary)
    worst = max(costs.values())
    calls = sum(len(v) for v in syscalls.values())
    detail = "" if calls == 0 else " [" + ", ".join(
        sorted(set(c for v in syscalls.values() for c in v))) + "]"
    line("status readings round (length, position, trackLength, trackCount)",
         f"{costs['stopped']:.0f} ns stopped, {costs['playing']:.0f} ns playing; "
         f"system calls inside 100000 rounds: {calls}{detail} "
         f"(strace -c whole run: {totals[100000]} calls with 100000 rounds, {totals[0]} with 0) "
         f"(target < 2000 ns, 0 calls)", worst < 2000 and calls == 0)


# --- 5. Extraction speed against cd-paranoia --------------------------------

def wav_seconds(path):
    return (os.path.getsize(path) - 44) / (44100 * 4)


def bench_extraction(args):
    cue = os.path.join(args.bench_dir, "long70.cue")
    probe = os.path.join(args.bin, "tramelo-probe")
    # Reading from the page cache for both: the figure is the engine, not the disk.
    with open(os.path.join(args.bench_dir, "long70.bin"), "rb") as f:
        while f.read(1 << 24):
            pass
    scratch_root = "/dev/shm" if os.path.isdir("/dev/shm") else args.bench_dir
    scratch = tempfile.mkdtemp(prefix="tramelo-extract-", dir=scratch_root)
    try:
        ours_wav = os.path.join(scratch, "tramelo.wav")
        ref_wav = os.path.join(scratch, "cd-paranoia.wav")
        ours, ref = [], []
        for _ in range(3):
            t = time.monotonic()
            run([probe, cue, "--wav", "1", ours_wav])
            ours.append(time.monotonic() - t)
            t = time.monotonic()
            run(["cd-paranoia", "-q", "-Z", "-d", cue, "1", ref_wav], cwd=scratch)
            ref.append(time.monotonic() - t)
        audio = wav_seconds(ours_wav)
        if abs(wav_seconds(ref_wav) - audio) > 0.01:
            raise BenchError(f"extractions differ in length: {audio:.2f} s against "
                             f"{wav_seconds(ref_wav):.2f} s")
        same = filecmp.cmp(ours_wav, ref_wav, shallow=False)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    ours_speed, ref_speed = audio / min(ours), audio / min(ref)
    ratio = ours_speed / ref_speed
    line(f"extraction speed ({audio / 60:.0f}-minute track to WAV)",
         f"tramelo {ours_speed:.0f}x real time, cd-paranoia -Z {ref_speed:.0f}x, "
         f"ratio {ratio:.2f}{'' if same else ', WAV FILES DIFFER'} (target >= 0.8)",
         ratio >= 0.8 and same)


# --- 6. GUI start-up and idle memory ----------------------------------------

TEXT_TITLE = "Fenêtre texte"
AUDACIOUS_TITLE = "Audacious"


def watch_runs(watch, programs, env, runs, idle_ms=1000):
    """Start-up and idle memory of each program, runs in turn: the programs
    alternate, so that drift in the machine's load hits all alike, and each
    round starts one further along the list, so that none always follows the
    same one. The first round warms the caches and is left out. Returns, by
    name, one row per round of (ms to the map, peak RSS kB, anonymous RSS kB,
    CPU ms at the map)."""
    results = {name: [] for name, _, _, _ in programs}
    for i in range(runs + 1):
        turn = i % len(programs)
        for name, title, cmd, program_env in programs[turn:] + programs[:turn]:
            text = run([watch, title, str(idle_ms)] + cmd, env=program_env or env)
            m = re.search(r"mapped_ms ([\d.]+) hwm_kb (\d+) rss_kb \d+ anon_kb (\d+) "
                          r"cpu_ms ([\d.]+)", text)
            if not m:
                raise BenchError(f"{name}: the watcher printed {text.strip()!r}")
            if i:
                results[name].append(tuple(float(g) for g in m.groups()))
    return results


def medians(rows):
    return tuple(statistics.median(r[k] for r in rows) for k in range(len(rows[0])))


def round_ratios(rows, reference, k):
    """Each round's figure over the reference's in the same round: the two ran
    a few seconds apart, so a slow spell of the machine weighs on both alike."""
    return [a[k] / b[k] for a, b in zip(rows, reference)]


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def bench_startup(args):
    watch = os.path.join(args.bench_bin, "tramelo-bench-mapwatch")
    if not os.path.exists(watch):
        raise BenchError("the start-up watcher was not built: libxcb's headers were missing")
    if not shutil.which("audacious"):
        raise BenchError("audacious is not installed (tools/install-deps.sh audacious)")
    image = os.path.join(args.bin, "tramelo-image")
    reference = os.path.join(args.bench_bin, "tramelo-bench-barewindow")
    # On this kind of machine one run's time to the map can vary by half
    # when the host is busy. Forty rounds keep one slow spell from deciding
    # the figure; from one whole run to the next it still moves by about a
    # tenth (docs/PERFORMANCE.md).
    runs = 40
    home = tempfile.mkdtemp(prefix="tramelo-gui-home-")
    try:
        # A session bus of our own, as a desktop has one. Without any, Qt's
        # start-up has libdbus autolaunch a bus through the X server, which
        # costs every program some 100 ms that no user pays. Audacious
        # connects to the sound server as it starts (the player only at its
        # first Play): it gets one, or it would go on to ALSA's failures.
        with PulseServer(keepalive=False) as pulse, XServer() as x, DBusSession(x.env) as bus:
            env = bus.env
            env.pop("PULSE_SERVER", None)
            env["HOME"] = home
            programs = [
                ("sample", args.title, [image, os.path.join(args.discs, "sample.cue")], None),
                ("many99", args.title, [image, os.path.join(args.discs, "many99.cue")], None),
                ("text", TEXT_TITLE, [reference, "--text"], None),
                ("bare", BARE_TITLE, [reference], None),
            ]
            figures = watch_runs(watch, programs, env, runs)
            aud_env = dict(env, **{k: v for k, v in pulse.env.items() if k.startswith("PULSE_")})
            aud_home = os.path.join(home, "audacious")
            os.makedirs(aud_home)
            aud_env.update(HOME=aud_home, XDG_CONFIG_HOME=os.path.join(aud_home, ".config"),
                           XDG_DATA_HOME=os.path.join(aud_home, ".local", "share"),
                           XDG_CACHE_HOME=os.path.join(aud_home, ".cache"))
            audacious = medians(watch_runs(
                watch, [("audacious", AUDACIOUS_TITLE, ["audacious"], aud_env)], env, 5)["audacious"])
    finally:
        shutil.rmtree(home, ignore_errors=True)
    sample, many, text, bare = (medians(figures[n]) for n in ("sample", "many99", "text", "bare"))
    # The verdict is on the median of the rounds' own ratios, for the slower
    # of the two discs; the medians in ms are printed beside it.
    by_disc = {n: round_ratios(figures[n], figures["text"], 0) for n in ("sample", "many99")}
    slower = max(by_disc, key=lambda n: statistics.median(by_disc[n]))
    ratio = statistics.median(by_disc[slower])
    low, high = quartiles(by_disc[slower])
    bare_ratio = statistics.median(round_ratios(figures[slower], figures["bare"], 0))
    line(f"gui start-up to window mapped (Xvfb, {runs} alternating rounds)",
         f"tramelo-image {sample[0]:.1f} ms (99 tracks {many[0]:.1f} ms), text window "
         f"{text[0]:.1f} ms, empty window {bare[0]:.1f} ms (medians); ratio in a round "
         f"{ratio:.2f} of the text window (quartiles {low:.2f} to {high:.2f}), "
         f"{bare_ratio:.2f} of the empty one (target <= 1.15 of the text window)",
         ratio <= 1.15)
    cpu_ratio = statistics.median(round_ratios(figures[slower], figures["text"], 3))
    line("gui start-up, CPU time of the process up to the map (context, steadier than the time)",
         f"tramelo-image {sample[3]:.1f} ms (99 tracks {many[3]:.1f} ms), text window "
         f"{text[3]:.1f} ms, empty window {bare[3]:.1f} ms; ratio in a round {cpu_ratio:.2f} "
         f"of the text window")
    worst = max(sample[1], many[1])
    mb = 1024
    line("gui idle peak memory (RSS, 1 s after the window is mapped)",
         f"tramelo-image {sample[1] / mb:.1f} MB (99 tracks {many[1] / mb:.1f} MB), text window "
         f"{text[1] / mb:.1f} MB, empty window {bare[1] / mb:.1f} MB; ratio "
         f"{worst / text[1]:.2f} of the text window, {worst / bare[1]:.2f} of the empty one; "
         f"anonymous memory {sample[2] / mb:.1f} MB (99 tracks {many[2] / mb:.1f} MB) against "
         f"{text[2] / mb:.1f} MB and {bare[2] / mb:.1f} MB (target <= 1.10 of the text window)",
         worst / text[1] <= 1.10)
    line("for context, audacious's window (median of 5)",
         f"mapped in {audacious[0]:.1f} ms, {audacious[1] / mb:.1f} MB peak RSS 1 s later "
         f"({audacious[2] / mb:.1f} MB anonymous)")


# --- 7. The status tick and Refresh -----------------------------------------

def bench_gui(args):
    gui = os.path.join(args.bench_bin, "tramelo-bench-gui")
    home = tempfile.mkdtemp(prefix="tramelo-gui-home-")
    env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen")
    try:
        ticks = []
        for _ in range(3):
            text = run([gui, "tick", os.path.join(args.bench_dir, "long70.cue"), "2000"], env=env)
            m = re.search(r"handler_us ([\d.]+) tick_us ([\d.]+) tick_mean_us ([\d.]+)", text)
            ticks.append(tuple(float(g) for g in m.groups()))
        handler, tick, tick_mean = min(ticks, key=lambda t: t[1])
        line("status tick (Timer1Timer and the repaint of its labels, CPU, median of 2000)",
             f"{tick:.1f} us (handler alone {handler:.1f} us, mean {tick_mean:.1f} us) "
             f"(target < 50 us)", tick < 50)

        refreshes = []
        for _ in range(3):
            text = run([gui, "refresh", os.path.join(args.discs, "many99.cue"), "50"], env=env)
            m = re.search(r"first_ms ([\d.]+) refresh_ms ([\d.]+) with_repaint_ms ([\d.]+)", text)
            refreshes.append(tuple(float(g) for g in m.groups()))
        first, refresh, repaint = min(refreshes, key=lambda t: t[1])
        line("refresh of the track list, 99 tracks (wall, median of 50)",
             f"{refresh:.2f} ms (first {first:.2f} ms, with repaint {repaint:.2f} ms) "
             f"(target < 5 ms)", refresh < 5 and first < 5)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    # The bench's discs are made here and are in no database: the players'
    # lookup asks this machine's discard port, never MusicBrainz.
    for variable in ("TRAMELO_MUSICBRAINZ_URL", "TRAMELO_COVERART_URL"):
        os.environ[variable] = "http://127.0.0.1:9"
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the project's programs")
    parser.add_argument("--bench-bin", required=True, help="the bench's own programs")
    parser.add_argument("--discs", required=True, help="the test discs (sample, many99)")
    parser.add_argument("--bench-dir", required=True, help="the bench's discs (long70, min1)")
    parser.add_argument("--title", required=True, help="the player window's title")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the drive section's plays (3)")
    parser.add_argument("--drive-rows", default="",
                        help="comma-separated subset of the drive section's rows (all), "
                             "e.g. 'floor,image,image titles'")
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="comma-separated subset of " + ", ".join(SECTIONS))
    args = parser.parse_args()
    for name in ("bin", "bench_bin", "discs", "bench_dir"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    wanted = [s for s in args.only.split(",") if s]
    unknown = set(wanted) - set(SECTIONS)
    if unknown:
        parser.error("unknown sections: " + ", ".join(sorted(unknown)))
    print(f"tramelo bench, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores", flush=True)
    functions = {"cpu": bench_cpu, "drive": bench_drive, "memory": bench_memory, "readings": bench_readings,
                 "extraction": bench_extraction, "startup": bench_startup, "gui": bench_gui}
    unmeasured = 0
    for section in SECTIONS:
        if section in wanted:
            try:
                functions[section](args)
            except (BenchError, OSError, AttributeError) as error:
                # One broken measurement must not hide the others; but a
                # figure that could not be taken fails the bench.
                skipped(section, f"failed: {error}")
                unmeasured += 1
    return 1 if unmeasured else 0


if __name__ == "__main__":
    sys.exit(main())
