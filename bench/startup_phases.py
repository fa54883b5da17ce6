# SPDX-License-Identifier: GPL-3.0-or-later
"""Where the start-up of `tramelo-image` goes, phase by phase, from the
fork to the map of its window, on the program as built and as shipped:
no trace option in the program, no build of its own.

Kernel uprobes on function entries and returns of the program and of the
libraries it uses (libc, fontconfig, Qt) are recorded by `perf record`
while tramelo-bench-mapwatch starts the program under a private Xvfb and
D-Bus session, as the start-up figure of `make bench` does. A probe costs a
few microseconds; about thirty fire in a run. The map comes from the
watcher (both clocks are CLOCK_MONOTONIC). Each phase is the median over the
runs. Needs root (uprobes) and perf (Debian package linux-perf).

    sudo /usr/bin/python3 bench/startup_phases.py --bin build/bin \\
        --bench-bin build/bench/bin --disc build/discs/sample.cue [--runs 9]
"""

import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
from sessions import DBusSession, XServer  # noqa: E402

TRACEFS = "/sys/kernel/tracing"
GROUP = "tramelophases"
LIB = "/lib/x86_64-linux-gnu/"

# (event, library or None for the program, symbol, "p" entry or "r" return)
PROBES = [
    ("libc_start", LIB + "libc.so.6", "__libc_start_main", "p"),
    ("main", None, "main", "p"),
    ("display_ret", None, "_ZN11commandline14requireDisplayEPKc", "r"),
    ("app_ret", None, "_ZN11ApplicationC2ERiPPc", "r"),
    ("translations_ret", None, "_ZN11Application16loadTranslationsEv", "r"),
    ("player", None, "_ZN8TTrameloC2EN7cdaudio11DeviceSetupEP7QWidget", "p"),
    ("fonts", LIB + "libfontconfig.so.1", "FcInit", "p"),
    ("fonts_ret", LIB + "libfontconfig.so.1", "FcInit", "r"),
    ("device", None, "_ZN12TMediaPlayer4openEv", "p"),
    ("device_ret", None, "_ZN12TMediaPlayer4openEv", "r"),
    ("player_ret", None, "_ZN8TTrameloC2EN7cdaudio11DeviceSetupEP7QWidget", "r"),
    ("about_ret", None, "_ZN6TForm1C2EP7QWidget", "r"),
    ("history_ret", None, "_ZN6TForm3C2EP7QWidget", "r"),
    ("controls_ret", None, "_ZN15DesktopControlsC2EP8TTrameloP7QObject", "r"),
    ("adaptors_ret", None, "_ZN12MprisServiceC2EP15DesktopControlsP7QObject", "r"),
    ("mpris", None, "_ZN12MprisService7publishEv", "p"),
    ("mpris_ret", None, "_ZN12MprisService7publishEv", "r"),
    ("exec", LIB + "libQt6Core.so.6", "_ZN16QCoreApplication4execEv", "p"),
    ("dlopen", LIB + "libc.so.6", "dlopen", "p"),
    ("dlopen_ret", LIB + "libc.so.6", "dlopen", "r"),
]

# (phase, event that ends it): each phase runs from the end of the one
# before. Events that did not fire (FcInit called elsewhere than expected)
# leave their phase out and merge it into the next.
PHASES = [
    ("exec, dynamic loading, relocation, libraries' initialisers", "libc_start"),
    ("program's static initialisers", "main"),
    ("command line, display check (a connection to X)", "display_ret"),
    ("QApplication, platform plugin, X connection, style", "app_ret"),
    ("Qt's French translations", "translations_ret"),
    ("player window: setupUi until fontconfig", "fonts"),
    ("  fontconfig initialisation", "fonts_ret"),
    ("player window: setupUi after fontconfig, to the device", "device"),
    ("  opening the device (image helper, drive thread)", "device_ret"),
    ("player window: the rest of its constructor", "player_ret"),
    ("about window (Form1)", "about_ret"),
    ("history window (Form3)", "history_ret"),
    ("media keys, desktop controls set-up", "controls_ret"),
    ("MPRIS objects (no bus yet)", "adaptors_ret"),
    ("  MPRIS name on the session bus", "mpris_ret"),
    ("show() of the player window (and, if not yet, the controls' set-up)", "exec"),
    ("event loop to the map (first layout, paint, X round trips)", "map"),
]


def symbol_offset(path, symbol):
    """File offset of `symbol` in the ELF file at `path` (what a uprobe takes)."""
    dynamic = [] if path.endswith("tramelo-image") else ["-D"]
    out = subprocess.run(["nm"] + dynamic + [path], capture_output=True, text=True,
                         check=True).stdout
    address = None
    for text in out.splitlines():
        parts = text.split()
        if len(parts) == 3 and parts[1] in "Tt" and parts[2].split("@")[0] == symbol:
            address = int(parts[0], 16)
            break
    if address is None:
        raise SystemExit(f"{symbol} not found in {path}")
    headers = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True,
                             check=True).stdout
    for text in headers.splitlines():
        parts = text.split()
        if parts[:1] == ["LOAD"]:
            offset, vaddr, size = int(parts[1], 16), int(parts[2], 16), int(parts[5], 16)
            if vaddr <= address < vaddr + size:
                return address - vaddr + offset
    raise SystemExit(f"{symbol}: no segment holds {address:#x} in {path}")


