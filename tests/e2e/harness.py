# SPDX-License-Identifier: GPL-3.0-or-later
"""Drives the real programs as a user would: on a private X server, D-Bus
session and PulseAudio server, reading and pressing the widgets through the
accessibility bus (as a screen reader does) and sending real input events
through XTest (xdotool) where a widget needs them.

Every wait is bounded and fails with a message naming what did not appear;
every process started here is stopped on the way out, also after a failure."""

import contextlib
import ctypes
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sessions import (SERVERS, DBusSession, TestFailure, WindowManager, XServer,  # noqa: E402,F401
                      wait_for)

# The player window's title, from the build (ctest and `make screenshots`
# pass it).
TITLE = os.environ.get("TRAMELO_TITLE")
if not TITLE:
    sys.exit("TRAMELO_TITLE is not set: run this test through ctest")

# The hints the player window's controls carry as accessible descriptions.
LOAD = "CHARGER un CD"
RELEASE = "arrêt de la prise en compte d'un CD par le logiciel"
REFRESH = "Mettre à jour le contenu du CD"
ABOUT = "A propos de"
QUIT = "Quitter le logiciel"
TRACK_LIST = "Contenu du CD"
TRACK_LINE = "n° de piste en cours"
TIME_LINE = "durée écoulée/durée totale de la piste"
INFO_LINE = "Informations générales"
PLAYER_BUTTONS = ("Lecture", "Pause", "Arrêt", "Piste suivante", "Piste précédente", "Éjecter")

_pyatspi = None


def atspi():
    """pyatspi, imported only once the environment names our own session
    bus: it connects to the accessibility bus when first imported."""
    global _pyatspi
    if _pyatspi is None:
        if "tramelo-dbus-" not in os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""):
            raise TestFailure("pyatspi used outside a Desktop session")
        import pyatspi
        _pyatspi = pyatspi
    return _pyatspi


