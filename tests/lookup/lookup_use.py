# SPDX-License-Identifier: GPL-3.0-or-later
"""The disc's titles from MusicBrainz in the real tramelo-image, on discs
made to recorded releases' tables of contents, against a local stand-in
for the web service (mbserver.py) that replays recorded answers or
misbehaves.

  titles: the release the choice rules give (the disc's catalogue number
    picks it among three sharing the disc id) reaches the list's line
    descriptions and the desktop's media controls with its cover; the
    server sees the User-Agent and requests a second apart; Release then
    Load sends nothing; with the server gone the cached titles show; with
    lookup=false the server hears nothing and no cache is read or made.
  servers: a hanging server, 503 and 429 with Retry-After, a reset, an
    empty 200, malformed JSON, a body over 2 MB and a 404 give no titles,
    no box, no stored entry but the 404's, at most three retries spaced as
    asked, and a window that answers the desktop throughout; Quit during a
    hanging request ends the program within a second; a cover that does not
    decode, or claims to be huge, is dropped; and a lookup pointed
    beyond this machine stops the program under the tests' guard.

usage: lookup_use.py TRAMELO_IMAGE (titles | servers)"""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import gi  # noqa: E402
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import (LOAD, QUIT, REFRESH, RELEASE, TITLE, TrackList,  # noqa: E402
                     atspi, playerctl, run_test, showing, wait_for)
from mbserver import Server  # noqa: E402

PROGRAM, CASE = sys.argv[1], sys.argv[2]
SLACK = float(os.environ.get("TRAMELO_TIMING_SLACK", "1"))
TIMING = bool(os.environ.get("TRAMELO_TIMING"))
USER_AGENT_START = "Tramelo/"
CONTACT = "( tramelo@example.org )"
SECTOR = 2352

# musicbrainz-server's test disc: the second medium of "Aerial", whose disc
# id three releases share (answers/IeldkVfIh1wep_M8CMuDvA0nQ7Q-.json).
AERIAL = ([150, 6614, 32287, 54041, 61236, 88129, 92729, 115276, 153877], 189343)
AERIAL_TITLES = ["Prelude", "Prologue", "An Architect's Dream", "The Painter's Link", "Sunset",
                 "Aerial Tal", "Somewhere in Between", "Nocturn", "Aerial"]
# The barcode of the release listed first, neither official nor the earliest.
AERIAL_CATALOGUE = "5099934405627"
AERIAL_FIRST = "9b3d9383-3d2a-417f-bfbb-56f7c15f075b"
# Picard's enhanced CD, hidden audio before track 1, data 11 400 sectors on.
LEMON = ([6824, 18966, 37134, 52930, 69024, 80329, 98814, 117353], 134481)


def msf(sectors):
    return f"{sectors // 4500:02d}:{sectors // 75 % 60:02d}:{sectors % 75:02d}"


def make_disc(folder, name, offsets, leadout, data=False, catalogue=None):
    """A cue sheet on a sparse bin (silence) at the table's absolute offsets."""
    lines = [f"CATALOG {catalogue}"] if catalogue else []
    lines.append(f'FILE "{name}.bin" BINARY')
    for number, offset in enumerate(offsets, 1):
        lines += [f"  TRACK {number:02d} AUDIO", f"    INDEX 01 {msf(offset - 150)}"]
    end = leadout - 150
    if data:
        start = end + 11400
        lines += [f"  TRACK {len(offsets) + 1:02d} MODE1/2352", f"    INDEX 01 {msf(start)}"]
        end = start + 600
    with open(os.path.join(folder, name + ".cue"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, name + ".bin"), "wb") as f:
        f.truncate(end * SECTOR)
    return os.path.join(folder, name + ".cue")


class Home:
    """A user's cache and configuration of their own, the lookup pointed at
    `url` (or at the discard port)."""

    def __init__(self, root, name, url="http://127.0.0.1:9", enabled=True):
        self.cache = os.path.join(root, name, "cache")
        self.config = os.path.join(root, name, "config")
        os.makedirs(os.path.join(self.config, "tramelo"), exist_ok=True)
        if not enabled:
            with open(os.path.join(self.config, "tramelo", "tramelo.conf"), "w") as f:
                f.write("[musicbrainz]\nlookup=false\n")
        self.env = {"XDG_CACHE_HOME": self.cache, "XDG_CONFIG_HOME": self.config,
                    "TRAMELO_MUSICBRAINZ_URL": url, "TRAMELO_COVERART_URL": url}

    def entry(self, disc_id):
        return os.path.join(self.cache, "tramelo", "musicbrainz", disc_id)