def write_events(lines):
    # One write per definition, appended: tracefs takes no seek.
    fd = os.open(os.path.join(TRACEFS, "uprobe_events"), os.O_WRONLY | os.O_APPEND)
    try:
        for text in lines:
            os.write(fd, (text + "\n").encode())
    finally:
        os.close(fd)


def add_probes(program):
    lines = []
    for event, lib, symbol, kind in PROBES:
        path = os.path.realpath(lib or program)
        argument = " path=+0(%di):string" if event == "dlopen" else ""
        lines.append(f"{kind}:{GROUP}/{event} {path}:{symbol_offset(path, symbol):#x}{argument}")
    write_events(lines)


def remove_probes():
    with open(os.path.join(TRACEFS, "uprobe_events")) as f:
        ours = [t.split()[0].split(":", 1)[1] for t in f if f":{GROUP}/" in t]
    write_events(f"-:{name}" for name in ours)


def window_title(image):
    """The player window's title, as the program itself gives it."""
    out = subprocess.run([image, "--version"], capture_output=True, text=True).stdout
    m = re.search(r"\((Tramelo v[^)]+)\)", out)
    if not m:
        raise SystemExit(f"{image} --version gave no title: {out.strip()!r}")
    return m.group(1)


def one_run(args, env, scratch):
    data = os.path.join(scratch, "perf.data")
    watch = os.path.join(args.bench_bin, "tramelo-bench-mapwatch")
    image = os.path.join(args.bin, "tramelo-image")
    record = subprocess.run(
        ["perf", "record", "-q", "-k", "mono", "-a", "-o", data, "-e", f"{GROUP}:*",
         "-e", "sched:sched_process_fork", "--", watch, args.title, "300", image, args.disc],
        env=env, capture_output=True, text=True)
    m = re.search(r"mapped_ms ([\d.]+)", record.stdout)
    if record.returncode != 0 or not m:
        raise SystemExit(f"perf record failed: {record.stderr.strip()[-500:]}")
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,time,event,trace"],
                            capture_output=True, text=True, check=True).stdout
    fork_at, child, events, loads = None, None, {}, []
    pending = {}
    for text in script.splitlines():
        fm = re.match(r"\s*(\S.*?)\s+(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)", text)
        if not fm:
            continue
        comm, pid, at, event, trace = fm.groups()
        at = float(at) * 1000
        if event == "sched:sched_process_fork":
            if "tramelo-bench-m" in trace.split("child_comm")[0] and fork_at is None:
                fork_at = at
                child = re.search(r"child_pid=(\d+)", trace).group(1)
            continue
        if pid != child:
            continue
        name = event.split(":")[1]
        if name == "dlopen":
            path = re.search(r'path="([^"]*)"', trace)
            name = os.path.basename(path.group(1)).strip() if path else ""
            pending[pid] = (at, name or "(the program itself)")
        elif name == "dlopen_ret" and pid in pending:
            start, what = pending.pop(pid)
            loads.append((start - fork_at, what, at - start))
        else:
            events.setdefault(name, at - fork_at)
    if fork_at is None:
        raise SystemExit("perf saw no fork of the watcher")
    events["map"] = float(m.group(1))
    return events, loads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--bench-bin", required=True)
    parser.add_argument("--disc", required=True)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    for name in ("bin", "bench_bin", "disc"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    args.title = window_title(os.path.join(args.bin, "tramelo-image"))
    if os.geteuid() != 0 or not shutil.which("perf"):
        raise SystemExit("needs root and perf (linux-perf)")
    remove_probes()
    add_probes(os.path.join(args.bin, "tramelo-image"))
    scratch = tempfile.mkdtemp(prefix="tramelo-phases-")
    runs = []
    try:
        with XServer() as x, DBusSession(x.env) as bus:
            env = bus.env
            env.pop("PULSE_SERVER", None)
            env["HOME"] = scratch
            one_run(args, env, scratch)  # warms the caches
            for _ in range(args.runs):
                runs.append(one_run(args, env, scratch))
    finally:
        remove_probes()
        shutil.rmtree(scratch, ignore_errors=True)

    durations = collections.defaultdict(list)
    later = collections.defaultdict(list)
    for events, _ in runs:
        before = 0.0
        for phase, end in PHASES:
            if end not in events:
                continue
            if events[end] > events["map"]:
                # Work moved after the map is off the path to the screen.
                later[phase].append(events[end] - events["map"])
            elif events[end] >= before:
                durations[phase].append(events[end] - before)
                before = events[end]
    print(f"| phase (median of {len(runs)} runs) | ms |")
    print("|---|---:|")
    for phase, _ in PHASES:
        if durations[phase]:
            print(f"| {phase} | {statistics.median(durations[phase]):.1f} |")
    print(f"| **fork to map** | **{statistics.median(e['map'] for e, _ in runs):.1f}** |")
    for phase, _ in PHASES:
        if later[phase]:
            print(f"| after the map: {phase.strip()} (ends ms after the map) | "
                  f"{statistics.median(later[phase]):.1f} |")
    # Libraries and plugins opened at run time, from the median run.
    middle = sorted(runs, key=lambda r: r[0]["map"])[len(runs) // 2]
    print("\ndlopen during start-up (median run): at ms, what, ms")
    for at, what, took in middle[1]:
        print(f"  {at:7.1f}  {what}  {took:.1f}")


if __name__ == "__main__":
    main()
