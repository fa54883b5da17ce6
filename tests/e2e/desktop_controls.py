# SPDX-License-Identifier: GPL-3.0-or-later
"""The player driven from the desktop: playerctl (as the desktop's media
controls do) on the private session bus, checked through the MPRIS
properties and signals and through what the speakers play; a media key
pressed in the window; Raise and Quit. Then, on a disc whose tracks differ
only in their number, the track changes a desktop panel is told of.

usage: desktop_controls.py TRAMELO_IMAGE DISC_DIR"""

import os
import re
import sys
import time

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import (LOAD, REFRESH, RELEASE, TITLE, TestFailure, TrackList,  # noqa: E402
                     playerctl, run_test, showing, wait_for)
from sessions import frequency, left_channel, sounding_span  # noqa: E402

PROGRAM, DISCS = sys.argv[1], sys.argv[2]
RATE = 44100
SERVICE = "org.mpris.MediaPlayer2.tramelo"
PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
# sample.cue: five tracks of 25, 32, 20, 38 and 28 s; track n sounds at 300 + 100 n Hz.
LENGTHS = (25, 32, 20, 38, 28)


class Mpris:
    """The player's MPRIS object as a desktop shell sees it: properties,
    and the PropertiesChanged and Seeked signals it has sent so far."""

    def __init__(self, address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.changes = []
        self.bus.signal_subscribe(None, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  PATH, None, Gio.DBusSignalFlags.NONE, self._changed)

    def _changed(self, _bus, _sender, _path, _iface, _signal, params):
        interface, changed, _ = params.unpack()
        if interface == PLAYER:
            self.changes.append(changed)

    def pump(self):
        while GLib.MainContext.default().iteration(False):
            pass

    def get(self, name, interface=PLAYER):
        self.pump()
        reply = self.bus.call_sync(SERVICE, PATH, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (interface, name)), None,
                                   Gio.DBusCallFlags.NONE, 3000, None)
        return reply.unpack()[0]

    def call(self, method, interface=PLAYER):
        self.bus.call_sync(SERVICE, PATH, interface, method, None, None,
                           Gio.DBusCallFlags.NONE, 3000, None)

    def wait(self, what, name, expected, timeout=5):
        seen = []

        def check():
            seen.append(self.get(name))
            return seen[-1] == expected
        try:
            wait_for(what, check, timeout)
        except TestFailure as e:
            raise TestFailure(f"{e} ({name} last read: {seen[-1]!r})") from None


def tone(pulse, seconds):
    """The frequency heard over `seconds`, or None for silence."""
    pulse.start_recording()
    time.sleep(seconds)
    samples = left_channel(pulse.stop_recording())
    samples = samples[-int((seconds - 0.3) * RATE):]
    span = sounding_span(samples)
    if not span or span[1] - span[0] < 0.5 * RATE:
        return None
    return frequency(samples[span[0]:span[1]])


def announced_tracks(desktop, checks):
    """A panel shows the track it was last told of in PropertiesChanged:
    each change of track is announced, whether by next, previous, a pick
    in the list or the play running on into the next track. The disc's
    four tracks last 3 s each, so that only the number changes."""
    player = desktop.start([PROGRAM, os.path.join(DISCS, "alike4.cue")])
    window = player.window(TITLE)
    mpris = Mpris(desktop.bus.env["DBUS_SESSION_BUS_ADDRESS"])
    wait_for("the player on the session bus",
             lambda: playerctl(desktop, "status") == (0, "Stopped"), 10)

    def track():
        return mpris.get("Metadata").get("xesam:trackNumber")

    def wait_track(number, after, timeout=5):
        wait_for(f"track {number} in the metadata after {after}", lambda: track() == number,
                 timeout)

    player.press(player.described(LOAD, window))
    wait_track(1, "Load")
    playerctl(desktop, "next")
    wait_track(2, "next")
    playerctl(desktop, "previous")  # at the start of track 2: back to track 1
    wait_track(1, "previous")
    player.press(player.described(REFRESH, window))
    tracks = TrackList(player, window)
    wait_for("the track list to fill with four lines", lambda: len(tracks.lines()) == 4, 5)
    tracks.pick(1)
    wait_track(2, "the pick of track 2")
    playerctl(desktop, "play")
    mpris.wait("status Playing after play", "PlaybackStatus", "Playing")
    wait_track(3, "track 2 played to its end", 8)
    playerctl(desktop, "next")
    wait_track(4, "next while playing")
    playerctl(desktop, "stop")
    mpris.wait("status Stopped after stop", "PlaybackStatus", "Stopped")
    mpris.pump()

    told = [c["Metadata"] for c in mpris.changes if "Metadata" in c]
    checks.equal([m.get("xesam:trackNumber") for m in told], [1, 2, 1, 2, 3, 4],
                 "tracks announced by PropertiesChanged")
    for meta in told:
        n = meta.get("xesam:trackNumber")
        checks.equal((meta.get("mpris:trackid"), meta.get("xesam:title"), meta.get("mpris:length")),
                     (f"/org/tramelo/Track/{n}", f"Piste {n}", 3000000),
                     f"metadata announced for track {n}")
    mpris.call("Quit", "org.mpris.MediaPlayer2")
    checks.equal(player.exit_code(), 0, "exit code after Quit")