class Changes:
    """The Metadata the player's PropertiesChanged signals have announced."""

    def __init__(self, desktop):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            desktop.bus.env["DBUS_SESSION_BUS_ADDRESS"], flags, None, None)
        self.metadata = []
        self.bus.signal_subscribe(None, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  "/org/mpris/MediaPlayer2", None, Gio.DBusSignalFlags.NONE,
                                  self._changed)

    def _changed(self, _bus, _sender, _path, _iface, _signal, params):
        _, changed, _ = params.unpack()
        if "Metadata" in changed:
            self.metadata.append(changed["Metadata"])

    def titles(self):
        while GLib.MainContext.default().iteration(False):
            pass
        return [m.get("xesam:title") for m in self.metadata]


class Pinger:
    """The desktop asking the player's MPRIS object again and again, as a
    panel would: the longest wait for an answer is the longest pause of
    the window's event loop (plus the bus's own time)."""

    def __init__(self, desktop):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            desktop.bus.env["DBUS_SESSION_BUS_ADDRESS"], flags, None, None)

    def ask(self):
        self.bus.call_sync("org.mpris.MediaPlayer2.tramelo", "/org/mpris/MediaPlayer2",
                           "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.mpris.MediaPlayer2.Player",
                                                 "PlaybackStatus")),
                           None, Gio.DBusCallFlags.NONE, 3000, None)

    def longest(self, seconds):
        worst = 0.0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            start = time.monotonic()
            self.ask()
            worst = max(worst, time.monotonic() - start)
            time.sleep(0.01)
        return worst


def start(desktop, home, disc):
    desktop.program_env.clear()
    desktop.program_env.update(home.env)
    player = desktop.start([PROGRAM, disc])
    window = player.window(TITLE)
    return player, window


def load_and_refresh(player, window):
    player.press(player.described(LOAD, window))
    wait_for("the Release button to replace Load",
             lambda: showing(player.described(RELEASE, window)), 5)
    player.press(player.described(REFRESH, window))
    tracks = TrackList(player, window)
    wait_for("the track list to fill", lambda: len(tracks.lines()) > 0, 10)
    return tracks


def descriptions(tracks):
    tracks.popup.clear_cache()
    return [item.description for item in tracks.popup]


def quit_now(player, window):
    player.press(player.described(QUIT, window))
    return player.exit_code()