class Desktop:
    """X server, D-Bus session (with its accessibility bus) and sound server,
    all private. This process takes their environment too, since it is the
    screen reader. The sound server is PulseAudio, or the one named by
    TRAMELO_SOUND_SERVER (a key of sessions.SERVERS)."""

    def __init__(self, window_manager=False, screen=(1024, 768), program_env=None):
        self.x = XServer(*screen)
        self.program_env = dict(program_env or {})
        self.sound = SERVERS[os.environ.get("TRAMELO_SOUND_SERVER", "pulseaudio")]()
        self.bus = None
        self.programs = []
        self.window_manager = window_manager

    def __enter__(self):
        with contextlib.ExitStack() as stack:
            stack.enter_context(self.x)
            if self.window_manager:
                stack.enter_context(WindowManager(self.x.display))
            stack.enter_context(self.sound)
            base = self.sound.env
            base.update(DISPLAY=self.x.display, QT_QPA_PLATFORM="xcb")
            base.pop("WAYLAND_DISPLAY", None)
            self.bus = DBusSession(base)
            stack.enter_context(self.bus)
            self._stack = stack.pop_all()
        os.environ.update(self.bus.env)
        return self

    def __exit__(self, *exc):
        for program in self.programs:
            program.kill()
        self._stack.close()

    @property
    def env(self):
        env = self.bus.env
        env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", LC_ALL="C.UTF-8")
        env.update(self.program_env)
        return env

    def start(self, argv):
        program = Program(self, argv)
        self.programs.append(program)
        return program

    # X helpers -----------------------------------------------------------

    def run(self, *argv, check=True):
        result = subprocess.run(argv, env=self.bus.env, capture_output=True, text=True,
                                timeout=10)
        if check and result.returncode != 0:
            raise TestFailure(f"{argv[0]} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def visible_windows(self, name=None, pid=None):
        """Ids of mapped top-level windows, bottom of the stack first."""
        argv = ["xdotool", "search", "--onlyvisible"]
        if pid is not None:
            argv += ["--pid", str(pid)]
        argv += ["--name", "^" + re.escape(name) + "$" if name else "."]
        found = set(self.run(*argv, check=False).split())
        return [w for w in self.stacking() if w in found]

    def stacking(self):
        """Top-level windows as decimal ids, in stacking order, bottom first."""
        out = self.run("xwininfo", "-root", "-children")
        ids = [int(m.group(1), 16) for m in re.finditer(r"^\s+(0x[0-9a-f]+) ", out, re.M)]
        # xwininfo lists the top of the stack first.
        return [str(i) for i in reversed(ids)]

    def window_name(self, wid):
        return self.run("xdotool", "getwindowname", wid).strip()

    def geometry(self, wid):
        out = self.run("xwininfo", "-id", wid)
        field = lambda label: int(re.search(label + r":\s+(-?\d+)", out).group(1))
        return {"x": field("Absolute upper-left X"), "y": field("Absolute upper-left Y"),
                "width": field("Width"), "height": field("Height")}

    def properties(self, wid):
        return self.run("xprop", "-id", wid)

    def click(self, x, y):
        """A real press and release of the left button through XTest."""
        self.run("xdotool", "mousemove", "--sync", str(int(x)), str(int(y)))
        self.run("xdotool", "click", "1")

    def close_window(self, wid):
        """What a window manager sends for the title-bar close box or Alt+F4:
        a WM_DELETE_WINDOW message (there is no window manager here)."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]  # an XEvent is 24 longs

        dpy = x11.XOpenDisplay(self.x.display.encode())
        if not dpy:
            raise TestFailure(f"cannot open display {self.x.display}")
        try:
            event = ClientMessage()
            event.type = 33  # ClientMessage
            event.window = int(wid)
            event.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            event.format = 32
            event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            event.data[1] = 0  # CurrentTime
            x11.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(event))
            x11.XFlush(dpy)
        finally:
            x11.XCloseDisplay(dpy)

    def screenshot(self, wid, path):
        self.run("import", "-window", wid, path)


def playerctl(desktop, *args):
    """playerctl on the player, as the desktop's media controls drive it:
    its exit code and what it printed."""
    result = subprocess.run(["playerctl", "--player=tramelo", *args], env=desktop.bus.env,
                            capture_output=True, text=True, timeout=10)
    return result.returncode, result.stdout.strip()


class Program:
    """One run of a program, with its accessible tree."""

    def __init__(self, desktop, argv):
        self.desktop = desktop
        self.argv = [str(a) for a in argv]
        self.name = os.path.basename(self.argv[0])
        self.process = subprocess.Popen(self.argv, env=desktop.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        self._app = None
        self.stderr = ""

    @property
    def pid(self):
        return self.process.pid

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait(timeout=5, what="killed")

    def wait(self, timeout=10, what="end"):
        try:
            _, self.stderr = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"{self.name} did not {what} within {timeout:.0f} s") from None
        return self.process.returncode

    def exit_code(self, timeout=10):
        """Waits for the end and returns the code; a signal is a failure."""
        code = self.wait(timeout)
        if code < 0:
            raise TestFailure(f"{self.name} died of signal {-code}; stderr: {self.stderr[-800:]}")
        return code

    def check_running(self):
        if self.process.poll() is not None:
            self.wait()
            raise TestFailure(f"{self.name} ended with code {self.process.returncode}; "
                              f"stderr: {self.stderr[-800:]}")

    # Accessibility -------------------------------------------------------

    def app(self, timeout=10):
        if self._app is None:
            def registered():
                self.check_running()
                for app in atspi().Registry.getDesktop(0):
                    try:
                        if app is not None and app.get_process_id() == self.pid:
                            return app
                    except Exception:  # an application that just went away
                        pass
                return None
            self._app = wait_for(f"{self.name} on the accessibility bus", registered, timeout)
        return self._app

    def find(self, what, predicate, root=None, timeout=10):
        """The first accessible under root (the application) that matches."""
        def search():
            self.check_running()
            base = root if root is not None else self.app()
            base.clear_cache()
            return _descendant(base, predicate)
        return wait_for(what, search, timeout)

    def window(self, title, timeout=10):
        """A showing top-level window of the program (any role: Qt names a
        plain top-level widget a filler, a message box an alert)."""
        def search():
            self.check_running()
            app = self.app()
            app.clear_cache()
            for child in app:
                try:
                    if child is not None and child.name == title and showing(child):
                        return child
                except Exception:
                    continue
            return None
        return wait_for(f"a showing window titled {title!r}", search, timeout)

    def windows(self):
        """Titles of the program's showing top-level windows."""
        app = self.app()
        app.clear_cache()
        return [c.name for c in app if c is not None and showing(c)]

    def described(self, description, root=None):
        return self.find(f"the control described {description!r}",
                         lambda a: a.description == description, root)

    def named(self, name, role=None, root=None):
        return self.find(f"the control named {name!r}",
                         lambda a: a.name == name and (role is None or a.getRole() == role), root)

    def press(self, accessible):
        """The screen reader's press: the button's own action."""
        action = accessible.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        index = names.index("Press") if "Press" in names else 0
        accessible.get_action_iface().do_action(index)


def _descendant(acc, predicate):
    for child in acc:
        if child is None:
            continue
        try:
            if predicate(child):
                return child
        except Exception:  # a child that went away meanwhile
            continue
        found = _descendant(child, predicate)
        if found is not None:
            return found
    return None


def states(acc):
    acc.clear_cache()
    return acc.getState()


def showing(acc):
    return states(acc).contains(atspi().STATE_SHOWING)


def enabled(acc):
    return states(acc).contains(atspi().STATE_ENABLED)


def text_of(acc):
    acc.clear_cache()
    return acc.name


def extents(acc):
    rect = acc.get_extents(atspi().DESKTOP_COORDS)
    return rect.x, rect.y, rect.width, rect.height


def wait_text(what, acc, predicate, timeout=5):
    """Polls a label until predicate(text) holds; the failure names the
    last text seen."""
    seen = []

    def check():
        seen.append(text_of(acc))
        return predicate(seen[-1])
    try:
        wait_for(what, check, timeout)
    except TestFailure as e:
        raise TestFailure(f"{e} (last read: {seen[-1]!r})") from None
    return seen[-1]


def elapsed_seconds(time_line):
    """The elapsed seconds a time line "Durée :  m:ss/ m:ss" reads, or None.
    A wait compares them with "at least": a poll held up on a busy machine
    may miss the one second the line reads a given value."""
    m = re.match(r"Durée : +(\d+): *(\d+)/", time_line)
    return int(m[1]) * 60 + int(m[2]) if m else None


def states_contain(acc, state):
    acc.clear_cache()
    return acc.getState().contains(state)


def edit_text(acc):
    acc.clear_cache()
    text = acc.queryText()
    return text.getText(0, text.characterCount)


class TrackList:
    """The player's track list: a combo box with an edit field, whose lines
    are picked with real mouse clicks (a drop-down needs real input)."""

    def __init__(self, program, window):
        r = atspi()
        self.program = program
        self.combo = program.described(TRACK_LIST, window)
        self.popup = program.find("the track list's drop-down",
                                  lambda a: a.getRole() == r.ROLE_LIST, self.combo)
        self.edit = program.find("the track list's edit field",
                                 lambda a: a.getRole() == r.ROLE_TEXT, self.combo)

    def lines(self):
        self.popup.clear_cache()
        return [item.name for item in self.popup]

    def text(self):
        return edit_text(self.edit)

    def pick(self, index):
        desktop = self.program.desktop
        x, y, w, h = extents(self.combo)
        desktop.click(x + w - 6, y + h // 2)  # the arrow
        wait_for("the track list's drop-down to open",
                 lambda: states_contain(self.combo, atspi().STATE_EXPANDED)
                 and extents(self.popup)[3] > 0, 5)
        item = self.popup.getChildAtIndex(index)
        ix, iy, iw, ih = extents(item)
        line = item.name
        desktop.click(ix + iw // 2, iy + ih // 2)
        wait_for(f"the track list to show its line {line!r}", lambda: self.text() == line, 5)


class Checks:
    """Checks that do not stop the test: each is a subTest of the running
    unittest case, so that one run reports all it can."""

    def __init__(self, case):
        self.case = case

    def check(self, condition, message):
        with self.case.subTest(message):
            self.case.assertTrue(condition, message)
        return condition

    def equal(self, got, expected, what):
        with self.case.subTest(what):
            self.case.assertEqual(got, expected, what)
        return got == expected


def run_test(name, body, **desktop):
    """Runs body(desktop, checks) as a unittest case on a fresh desktop
    (Desktop's arguments in `desktop`: a window manager, a screen size, the
    program's environment); a TestFailure (a wait that ran out) ends the
    test with its message. Exits with 1 if anything failed."""

    class EndToEnd(unittest.TestCase):
        def runTest(self):
            checks = Checks(self)
            try:
                with Desktop(**desktop) as session:
                    body(session, checks)
            except TestFailure as e:
                self.fail(str(e))

        def __str__(self):
            return name

    # A runner that gives up on the test sends SIGTERM: unwind, so that the
    # servers and programs started here are stopped too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    result = unittest.TextTestRunner(verbosity=2).run(EndToEnd())
    if not result.wasSuccessful():
        sys.exit(1)
