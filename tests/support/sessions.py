# SPDX-License-Identifier: GPL-3.0-or-later
"""Private servers for tests that need a real desktop: a PulseAudio server
with a null sink (and a recorder on its monitor). Every wait is bounded and
fails with a message naming what did not appear."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time


class TestFailure(Exception):
    pass


# A wait gives up only after this many times the time it names: what it
# waits for takes that long on a quiet machine, several times as long on a
# busy one, and the wait ends as soon as it comes. How soon something must
# come is checked apart, from the time it took.
PATIENCE = 4


def wait_for(what, predicate, timeout=10.0, interval=0.05):
    timeout *= PATIENCE
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise TestFailure(f"timed out after {timeout:.0f} s waiting for {what}")


class ReportingProcess:
    """A program driven through its standard input, whose standard output
    and error lines are collected as they come, on threads of their own.
    end() waits for it and closes its pipes; end_all() ends those a case
    left running when it failed half-way."""

    running = []

    def __init__(self, args, env):
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.errors = []
        self._readers = [threading.Thread(target=self._read, args=(pipe, into), daemon=True)
                         for pipe, into in ((self.process.stdout, self.lines),
                                            (self.process.stderr, self.errors))]
        for reader in self._readers:
            reader.start()
        ReportingProcess.running.append(self)

    @staticmethod
    def _read(pipe, into):
        with pipe:
            for line in pipe:
                into.append(line.rstrip("\n"))

    def write_line(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def end(self, timeout):
        """Waits up to `timeout` seconds for the program to end, then kills
        it; whether it ended by itself. Its pipes are closed either way."""
        try:
            self.process.wait(timeout=timeout)
            ended = True
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            ended = False
        for reader in self._readers:
            reader.join(timeout=5)
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        if self in ReportingProcess.running:
            ReportingProcess.running.remove(self)
        return ended

    @classmethod
    def end_all(cls):
        for process in list(cls.running):
            process.end(0)


class Service:
    """Something of our own the tests start and stop: a server, a bus, a
    window manager. `with` starts it and stops it whatever happens."""

    def start(self):
        raise NotImplementedError

    def stop(self):
        raise NotImplementedError

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class SoundServer(Service):
    """What the sound tests need of a server of our own: its clients'
    environment, a recorder on its null sink's monitor, and the failures a
    desktop's server can have (killed, stopped, started again)."""

    SINK = None
    NAME = None
    # The least latency the recorder asks of the server, whatever a case asks.
    MIN_RECORD_LATENCY_MS = 0

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix=f"tramelo-{self.NAME}-")
        self.recorder = None
        self.record_path = os.path.join(self.dir, "record.raw")

    def start(self):
        self._launch()
        return self

    def restart(self):
        """A new server on the same socket, as a desktop brings its server back."""
        self.kill()
        self._launch()

    def pids(self):
        """The processes that make up the server."""
        raise NotImplementedError

    def kill(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._reap()

    def freeze(self):
        for pid in self.pids():
            os.kill(pid, signal.SIGSTOP)

    def thaw(self):
        for pid in self.pids():
            os.kill(pid, signal.SIGCONT)

    def suspend_sink(self, suspended):
        """Suspends the sink, or wakes it, as a desktop's server suspends an
        idle one (module-suspend-on-idle, WirePlumber's timeout): libpulse
        then stops its streams' timing updates."""
        subprocess.run(["pactl", "suspend-sink", self.SINK, "1" if suspended else "0"],
                       env=self.env, check=True, timeout=10)

    def start_recording(self, latency_ms=20):
        latency_ms = max(latency_ms, self.MIN_RECORD_LATENCY_MS)
        out = open(self.record_path, "wb")
        self.recorder = subprocess.Popen(
            ["parec", "-d", self.SINK + ".monitor", "--format=s16le", "--rate=44100",
             "--channels=2", "--raw", f"--latency-msec={latency_ms}"],
            env=self.env, stdout=out, stderr=subprocess.DEVNULL)
        out.close()
        # parec connects asynchronously; nothing plays before it records.
        wait_for("the recorder to connect", self._recording, timeout=10)

    def _recording(self):
        if self.recorder.poll() is not None:
            raise TestFailure("parec exited at start-up")
        # Silence counts: the recorder is running once anything arrives.
        return os.path.getsize(self.record_path) > 0

    def recorded_quiet(self, seconds):
        """Whether the recording's last `seconds` are silence: nothing that
        played before is still coming out of the sink."""
        wanted = int(seconds * 44100) * 4
        size = os.path.getsize(self.record_path)
        if size < wanted:
            return False
        with open(self.record_path, "rb") as f:
            f.seek(size - wanted)
            return not any(f.read(wanted))

    def stop_recording(self):
        if self.recorder:
            self.recorder.send_signal(signal.SIGINT)
            try:
                self.recorder.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.recorder.kill()
                self.recorder.wait()
            self.recorder = None
        with open(self.record_path, "rb") as f:
            return f.read()

    def _answers(self):
        return subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def stop(self):
        if self.recorder:
            self.recorder.kill()
            self.recorder.wait()
        self.thaw_quietly()
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def thaw_quietly(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass


class PulseServer(SoundServer):
    """A PulseAudio server of our own, reachable only through its socket."""

    SINK = "tramelo_null"
    NAME = "pulse"

    def __init__(self, keepalive=True):
        super().__init__()
        self.socket = os.path.join(self.dir, "native")
        self.process = None
        self.keepalive = None
        self.with_keepalive = keepalive

    @property
    def env(self):
        env = dict(os.environ)
        env.update(
            PULSE_SERVER="unix:" + self.socket,
            PULSE_RUNTIME_PATH=os.path.join(self.dir, "run"),
            PULSE_CLIENTCONFIG=os.path.join(self.dir, "client.conf"),
        )
        return env

    def _launch(self):
        os.makedirs(os.path.join(self.dir, "run"), exist_ok=True)
        with open(os.path.join(self.dir, "client.conf"), "w") as conf:
            conf.write("autospawn = no\n")
        env = self.env
        env["HOME"] = self.dir
        self.process = subprocess.Popen(
            [
                "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                "--use-pid-file=no", "--disallow-exit", "--log-target=stderr",
                f"--load=module-null-sink sink_name={self.SINK} rate=44100",
                f"--load=module-native-protocol-unix socket={self.socket} auth-anonymous=1",
            ],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        wait_for("the PulseAudio server to answer", self._answers_or_died, timeout=10)
        subprocess.run(["pactl", "set-default-sink", self.SINK], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        if self.with_keepalive:
            # Alone, a null sink runs with two seconds of latency until a stream
            # asks for less. A stream of silence at 20 ms keeps it as quick as a
            # sound card; zeros add nothing to what the monitor records.
            self.keepalive = subprocess.Popen(
                ["pacat", "--raw", "--format=s16le", "--rate=44100", "--channels=2",
                 "--latency-msec=20", "/dev/zero"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The null sink mixed its first two seconds ahead before the stream
            # came: until it has played them out, anything new waits behind them.
            wait_for("the null sink to settle", lambda: self.sink_latency() < 0.1, timeout=10)

    def sink_latency(self):
        """The null sink's latency, in seconds, as the server reports it."""
        out = subprocess.run(["pactl", "list", "sinks"], env=self.env, capture_output=True,
                             text=True).stdout
        found = re.search(r"Latency: (\d+) usec", out)
        return int(found.group(1)) / 1e6 if found else float("inf")

    def _answers_or_died(self):
        if self.process.poll() is not None:
            raise TestFailure("the PulseAudio server exited at start-up")
        return self._answers()

    def pids(self):
        return [self.process.pid] if self.process and self.process.poll() is None else []

    def _reap(self):
        if self.keepalive:
            self.keepalive.kill()
            self.keepalive.wait()
            self.keepalive = None
        if self.process:
            self.process.wait(timeout=5)


class PipeWireServer(SoundServer):
    """PipeWire with its session manager and its PulseAudio service, in their
    stock configuration, on a D-Bus session and runtime folder of our own.
    With no sound card, the session manager gives it a dummy sink."""

    SINK = "auto_null"
    NAME = "pipewire"
    # PipeWire runs its whole graph at the smallest latency any stream asks.
    # A recorder at 5 or 20 ms drives it in 256- or 512-frame cycles, which
    # this server, with no realtime scheduling, misses now and then; each miss
    # mixes one cycle of silence into the sink. The recorder then hears gaps
    # that no player made: a disc longer than it is, a tone bent upwards. At
    # 50 ms the cycles are as long as a desktop's players ask for, and what is
    # recorded does not depend on the recorder's latency.
    MIN_RECORD_LATENCY_MS = 50

    def __init__(self):
        super().__init__()
        self.bus = None
        self.processes = []

    @property
    def env(self):
        env = dict(self.bus.env if self.bus else os.environ)
        env.update(XDG_RUNTIME_DIR=self.dir, HOME=self.dir,
                   PULSE_SERVER="unix:" + os.path.join(self.dir, "pulse", "native"))
        env.pop("PIPEWIRE_REMOTE", None)
        return env

    def _launch(self):
        if self.bus is None:
            base = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
            self.bus = DBusSession(base).start()
        env = self.env
        env.pop("PULSE_SERVER")
        self.processes = []
        for program in ("pipewire", "wireplumber", "pipewire-pulse"):
            self.processes.append(subprocess.Popen(
                [program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True))
            if program == "pipewire":
                wait_for("PipeWire's socket", lambda: os.path.exists(
                    os.path.join(self.dir, "pipewire-0")), timeout=10)
        wait_for("PipeWire's PulseAudio service to answer", self._answers, timeout=10)
        wait_for(f"the {self.SINK} sink", self._has_sink, timeout=10)

    def _has_sink(self):
        for process in self.processes:
            if process.poll() is not None:
                raise TestFailure(f"{process.args[0]} exited at start-up")
        # The session manager links new streams to the default sink: until it
        # has chosen one, a stream may wait unlinked.
        out = subprocess.run(["pactl", "get-default-sink"], env=self.env,
                             capture_output=True, text=True).stdout
        return out.strip() == self.SINK

    def pids(self):
        return [p.pid for p in self.processes if p.poll() is None]

    def _reap(self):
        for process in self.processes:
            process.wait(timeout=5)
        self.processes = []
        # The old sockets go with the old servers.
        for name in ("pipewire-0", "pipewire-0.lock"):
            try:
                os.unlink(os.path.join(self.dir, name))
            except FileNotFoundError:
                pass

    def stop(self):
        super().stop()
        if self.bus:
            self.bus.stop()
            self.bus = None


SERVERS = {"pulseaudio": PulseServer, "pipewire": PipeWireServer}


def left_channel(raw):
    import array
    samples = array.array("h")
    samples.frombytes(raw[: len(raw) // 4 * 4])
    return samples[0::2]


def sounding_span(samples, threshold=200):
    """First and last sample index whose magnitude exceeds threshold."""
    first = next((i for i, v in enumerate(samples) if abs(v) > threshold), None)
    if first is None:
        return None
    last = next(i for i in range(len(samples) - 1, -1, -1) if abs(samples[i]) > threshold)
    return first, last


def frequency(samples):
    """Rising zero crossings per second: enough for a pure tone."""
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return crossings * 44100.0 / max(1, len(samples))


def _stop_group(process, timeout=5):
    """Ends a server started with start_new_session=True and whatever it
    spawned into its process group (activated services, for D-Bus)."""
    if process is None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=timeout)
    # Activated children may outlive the leader by a moment.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class XServer(Service):
    """An Xvfb display of our own; it picks a free display number itself."""

    def __init__(self, width=1024, height=768):
        self.size = (width, height)
        self.process = None
        self.display = None

    @property
    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        env["QT_QPA_PLATFORM"] = "xcb"
        return env

    def start(self):
        read_fd, write_fd = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                 f"{self.size[0]}x{self.size[1]}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            os.close(write_fd)
            write_fd = None
            number = self._read_display(read_fd)
        finally:
            if write_fd is not None:
                os.close(write_fd)
            os.close(read_fd)
        self.display = f":{number}"
        wait_for(f"the X server {self.display} to answer", self._answers, timeout=10)
        return self

    def _read_display(self, fd):
        import select
        data = b""
        deadline = time.monotonic() + 10
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TestFailure("timed out after 10 s waiting for Xvfb to name its display")
            chunk = os.read(fd, 64)
            if not chunk:
                raise TestFailure(f"Xvfb exited at start-up (code {self.process.poll()})")
            data += chunk
        return int(data.strip())

    def _answers(self):
        return subprocess.run(["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def stop(self):
        _stop_group(self.process)
        self.process = None


class WindowManager(Service):
    """Openbox on a display of ours, with its stock configuration: a real
    window manager that decorates, places, minimises and restores."""

    def __init__(self, display):
        self.display = display
        self.process = None

    def start(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        self.process = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        wait_for("openbox to manage the display", self._running, timeout=10)
        return self

    def _running(self):
        if self.process.poll() is not None:
            raise TestFailure(f"openbox exited at start-up (code {self.process.returncode})")
        out = subprocess.run(["xprop", "-root", "-display", self.display,
                              "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
        return "window id" in out.stdout

    def stop(self):
        _stop_group(self.process)
        self.process = None


class DBusSession(Service):
    """A D-Bus session bus of our own. The accessibility bus (at-spi) is
    activated from it on first use, so screen-reader style clients and Qt
    find each other without touching the user's session."""

    def __init__(self, base_env=None):
        self.base_env = dict(base_env if base_env is not None else os.environ)
        self.dir = tempfile.mkdtemp(prefix="tramelo-dbus-")
        self.process = None
        self.address = None

    @property
    def env(self):
        env = dict(self.base_env)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        env["XDG_RUNTIME_DIR"] = self.dir
        return env

    def start(self):
        env = dict(self.base_env)
        env["XDG_RUNTIME_DIR"] = self.dir
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             f"--address=unix:dir={self.dir}"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        import select
        if not select.select([self.process.stdout], [], [], 10)[0]:
            self.stop()
            raise TestFailure("timed out after 10 s waiting for the D-Bus session address")
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise TestFailure("dbus-daemon exited without printing its address")
        return self

    def stop(self):
        _stop_group(self.process)
        self.process = None
        shutil.rmtree(self.dir, ignore_errors=True)