def titles_case(desktop, checks):
    root = tempfile.TemporaryDirectory()
    disc = make_disc(root.name, "aerial", *AERIAL, catalogue=AERIAL_CATALOGUE)
    expected = [f"{title} — Kate Bush" for title in AERIAL_TITLES]
    with Server() as server:
        home = Home(root.name, "user", server.url)
        player, window = start(desktop, home, disc)
        tracks = load_and_refresh(player, window)
        wait_for("the MusicBrainz titles in the list's descriptions",
                 lambda: descriptions(tracks) == expected, 10)
        checks.check(not any("Prelude" in line for line in tracks.lines()),
                     f"the list's lines unchanged: {tracks.lines()}")
        cover = os.path.join(home.cache, "tramelo", "covers", AERIAL_FIRST)
        wait_for("the cover in the media controls",
                 lambda: playerctl(desktop, "metadata", "mpris:artUrl")[1] == "file://" + cover, 5)
        metadata = {key: playerctl(desktop, "metadata", key)[1]
                    for key in ("title", "artist", "album", "xesam:albumArtist",
                                "xesam:discNumber", "mpris:artUrl")}
        checks.equal(metadata["title"], "Prelude", "MPRIS title")
        checks.equal(metadata["artist"], "Kate Bush", "MPRIS artist")
        checks.equal(metadata["album"], "Aerial", "MPRIS album")
        checks.equal(metadata["xesam:albumArtist"], "Kate Bush", "MPRIS album artist")
        checks.equal(metadata["xesam:discNumber"], "2", "MPRIS disc number")
        checks.equal(metadata["mpris:artUrl"], "file://" + cover,
                     "MPRIS cover of the release the catalogue number picks")
        seen = server.seen()
        checks.equal([r["path"].split("?")[0] for r in seen],
                     ["/ws/2/discid/IeldkVfIh1wep_M8CMuDvA0nQ7Q-",
                      f"/release/{AERIAL_FIRST}/front-250"], "the requests made")
        checks.equal(seen[0]["path"].split("?", 1)[1],
                     "inc=recordings+artist-credits+isrcs&cdstubs=no&fmt=json", "the query")
        for request in seen:
            agent = request["user-agent"]
            checks.check(agent.startswith(USER_AGENT_START) and agent.endswith(CONTACT),
                         f"User-Agent {agent!r} names Tramelo, its version and a contact")
        gaps = [b["time"] - a["time"] for a, b in zip(seen, seen[1:])]
        checks.check(all(gap >= 1.0 for gap in gaps), f"requests a second apart: {gaps}")
        # Release, then Load: the same disc, nothing asked again.
        player.press(player.described(RELEASE, window))
        wait_for("Load to come back", lambda: showing(player.described(LOAD, window)), 5)
        player.press(player.described(LOAD, window))
        time.sleep(1.5)
        checks.equal(len(server.seen()), len(seen), "requests after Release and Load")
        checks.equal(quit_now(player, window), 0, "exit code after Quit")

    # The server is gone: the cache still names the disc, at once.
    player, window = start(desktop, home, disc)
    tracks = load_and_refresh(player, window)
    wait_for("the cached titles with the server stopped",
             lambda: descriptions(tracks) == expected, 5)
    checks.equal(playerctl(desktop, "metadata", "mpris:artUrl")[1], "file://" + cover,
                 "the cached cover")
    checks.equal(quit_now(player, window), 0, "exit code offline")

    # Turned off: the server hears nothing, the cache is neither read nor made.
    with Server() as server:
        for name, disc_path in (("off", disc), ("off-cached", disc)):
            off = Home(root.name, name, server.url, enabled=False)
            if name == "off-cached":  # the first run's cache, which must stay unread
                off.env["XDG_CACHE_HOME"] = home.cache
            player, window = start(desktop, off, disc_path)
            tracks = load_and_refresh(player, window)
            time.sleep(2)
            checks.equal(descriptions(tracks), [""] * 9, f"descriptions with lookup=false ({name})")
            checks.equal(playerctl(desktop, "metadata", "title")[1], "Piste 1",
                         f"MPRIS title with lookup=false ({name})")
            checks.equal(quit_now(player, window), 0, f"exit code with lookup=false ({name})")
        checks.equal(server.seen(), [], "requests with lookup=false")
        checks.check(not os.path.exists(Home(root.name, "off").cache), "no cache with lookup=false")

    # The enhanced CD with a hidden track: the audio tracks' titles, the data
    # track's none; the answer comes late, while the disc plays, and the
    # desktop is told.
    with Server(delay=2) as server:
        lemon = make_disc(root.name, "lemon", *LEMON, data=True)
        player, window = start(desktop, Home(root.name, "lemon", server.url), lemon)
        changes = Changes(desktop)
        tracks = load_and_refresh(player, window)
        player.press(player.named("Lecture", atspi().ROLE_PUSH_BUTTON, window))
        wait_for("the player to play", lambda: playerctl(desktop, "status")[1] == "Playing", 5)
        checks.equal(playerctl(desktop, "metadata", "title")[1], "Piste 1",
                     "the title before the answer")
        wait_for("PropertiesChanged with the late title", lambda: "Titre 1" in changes.titles(), 10)
        checks.equal(playerctl(desktop, "status")[1], "Playing", "still playing")
        wait_for("the enhanced CD's titles",
                 lambda: descriptions(tracks)[:8] == [f"Titre {n} — Lemon Demon"
                                                      for n in range(1, 9)], 10)
        checks.equal(descriptions(tracks)[8:], [""], "the data track's description")
        checks.equal(quit_now(player, window), 0, "exit code after the enhanced CD")


# behaviour, Retry-After, how long to watch, requests expected, entry stored.
# A connection reset before any answer is sent again once by Qt's own HTTP
# layer, at once, as part of the same request: two arrive.
BAD_SERVERS = [
    ("hang", 1, 11.5, 1, False),
    ("503", 1, 5.5, 4, False),
    ("429", 2, 8.5, 4, False),
    ("reset", 0, 2.5, 2, False),
    ("empty", 1, 2.5, 1, False),
    ("malformed", 1, 2.5, 1, False),
    ("huge", 1, 3.0, 1, False),
    ("404", 1, 2.5, 1, True),
]