def body(desktop, checks):
    player = desktop.start([PROGRAM, os.path.join(DISCS, "sample.cue")])
    window = player.window(TITLE)
    mpris = Mpris(desktop.bus.env["DBUS_SESSION_BUS_ADDRESS"])
    wait_for("the player on the session bus",
             lambda: playerctl(desktop, "status") == (0, "Stopped"), 10)
    checks.equal(mpris.get("Identity", "org.mpris.MediaPlayer2"), "Tramelo", "Identity")
    checks.equal(mpris.get("DesktopEntry", "org.mpris.MediaPlayer2"), "tramelo", "DesktopEntry")

    # Before Load the player takes no command, from the desktop either.
    checks.equal([mpris.get(n) for n in ("CanControl", "CanPlay", "CanGoNext")],
                 [False, False, False], "CanControl, CanPlay, CanGoNext before Load")
    playerctl(desktop, "play")
    heard = tone(desktop.sound, 1.2)
    checks.check(heard is None, f"heard {heard} Hz after play before Load")
    checks.equal(mpris.get("PlaybackStatus"), "Stopped", "status after play before Load")

    # Load: the capabilities follow the buttons, announced by PropertiesChanged.
    player.press(player.described(LOAD, window))
    wait_for("the Release button", lambda: showing(player.described(RELEASE, window)), 5)
    mpris.wait("CanPlay after Load", "CanPlay", True)
    mpris.pump()
    for name in ("CanControl", "CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"):
        checks.check(any(c.get(name) is True for c in mpris.changes),
                     f"no PropertiesChanged with {name} after Load: {mpris.changes}")
    meta = mpris.get("Metadata")
    checks.equal((meta.get("xesam:trackNumber"), meta.get("xesam:title"), meta.get("mpris:length")),
                 (1, "Piste 1", LENGTHS[0] * 1000000), "metadata after Load")

    # play: track 1's 400 Hz; the status and the position follow.
    code, _ = playerctl(desktop, "play")
    checks.equal(code, 0, "playerctl play exit code")
    mpris.wait("status Playing after play", "PlaybackStatus", "Playing")
    heard = tone(desktop.sound, 2.0)
    checks.check(heard is not None and abs(heard - 400) < 5,
                 f"heard {heard} Hz after play, expected track 1's 400 Hz")
    position = mpris.get("Position")
    checks.check(1000000 <= position <= 4000000, f"position {position} µs two seconds into track 1")
    # The advancing position is read, never announced.
    mpris.pump()
    before = len(mpris.changes)
    time.sleep(2.2)
    mpris.pump()
    checks.equal(mpris.changes[before:], [], "PropertiesChanged while track 1 plays on")

    # next: track 2 (500 Hz), new metadata.
    playerctl(desktop, "next")
    wait_for("track 2 in the metadata",
             lambda: mpris.get("Metadata").get("xesam:trackNumber") == 2, 5)
    meta = mpris.get("Metadata")
    checks.equal((meta.get("xesam:title"), meta.get("mpris:length"), meta.get("mpris:trackid")),
                 ("Piste 2", LENGTHS[1] * 1000000, "/org/tramelo/Track/2"), "metadata after next")
    heard = tone(desktop.sound, 1.6)
    checks.check(heard is not None and abs(heard - 500) < 5,
                 f"heard {heard} Hz after next, expected track 2's 500 Hz")
    checks.equal(playerctl(desktop, "metadata", "title"), (0, "Piste 2"), "playerctl metadata title")

    # pause: silence, Paused announced; play-pause resumes.
    playerctl(desktop, "pause")
    mpris.wait("status Paused after pause", "PlaybackStatus", "Paused")
    mpris.pump()
    checks.check(any(c.get("PlaybackStatus") == "Paused" for c in mpris.changes),
                 "no PropertiesChanged with PlaybackStatus Paused")
    heard = tone(desktop.sound, 1.5)
    checks.check(heard is None, f"heard {heard} Hz during the pause")
    playerctl(desktop, "pause")  # a second pause does not resume
    time.sleep(0.5)
    checks.equal(mpris.get("PlaybackStatus"), "Paused", "status after a second pause")
    playerctl(desktop, "play-pause")
    mpris.wait("status Playing after play-pause", "PlaybackStatus", "Playing")
    heard = tone(desktop.sound, 1.5)
    checks.check(heard is not None and abs(heard - 500) < 5,
                 f"heard {heard} Hz after play-pause, expected track 2's 500 Hz")

    # A media key pressed in the focused window acts as the desktop's Next.
    wid = desktop.visible_windows(TITLE, pid=player.pid)[-1]
    # The desktop ties the window to tramelo.desktop through its class.
    wm_class = re.search(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', desktop.properties(wid))
    checks.equal(wm_class and wm_class.group(2), "tramelo", "window class (StartupWMClass)")
    desktop.run("xdotool", "windowfocus", "--sync", wid)
    desktop.run("xdotool", "key", "--window", wid, "XF86AudioNext")
    wait_for("track 3 after the XF86AudioNext key",
             lambda: mpris.get("Metadata").get("xesam:trackNumber") == 3, 5)
    heard = tone(desktop.sound, 1.5)
    checks.check(heard is not None and abs(heard - 600) < 5,
                 f"heard {heard} Hz after the Next key, expected track 3's 600 Hz")

    # stop, then Release: the desktop can no longer play.
    playerctl(desktop, "stop")
    mpris.wait("status Stopped after stop", "PlaybackStatus", "Stopped")
    player.press(player.described(RELEASE, window))
    mpris.wait("CanControl after Release", "CanControl", False)
    playerctl(desktop, "play")
    heard = tone(desktop.sound, 1.2)
    checks.check(heard is None, f"heard {heard} Hz after play once released")
    checks.equal(mpris.get("PlaybackStatus"), "Stopped", "status after play once released")

    # Raise, then Quit as the Quitter button does.
    mpris.call("Raise", "org.mpris.MediaPlayer2")
    mpris.call("Quit", "org.mpris.MediaPlayer2")
    checks.equal(player.exit_code(), 0, "exit code after Quit")

    announced_tracks(desktop, checks)


run_test("desktop controls", body)