def servers_case(desktop, checks):
    root = tempfile.TemporaryDirectory()
    disc = make_disc(root.name, "aerial", *AERIAL)
    disc_id = "IeldkVfIh1wep_M8CMuDvA0nQ7Q-"
    for behaviour, retry_after, watch, count, stored in BAD_SERVERS:
        with Server(behaviour, retry_after) as server:
            home = Home(root.name, behaviour, server.url)
            player, window = start(desktop, home, disc)
            pinger = Pinger(desktop)
            pinger.ask()
            tracks = load_and_refresh(player, window)
            # The list's new lines are told to the accessibility bus first:
            # that is the window's work, not the lookup's.
            time.sleep(0.3)
            worst = pinger.longest(watch)
            print(f"{behaviour}: longest answer {worst * 1000:.1f} ms", flush=True)
            # The window's loop may pause 50 ms at most; the round trip
            # through the bus adds up to as much again. Checked in the
            # timing run alone, which no other test's load shares.
            if TIMING:
                checks.check(worst <= 0.1 * SLACK,
                             f"{behaviour}: the window answered within {worst * 1000:.0f} ms")
            seen = server.seen()
            checks.equal(len(seen), count, f"{behaviour}: requests")
            gaps = [b["time"] - a["time"] for a, b in zip(seen, seen[1:])]
            checks.check(all(gap >= retry_after for gap in gaps),
                         f"{behaviour}: retries {retry_after} s apart: {gaps}")
            checks.equal(descriptions(tracks), [""] * 9, f"{behaviour}: no titles")
            checks.equal(player.windows(), [TITLE], f"{behaviour}: no box")
            checks.equal(os.path.exists(home.entry(disc_id)), stored, f"{behaviour}: entry stored")
            checks.equal(quit_now(player, window), 0, f"{behaviour}: exit code")

    # Covers that do not decode, or would decode too large: titles, no cover.
    # The catalogue number picks the release that has a front cover.
    disc_with_cover = make_disc(root.name, "aerial-cover", *AERIAL, catalogue=AERIAL_CATALOGUE)
    for cover in ("garbage", "giant"):
        with Server(cover=cover) as server:
            home = Home(root.name, "cover-" + cover, server.url)
            player, window = start(desktop, home, disc_with_cover)
            tracks = load_and_refresh(player, window)
            wait_for(f"the titles with a {cover} cover", lambda: descriptions(tracks)[0] != "", 10)
            wait_for("the cover's request", lambda: len(server.seen()) == 2, 5)
            time.sleep(0.5)
            checks.equal(playerctl(desktop, "metadata", "mpris:artUrl")[1], "",
                         f"no cover URL for a {cover} cover")
            checks.check(not os.path.exists(os.path.join(home.cache, "tramelo", "covers")),
                         f"a {cover} cover is not kept")
            checks.equal(quit_now(player, window), 0, f"exit code with a {cover} cover")

    # Quit while the request hangs: the program does not wait for it.
    with Server("hang") as server:
        player, window = start(desktop, Home(root.name, "quit", server.url), disc)
        load_and_refresh(player, window)
        wait_for("the request to reach the server", lambda: server.seen(), 5)
        player.press(player.described(QUIT, window))
        begin = time.monotonic()
        checks.equal(player.exit_code(timeout=5), 0, "exit code of Quit during a request")
        took = time.monotonic() - begin
        checks.check(took < 1.0, f"Quit during a hanging request took {took:.2f} s")

    # The tests' own guard: a lookup pointed beyond this machine (a
    # documentation address, which routes nowhere) stops the program before
    # anything leaves, so that the test fails.
    if "netguard" in os.environ.get("LD_PRELOAD", ""):
        player, window = start(desktop, Home(root.name, "away", "http://192.0.2.1"), disc)
        player.press(player.described(LOAD, window))
        code = player.wait(timeout=10)
        checks.check(code < 0 and "tramelo-netguard" in player.stderr,
                     f"a connection beyond 127.0.0.1 stopped the program ({code}): "
                     f"{player.stderr[-300:]}")


if CASE not in ("titles", "servers"):
    raise SystemExit(__doc__)
run_test(f"lookup {CASE}", titles_case if CASE == "titles" else servers_case)
